// grid_kernels.cpp - the loops of the grid's expansions: tensor moments, translation along one
// axis, evaluation at the targets; portable, and for AVX2 with FMA and for AVX-512 from one
// source (grid_kernels_vector.h), the widest the CPU has chosen at run time.
#include <cmath>

#include "grid_expansion.h"
#include "simd_exp.h"

namespace fgtcore {

namespace {

// The portable loops, in the order of the additions the vector loops keep. Sources and rows
// in groups whose working set stays in the first-level cache.
constexpr int kPortableGroup = 16;

void moments_portable(int d, const double *s, const double *w, std::int64_t n, int M, double *mu) {
  double pw[kPortableGroup][3][kGridMaxMoments];
  double e[kPortableGroup];
  const std::int64_t size = d == 2 ? M * M : M * M * M;
  for (std::int64_t k = 0; k < size; ++k) mu[k] = 0.0;
  for (std::int64_t i0 = 0; i0 < n; i0 += kPortableGroup) {
    const int cnt = n - i0 < kPortableGroup ? static_cast<int>(n - i0) : kPortableGroup;
    for (int g = 0; g < cnt; ++g) {
      const double *si = s + (i0 + g) * d;
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) {
        const double x = si[k];
        r2 += x * x;
        double v = 1.0;
        for (int j = 0; j < M; ++j) {
          pw[g][k][j] = v;
          v *= x;
        }
      }
      e[g] = w[i0 + g] * std::exp(-r2);
    }
    // Each entry's chain over the sources in order.
    const int rows = d == 2 ? 1 : M;
    for (int j0 = 0; j0 < M; ++j0)
      for (int j1 = 0; j1 < rows; ++j1) {
        double *row = mu + (j0 * rows + j1) * M;
        const int last = d - 1;
        for (int g = 0; g < cnt; ++g) {
          const double c = d == 2 ? e[g] * pw[g][0][j0] : e[g] * pw[g][0][j0] * pw[g][1][j1];
          for (int j = 0; j < M; ++j) row[j] += c * pw[g][last][j];
        }
      }
  }
}

void translate_portable(const AxisInput *in, int count, int P, std::int64_t X, double *out) {
  double part[kPortableGroup * kGridMaxOrder];
  for (std::int64_t x0 = 0; x0 < X; x0 += kPortableGroup) {
    const int nx = X - x0 < kPortableGroup ? static_cast<int>(X - x0) : kPortableGroup;
    for (int c = 0; c < count; ++c) {
      for (int k = 0; k < nx * P; ++k) part[k] = 0.0;
      const double *T = in[c].T, *src = in[c].data + x0;
      for (int j = 0; j < in[c].mj; ++j)
        for (int x = 0; x < nx; ++x) {
          const double v = src[j * X + x];
          for (int k = 0; k < P; ++k) part[x * P + k] += T[j * P + k] * v;
        }
      double *o = out + x0 * P;
      for (int k = 0; k < nx * P; ++k) o[k] = c == 0 ? part[k] : o[k] + part[k];
    }
  }
}

void evaluate_portable(int d, const double *A, int P, const double *t, std::int64_t count,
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

}  // namespace

#if defined(FGT_X86_64)
namespace grid_avx2 {
namespace {
struct Vec256 {
  using R = __m256d;
  static constexpr int W = 4, kRegisters = 16;
  FGT_AVX2 static R zero() { return _mm256_setzero_pd(); }
  FGT_AVX2 static R load(const double *p) { return _mm256_loadu_pd(p); }
  FGT_AVX2 static __m256i mask(int n) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  FGT_AVX2 static R load_n(const double *p, int n) { return _mm256_maskload_pd(p, mask(n)); }
  FGT_AVX2 static void store(double *p, R v) { _mm256_storeu_pd(p, v); }
  FGT_AVX2 static void store_n(double *p, R v, int n) { _mm256_maskstore_pd(p, mask(n), v); }
  FGT_AVX2 static R bcast(double x) { return _mm256_set1_pd(x); }
  FGT_AVX2 static R fma(R a, R b, R c) { return _mm256_fmadd_pd(a, b, c); }
  FGT_AVX2 static R add(R a, R b) { return _mm256_add_pd(a, b); }
};
#define GK_TARGET FGT_AVX2
#define GK_VEC Vec256
#include "grid_kernels_vector.h"
#undef GK_TARGET
#undef GK_VEC
}  // namespace
}  // namespace grid_avx2

namespace grid_avx512 {
namespace {
struct Vec512 {
  using R = __m512d;
  static constexpr int W = 8, kRegisters = 32;
  FGT_AVX512 static R zero() { return _mm512_setzero_pd(); }
  FGT_AVX512 static R load(const double *p) { return _mm512_loadu_pd(p); }
  FGT_AVX512 static __mmask8 mask(int n) { return static_cast<__mmask8>((1u << n) - 1u); }
  FGT_AVX512 static R load_n(const double *p, int n) { return _mm512_maskz_loadu_pd(mask(n), p); }
  FGT_AVX512 static void store(double *p, R v) { _mm512_storeu_pd(p, v); }
  FGT_AVX512 static void store_n(double *p, R v, int n) { _mm512_mask_storeu_pd(p, mask(n), v); }
  FGT_AVX512 static R bcast(double x) { return _mm512_set1_pd(x); }
  FGT_AVX512 static R fma(R a, R b, R c) { return _mm512_fmadd_pd(a, b, c); }
  FGT_AVX512 static R add(R a, R b) { return _mm512_add_pd(a, b); }
};
#define GK_TARGET FGT_AVX512
#define GK_VEC Vec512
#include "grid_kernels_vector.h"
#undef GK_TARGET
#undef GK_VEC
}  // namespace
}  // namespace grid_avx512
#endif

void grid_moments(int d, const double *s, const double *w, std::int64_t n, int M, double *mu) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return grid_avx512::moments(d, s, w, n, M, mu);
  if (cpu_has_avx2_fma()) return grid_avx2::moments(d, s, w, n, M, mu);
#endif
  moments_portable(d, s, w, n, M, mu);
}

void grid_translate(const AxisInput *in, int count, int P, std::int64_t X, double *out) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return grid_avx512::translate(in, count, P, X, out);
  if (cpu_has_avx2_fma()) return grid_avx2::translate(in, count, P, X, out);
#endif
  translate_portable(in, count, P, X, out);
}

void grid_evaluate(int d, const double *A, int P, const double *t, std::int64_t count,
                   double *out) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return grid_avx512::evaluate(d, A, P, t, count, out);
  if (cpu_has_avx2_fma()) return grid_avx2::evaluate(d, A, P, t, count, out);
#endif
  evaluate_portable(d, A, P, t, count, out);
}

}  // namespace fgtcore
