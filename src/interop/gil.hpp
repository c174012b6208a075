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

// Releases the GIL for its scope when `work` (elements touched) reaches
// kNoGilMinWork.
class ReleaseGilFor {
 public:
  explicit ReleaseGilFor(std::size_t work) {
    if (work >= kNoGilMinWork) release_.emplace();
  }
  ReleaseGilFor(const ReleaseGilFor&) = delete;
  ReleaseGilFor& operator=(const ReleaseGilFor&) = delete;

 private:
  std::optional<pybind11::gil_scoped_release> release_;
};

}  // namespace vm
