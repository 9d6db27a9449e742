// The inner kernels against plain formulas: the vector exponential, the vector direct sum and
// the series expansion with its error bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "direct_kernel.h"
#include "series.h"
#include "simd_exp.h"

namespace {

#if defined(FGT_X86_64)
FGT_AVX2 void exp4(const double *in, double *out) {
  _mm256_storeu_pd(out, fgtcore::exp_neg_pd(_mm256_loadu_pd(in)));
}

FGT_AVX2 void exp8f(const float *in, float *out) {
  _mm256_storeu_ps(out, fgtcore::exp_neg_ps(_mm256_loadu_ps(in)));
}

FGT_AVX512 void exp16f(const float *in, float *out) {
  _mm512_storeu_ps(out, fgtcore::exp_neg_ps512(_mm512_loadu_ps(in)));
}

TEST(VectorExp, MatchesLibraryExpDownToSubnormals) {
  if (!fgtcore::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  std::vector<double> xs;
  for (double x = -745.0; x <= 0.0; x += 0.37) xs.push_back(x);
  xs.insert(xs.end(), {0.0, -0.0, -1e-300, -708.39, -709.8, -744.4});
  for (std::size_t i = 0; i < xs.size(); i += 4) {
    double in[4] = {-1, -1, -1, -1}, out[4];
    for (std::size_t l = 0; l < 4 && i + l < xs.size(); ++l) in[l] = xs[i + l];
    exp4(in, out);
    for (int l = 0; l < 4; ++l) {
      const double want = std::exp(in[l]);
      // Relative 4e-16 in the normal range; subnormal results have an absolute grid of 2^-1074.
      EXPECT_LE(std::fabs(out[l] - want), 4e-16 * want + 1e-323) << "x=" << in[l];
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  double special[4] = {-inf, std::nan(""), -746.0, -1e308}, out[4];
  exp4(special, out);
  for (double v : out) EXPECT_EQ(v, 0.0);
}

// Both float widths over the kernels' range, [-87, 0] (they mask the lanes outside): every
// 997th float there (about a million of them), within the relative 2.5e-7 the kernels count,
// and the two widths alike bit for bit.
TEST(VectorExp, FloatVersionsWithinTheCountedBound) {
  if (!fgtcore::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  const bool wide = fgtcore::cpu_has_avx512();
  const float lowest = -87.0f;
  std::uint32_t first = 0x80000000u, last = 0;  // the bits of -0 and of -87
  std::memcpy(&last, &lowest, sizeof last);
  double worst = 0.0;
  for (std::uint64_t b = first; b <= last; b += 16 * 997) {
    float in[16], out8[16], out16[16];
    for (int l = 0; l < 16; ++l) {
      const std::uint32_t u = static_cast<std::uint32_t>(std::min<std::uint64_t>(b + 997 * l, last));
      std::memcpy(&in[l], &u, sizeof u);
    }
    exp8f(in, out8);
    exp8f(in + 8, out8 + 8);
    if (wide) exp16f(in, out16);
    for (int l = 0; l < 16; ++l) {
      const double want = std::exp(static_cast<double>(in[l]));
      worst = std::max(worst, std::fabs(out8[l] - want) / want);
      if (wide) {
        ASSERT_EQ(out16[l], out8[l]) << "x=" << in[l];  // the same steps in both
      }
    }
  }
  EXPECT_LE(worst, 2.5e-7);
  EXPECT_GT(worst, 1e-8);  // the sample reached the polynomial's error, not only exact points
}

#endif  // FGT_X86_64

// Vector and scalar kernels agree for every dimension and run length, tails included.
TEST(DirectKernel, VectorPathMatchesScalarLoop) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g(0.0, 1.5);
  for (int d = 1; d <= 7; ++d)
    for (std::int64_t len : {0, 1, 3, 4, 5, 8, 13, 37}) {
      const std::int64_t stride = len + 3;
      std::vector<double> x(stride * d), w(stride), y(5 * d);
      for (double &v : x) v = g(rng);
      for (double &v : w) v = 0.5 + 0.1 * g(rng);
      for (double &v : y) v = g(rng);
      const fgtcore::SourceRun src{x.data(), stride, w.data(), 2, 2 + len};
      const fgtcore::TargetSet tgt{y.data(), d, 1, 5};
      double a[5], b[5];
      const std::vector<double> factor(d, 0.8);
      const fgtcore::Units units{factor.data(), nullptr};
      fgtcore::direct_run(d, units, src, tgt, a);
      fgtcore::direct_run_scalar(d, units, src, tgt, b);
      for (int t = 0; t < 5; ++t) EXPECT_NEAR(a[t], b[t], 1e-14 * (std::fabs(b[t]) + 1e-300));
    }
}

// The expansion about a node centre is within its stated relative bound of the exact sum.
TEST(Series, ErrorWithinBoundRelativeToExactSum) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int d = 1; d <= 4; ++d) {
    const fgtcore::MonomialTable *tab = fgtcore::monomial_table(d);
    ASSERT_NE(tab, nullptr);
    const std::int64_t n = 40;
    for (double r : {0.3, 0.8}) {
      std::vector<double> x(n * d), w(n, 1.0), y(8 * d);
      // Sources within radius r of the origin, targets up to distance 2.5 away.
      for (std::int64_t i = 0; i < n; ++i)
        for (int k = 0; k < d; ++k) x[k * n + i] = u(rng) * r / std::sqrt(d);
      for (double &v : y) v = u(rng) * 2.5 / std::sqrt(d);
      std::vector<double> coef(tab->terms[tab->max_order]);
      const double c[4] = {0, 0, 0, 0};
      fgtcore::series_coefficients(*tab, {x.data(), n, w.data(), 0, n}, c, nullptr, coef.data());
      for (int p = 2; p <= tab->max_order; p += 3) {
        double out[8];
        fgtcore::series_evaluate(*tab, tab->terms[p], coef.data(), c, nullptr, {y.data(), d, 1, 8}, out);
        const double bound = fgtcore::series_error_bound(2.0 * r * 2.5, p, n, tab->terms[p]);
        for (int t = 0; t < 8; ++t) {
          double exact = 0.0;
          for (std::int64_t i = 0; i < n; ++i) {
            double d2 = 0.0;
            for (int k = 0; k < d; ++k) d2 += std::pow(y[t * d + k] - x[k * n + i], 2);
            exact += std::exp(-d2);
          }
          EXPECT_LE(std::fabs(out[t] - exact), bound * exact) << "d=" << d << " p=" << p;
        }
      }
    }
  }
}

}  // namespace

namespace {

// Weights carried as mantissa and power of two: w exp(-d2) right where exp(-d2) alone
// underflows, on the vector and the scalar path alike.
TEST(DirectKernel, WideWeightsKeepProductsOfHugeWeightsAndTinyKernels) {
  const double ws[] = {1e300, 3e250, 1.0, 0x1.8p1022, 5e-300, 0.0};
  const double d2s[] = {0.0, 1.0, 700.0, 745.5, 1000.0, 1400.0, 1499.0};
  for (double w : ws)
    for (double d2 : d2s) {
      // One source at the origin, one target at distance sqrt(d2) in one dimension.
      int e = 0;
      const double m = 2.0 * std::frexp(w, &e), ex = e - 1;
      const double x[] = {0.0}, y[] = {std::sqrt(d2)};
      const fgtcore::SourceRun src{x, 1, &m, 0, 1, &ex};
      const fgtcore::TargetSet tgt{y, 1, 1, 1};
      double a = -1.0, b = -1.0;
      fgtcore::direct_run(1, fgtcore::Units{}, src, tgt, &a);
      fgtcore::direct_run_scalar(1, fgtcore::Units{}, src, tgt, &b);
      const long double want =
          w == 0.0 ? 0.0L : std::exp(std::log(static_cast<long double>(w)) - y[0] * static_cast<long double>(y[0]));
      // Relative 1e-13 where the product is a normal number, the subnormal grid below.
      const long double tol = 1e-13L * want + 1e-322L;
      EXPECT_LE(std::fabs(a - want), tol) << "w=" << w << " d2=" << d2;
      EXPECT_LE(std::fabs(b - want), tol) << "w=" << w << " d2=" << d2;
      EXPECT_NEAR(fgtcore::weighted_exp(w, y[0] * y[0]), static_cast<double>(want),
                  static_cast<double>(tol));
    }
}

// Bandwidths whose reciprocal overflows: a power of two first, then the rest of 1/h.
TEST(DirectKernel, TwoFactorUnitsForBandwidthsWhoseReciprocalOverflows) {
  const double h = 1e-310, pre = 0x1p600, factor = 1.0 / (h * 0x1p600);
  const double x[] = {0.0, 2e-310, 1e-300, 5.0};
  const double w[] = {1.0, 1.0, 1.0, 1.0};
  const double y[] = {0.0, 1e-310};
  const fgtcore::Units units{&factor, &pre};
  double a[2], b[2];
  fgtcore::direct_run(1, units, {x, 4, w, 0, 4}, {y, 1, 1, 2}, a);
  fgtcore::direct_run_scalar(1, units, {x, 4, w, 0, 4}, {y, 1, 1, 2}, b);
  // Target 0: itself (1) and 2 h away (e^-4); target 1: 1 h from both (2 e^-1).
  for (const double *out : {a, b}) {
    EXPECT_NEAR(out[0], 1.0 + std::exp(-4.0), 1e-14);
    EXPECT_NEAR(out[1], 2.0 * std::exp(-1.0), 1e-14);
  }
}

}  // namespace
