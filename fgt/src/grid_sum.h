// grid_sum.h - the Gauss transform in two and three dimensions on a sparse uniform grid: sources
// and targets binned into cells half a kernel width wide, tensor moments of the well-filled
// source cells translated axis after axis into one polynomial per target cell, direct sums where
// cells are sparse or no expansion meets the budget.
#pragma once

#include <cstdint>

namespace fgtcore {

// out[j] = sum_i w[i] exp(-sum_k ((y_jk - x_ik) / h_k)^2) for j < m, in the caller's order, with
// the sources x (n rows of d) and targets y (m rows of d) in raw coordinates, d bandwidths h,
// weights w (null: every weight 1) and tolerance eps in (0, 1). The accuracy is the library's
// promise: for non-negative weights every target within eps of its own sum (1e-300 absolute where
// eps times the sum is below that), never negative; for weights of mixed sign within eps of
// sum_i |w_i| exp(...). Non-finite coordinates contribute 0. Bits do not depend on the thread
// count. Returns false, with out[] untouched, where it leaves the call to another method: d not
// 2 or 3, a weight non-finite or (in absolute value, when not 0) outside [1e-200, 1e200], some
// 1/h_k overflowing, eps outside (0, 1) or so small that the rounding of coordinates far from
// the points' centre would eat the budget, 2^31 points or more, a grid wider than 2^62 cells,
// or, for calls of more than 10^8 pairs, cells too sparse for the expansions to pay (a bounding
// box of more cells than sources, fewer than 12 sources per occupied cell, in three dimensions
// fewer than 16 cells); and at any size more directly summed pairs than 200 per point (plus
// 4 10^6), or expansion tensors beyond 32 doubles per coordinate of the points (at least 10^7).
// For the tests: while on, every target cell whose checks take the window's sums from the grid's
// convolutions also scans its window and records the largest difference of the two (lower bound,
// series bound and weight inside relative to the scan's lower bound and weight; difference of
// the cell counts). Returns the
// difference recorded since the last call and sets *cells (when not null) to the cells compared,
// then starts afresh. Not for concurrent use.
double grid_cross_check(bool on, std::int64_t *cells);

// any_density: the call runs however sparse the cells are (the declines for sparse cells of
// large calls and the limit of directly summed pairs skipped; the others stay), for a caller
// that hands over only the targets of regions where the source cells are well filled and has
// weighed the cost itself.
bool grid_sum(int d, std::int64_t n, const double *x, const double *w, std::int64_t m,
              const double *y, const double *h, double eps, double *out, bool any_density = false);

}  // namespace fgtcore
