// Random states: the bridges between numpy Generators and legacy
// RandomStates, and the Generator a `random_state` argument stands for.
//
// The bridges share the bit generator instead of copying or reseeding it, so
// one stream of random numbers continues across the conversion.
#pragma once

#include <string>

#include "interop/interop.hpp"

namespace vm {

// A numpy Generator on the RandomState's own bit generator (None for None).
inline py::object legacy_random_state_to_rng(py::object legacy_random_state) {
  if (legacy_random_state.is_none()) return py::none();
  // The RandomState keeps its bit generator privately; a value without one
  // fails here with AttributeError before anything is built.
  py::object bit_generator = legacy_random_state.attr("_bit_generator");
  return numpy().attr("random").attr("Generator")(bit_generator);
}

// A legacy numpy RandomState on the Generator's own bit generator (None for None).
inline py::object rng_to_legacy_random_state(py::object rng) {
  if (rng.is_none()) return py::none();
  py::object bit_generator = rng.attr("bit_generator");
  return numpy().attr("random").attr("RandomState")(bit_generator);
}

// The Generator for a `random_state` argument: a Generator as given, None or
// an int seed through default_rng, a legacy RandomState continuing its own
// stream. Anything else raises ValueError "<repr> cannot be used as a random
// state (expected <expected>)": callers name what they accept.
inline py::object to_generator(py::object rs, const char* expected) {
  py::object random = numpy().attr("random");
  if (py::isinstance(rs, random.attr("Generator"))) return rs;
  if (rs.is_none() || vm::is_integer(rs)) return random.attr("default_rng")(rs);
  if (py::isinstance(rs, random.attr("RandomState"))) return legacy_random_state_to_rng(rs);
  vm::raise(PyExc_ValueError,
            vm::repr(rs) + " cannot be used as a random state (expected " + expected + ")");
}

}  // namespace vm
