// The docstrings and annotations of this module's data-manager methods, from
// the data managers' docs table.
#include "velmora/data/_docs.hpp"

namespace {
const vm::DocRegistration docs(vm::dm_docs::table());
}  // namespace
