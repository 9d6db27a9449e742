// The likelihood curve, its interval, limit and scan, and the signal probabilities, against
// closed forms and a plain evaluation of the log likelihood.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "analysis.h"
#include "stats.h"

namespace {

using yieldfit::LikelihoodCurve;

// k copies of each (signal, background) pair: the log likelihood is k times that of one copy.
struct Events {
  std::vector<double> s, b;
  Events(std::initializer_list<std::pair<double, double>> pairs, int k) {
    for (int c = 0; c < k; ++c)
      for (const auto &[sig, bg] : pairs) {
        s.push_back(sig);
        b.push_back(bg);
      }
  }
  int m() const { return static_cast<int>(s.size()); }
};

// ln L at n signal events, summed plainly.
double log_likelihood(const Events &e, double n) {
  const double a = n / e.m();
  double l = 0;
  for (int i = 0; i < e.m(); ++i) l += std::log((1 - a) * e.b[i] + a * e.s[i]);
  return l;
}

// Roots of a^2 + p a + q = 0, smaller first.
std::pair<double, double> quadratic_roots(double p, double q) {
  const double r = std::sqrt(p * p / 4 - q);
  return {-p / 2 - r, -p / 2 + r};
}

TEST(LikelihoodCurve, IntervalAndLimitMatchClosedForms) {
  // Pairs whose per-copy likelihood is a quadratic in a: with the signal densities 1 +- x and
  // background 1, (1 + u a)(1 + v a) = exp(-level / (2 k)) times its value at the maximum.
  struct Case {
    const char *name;
    Events events;
    double u, v;  // the pair's (s - b) / b
    double best_a;
    bool limit;
  };
  const int k = 50;
  const Case cases[] = {
      {"interior maximum", Events({{2.0, 1.0}, {0.5, 1.0}}, k), 1.0, -0.5, 0.5, false},
      {"maximum at 0: slope at 0 negative", Events({{0.5, 1.0}, {1.2, 1.0}}, k), -0.5, 0.2, 0.0, true},
      {"maximum at 0, a signal density of 0", Events({{2.0, 1.0}, {0.0, 1.0}}, k), 1.0, -1.0, 0.0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int m = c.events.m();
    const LikelihoodCurve curve(c.events.s.data(), c.events.b.data(), m, m * c.best_a);
    ASSERT_EQ(curve.problem(), "");
    const double peak = (1 + c.u * c.best_a) * (1 + c.v * c.best_a);
    // a where the per-copy product equals peak * exp(-level / (2k)): u v a^2 + (u + v) a + 1 - target = 0
    auto crossings = [&](double level) {
      const double target = peak * std::exp(-level / (2.0 * k));
      return quadratic_roots((c.u + c.v) / (c.u * c.v), (1 - target) / (c.u * c.v));
    };
    const auto [r1, r2] = crossings(1.0);
    const double lo = std::max(0.0, std::min(r1, r2)), hi = std::max(r1, r2);
    const auto iv = yieldfit::likelihood_interval(curve);
    EXPECT_NEAR(iv.low, m * lo, 1e-6);
    EXPECT_NEAR(iv.high, m * hi, 1e-6);
    EXPECT_EQ(iv.has_limit, c.limit);
    if (c.limit) {
      const auto [l1, l2] = crossings(2.71);
      EXPECT_NEAR(iv.limit, m * std::max(l1, l2), 1e-6);
    }
    // and the curve is 2 (ln L(best) - ln L(n)), computed here without its log1p form
    for (double n : {0.0, 0.3 * m, 0.5 * m, 0.9 * m})
      EXPECT_NEAR(curve.at(n), 2 * (log_likelihood(c.events, curve.best()) - log_likelihood(c.events, n)), 1e-9);
  }
}

TEST(LikelihoodCurve, PhysicalRangeAndBoundaries) {
  // Every event but one favours signal: the maximum lies above a fraction of 1, and the
  // physical maximum is at M, where the interval ends.
  const Events above({{3.0, 1.0}, {0.9, 1.0}}, 20);
  const int m = above.m();
  const LikelihoodCurve clamped(above.s.data(), above.b.data(), m, 1.3 * m);
  EXPECT_EQ(clamped.best(), m);
  const auto iv = yieldfit::likelihood_interval(clamped);
  EXPECT_EQ(iv.high, m);
  EXPECT_GT(iv.low, 0.0);
  EXPECT_NEAR(clamped.at(iv.low), 1.0, 1e-6);
  EXPECT_FALSE(iv.has_limit);

  // A small positive maximum whose interval reaches 0 brings the limit too.
  const Events small({{3.0, 1.0}, {0.45, 1.0}, {0.2, 1.0}}, 2);
  double fit[3] = {0.1, 0, 0};
  stats::findmle(small.m(), fit, small.b.data(), small.s.data());
  ASSERT_GT(fit[0], 0.0);
  const LikelihoodCurve near_zero(small.s.data(), small.b.data(), small.m(), fit[0]);
  const auto iv0 = yieldfit::likelihood_interval(near_zero);
  EXPECT_EQ(iv0.low, 0.0);
  ASSERT_TRUE(iv0.has_limit);
  EXPECT_NEAR(near_zero.at(iv0.limit), 2.71, 1e-6);
  EXPECT_GT(iv0.limit, iv0.high);

  // No events: the only count is 0.
  const LikelihoodCurve empty(nullptr, nullptr, 0, 0.0);
  const auto none = yieldfit::likelihood_interval(empty);
  EXPECT_EQ(none.low, 0.0);
  EXPECT_EQ(none.high, 0.0);
  EXPECT_TRUE(none.has_limit);
  EXPECT_EQ(none.limit, 0.0);

  // An event with both densities 0 has no likelihood at all.
  const Events dead({{1.5, 1.0}, {0.0, 0.0}}, 1);
  const LikelihoodCurve bad(dead.s.data(), dead.b.data(), dead.m(), 0.0);
  EXPECT_NE(bad.problem().find("data row 2"), std::string::npos) << bad.problem();
}

TEST(LikelihoodCurve, ScanCoversTheIntervalAndDoesNotDependOnThreads) {
  const int m = 20000;  // long enough for the scan to spread over threads
  std::vector<double> s, b;
  unsigned state = 12345;
  auto uniform = [&] {
    state = state * 1103515245u + 12345u;
    return ((state >> 8) + 0.5) / 16777216.0;
  };
  for (int i = 0; i < m; ++i) {
    b.push_back(0.2 + uniform());
    s.push_back(i % 10 == 0 ? 20.0 * uniform() : 0.3 * uniform());
  }
  double fit[3] = {0.1, 0, 0};
  stats::findmle(m, fit, b.data(), s.data());
  ASSERT_GT(fit[0], 10.0);
  const LikelihoodCurve curve(s.data(), b.data(), m, fit[0]);
  const auto iv = yieldfit::likelihood_interval(curve);
  omp_set_num_threads(1);
  const auto one = yieldfit::likelihood_scan(curve);
  omp_set_num_threads(4);
  const auto four = yieldfit::likelihood_scan(curve);
  ASSERT_EQ(one.size(), 201u);
  ASSERT_EQ(four.size(), one.size());
  for (std::size_t j = 0; j < one.size(); ++j) {
    EXPECT_EQ(one[j].n, four[j].n);
    EXPECT_EQ(one[j].q, four[j].q);
    if (j > 0) {
      EXPECT_GT(one[j].n, one[j - 1].n);
    }
    EXPECT_GE(one[j].q, -1e-9);
  }
  EXPECT_LT(one.front().n, iv.low);
  EXPECT_GT(one.back().n, iv.high);
  EXPECT_NEAR(one.front().q, 4.0, 1e-6);
  EXPECT_NEAR(one.back().q, 4.0, 1e-6);
  // the curve's curvature agrees with the fit's error: +-1 error is about -2 Delta ln L = 1
  EXPECT_NEAR(iv.high - iv.low, 2 * fit[1], 0.1 * fit[1]);

  // Signal probabilities add up to the estimate at an interior maximum.
  const double f = fit[0] / m;
  double sum = 0;
  for (int i = 0; i < m; ++i) sum += yieldfit::signal_probability(f, s[i], b[i]);
  EXPECT_NEAR(sum, fit[0], 1e-6 * fit[0]);
}

TEST(LikelihoodCurve, ScanStartsAtZeroWhenTheEstimateIsNearIt) {
  const Events e({{0.5, 1.0}, {1.2, 1.0}}, 50);
  const LikelihoodCurve curve(e.s.data(), e.b.data(), e.m(), 0.0);
  const auto scan = yieldfit::likelihood_scan(curve);
  EXPECT_EQ(scan.front().n, 0.0);
  EXPECT_EQ(scan.front().q, 0.0);
  EXPECT_GT(scan.back().n, yieldfit::likelihood_interval(curve).limit);
}

}  // namespace
