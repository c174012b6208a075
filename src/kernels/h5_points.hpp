// Element coordinates of whole rows of a two-dimensional dataset, for
// point-wise reads and writes of selected rows: for every row position p and
// every column c, the pair (p, c), rows in the order given. Plain C++ over
// buffers, so callers may run it with the GIL released.
#pragma once

#include <cstdint>

namespace vm::kernels {

// `out` holds 2 * n * ncols values: row-major (n * ncols, 2) pairs.
inline void row_point_coords(const int64_t* rows, int64_t n, int64_t ncols, int64_t* out) {
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = rows[i];
    int64_t* o = out + 2 * i * ncols;
    for (int64_t c = 0; c < ncols; ++c) {
      o[2 * c] = r;
      o[2 * c + 1] = c;
    }
  }
}

}  // namespace vm::kernels
