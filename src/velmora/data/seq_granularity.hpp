// Saved parameters of the storage managers: a callable time granularity of
// the sequence column is stored as its serialized text, in the data
// parameters and in the internal parameters alike.
#pragma once

#include "interop/interop.hpp"

namespace vm::data {

// Writes the serialized granularity into `results` (the dictionary
// get_params returns) when the sequence column's granularity is a callable.
inline void put_serialized_seq_granularity(py::object self, py::object results) {
  py::object seq = self.attr("data_params").attr("seq_column");
  if (!vm::truthy(seq)) return;
  py::object granularity = seq.attr("get")("granularity");
  if (!PyCallable_Check(granularity.ptr())) return;
  py::object serialized = self.attr("data_params_internal").attr("seq_granularity_serialized_");
  if (!PyDict_Check(serialized.ptr()) || !vm::truthy(serialized))
    serialized = vm::import("velmora.data.utils").attr("serialize_function")("func"_a = granularity);
  results["data_params"]["seq_column"]["granularity"] = serialized;
  results["data_params_internal"]["seq_granularity_"] = serialized;
  results["data_params_internal"]["seq_granularity_serialized_"] = serialized;
}

}  // namespace vm::data
