// direct.h - the exact Gauss transform: every source at every target.
#pragma once

#include <cstdint>

namespace fgtcore {

// out[j] = sum_i w[i] * exp(-sum_k ((y[j,k] - x[i,k]) / h)^2), every pair evaluated.
// Each target's sum runs over the sources in index order, so the result does not depend on
// how the targets are spread over threads.
void direct_sum(int d, std::int64_t n, std::int64_t m, const double *x, double h, const double *w,
                const double *y, double *out);

}  // namespace fgtcore
