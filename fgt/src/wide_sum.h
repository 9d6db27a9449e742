// wide_sum.h - the transform for bandwidths comparable to the data's extent: sources in a few
// clusters (farthest-point clustering in kernel units; one cluster where the sources' box fits a
// ball of 1.8 to 3 kernel units), one Taylor series per cluster, and at each target each
// cluster's series summed up to the degree that target's own error bound needs.
//
// Per target y the budget is relative to a lower bound of its own sum: by Jensen's inequality a
// cluster contributes at least J_c = exp(-|y - c|^2) A exp(2 (y - c).mu) (A = sum_i a_i, mu the
// a-weighted mean offset of the sources, both read off the series' first coefficients), and the
// sum of these over clusters, J, is at most g(y); a cluster's odd truncations, once above J_c,
// raise it (wide_terms.h). With U_c = W exp(-gap^2) the largest contribution a cluster can make
// (gap: the distance to its ball or its box), the clusters of smallest U_c are left out while
// their U_c add up to at most 0.1 eps J; the others, largest U_c first, share the rest of
// 0.95 eps J in proportion to U_c (what one leaves passes on to the next) and are summed degree
// by degree until the bound of wide_terms.h, plus a bound of the rounding, fits. Targets that
// no affordable degree serves are summed exactly. The error thus stays within 0.95 eps g(y)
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
  int max_degree = 0;       // the highest degree any cluster's coefficients reached
  std::int64_t exact = 0;   // targets summed exactly
  double term_lanes = 0.0;  // terms evaluated, times lanes
};

// Runs the method and returns true, or returns false with out untouched when it declines:
// d outside [2, 16], a negative or huge weight (their sum beyond 2^70), a non-finite coordinate,
// weights so small that a cluster's coefficients could underflow, or - when `may_decline` -
// sources that few clusters cannot cover, or a sample of the targets showing it costing more
// than `budget_seconds` on one thread. Results do not depend on the number of threads.
bool wide_sum(const WideCall &c, bool may_decline, double budget_seconds,
              WideStats *stats = nullptr);

// Whether the n sources (raw, d coordinates, `factor` kernel units per raw unit) lie in a ball of
// `radius` kernel units about their box's middle, and wide_sum would then take them as one
// cluster.
bool wide_one_cluster(int d, std::int64_t n, const double *x, const double *factor, double radius);

}  // namespace fgtcore
