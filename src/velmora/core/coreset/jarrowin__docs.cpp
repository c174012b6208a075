// The docstrings and annotations of this module's coreset methods, from the
// coreset classes' docs table.
#include "velmora/core/coreset/_docs.hpp"

namespace {
const vm::DocRegistration docs(vm::coreset_docs::table());
}  // namespace
