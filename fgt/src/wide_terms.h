// wide_terms.h - Taylor coefficients of a source cluster in any dimension and their evaluation
// at blocks of targets, degree by degree, with an error bound read off the series itself.
//
// For a cluster with centre c (kernel units) and a_i = w_i exp(-|x_i - c|^2),
//
//   G(y) = sum_i w_i exp(-|y - x_i|^2) = exp(-|y - c|^2) sum_i a_i exp(t_i),
//   t_i = 2 (y - c).(x_i - c),
//
// and grouping the monomials of total degree n gives H_n(y) = sum_i a_i t_i^n / n! =
// sum_{|alpha| = n} C_alpha (y - c)^alpha with C_alpha = 2^|alpha| / alpha! sum_i a_i
// (x_i - c)^alpha. For even p, H_p(y) >= 0 and, with |t_i| <= T = 2 |y - c| r (r the cluster's
// radius), the remainder after degree p obeys |R_{p+1}(t)| <= R_{p+1}(|t|) <= t^p / p! *
// lambda_p(T), lambda_p(T) = p! R_{p+1}(T) / T^p (increasing in T): the truncation error at y
// is at most exp(-|y - c|^2) H_p(y) lambda_p(T); after the odd degree p + 1 the same holds
// with p! R_{p+2}(T) / T^p (the terms from k = 2 of lambda's series). The bound uses the sources'
// actual spread along y - c, not only their radius; a series truncated later never has a larger
// bound.
#pragma once

#include <cstdint>
#include <vector>

namespace fgtcore {

// Graded monomials of d variables up to a largest degree: monomial t is monomial parent[t]
// times variable var[t]; factor[t] = 2^|a| / a!; those of degree n are [first[n], first[n+1]).
struct WideTable {
  int d = 0, max_degree = 0;
  std::vector<int> parent, var;
  std::vector<double> factor;
  std::vector<int> first;                                    // max_degree + 2 entries
  int terms(int degree) const { return first[degree + 1]; }  // monomials of degree <= degree
};

// Most monomials a table holds (the number of degree <= 8 in ten variables, 43758, fits).
constexpr int kMaxWideTerms = 45000;
// Largest dimension the tables serve.
constexpr int kMaxWideDim = 16;

// The table of dimension d (1 <= d <= kMaxWideDim) up to the largest degree whose monomials
// number at most kMaxWideTerms (at most degree 40).
const WideTable &wide_table(int d);

// Sources of one cluster: coordinates (raw) at x[i * d + k] for the listed indices, their
// weights, the centre (raw) and the kernel units per raw unit per dimension.
struct WideSources {
  int d;
  const double *x;
  const double *w;
  const std::int64_t *index;  // the cluster's sources
  std::int64_t count;
  const double *centre;
  const double *factor;
};

// acc[t] = the unscaled sums sum_i a_i (x_i - c)^alpha_t for t in [from, to) over the sources
// (the lower monomials are formed only as parents; each sum's value does not depend on the
// range); the caller multiplies by the table's factor.
void wide_moments(const WideTable &tab, const WideSources &src, int from, int to, double *acc);

// A block of at most kWideLanes targets against one cluster: dy[k * kWideLanes + l] are the
// target's kernel-unit offsets from the centre, ed2[l] = exp(-|y - c|^2), spread[l] = T,
// allow[l] the truncation error the lane may have (absolute), raised by gain * (ed2[l] times
// the series through the last odd degree) - gain_base[l] where that is positive: since
// e^t >= sum_{n <= 2m+1} t^n / n! for every t, odd truncations bound the cluster's sum from
// below, and a better lower bound of a target's sum lets it spend more. Evaluates degree by
// degree up to max_degree and stops at the first degree (checked from 2 on) where every lane's
// bound is within its allowance. sum[l] = the series so far times ed2[l]; returns the last
// degree evaluated; ok[l] tells whether lane l met its allowance and spare[l] what it left of
// it (0 if it did not). mono is scratch of tab.terms(max_degree) *
// kWideLanes doubles.
constexpr int kWideLanes = 8;
int wide_evaluate(const WideTable &tab, int max_degree, const double *coef, const double *dy,
                  const double *ed2, const double *spread, const double *allow, double gain,
                  const double *gain_base, double *sum, bool *ok, double *spare, double *mono);

// lambda_p(T) as above (skip 0), or, for the remainder after degree p + skip (skip >= 0, the
// evaluation uses skip 0 or 1), p! R_{p+skip+1}(T) / T^p; an upper bound of it (the first term
// and a geometric tail while T is below half the tail's denominators, else the series summed
// until its terms vanish).
double wide_lambda(int p, double t, int skip = 0);

}  // namespace fgtcore
