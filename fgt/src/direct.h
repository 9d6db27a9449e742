// direct.h - the exact Gauss transform: every source at every target.
#pragma once

#include <cstdint>

namespace fgtcore {

// out[j] = sum_i w[i] * exp(-sum_k ((y[j,k] - x[i,k]) / h)^2), every pair evaluated in double
// precision with the vectorised kernel where the CPU allows. x and y are point matrices (row
// after row). Each target's sum runs over the sources in a fixed order, so the result does not
// depend on how the targets are spread over threads.
void direct_sum(int d, std::int64_t n, std::int64_t m, const double *x, double h, const double *w,
                const double *y, double *out);

// The same with one bandwidth per dimension, h[k], each difference divided by its bandwidth
// before squaring (a scalar loop): for coordinates whose quotients by the bandwidths overflow.
void direct_sum_dividing(int d, std::int64_t n, std::int64_t m, const double *x, const double *h,
                         const double *w, const double *y, double *out);

}  // namespace fgtcore
