// line_expansion.h - the expansions of the one-dimensional sweep: moments of a source box, their
// translation into a polynomial about a target box's centre, its evaluation at the targets, and
// the orders that keep each box pair's error within a share of that pair's own contribution.
//
// In bandwidth units, with a source box centred at a (source offsets s = x - a, |s| <= rS), a
// target box centred at b (target offsets t = y - b, |t| <= rT) and D = b - a,
//
//   exp(-(y - x)^2) = exp(-D^2) exp(-t^2) * exp(-s^2) exp(2 D s) * exp(2 t (s - D)).
//
// exp(2 D s) is replaced by its Taylor polynomial of q terms in s (so a box needs only the
// moments mu_j = sum_i w_i exp(-s_i^2) s_i^j) and exp(2 t (s - D)) by its polynomial of p terms
// in t (one polynomial per target box). Lagrange's remainder bounds the relative error of q
// terms of exp(z), |z| <= a, by rho_q(a) = a^q / q! e^a; with aM = 2 |D| rS and
// aL = 2 rT (|D| + rS), and |T_p(z)| <= e^|z|, every source's term is off by at most
//
//   rho_p(aL) + rho_q(aM) e^(2 aL)
//
// times its exact value. Non-negative weights make this a bound relative to the pair's whole
// contribution. Rounding is bounded by the sum of the absolute values of all products, which
// exceeds the exact value by at most e^(2 (aM + aL)).
#pragma once

#include <cstdint>

namespace fgtcore {

// Most terms of either polynomial; moments run to index 2 * kLineMaxOrder - 2.
constexpr int kLineMaxOrder = 32;
constexpr int kLineMaxMoments = 2 * kLineMaxOrder - 1;

struct PairOrders {
  int p = 0, q = 0;  // terms in t and in s; p == 0: no expansion meets the budget
};

// Orders for a pair at centre distance |D| with radii rS, rT (bandwidth units), nS sources in
// the source box and `pairs` source boxes adding into the target polynomial, such that the
// truncation and rounding errors stay within `budget` of the pair's contribution.
PairOrders line_pair_orders(double D, double rS, double rT, std::int64_t nS, std::int64_t pairs,
                            double budget);

// mu[j] = sum_i (w_i * w_scale) exp(-s_i^2) s_i^j for j < count, s_i = (x_i - centre) * inv_h,
// over the sources i in [0, n). The sum runs in a fixed order (four interleaved partial sums).
void line_moments(const double *x, const double *w, std::int64_t n, double centre, double inv_h,
                  double w_scale, int count, double *mu);

// A[n] += f * (coefficient of t^n of the pair's polynomial), n < p, from the moments mu of the
// source box (at least p + q - 1 of them).
void line_translate(const double *mu, double D, int p, int q, double f, double *A);

// out[j] = exp(-t_j^2) * sum_n A[n] t_j^n with t_j = (y_j - centre) * inv_h, j < count.
void line_evaluate(const double *A, int p, const double *y, std::int64_t count, double centre,
                   double inv_h, double *out);

}  // namespace fgtcore
