// direct.h - the exact Gauss transform: every source at every target.
#pragma once

#include <cstdint>

#include "direct_kernel.h"

namespace fgtcore {

// Weights whose absolute values sum beyond this are summed with the kernel that carries each
// weight's power of two (w exp(-d2) is then representable where exp(-d2) underflows); below it
// the terms lost to underflow (each under 7e-324 w) add up to less than 1e-302, a hundredth of
// the absolute error the promise allows.
constexpr double kWideWeights = 0x1p70;

// out[j] = sum_i w[i] * exp(-sum_k ((y[j,k] - x[i,k]) in kernel units)^2), every pair evaluated
// in double precision with the vectorised kernel where the CPU allows. x and y are point
// matrices (row after row) of raw coordinates; the differences are taken before scaling.
// Each target's sum runs over the sources in a fixed order, so the result does not depend on
// how the targets are spread over threads.
void direct_sum(int d, std::int64_t n, std::int64_t m, const double *x, const Units &u,
                const double *w, const double *y, double *out);

}  // namespace fgtcore
