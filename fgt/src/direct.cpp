// direct.cpp - the exact Gauss transform, one target at a time, threads over targets.
#include "direct.h"

#include <cmath>

namespace fgtcore {

void direct_sum(int d, std::int64_t n, std::int64_t m, const double *x, double h, const double *w,
                const double *y, double *out) {
  const double inv_h = 1.0 / h;
#pragma omp parallel for schedule(static)
  for (std::int64_t j = 0; j < m; ++j) {
    const double *yj = y + j * d;
    double sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      const double *xi = x + i * d;
      double dist2 = 0.0;
      for (int k = 0; k < d; ++k) {
        const double diff = (yj[k] - xi[k]) * inv_h;
        dist2 += diff * diff;
      }
      // An infinite coordinate gives an infinite (or NaN, for inf - inf) distance: the limit
      // of the kernel there is 0.
      if (dist2 <= 1.0e300) sum += w[i] * std::exp(-dist2);
    }
    out[j] = sum;
  }
}

}  // namespace fgtcore
