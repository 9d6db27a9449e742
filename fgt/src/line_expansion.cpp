// line_expansion.cpp - orders, moments, translation and evaluation of the one-dimensional
// sweep's expansions; moments and evaluation vectorised with AVX2 where the CPU has it.
#include "line_expansion.h"

#include <cmath>

#include "simd_exp.h"

namespace fgtcore {

namespace {

// Unit roundoff with a margin for the few-ulp exponentials.
constexpr double kRound = 1.2e-16;

// Smallest k with a^k / k! * e^a <= budget, or 0 when no k up to kLineMaxOrder does.
int taylor_terms(double a, double budget) {
  if (!(budget > 0.0)) return 0;
  double term = std::exp(a);  // a^k / k! e^a for k = 0
  for (int k = 1; k <= kLineMaxOrder; ++k) {
    term *= a / k;
    if (term <= budget) return k;
  }
  return 0;
}

}  // namespace

PairOrders line_pair_orders(double D, double rS, double rT, std::int64_t nS, std::int64_t pairs,
                            double budget) {
  const double ad = std::fabs(D);
  const double aM = 2.0 * ad * rS, aL = 2.0 * rT * (ad + rS);
  PairOrders o;
  if (!(aM + aL < 40.0)) return o;
  // Rounding: moments summed in four lanes, the powers, the translation, the sum over pairs,
  // Horner and the exponentials, each relative to the absolute values of the products; and the
  // centres' distance D, rounded in relative terms, moves the exponent by about 4 D^2 units.
  const double steps = static_cast<double>(nS) / 4.0 + 6.0 * kLineMaxOrder +
                       static_cast<double>(pairs) + 32.0 + 4.0 * ad * ad;
  const double rounding = steps * kRound * std::exp(2.0 * (aM + aL));
  if (!(rounding <= 0.25 * budget)) return o;
  const int p = taylor_terms(aL, 0.375 * budget);
  const int q = taylor_terms(aM, 0.375 * budget * std::exp(-2.0 * aL));
  if (p == 0 || q == 0) return o;
  o.p = p;
  o.q = q;
  return o;
}

namespace {

void moments_scalar(const double *x, const double *w, std::int64_t n, double centre, double inv_h,
                    double w_scale, int count, double *mu) {
  double acc[4][kLineMaxMoments] = {};
  for (std::int64_t i = 0; i < n; ++i) {
    const double s = (x[i] - centre) * inv_h;
    double e = w[i] * w_scale * exp_neg(-s * s);
    double *a = acc[i & 3];
    for (int j = 0; j < count; ++j) {
      a[j] += e;
      e *= s;
    }
  }
  for (int j = 0; j < count; ++j) mu[j] = (acc[0][j] + acc[2][j]) + (acc[1][j] + acc[3][j]);
}

#if defined(FGT_X86_64)
FGT_AVX2 void moments_avx2(const double *x, const double *w, std::int64_t n, double centre,
                           double inv_h, double w_scale, int count, double *mu) {
  __m256d acc[kLineMaxMoments];
  for (int j = 0; j < count; ++j) acc[j] = _mm256_setzero_pd();
  const __m256d c = _mm256_set1_pd(centre), ih = _mm256_set1_pd(inv_h),
                ws = _mm256_set1_pd(w_scale), zero = _mm256_setzero_pd();
  auto group = [&](__m256d xv, __m256d wv) FGT_AVX2 {
    const __m256d s = _mm256_mul_pd(_mm256_sub_pd(xv, c), ih);
    __m256d e = _mm256_mul_pd(_mm256_mul_pd(wv, ws),
                              exp_neg_pd(_mm256_sub_pd(zero, _mm256_mul_pd(s, s))));
    for (int j = 0; j < count; ++j) {
      acc[j] = _mm256_add_pd(acc[j], e);
      e = _mm256_mul_pd(e, s);
    }
  };
  std::int64_t i = 0;
  for (; i + 4 <= n; i += 4) group(_mm256_loadu_pd(x + i), _mm256_loadu_pd(w + i));
  if (i < n) {
    // The tail with zero weights in the spare lanes (and their coordinates at the centre).
    alignas(32) double xb[4] = {centre, centre, centre, centre}, wb[4] = {0, 0, 0, 0};
    for (std::int64_t k = i; k < n; ++k) {
      xb[k - i] = x[k];
      wb[k - i] = w[k];
    }
    group(_mm256_load_pd(xb), _mm256_load_pd(wb));
  }
  for (int j = 0; j < count; ++j) {
    alignas(32) double l[4];
    _mm256_store_pd(l, acc[j]);
    mu[j] = (l[0] + l[2]) + (l[1] + l[3]);
  }
}

#endif  // FGT_X86_64

void evaluate_scalar(const double *A, int p, const double *y, std::int64_t count, double centre,
                     double inv_h, double *out) {
  for (std::int64_t j = 0; j < count; ++j) {
    const double t = (y[j] - centre) * inv_h;
    double v = A[p - 1];
    for (int k = p - 2; k >= 0; --k) v = v * t + A[k];
    out[j] = exp_neg(-t * t) * v;
  }
}

#if defined(FGT_X86_64)
FGT_AVX2 void evaluate_avx2(const double *A, int p, const double *y, std::int64_t count,
                            double centre, double inv_h, double *out) {
  const __m256d c = _mm256_set1_pd(centre), ih = _mm256_set1_pd(inv_h),
                zero = _mm256_setzero_pd();
  auto group = [&](__m256d yv) FGT_AVX2 {
    const __m256d t = _mm256_mul_pd(_mm256_sub_pd(yv, c), ih);
    __m256d v = _mm256_set1_pd(A[p - 1]);
    for (int k = p - 2; k >= 0; --k) v = _mm256_fmadd_pd(v, t, _mm256_set1_pd(A[k]));
    return _mm256_mul_pd(exp_neg_pd(_mm256_sub_pd(zero, _mm256_mul_pd(t, t))), v);
  };
  std::int64_t j = 0;
  for (; j + 4 <= count; j += 4) _mm256_storeu_pd(out + j, group(_mm256_loadu_pd(y + j)));
  if (j < count) {
    alignas(32) double yb[4] = {centre, centre, centre, centre}, ob[4];
    for (std::int64_t k = j; k < count; ++k) yb[k - j] = y[k];
    _mm256_store_pd(ob, group(_mm256_load_pd(yb)));
    for (std::int64_t k = j; k < count; ++k) out[k] = ob[k - j];
  }
}

#endif  // FGT_X86_64

}  // namespace

void line_moments(const double *x, const double *w, std::int64_t n, double centre, double inv_h,
                  double w_scale, int count, double *mu) {
#if defined(FGT_X86_64)
  if (cpu_has_avx2_fma()) {
    moments_avx2(x, w, n, centre, inv_h, w_scale, count, mu);
    return;
  }
#endif
  moments_scalar(x, w, n, centre, inv_h, w_scale, count, mu);
}

void line_translate(const double *mu, double D, int p, int q, double f, double *A) {
  // B_m = sum_k (2D)^k / k! mu_{k+m}: the moments of exp(-s^2) T_q(2 D s) s^m.
  double a[kLineMaxOrder], B[kLineMaxOrder];
  a[0] = 1.0;
  for (int k = 1; k < q; ++k) a[k] = a[k - 1] * (2.0 * D) / k;
  for (int m = 0; m < p; ++m) {
    double s = 0.0;
    for (int k = 0; k < q; ++k) s += a[k] * mu[k + m];
    B[m] = s;
  }
  // (2 (s - D))^n / n! = sum_m 2^n s^m (-D)^(n-m) / (m! (n-m)!): c[k] = (-D)^k / k!, and the
  // factor 2^n / m! kept apart.
  double c[kLineMaxOrder], inv_fact[kLineMaxOrder];
  c[0] = 1.0;
  inv_fact[0] = 1.0;
  for (int k = 1; k < p; ++k) {
    c[k] = c[k - 1] * (-D) / k;
    inv_fact[k] = inv_fact[k - 1] / k;
  }
  double two_n = f;
  for (int n = 0; n < p; ++n) {
    double s = 0.0;
    for (int m = 0; m <= n; ++m) s += c[n - m] * inv_fact[m] * B[m];
    A[n] += two_n * s;
    two_n *= 2.0;
  }
}

void line_evaluate(const double *A, int p, const double *y, std::int64_t count, double centre,
                   double inv_h, double *out) {
#if defined(FGT_X86_64)
  if (cpu_has_avx2_fma()) {
    evaluate_avx2(A, p, y, count, centre, inv_h, out);
    return;
  }
#endif
  evaluate_scalar(A, p, y, count, centre, inv_h, out);
}

}  // namespace fgtcore
