// Releasing the GIL only around native work large enough to pay for it.
#pragma once

#include <cstddef>
#include <optional>

#include <pybind11/pybind11.h>

namespace vm {

// Below this many elements a native loop keeps the GIL: it ends within
// microseconds, while a release hands the interpreter to another thread,
// which may keep it for a whole switch interval before this thread gets it
// back (a busy Python thread beside a build makes every release cost that).
constexpr std::size_t kNoGilMinWork = std::size_t(1) << 16;

// The same bound in time for a single pass over memory (a scan, a copy, a
// per-cell check): a chunk's 200 000 cells pass in a fraction of a
// millisecond, far below the switch interval a release can cost.
constexpr std::size_t kNoGilMinScan = std::size_t(1) << 21;

// The same bound for dense linear algebra, counted in multiply-adds.
constexpr std::size_t kNoGilMinFlops = std::size_t(1) << 22;

// Releases the GIL for its scope when `work` reaches `min_work`
// (kNoGilMinWork for element loops counted in elements touched).
class ReleaseGilFor {
 public:
  explicit ReleaseGilFor(std::size_t work, std::size_t min_work = kNoGilMinWork) {
    if (work >= min_work) release_.emplace();
  }
  ReleaseGilFor(const ReleaseGilFor&) = delete;
  ReleaseGilFor& operator=(const ReleaseGilFor&) = delete;

 private:
  std::optional<pybind11::gil_scoped_release> release_;
};

}  // namespace vm
