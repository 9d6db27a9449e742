// series.h - Taylor expansions of a node's Gaussian field about the node's centre c:
//
//   sum_i w_i exp(-|y - x_i|^2) = exp(-|y - c|^2) * sum_i w_i exp(-|x_i - c|^2) exp(2
//   (y-c).(x_i-c))
//
// and the last factor is expanded in powers of (y - c) up to total degree p - 1, so a node
// becomes one coefficient per monomial, evaluated at any target.
//
// Error: grouping the monomials of one total degree n gives exactly t^n / n! with
// t = 2 (y-c).(x_i-c), so the truncation error of each source's term is at most
// |t|^p / p! * e^|t| times that term's exact value; with |x_i - c| <= r and |y - c| <= R,
// |t| <= s = 2 r R. For non-negative weights the error of the node is thus at most
// rho(s, p) times its exact contribution, a bound relative to the target's own sum.
#pragma once

#include <cstdint>
#include <vector>

#include "direct_kernel.h"

namespace fgtcore {

// The largest number of terms of any table (d = 3, order 12: C(14, 3)).
constexpr int kMaxSeriesTerms = 364;

// Monomials of d variables by increasing total degree: monomial t = monomial parent[t] times
// variable var[t]; factor[t] = 2^|a| / a! for its exponent vector a.
struct MonomialTable {
  int d = 0, max_order = 0;
  std::vector<int> parent, var;
  std::vector<double> factor;
  std::vector<int> terms;  // terms[p]: number of monomials of total degree below p
};

// The table for dimension d, or null when expansions are not used in d dimensions (too many
// terms per order to beat the direct sum).
const MonomialTable *monomial_table(int d);

// Bound on the relative error of an expansion of order p over n sources at spread s = 2 r R,
// the truncation plus the rounding of terms as large as e^s each.
double series_error_bound(double s, int p, std::int64_t n, int terms);

// Smallest order whose bound stays within eps_rel, or 0 when none up to the table's maximum.
int series_order(const MonomialTable &tab, double s, std::int64_t n, double eps_rel);

// coef[t] for the terms of orders from_order up to to_order (those of total degree from
// from_order - 1 to to_order - 2, i.e. t in [terms[from_order], terms[to_order])) over sources
// [src.begin, src.end); the other entries are left alone. A term comes out the same whatever
// range it is computed in. By default all terms of the table's maximum order. Coordinates and
// centre are raw; factor[k] (null: 1) turns raw differences into kernel units.
void series_coefficients(const MonomialTable &tab, const SourceRun &src, const double *centre,
                         const double *factor, double *coef, int from_order = 0,
                         int to_order = -1);

// out[t] = the expansion of the given number of terms evaluated at each target (raw
// coordinates, differences to the centre times factor[k] as above).
void series_evaluate(const MonomialTable &tab, int terms, const double *coef, const double *centre,
                     const double *factor, const TargetSet &tgt, double *out);

}  // namespace fgtcore
