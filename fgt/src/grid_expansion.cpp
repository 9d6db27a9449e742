// grid_expansion.cpp - orders and axis matrices of the grid method (the loops that apply them
// are in grid_kernels.cpp).
#include "grid_expansion.h"

#include <cmath>


namespace fgtcore {

namespace {

// Smallest k with a^k / k! * e^a <= budget (and that bound), or 0 when no k up to kGridMaxOrder
// does.
int taylor_terms(double a, double budget, double *bound) {
  if (!(budget > 0.0)) return 0;
  double term = std::exp(a);  // a^k / k! e^a for k = 0
  for (int k = 1; k <= kGridMaxOrder; ++k) {
    term *= a / k;
    if (term <= budget) {
      *bound = term;
      return k;
    }
  }
  return 0;
}

}  // namespace

AxisOrders grid_axis_orders(double D, double r, double budget) {
  const double ad = std::fabs(D);
  const double aM = 2.0 * ad * r, aL = 2.0 * r * (ad + r);
  AxisOrders o;
  if (!(aM + aL < 40.0) || !(budget > 0.0)) return o;
  // |T_p(z)| <= (1 + rho_p) e^z, so the axis factor is within rho_p + rho_q (1 + rho_p) of
  // exp(2 D s) exp(2 t (s - D)). Of the orders that meet the budget, the pair with the fewest
  // multiply-adds of a translation, p (p + q - 1), and then the fewest moments.
  double rp = std::exp(aL);  // rho_p(aL) for p = 0
  int best_cost = 0;
  for (int p = 1; p <= kGridMaxOrder; ++p) {
    rp *= aL / p;
    if (!(rp < budget)) continue;
    double bq = 0.0;
    const int q = taylor_terms(aM, (budget - rp) / (1.0 + rp), &bq);
    if (q == 0 || p + q - 1 > kGridMaxMoments) continue;
    const int cost = p * (p + q - 1);
    if (best_cost == 0 || cost < best_cost ||
        (cost == best_cost && p + q - 1 < o.p + o.q - 1)) {
      best_cost = cost;
      o.p = p;
      o.q = q;
      o.rho = rp + bq * (1.0 + rp);
    }
  }
  if (o.p > 0) o.spread = std::exp(2.0 * (aM + aL));
  return o;
}

void grid_axis_matrix(double D, int p, int q, int P, int M, double *T) {
  double a[kGridMaxMoments], c[kGridMaxMoments], inv_fact[kGridMaxMoments];
  a[0] = c[0] = inv_fact[0] = 1.0;
  for (int k = 1; k < kGridMaxMoments; ++k) {
    a[k] = a[k - 1] * (2.0 * D) / k;
    c[k] = c[k - 1] * (-D) / k;
    inv_fact[k] = inv_fact[k - 1] / k;
  }
  const double g = std::exp(-D * D);
  double two_n = g;
  for (int n = 0; n < P; ++n) {
    for (int j = 0; j < M; ++j) {
      double v = 0.0;
      if (n < p && j < p + q - 1) {
        const int m0 = j - q + 1 > 0 ? j - q + 1 : 0, m1 = n < j ? n : j;
        for (int m = m0; m <= m1; ++m) v += c[n - m] * inv_fact[m] * a[j - m];
      }
      T[j * P + n] = two_n * v;
    }
    two_n *= 2.0;
  }
}

}  // namespace fgtcore
