// Random states: the bridges between numpy Generators and legacy
// RandomStates, and the Generator a `random_state` argument stands for.
//
// The bridges share the bit generator instead of copying or reseeding it, so
// one stream of random numbers continues across the conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The categorical-encoding configuration `config` (a dict) of a build whose
// coreset parameters hold the int seed `seed`: a target encoder that the data
// parameters give no random state of its own shuffles its cross-fitting
// folds with the seed, so that a seeded build encodes, and samples, alike in
// every process. Without an int seed, or with the encoder's own random
// state, the configuration is used as it is (changed in place; returned).
inline py::object with_build_seed(py::object config, py::handle seed) {
  if (!PyDict_Check(config.ptr()) || seed.is_none() || !vm::is_integer(seed)) return config;
  py::object te_key = vm::import_attr("velmora.services.common", "CategoricalEncoding").attr("TE");
  py::dict cfg = py::reinterpret_borrow<py::dict>(config);
  if (!cfg.contains(te_key) || !PyDict_Check(py::object(cfg[te_key]).ptr())) return config;
  py::dict te = py::reinterpret_borrow<py::dict>(cfg[te_key]);
  if (te.contains("random_state") && !py::object(te["random_state"]).is_none()) return config;
  te["random_state"] = py::reinterpret_borrow<py::object>(seed);
  return config;
}

// The seed of a coreset-parameter mapping or record ("random_state"), or None.
inline py::object build_seed_of(py::handle params) {
  if (params.is_none()) return py::none();
  if (PyDict_Check(params.ptr())) {
    PyObject* v = PyDict_GetItemString(params.ptr(), "random_state");
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
  }
  return py::getattr(params, "random_state", py::none());
}

// The C face of a numpy bit generator (its "BitGenerator" capsule).
struct BitGenFns {
  void* state;
  uint64_t (*next_uint64)(void* st);
  uint32_t (*next_uint32)(void* st);
  double (*next_double)(void* st);
  uint64_t (*next_raw)(void* st);
};

// Uniform doubles straight from a numpy Generator's bit generator, the same
// numbers and the same stream position as `Generator.random(k)` (k calls of
// next_double), drawn without a Python call: under the GIL, or without it
// between lock() and unlock() (the bit generator's own lock, taken as numpy
// takes it). Only for an exact numpy Generator (a subclass may draw its own
// way); `ok()` is false otherwise.
class UniformSource {
 public:
  explicit UniformSource(py::handle gen) {
    py::object Generator = numpy().attr("random").attr("Generator");
    if (Py_TYPE(gen.ptr()) != reinterpret_cast<PyTypeObject*>(Generator.ptr())) return;
    py::object bg = py::getattr(gen, "bit_generator", py::none());
    if (bg.is_none()) return;
    py::object cap = py::getattr(bg, "capsule", py::none());
    if (cap.is_none() || !PyCapsule_IsValid(cap.ptr(), "BitGenerator")) return;
    fns_ = static_cast<BitGenFns*>(PyCapsule_GetPointer(cap.ptr(), "BitGenerator"));
    if (!fns_ || !fns_->next_double) {
      PyErr_Clear();
      fns_ = nullptr;
      return;
    }
    lock_ = py::getattr(bg, "lock", py::none());
    if (lock_.is_none()) {
      fns_ = nullptr;
      return;
    }
    keep_ = bg;
  }
  bool ok() const { return fns_ != nullptr; }
  // Under the GIL.
  void lock() {
    if (!locked_) lock_.attr("acquire")();
    locked_ = true;
  }
  void unlock() {
    if (locked_) lock_.attr("release")();
    locked_ = false;
  }
  // With the lock held (GIL or not).
  void fill(double* out, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) out[i] = fns_->next_double(fns_->state);
  }
  // Under the GIL: takes and drops the lock around the draws.
  std::vector<double> draw(std::size_t k) {
    std::vector<double> u(k);
    lock();
    fill(u.data(), k);
    unlock();
    return u;
  }
  ~UniformSource() {
    if (locked_ && lock_) {
      PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
      if (!r) PyErr_Clear();
      Py_XDECREF(r);
    }
  }
  UniformSource(const UniformSource&) = delete;
  UniformSource& operator=(const UniformSource&) = delete;

 private:
  BitGenFns* fns_ = nullptr;
  py::object lock_, keep_;
  bool locked_ = false;
};

}  // namespace vm
