// The docstrings and annotations of this module's estimator methods, from
// the estimators' docs table.
#include "velmora/core/estimator/_docs.hpp"

namespace {
const vm::DocRegistration docs(vm::estimator_docs::table());
}  // namespace
