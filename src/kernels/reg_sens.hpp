// Per-row kernel of the least-squares regression sensitivity: half of each
// row's share of the leverage plus half of its share of the squared fitted
// values. Plain C++ over buffers, safe to run without the GIL.
#pragma once

#include <cstddef>
#include <vector>

namespace vm {
namespace kernels {

// U: n x r basis with element strides (rs, cs); f: n fitted values; zero: n
// flags (or nullptr) of rows whose leverage is known to be exactly 0.
// out[i] = lev_i / (2 sum lev) + f_i^2 / (2 sum f^2); a share whose total is 0
// contributes 0.
template <typename TU, typename TF, typename TO>
inline void dm_shares(const TU* U, std::ptrdiff_t n, std::ptrdiff_t r, std::ptrdiff_t rs,
                      std::ptrdiff_t cs, const TF* f, const unsigned char* zero, TO* out) {
  std::vector<double> lev(static_cast<std::size_t>(n));
  double lev_sum = 0.0, fit_sum = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    double s = 0.0;
    if (!(zero && zero[i])) {
      const TU* row = U + i * rs;
      for (std::ptrdiff_t j = 0; j < r; ++j) {
        const double v = static_cast<double>(row[j * cs]);
        s += v * v;
      }
    }
    lev[static_cast<std::size_t>(i)] = s;
    lev_sum += s;
    const double fi = static_cast<double>(f[i]);
    fit_sum += fi * fi;
  }
  // Only an exact zero total is replaced; NaN in the inputs stays visible.
  const double a = lev_sum == 0.0 ? 0.0 : 0.5 / lev_sum;
  const double b = fit_sum == 0.0 ? 0.0 : 0.5 / fit_sum;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double fi = static_cast<double>(f[i]);
    out[i] = static_cast<TO>(lev[static_cast<std::size_t>(i)] * a + fi * fi * b);
  }
}

}  // namespace kernels
}  // namespace vm
