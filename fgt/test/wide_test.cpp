// The clusters' series for large bandwidths: coefficients and truncation bounds against brute
// force, the degree a target's budget picks, bits for any thread count, and where the engine
// takes the method.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"
#include "test_data.h"
#include "wide_sum.h"
#include "wide_terms.h"

namespace {

using fgtcore::kWideLanes;

struct Cloud {
  int d;
  std::vector<double> x, w, y;
};

Cloud unit_cube(int d, std::int64_t n, std::int64_t m, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Cloud c{d, std::vector<double>(n * d), std::vector<double>(n), std::vector<double>(m * d)};
  for (double &v : c.x) v = u(rng);
  for (double &v : c.w) v = u(rng);
  for (double &v : c.y) v = u(rng);
  return c;
}

// One cluster about the cube's centre: its coefficients up to `degree` and, per target lane, the
// exact sum and the sum of the series through each degree (brute force, long double).
TEST(WideTerms, CoefficientsAndBoundsAgainstBruteForce) {
  for (int d : {2, 3, 5, 10}) {
    const fgtcore::WideTable &tab = fgtcore::wide_table(d);
    const int degree = std::min(tab.max_degree - tab.max_degree % 2, d <= 3 ? 12 : d == 5 ? 8 : 4);
    const std::int64_t n = 300;
    const Cloud c = unit_cube(d, n, kWideLanes, 31 + d);
    std::vector<std::int64_t> index(n);
    for (std::int64_t i = 0; i < n; ++i) index[i] = i;
    const std::vector<double> centre(d, 0.5), factor(d, 1.25);
    std::vector<double> coef(tab.terms(degree));
    // Two ranges of terms give the same values as one.
    const fgtcore::WideSources src{d, c.x.data(),    c.w.data(),   index.data(),
                                   n, centre.data(), factor.data()};
    fgtcore::wide_moments(tab, src, 0, tab.terms(2), coef.data());
    fgtcore::wide_moments(tab, src, tab.terms(2), tab.terms(degree), coef.data());
    std::vector<double> whole(tab.terms(degree));
    fgtcore::wide_moments(tab, src, 0, tab.terms(degree), whole.data());
    for (int t = 0; t < tab.terms(degree); ++t) ASSERT_EQ(coef[t], whole[t]) << t;
    for (int t = 0; t < tab.terms(degree); ++t) coef[t] *= tab.factor[t];
    double radius = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) r2 += std::pow((c.x[i * d + k] - 0.5) * 1.25, 2);
      radius = std::max(radius, std::sqrt(r2));
    }
    double dy[fgtcore::kMaxWideDim * kWideLanes], ed2[kWideLanes], spread[kWideLanes];
    long double exact[kWideLanes];
    for (int l = 0; l < kWideLanes; ++l) {
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) {
        dy[k * kWideLanes + l] = (c.y[l * d + k] - 0.5) * 1.25;
        r2 += dy[k * kWideLanes + l] * dy[k * kWideLanes + l];
      }
      ed2[l] = std::exp(-r2);
      spread[l] = 2.0 * std::sqrt(r2) * radius;
      exact[l] = 0.0L;
      for (std::int64_t i = 0; i < n; ++i) {
        long double s = 0.0L;
        for (int k = 0; k < d; ++k)
          s += std::pow((long double)(c.y[l * d + k] - c.x[i * d + k]) * 1.25L, 2);
        exact[l] += c.w[i] * std::exp(-s);
      }
    }
    std::vector<double> mono(tab.terms(degree) * kWideLanes);
    // At each even degree p: with no allowance the series runs to `degree`; with an allowance
    // just above a lane's bound at p it stops at p, and that bound covers the true error.
    for (int p = 2; p <= degree; p += 2) {
      double allow[kWideLanes], sum[kWideLanes], bound[kWideLanes], zero[kWideLanes] = {};
      bool ok[kWideLanes];
      for (int l = 0; l < kWideLanes; ++l) allow[l] = -1.0;
      int got = fgtcore::wide_evaluate(tab, p, coef.data(), dy, ed2, spread, allow, 0.0, zero, sum,
                                       ok, bound, mono.data());
      EXPECT_EQ(got, p);
      // The bound at p, found by a run that may stop only at p (infinite allowance there).
      for (int l = 0; l < kWideLanes; ++l) EXPECT_FALSE(ok[l]);
      std::vector<double> at_p(sum, sum + kWideLanes);
      for (int l = 0; l < kWideLanes; ++l) allow[l] = 1e300;
      got = fgtcore::wide_evaluate(tab, p, coef.data(), dy, ed2, spread, allow, 0.0, zero, sum, ok,
                                   bound, mono.data());
      EXPECT_EQ(got, 2);  // every lane content at the first check
      // Bound at p from the p-th degree: recompute through the public pieces.
      double h[kWideLanes];
      for (int l = 0; l < kWideLanes; ++l) h[l] = 0.0;
      {
        std::vector<double> only(tab.terms(p), 0.0);
        for (int t = tab.first[p]; t < tab.first[p + 1]; ++t) only[t] = coef[t];
        only[0] = 0.0;
        for (int l = 0; l < kWideLanes; ++l) allow[l] = -1.0;
        fgtcore::wide_evaluate(tab, p, only.data(), dy, ed2, spread, allow, 0.0, zero, h, ok, bound,
                               mono.data());
      }
      for (int l = 0; l < kWideLanes; ++l) {
        EXPECT_GE(h[l], -1e-12 * ed2[l]) << "even degree part is a sum of squares";
        const double b = std::max(h[l], 0.0) * fgtcore::wide_lambda(p, spread[l]);
        const double err = std::fabs(static_cast<double>(exact[l]) - at_p[l]);
        EXPECT_LE(err, b * (1.0 + 1e-9) + 1e-12 * static_cast<double>(exact[l]))
            << "d=" << d << " p=" << p << " lane " << l;
      }
    }
  }
}

// The moments against a plain sum per source (monomials built from the table's parents), for
// source counts around the sixty-four of one pass and degrees that end the walk at different
// depths, in a permuted order of sources (the cluster's index list).
TEST(WideTerms, MomentsOfEveryCountMatchPlainSums) {
  for (int d : {2, 3, 10})
    for (int degree : {1, 3, d == 10 ? 4 : 7})
      for (std::int64_t n : {1, 63, 64, 65, 200}) {
        const fgtcore::WideTable &tab = fgtcore::wide_table(d);
        const Cloud c = unit_cube(d, 2 * n, 1, 70 + static_cast<unsigned>(n) + d);
        std::vector<std::int64_t> index(n);
        for (std::int64_t i = 0; i < n; ++i) index[i] = (i * 7 + 3) % (2 * n);
        const std::vector<double> centre(d, 0.4), factor(d, 1.7);
        const fgtcore::WideSources src{d, c.x.data(),    c.w.data(),   index.data(),
                                       n, centre.data(), factor.data()};
        const int to = tab.terms(degree);
        std::vector<double> got(to);
        fgtcore::wide_moments(tab, src, 0, to, got.data());
        std::vector<long double> want(to, 0.0L), size(to, 0.0L), mono(to);
        for (std::int64_t q = 0; q < n; ++q) {
          const std::int64_t i = index[q];
          long double r2 = 0.0L;
          for (int k = 0; k < d; ++k) r2 += std::pow((long double)(c.x[i * d + k] - 0.4) * 1.7L, 2);
          mono[0] = c.w[i] * std::exp(-r2);
          for (int t = 1; t < to; ++t)
            mono[t] = mono[tab.parent[t]] * ((long double)(c.x[i * d + tab.var[t]] - 0.4) * 1.7L);
          for (int t = 0; t < to; ++t) {
            want[t] += mono[t];
            size[t] += std::fabs(mono[t]);
          }
        }
        for (int t = 0; t < to; ++t)
          ASSERT_NEAR(got[t], static_cast<double>(want[t]), 1e-13 * static_cast<double>(size[t]))
              << "d=" << d << " degree " << degree << " n=" << n << " term " << t;
      }
}

TEST(WideTerms, LambdaMatchesItsSeries) {
  for (int p : {2, 4, 8, 16})
    for (double t : {0.1, 1.0, 3.0, 9.0, 20.0}) {
      long double s = 0.0L, term = 1.0L;
      for (int k = 1; k < 400; ++k) {
        term *= t / (p + k);
        s += term;
      }
      const double got = fgtcore::wide_lambda(p, t);
      EXPECT_GE(got, static_cast<double>(s) * (1.0 - 1e-13)) << p << " " << t;
      EXPECT_LE(got, static_cast<double>(s) * 1.5) << p << " " << t;
    }
}

std::vector<double> run_wide(const Cloud &c, std::int64_t n, std::int64_t m, double h, double eps,
                             int threads, fgtcore::WideStats *stats) {
  const std::vector<double> factor(c.d, 1.0 / h);
  std::vector<double> out(m, std::nan(""));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  const fgtcore::WideCall call{c.d,           n,   m,         c.x.data(), c.w.data(), c.y.data(),
                               factor.data(), eps, out.data()};
  // No budget: the degrees rise as far as the failed targets pay for.
  EXPECT_TRUE(fgtcore::wide_sum(call, false, 1e30, stats));
  omp_set_num_threads(saved);
  return out;
}

// Every target of the classical shapes within its bound at three tolerances; tighter
// tolerances take higher degrees; the same bits on one and on four threads; one cluster where
// the sources' box fits its ball.
TEST(WideSum, EveryTargetWithinBoundAndSameBitsOnAnyThreads) {
  for (int d : {3, 5, 10})
    for (double h : {0.5, 1.0}) {
      const std::int64_t n = 3000, m = 500;
      const Cloud c = unit_cube(d, n, m, 5 + d);
      fgttest::Problem p;
      p.d = d;
      p.n = n;
      p.m = m;
      p.x = c.x;
      p.w = c.w;
      p.y = c.y;
      const fgttest::Reference ref = fgttest::reference(p, h);
      int last_degree = 0;
      for (double eps : {0.1, 1e-2, 1e-4}) {
        fgtcore::WideStats one_stats, four_stats;
        const std::vector<double> one = run_wide(c, n, m, h, eps, 1, &one_stats);
        const std::vector<double> four = run_wide(c, n, m, h, eps, 4, &four_stats);
        EXPECT_EQ(fgttest::check(p, ref, eps, one.data()), "") << d << " " << h << " " << eps;
        EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0)
            << d << " " << h << " " << eps;
        EXPECT_GE(one_stats.term_lanes, 0.0);
        EXPECT_GE(one_stats.max_degree, last_degree);
        // The cube fits one cluster's ball up to five dimensions (half-diagonal sqrt(d) / 2h in
        // kernel units: at most 2.3 here), not in ten at h = 0.5 (3.2).
        if (d <= 5 || h == 1.0)
          EXPECT_EQ(one_stats.clusters, 1) << d << " " << h;
        else
          EXPECT_GT(one_stats.clusters, 1) << d << " " << h;
        last_degree = one_stats.max_degree;
      }
    }
}

// What the method declines: signed weights, a non-finite coordinate, one dimension.
TEST(WideSum, DeclinesWhatItCannotBound) {
  Cloud c = unit_cube(3, 200, 50, 9);
  const std::vector<double> factor(3, 1.0);
  std::vector<double> out(50, -7.0);
  auto call = [&](int d) {
    return fgtcore::wide_sum(
        {d, 200, 50, c.x.data(), c.w.data(), c.y.data(), factor.data(), 0.01, out.data()}, false,
        0.0);
  };
  c.w[3] = -1.0;
  EXPECT_FALSE(call(3));
  c.w[3] = 1.0;
  c.y[7] = std::nan("");
  EXPECT_FALSE(call(3));
  c.y[7] = 0.5;
  EXPECT_FALSE(call(1));
  for (double v : out) EXPECT_EQ(v, -7.0);
  EXPECT_TRUE(call(3));
}

// The engine takes the clusters on its own where the tree prunes little (the unit cube at
// h = 1 in five dimensions) and leaves them where it prunes well (h = 0.05).
TEST(WideSum, ChosenForLargeBandwidthsOnly) {
  const std::int64_t n = 20000, m = 20000;
  const Cloud c = unit_cube(5, n, m, 3);
  std::vector<double> out(m);
  const fgtcore::Call wide{5, n, m, c.x.data(), 1.0, c.w.data(), c.y.data(), 0.01, out.data()};
  EXPECT_EQ(fgtcore::transform(wide), fgtcore::Method::wide);
  const fgtcore::Call narrow{5, n, m, c.x.data(), 0.05, c.w.data(), c.y.data(), 0.01, out.data()};
  EXPECT_NE(fgtcore::transform(narrow), fgtcore::Method::wide);
}

// In three dimensions, at sizes where the lattice and the grid are tried first, the one cluster
// goes before them where the sources fit its ball (the unit cube at h = 0.5: radius 1.7 kernel
// units), not where they do not (h = 0.3: 2.9; the lattice runs).
TEST(WideSum, OneClusterBeforeTheGridInThreeDimensions) {
  const std::int64_t n = 32000, m = 32000;
  const Cloud c = unit_cube(3, n, m, 4);
  std::vector<double> out(m);
  const fgtcore::Call fits{3, n, m, c.x.data(), 0.5, c.w.data(), c.y.data(), 0.01, out.data()};
  EXPECT_EQ(fgtcore::transform(fits), fgtcore::Method::wide);
  const fgtcore::Call wider{3, n, m, c.x.data(), 0.3, c.w.data(), c.y.data(), 0.01, out.data()};
  EXPECT_EQ(fgtcore::transform(wider), fgtcore::Method::lattice);
}

}  // namespace
