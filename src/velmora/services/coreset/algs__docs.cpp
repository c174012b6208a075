// The docstrings and annotations of this module's public methods, from the
// services' docs table.
#include "velmora/services/_docs.hpp"

namespace {
const vm::DocRegistration docs(vm::svc::service_docs());
}  // namespace
