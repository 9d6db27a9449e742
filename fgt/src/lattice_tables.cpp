// lattice_tables.cpp - the interpolated lattice's one-dimensional error tables, computed once
// per lattice at first use.
#include "lattice_tables.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace fgtcore {

namespace {

constexpr int kMaxQ = 9;

// The lattices, from the coarsest. Sup |K1 - b| at offset 0 (from these tables): q = 5,
// D = 1/4: 2.6e-4; q = 7, D = 1/4: 1.5e-5; q = 7, D = 1/8: 1.2e-7 (the error falls like the
// kernel with the offset). The kernel is cut at 5 kernel units (e^-25 of the largest term), 6
// for the finer lattices, where the approximation error is smaller.
constexpr LatticeConfig kConfigs[] = {{5, 0.25, 20}, {7, 0.25, 24}, {7, 0.125, 48}};

// Positions sampled per cell and axis for the sups (the margin from the second derivatives
// falls with their square: 1/256 gives about 2e-5 of the kernel's peak at offset 0).
constexpr int kSamples = 256;
// Every sampled sup is multiplied by this (the margins already bound what lies between the
// samples; this covers the rounding of the table's own arithmetic many times over).
constexpr double kSafety = 1.05;

// Coefficients of the Lagrange basis polynomials (in tau) of the q + 1 nodes r_j = j - (q-1)/2.
struct Basis {
  int q;
  double coef[kMaxQ + 1][kMaxQ + 1];  // coef[j][p]: tau^p of L_j
};

Basis basis(int q) {
  Basis b{q, {}};
  const int lo = -(q - 1) / 2;
  for (int j = 0; j <= q; ++j) {
    double poly[kMaxQ + 2] = {1.0};
    int degree = 0;
    double denom = 1.0;
    for (int i = 0; i <= q; ++i) {
      if (i == j) continue;
      const double r = lo + i;
      // poly *= (tau - r)
      for (int p = degree + 1; p >= 1; --p) poly[p] = poly[p - 1] - r * poly[p];
      poly[0] = -r * poly[0];
      ++degree;
      denom *= static_cast<double>(j - i);
    }
    for (int p = 0; p <= q; ++p) b.coef[j][p] = poly[p] / denom;
  }
  return b;
}

// sum_j |L_j''(tau)| at tau.
double second_sum(const Basis &b, double tau) {
  double s = 0.0;
  for (int j = 0; j <= b.q; ++j) {
    double v = 0.0;
    for (int p = b.q; p >= 2; --p) v = v * tau + b.coef[j][p] * p * (p - 1);
    s += std::fabs(v);
  }
  return s;
}

LatticeTables make_tables(const LatticeConfig &c) {
  LatticeTables t;
  t.config = c;
  const int q = c.q, T = c.taps, lo = -(q - 1) / 2;
  const double D = c.spacing;
  t.reach = T + q;
  t.k.resize(T + 1);
  for (int a = 0; a <= T; ++a) t.k[a] = std::exp(-(a * D) * (a * D));
  auto kk = [&](int a) { return a < -T || a > T ? 0.0 : t.k[a < 0 ? -a : a]; };
  // Sups of sum |L| and sum |L''| over the cell, sampled finely and raised by a tenth (both are
  // smooth on [0, 1], where no basis polynomial changes sign: they only feed margins).
  const Basis B = basis(q);
  double leb = 0.0, second = 0.0;
  for (int i = 0; i <= 4096; ++i) {
    const double tau = i / 4096.0;
    double L[kMaxQ + 1];
    lattice_weights(q, tau, L);
    double s = 0.0;
    for (int j = 0; j <= q; ++j) s += std::fabs(L[j]);
    leb = std::max(leb, s);
    second = std::max(second, second_sum(B, tau));
  }
  leb *= 1.1;
  second *= 1.1;
  t.lebesgue = leb;
  const int G = kSamples;
  std::vector<double> L(static_cast<std::size_t>(G + 1) * (q + 1));
  for (int i = 0; i <= G; ++i) lattice_weights(q, static_cast<double>(i) / G, &L[i * (q + 1)]);
  const int size = t.reach + 1;
  t.kernel.resize(size);
  t.error.resize(size);
  t.magnitude.resize(size);
  std::vector<double> g(static_cast<std::size_t>(q + 1) * (G + 1)), ga(g.size());
  const double step2 = 1.0 / (static_cast<double>(G) * G);
  for (int o = 0; o < size; ++o) {
    // g[a][s] = sum_b L_b(sigma_s) k[o + r_a - r_b]: the target's node a against the source.
    for (int s = 0; s <= G; ++s)
      for (int a = 0; a <= q; ++a) {
        double v = 0.0, va = 0.0;
        for (int b = 0; b <= q; ++b) {
          const double kv = kk(o + a - b);
          v += L[s * (q + 1) + b] * kv;
          va += std::fabs(L[s * (q + 1) + b]) * kv;
        }
        g[a * (G + 1) + s] = v;
        ga[a * (G + 1) + s] = va;
      }
    double bmax = 0.0, emax = 0.0, amax = 0.0;
    for (int tt = 0; tt <= G; ++tt) {
      const double *Lt = &L[tt * (q + 1)];
      for (int s = 0; s <= G; ++s) {
        double b = 0.0, ab = 0.0;
        for (int a = 0; a <= q; ++a) {
          b += Lt[a] * g[a * (G + 1) + s];
          ab += std::fabs(Lt[a]) * ga[a * (G + 1) + s];
        }
        const double v = (o + static_cast<double>(tt - s) / G) * D;
        const double k1 = std::exp(-v * v);
        bmax = std::max(bmax, std::fabs(b));
        emax = std::max(emax, std::fabs(k1 - b));
        amax = std::max(amax, ab);
      }
    }
    // Second derivatives in the fractions: of K1, D^2 (4 v^2 - 2) e^{-v^2} with v between
    // (o - 1) D and (o + 1) D; of b (and of the sums of |L| |L| k), at most
    // sum |L''| * sum |L| * the largest tap the offset reaches.
    const double vmin = std::max(0.0, (o - 1) * D), vmax = (o + 1) * D;
    const double k1max = std::exp(-vmin * vmin);
    const double k1pp = D * D * (4.0 * vmax * vmax + 2.0) * k1max;
    double kmax = 0.0;
    for (int a = o - q; a <= o + q; ++a) kmax = std::max(kmax, kk(a));
    const double bpp = second * leb * kmax;
    // A rectangle's sup is at most its vertices' largest plus step^2 / 8 times the sum of the
    // two second derivatives' sups (the error of bilinear interpolation).
    const double margin_e = step2 / 8.0 * 2.0 * (k1pp + bpp);
    const double margin_b = step2 / 8.0 * 2.0 * bpp;
    t.kernel[o] = std::max(k1max, (bmax + margin_b) * kSafety);
    t.error[o] = (emax + margin_e) * kSafety + 1e-15 * kmax;
    t.magnitude[o] = std::max(t.kernel[o] + t.error[o], (amax + margin_b) * kSafety);
    (void)lo;
  }
  return t;
}

}  // namespace

int lattice_config_count() { return static_cast<int>(sizeof kConfigs / sizeof kConfigs[0]); }
LatticeConfig lattice_config(int index) { return kConfigs[index]; }

const LatticeTables &lattice_tables(int index) {
  static LatticeTables tables[sizeof kConfigs / sizeof kConfigs[0]];
  static std::once_flag once[sizeof kConfigs / sizeof kConfigs[0]];
  std::call_once(once[index], [index] { tables[index] = make_tables(kConfigs[index]); });
  return tables[index];
}

void lattice_weights(int q, double tau, double *L) {
  if (q == 5) return lattice_weights_q<5>(tau, L);
  if (q == 7) return lattice_weights_q<7>(tau, L);
  const int lo = -(q - 1) / 2;
  for (int j = 0; j <= q; ++j) {
    double v = 1.0, den = 1.0;
    for (int i = 0; i <= q; ++i) {
      if (i == j) continue;
      v *= tau - (lo + i);
      den *= static_cast<double>(j - i);
    }
    L[j] = v / den;
  }
}

double lattice_pair(const LatticeTables &t, int o, double tau, double sigma) {
  const int q = t.config.q, T = t.config.taps;
  double Lt[kMaxQ + 1], Ls[kMaxQ + 1];
  lattice_weights(q, tau, Lt);
  lattice_weights(q, sigma, Ls);
  double b = 0.0;
  for (int a = 0; a <= q; ++a)
    for (int c = 0; c <= q; ++c) {
      const int off = o + a - c;
      if (off >= -T && off <= T) b += Lt[a] * Ls[c] * t.k[off < 0 ? -off : off];
    }
  return b;
}

}  // namespace fgtcore
