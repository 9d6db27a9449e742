// grid_expansion.cpp - orders, axis matrices, tensor moments, axis-by-axis translation and
// evaluation of the grid method; the loops compiled twice, for AVX2 with FMA where the CPU has
// them (chosen at run time) and portable.
#include "grid_expansion.h"

#include <cmath>

#include "simd_exp.h"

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
      T[n * M + j] = two_n * v;
    }
    two_n *= 2.0;
  }
}

namespace {

// The loops, inlined into a portable and an AVX2 copy.
// Four sources at a time: each row of the tensor is read and written once per four (the tensor
// of three dimensions does not stay in the first-level cache).
__attribute__((always_inline)) inline void moments_impl(int d, const double *s, const double *w,
                                                        std::int64_t n, int M, double *mu) {
  constexpr int kGroup = 4;
  double pw[kGroup][3][kGridMaxMoments];
  double e[kGroup];
  const std::int64_t size = d == 2 ? M * M : M * M * M;
  for (std::int64_t k = 0; k < size; ++k) mu[k] = 0.0;
  for (std::int64_t i0 = 0; i0 < n; i0 += kGroup) {
    for (int g = 0; g < kGroup; ++g) {
      const std::int64_t i = i0 + g;
      // Spare slots of the last group: weight 0 at offset 0.
      const double *si = i < n ? s + i * d : nullptr;
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) {
        const double x = si != nullptr ? si[k] : 0.0;
        r2 += x * x;
        double v = 1.0;
        for (int j = 0; j < M; ++j) {
          pw[g][k][j] = v;
          v *= x;
        }
      }
      e[g] = i < n ? w[i] * std::exp(-r2) : 0.0;
    }
    if (d == 2) {
      for (int j0 = 0; j0 < M; ++j0) {
        double c[kGroup];
        for (int g = 0; g < kGroup; ++g) c[g] = e[g] * pw[g][0][j0];
        double *row = mu + j0 * M;
        for (int j1 = 0; j1 < M; ++j1)
          row[j1] += (c[0] * pw[0][1][j1] + c[1] * pw[1][1][j1]) +
                     (c[2] * pw[2][1][j1] + c[3] * pw[3][1][j1]);
      }
    } else {
      for (int j0 = 0; j0 < M; ++j0)
        for (int j1 = 0; j1 < M; ++j1) {
          double c[kGroup];
          for (int g = 0; g < kGroup; ++g) c[g] = e[g] * pw[g][0][j0] * pw[g][1][j1];
          double *row = mu + (j0 * M + j1) * M;
          for (int j2 = 0; j2 < M; ++j2)
            row[j2] += (c[0] * pw[0][2][j2] + c[1] * pw[1][2][j2]) +
                       (c[2] * pw[2][2][j2] + c[3] * pw[3][2][j2]);
        }
    }
  }
}

// dst[k][i] += sum_j T[k][j] src[j][i] for rows of N entries: the sum over j first, in
// registers, then added to the row.
template <int N>
__attribute__((always_inline)) inline void apply_rows(const double *T, int p, int mj, int M,
                                                      const double *src, double *dst) {
  for (int k = 0; k < p; ++k) {
    double acc[N];
    for (int i = 0; i < N; ++i) acc[i] = 0.0;
    for (int j = 0; j < mj; ++j) {
      const double t = T[k * M + j];
      const double *col = src + j * N;
      for (int i = 0; i < N; ++i) acc[i] += t * col[i];
    }
    double *row = dst + k * N;
    for (int i = 0; i < N; ++i) row[i] += acc[i];
  }
}

__attribute__((always_inline)) inline void apply_impl(const double *T, int p, int mj, int P, int M,
                                                      std::int64_t outer, std::int64_t inner,
                                                      const double *in, double *out) {
  for (std::int64_t o = 0; o < outer; ++o) {
    const double *src = in + o * M * inner;
    double *dst = out + o * P * inner;
    if (inner == 1) {
      for (int k = 0; k < p; ++k) {
        const double *t = T + k * M;
        double v = 0.0;
        for (int j = 0; j < mj; ++j) v += t[j] * src[j];
        dst[k] += v;
      }
      continue;
    }
    switch (inner) {
      // The common widths with the row held in registers across the sum over j.
      case 8: apply_rows<8>(T, p, mj, M, src, dst); break;
      case 9: apply_rows<9>(T, p, mj, M, src, dst); break;
      case 10: apply_rows<10>(T, p, mj, M, src, dst); break;
      case 11: apply_rows<11>(T, p, mj, M, src, dst); break;
      case 12: apply_rows<12>(T, p, mj, M, src, dst); break;
      case 13: apply_rows<13>(T, p, mj, M, src, dst); break;
      case 14: apply_rows<14>(T, p, mj, M, src, dst); break;
      case 15: apply_rows<15>(T, p, mj, M, src, dst); break;
      case 16: apply_rows<16>(T, p, mj, M, src, dst); break;
      default:
        for (int k = 0; k < p; ++k) {
          double *row = dst + k * inner;
          for (int j = 0; j < mj; ++j) {
            const double t = T[k * M + j];
            const double *col = src + j * inner;
            for (std::int64_t i = 0; i < inner; ++i) row[i] += t * col[i];
          }
        }
    }
  }
}

__attribute__((always_inline)) inline void evaluate_impl(int d, const double *A, int P,
                                                         const double *t, std::int64_t count,
                                                         double *out) {
  for (std::int64_t j = 0; j < count; ++j) {
    const double *tj = t + j * d;
    double v = 0.0, r2 = 0.0;
    for (int k = 0; k < d; ++k) r2 += tj[k] * tj[k];
    if (d == 2) {
      for (int n0 = P - 1; n0 >= 0; --n0) {
        const double *row = A + n0 * P;
        double u = row[P - 1];
        for (int n1 = P - 2; n1 >= 0; --n1) u = u * tj[1] + row[n1];
        v = v * tj[0] + u;
      }
    } else {
      for (int n0 = P - 1; n0 >= 0; --n0) {
        double u = 0.0;
        for (int n1 = P - 1; n1 >= 0; --n1) {
          const double *row = A + (n0 * P + n1) * P;
          double z = row[P - 1];
          for (int n2 = P - 2; n2 >= 0; --n2) z = z * tj[2] + row[n2];
          u = u * tj[1] + z;
        }
        v = v * tj[0] + u;
      }
    }
    out[j] = std::exp(-r2) * v;
  }
}

void moments_portable(int d, const double *s, const double *w, std::int64_t n, int M, double *mu) {
  moments_impl(d, s, w, n, M, mu);
}
void apply_portable(const double *T, int p, int mj, int P, int M, std::int64_t outer,
                    std::int64_t inner, const double *in, double *out) {
  apply_impl(T, p, mj, P, M, outer, inner, in, out);
}
void evaluate_portable(int d, const double *A, int P, const double *t, std::int64_t count,
                       double *out) {
  evaluate_impl(d, A, P, t, count, out);
}

#if defined(FGT_X86_64)
FGT_AVX2 void moments_avx2(int d, const double *s, const double *w, std::int64_t n, int M,
                           double *mu) {
  moments_impl(d, s, w, n, M, mu);
}
FGT_AVX2 void apply_avx2(const double *T, int p, int mj, int P, int M, std::int64_t outer,
                         std::int64_t inner, const double *in, double *out) {
  apply_impl(T, p, mj, P, M, outer, inner, in, out);
}
FGT_AVX2 void evaluate_avx2(int d, const double *A, int P, const double *t, std::int64_t count,
                            double *out) {
  evaluate_impl(d, A, P, t, count, out);
}
#endif

}  // namespace

void grid_moments(int d, const double *s, const double *w, std::int64_t n, int M, double *mu) {
#if defined(FGT_X86_64)
  if (cpu_has_avx2_fma()) return moments_avx2(d, s, w, n, M, mu);
#endif
  moments_portable(d, s, w, n, M, mu);
}

void grid_apply_axis(const double *T, int p, int mj, int P, int M, std::int64_t outer,
                     std::int64_t inner, const double *in, double *out) {
#if defined(FGT_X86_64)
  if (cpu_has_avx2_fma()) return apply_avx2(T, p, mj, P, M, outer, inner, in, out);
#endif
  apply_portable(T, p, mj, P, M, outer, inner, in, out);
}

void grid_evaluate(int d, const double *A, int P, const double *t, std::int64_t count,
                   double *out) {
#if defined(FGT_X86_64)
  if (cpu_has_avx2_fma()) return evaluate_avx2(d, A, P, t, count, out);
#endif
  evaluate_portable(d, A, P, t, count, out);
}

}  // namespace fgtcore
