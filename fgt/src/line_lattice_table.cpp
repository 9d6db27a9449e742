// line_lattice_table.cpp - the one-dimensional lattices and their error bounds, computed at first
// use: sampled sups with a margin from bounds of the second derivatives, so that each table
// entry is an upper bound, not an estimate.
#include "line_lattice_table.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace fgtcore {

namespace {

// The settings, coarsest first. The kernel is cut at about 6.5 kernel units (exp(-42): far below
// any interpolation error here); the certificate looks 9 units wide (exp(-81) times the weight
// beyond), a target farther than that from every source is left to the fallback.
// E[o] / C[o] from these tables (the bound relative to the kernel's largest value on the cell
// pair), at 0, 1, 2 and 4 kernel units: q = 3, D = 1/8: 1.4e-4, 1.8e-4, 5.4e-4, 1.6e-2; q = 9,
// D = 1/8: 5.3e-6, 1.1e-5, 8.3e-5, 4.5e-3. (q = 5, D = 1/4, with half the nodes: 2.6e-4, 8.6e-4,
// 8.6e-2, 6.4 at 6 units; it interpolates six nodes per point, not four, and ran no faster on
// fgt_bench's workload.) The smallest tolerance served keeps the near ratios 8 times and more
// below it: a target's bound sums the bounds of all its cell pairs, each a sup over two cells.
struct Setting {
  int q;
  double D, eps_min;
};
constexpr Setting kSettings[] = {{3, 0.125, 4e-3}, {9, 0.125, 4e-4}};
constexpr int kSettingCount = sizeof kSettings / sizeof kSettings[0];
constexpr double kCut = 6.5, kCertificateReach = 9.0;

// Samples per unit of each fraction for the sups of |K - b|.
constexpr int kSamples = 128;

constexpr double kUlp = 0x1p-52;

// Coefficients of L_i (lowest power first), i = lo .. lo + q.
std::vector<std::vector<double>> lagrange_coefficients(int q, int lo) {
  std::vector<std::vector<double>> c(q + 1);
  for (int i = 0; i <= q; ++i) {
    std::vector<double> p{1.0};
    double den = 1.0;
    for (int m = 0; m <= q; ++m) {
      if (m == i) continue;
      // p *= (f - (lo + m))
      std::vector<double> r(p.size() + 1, 0.0);
      for (std::size_t k = 0; k < p.size(); ++k) {
        r[k + 1] += p[k];
        r[k] -= p[k] * (lo + m);
      }
      p = r;
      den *= i - m;
    }
    for (double &v : p) v /= den;
    c[i] = p;
  }
  return c;
}

std::vector<double> derivative(const std::vector<double> &p) {
  std::vector<double> d(p.size() > 1 ? p.size() - 1 : 1, 0.0);
  for (std::size_t k = 1; k < p.size(); ++k) d[k - 1] = p[k] * static_cast<double>(k);
  return d;
}

double evaluate(const std::vector<double> &p, double f) {
  double v = 0.0;
  for (std::size_t k = p.size(); k-- > 0;) v = v * f + p[k];
  return v;
}

double abs_sum(const std::vector<double> &p) {
  double s = 0.0;
  for (double v : p) s += std::fabs(v);
  return s;
}

// sup over f in [0, 1] of sum_i |P_i(f)| for polynomials P_i: sampled at 4097 points, plus half
// a step times a bound of the derivative (the sum of the derivative's coefficients' magnitudes,
// as f^k <= 1), plus rounding.
double sup_abs_sum(const std::vector<std::vector<double>> &polys) {
  constexpr int kSteps = 4096;
  double best = 0.0, slope = 0.0, size = 0.0;
  for (const auto &p : polys) {
    slope += abs_sum(derivative(p));
    size += abs_sum(p);
  }
  for (int s = 0; s <= kSteps; ++s) {
    const double f = static_cast<double>(s) / kSteps;
    double v = 0.0;
    for (const auto &p : polys) v += std::fabs(evaluate(p, f));
    best = std::max(best, v);
  }
  return (best + 0.5 / kSteps * slope + 64.0 * kUlp * size) * (1.0 + 1e-9);
}

LineLatticeTable build(const Setting &st) {
  LineLatticeTable t;
  t.q = st.q;
  t.lo = -(st.q - 1) / 2;
  t.D = st.D;
  t.eps_min = st.eps_min;
  t.taps = static_cast<int>(std::ceil(kCut / st.D));
  t.reach = static_cast<int>(std::ceil(kCertificateReach / st.D));
  const int q = t.q, nq = q + 1, T = t.taps, R = t.reach;
  t.k.resize(2 * T + 1);
  for (int p = -T; p <= T; ++p) t.k[T + p] = std::exp(-(p * st.D) * (p * st.D));
  const auto coef = lagrange_coefficients(q, t.lo);
  t.inv_denominator.resize(nq);
  for (int i = 0; i <= q; ++i) {
    double den = 1.0;
    for (int m = 0; m <= q; ++m)
      if (m != i) den *= i - m;
    t.inv_denominator[i] = 1.0 / den;
  }
  std::vector<std::vector<double>> first(nq), second(nq), third(nq);
  for (int i = 0; i < nq; ++i) {
    first[i] = derivative(coef[i]);
    second[i] = derivative(first[i]);
    third[i] = derivative(second[i]);
  }
  t.lambda = sup_abs_sum(coef);
  const double lambda1 = sup_abs_sum(first), lambda2 = sup_abs_sum(second),
               lambda3 = sup_abs_sum(third);
  // Largest tap k[p] for p in [o - q, o + q] (0 if none is kept), o >= 0.
  auto kmax = [&](int o) {
    const int pmin = std::max(0, o - q);
    return pmin <= T ? std::exp(-(pmin * st.D) * (pmin * st.D)) * (1.0 + 4.0 * kUlp) : 0.0;
  };
  // The Lagrange weights and their second derivatives at the samples.
  std::vector<double> Ls((kSamples + 1) * nq), L2s((kSamples + 1) * nq);
  for (int s = 0; s <= kSamples; ++s)
    for (int i = 0; i < nq; ++i) {
      const double f = static_cast<double>(s) / kSamples;
      Ls[s * nq + i] = evaluate(coef[i], f);
      L2s[s * nq + i] = evaluate(second[i], f);
    }
  t.E.resize(R + 1);
  t.A.resize(R + 1);
  t.C.resize(R + 2);
  std::vector<double> G((kSamples + 1) * nq), G2((kSamples + 1) * nq), Kd(2 * kSamples + 1),
      K2d(2 * kSamples + 1);
  for (int o = 0; o <= R + 1; ++o) {
    const double dmin = std::max(0, o - 1) * st.D;
    t.C[o] = std::exp(-dmin * dmin) * (1.0 + 4.0 * kUlp);
  }
  const double step = 1.0 / kSamples;
  for (int o = 0; o <= R; ++o) {
    const double km = kmax(o);
    t.A[o] = t.lambda * t.lambda * km;
    if (o > T + q) {  // every tap of the stencils cut: b = 0, |K - b| = K
      t.E[o] = t.C[o];
      continue;
    }
    // G[s][i] = sum_j L_j(sigma_s) k[o + i - j] and G2 the same with L_j''; K and K_tau_tau at
    // o + tau - sigma for the sampled differences.
    for (int s = 0; s <= kSamples; ++s)
      for (int i = 0; i < nq; ++i) {
        double g = 0.0, g2 = 0.0;
        for (int j = 0; j < nq; ++j) {
          const int p = o + i - j;
          if (p < -T || p > T) continue;
          g += Ls[s * nq + j] * t.k[T + p];
          g2 += L2s[s * nq + j] * t.k[T + p];
        }
        G[s * nq + i] = g;
        G2[s * nq + i] = g2;
      }
    for (int d = -kSamples; d <= kSamples; ++d) {
      const double v = (o + static_cast<double>(d) / kSamples) * st.D;
      Kd[d + kSamples] = std::exp(-v * v);
      K2d[d + kSamples] = st.D * st.D * (4.0 * v * v - 2.0) * std::exp(-v * v);
    }
    // f = K - b, f_tau_tau = K'' - sum L_i'' G_i, f_sigma_sigma = K'' - sum L_i G2_i, sampled.
    double worst = 0.0, worst_tt = 0.0, worst_ss = 0.0;
    for (int a = 0; a <= kSamples; ++a) {
      const double *La = &Ls[a * nq], *L2a = &L2s[a * nq];
      for (int s = 0; s <= kSamples; ++s) {
        const double *Gs = &G[s * nq], *G2s = &G2[s * nq];
        double b = 0.0, btt = 0.0, bss = 0.0;
        for (int i = 0; i < nq; ++i) {
          b += La[i] * Gs[i];
          btt += L2a[i] * Gs[i];
          bss += La[i] * G2s[i];
        }
        const double kd = Kd[a - s + kSamples], k2 = K2d[a - s + kSamples];
        worst = std::max(worst, std::fabs(kd - b));
        worst_tt = std::max(worst_tt, std::fabs(k2 - btt));
        worst_ss = std::max(worst_ss, std::fabs(k2 - bss));
      }
    }
    // Between samples: the bilinear interpolant of |f| on a sample square stays below its
    // corners' largest value, and f departs from it by at most step^2 / 8 times (sup |f_tt| +
    // sup |f_ss|). Each second derivative is at most its largest sampled value plus half a step
    // times the sups of its two first derivatives, bounded crudely: D^3 |8 v^3 - 12 v| e^(-v^2)
    // by its parts' sups over the offset's distances for the Gaussian, lambda3 lambda + lambda2
    // lambda1 times the largest tap for the lattice. Rounding of the sampled values: 64 ulp of their terms' magnitudes.
    const double vlo = std::max(0, o - 1) * st.D, vhi = (o + 1) * st.D;
    const double gauss_size = std::exp(-vlo * vlo) * (1.0 + 1e-12);
    const double third_gauss =
        st.D * st.D * st.D * (8.0 * vhi * vhi * vhi + 12.0 * vhi) * gauss_size;
    const double third_lattice = (lambda3 * t.lambda + lambda2 * lambda1) * km;
    const double rounding2 =
        64.0 * kUlp * (t.lambda * lambda2 * km + st.D * st.D * (4.0 * vhi * vhi + 2.0) * gauss_size);
    const double sup_tt = worst_tt + rounding2 + step * (third_gauss + third_lattice);
    const double sup_ss = worst_ss + rounding2 + step * (third_gauss + third_lattice);
    const double margin = step * step / 8.0 * (sup_tt + sup_ss);
    t.E[o] = (worst + margin + 64.0 * kUlp * (t.lambda * t.lambda * km + t.C[o])) * 1.01;
  }
  return t;
}

struct Tables {
  LineLatticeTable t[kSettingCount];
  bool built[kSettingCount] = {};
  std::mutex lock;
};

Tables &tables() {
  static Tables all;
  return all;
}

}  // namespace

int line_lattice_table_count() { return kSettingCount; }

const LineLatticeTable &line_lattice_table_at(int index) {
  Tables &all = tables();
  std::lock_guard<std::mutex> guard(all.lock);
  if (!all.built[index]) {
    all.t[index] = build(kSettings[index]);
    all.built[index] = true;
  }
  return all.t[index];
}

const LineLatticeTable *line_lattice_table(double eps) {
  for (int i = 0; i < kSettingCount; ++i)
    if (eps >= kSettings[i].eps_min) return &line_lattice_table_at(i);
  return nullptr;
}

void line_lattice_weights(const LineLatticeTable &t, double f, double *L) {
  const int nq = t.q + 1;
  double d[16], pre[17], suf[17];
  for (int m = 0; m < nq; ++m) d[m] = f - (t.lo + m);
  pre[0] = 1.0;
  for (int m = 0; m < nq; ++m) pre[m + 1] = pre[m] * d[m];
  suf[nq] = 1.0;
  for (int m = nq - 1; m >= 0; --m) suf[m] = suf[m + 1] * d[m];
  for (int i = 0; i < nq; ++i) L[i] = pre[i] * suf[i + 1] * t.inv_denominator[i];
}

}  // namespace fgtcore
