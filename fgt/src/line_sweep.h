// line_sweep.h - the one-dimensional Gauss transform in O(N + M) after sorting: boxes of a
// fraction of the bandwidth, per-box moments translated into one polynomial per target box, a
// direct sum where that is cheaper or where no expansion meets the budget.
#pragma once

#include <cstdint>

namespace fgtcore {

// out[j] = sum_i w[i] exp(-((y[j] - x[i]) / h)^2) for j < m, in the caller's order, with raw
// coordinates x (n of them) and y (m), weights w (null: every weight 1) and tolerance eps in
// (0, 1). The accuracy is the library's promise: for non-negative weights every target within
// eps of its own sum (1e-300 absolute where eps times the sum is below that), never negative;
// for weights of mixed sign within eps of sum_i |w_i| exp(...). Non-finite coordinates
// contribute 0. Bits do not depend on the thread count. out[] is written in the last step only,
// once nothing can fail (a std::bad_alloc on the way leaves it untouched). Returns false, with
// out[] untouched, where it leaves the call to another method: a non-finite weight, 1/h
// overflowing, eps outside (0, 1), 2^31 points or more, or too many pairs that would have to be
// summed directly (dense groups of points far apart, relative to the bandwidth, where a method
// that subdivides is the better choice).
bool line_sweep(std::int64_t n, const double *x, const double *w, std::int64_t m, const double *y,
                double h, double eps, double *out);

}  // namespace fgtcore
