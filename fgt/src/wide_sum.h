// wide_sum.h - the transform for bandwidths comparable to the data's extent: sources in a few
// clusters (farthest-point clustering in kernel units), one Taylor series per cluster, and at
// each target each cluster's series summed up to the degree that target's own error bound needs.
//
// Per target y the budget is relative to a lower bound of its own sum: by Jensen's inequality a
// cluster contributes at least exp(-|y - c|^2) A exp(2 (y - c).mu) (A = sum_i a_i, mu the a-
// weighted mean offset of the sources, both read off the series' first coefficients), and the sum
// of these over clusters, J, is at most g(y). A cluster whose largest possible contribution
// W exp(-(|y - c| - r)_+^2) is below 0.1 * 0.9 eps J / K is left out; the others get shares of
// 0.8 * 0.9 eps J in proportion to exp(-|y - c|^2) A and are summed degree by degree until the
// bound of wide_terms.h, plus a bound of the rounding, fits the share. Targets that no degree up
// to the table's largest satisfies are summed exactly. The error thus stays within 0.9 eps g(y)
// (or 0.5e-300 where that is larger) for non-negative weights.
#pragma once

#include <cstdint>

namespace fgtcore {

struct WideCall {
  int d;
  std::int64_t n, m;
  const double *x;       // sources, row after row (raw)
  const double *w;       // weights (non-null)
  const double *y;       // targets, row after row (raw)
  const double *factor;  // kernel units per raw unit, d entries (finite)
  double eps;
  double *out;
};

// What a run did, for tests and the cost check.
struct WideStats {
  int clusters = 0;
  int max_degree = 0;        // the highest degree any cluster's coefficients reached
  std::int64_t exact = 0;    // targets summed exactly
  double term_lanes = 0.0;   // terms evaluated, times lanes
};

// Runs the method and returns true, or returns false with out untouched when it declines:
// d outside [2, 16], a negative or huge weight (their sum beyond 2^70), a non-finite coordinate,
// weights so small that a cluster's coefficients could underflow, or - when `may_decline` -
// when a sample of the targets shows it costing more than `budget_seconds` on one thread.
bool wide_sum(const WideCall &c, bool may_decline, double budget_seconds,
              WideStats *stats = nullptr);

}  // namespace fgtcore
