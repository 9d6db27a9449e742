// Signal-fraction fit: score test, damped Newton passes, the 1e-7 rule and the three results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "expect_value.h"
#include "stats.h"

namespace {

using stats_test::expect_value;
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char *what;
  std::vector<double> background, signal;
  double start;
  double expected[3];
  double tol[3];
};

// Mixture with b = (1, 1), s = (2, 0.5): D1(a) = 1/(1+a) - 0.5/(1-0.5a) vanishes at a = 0.5,
// where w = (2/3, -2/3) and D2 = -8/9.
const double kTwoEvents[3] = {1.0, 2 / std::sqrt(8.0 / 9), 2 * (std::log(1.5) + std::log(0.75))};
// Ten events, nine with s = 2 and one with s = 0.9 (b = 1): 9/(1+a) = 0.1/(1-0.1a) at a = 8.9.
const double kW9 = 1 / 9.9, kW1 = -0.1 / 0.11;
const double kTenEvents[3] = {89.0, 10 / std::sqrt(9 * kW9 * kW9 + kW1 * kW1),
                              2 * (9 * std::log(9.9) + std::log(0.11))};
const std::vector<double> kNineTwos = {2, 2, 2, 2, 2, 2, 2, 2, 2, 0.9};

TEST(Findmle, FormulaTable) {
  const double close[3] = {1e-6, 1e-5, 1e-6};
  const double exact[3] = {0, 0, 0};
  const Case cases[] = {
      {"two events from 0.1", {1, 1}, {2, 0.5}, 0.1, {kTwoEvents[0], kTwoEvents[1], kTwoEvents[2]},
       {close[0], close[1], close[2]}},
      {"two events from 0", {1, 1}, {2, 0.5}, 0.0, {kTwoEvents[0], kTwoEvents[1], kTwoEvents[2]},
       {close[0], close[1], close[2]}},
      {"negative start runs from 0", {1, 1}, {2, 0.5}, -0.5,
       {kTwoEvents[0], kTwoEvents[1], kTwoEvents[2]}, {close[0], close[1], close[2]}},
      {"more signal events than events", std::vector<double>(10, 1.0), kNineTwos, 0.1,
       {kTenEvents[0], kTenEvents[1], kTenEvents[2]}, {1e-5, 1e-5, 1e-5}},
      // b = (0, 1), s = (1, 0.5): D1 = 1/a - 0.5/(1-0.5a) vanishes at a = 1, D2 = -(1 + 1).
      {"zero background: infinite score and statistic", {0, 1}, {1, 0.5}, 0.1,
       {2.0, 2 / std::sqrt(2.0), kInf}, {close[0], close[1], 0}},
      {"all signal below background", {1, 2}, {0.5, 1}, 0.1, {0, 0, 0}, {exact[0], exact[1], exact[2]}},
      {"score exactly 0", {1, 1}, {2, 0}, 0.1, {0, 0, 0}, {exact[0], exact[1], exact[2]}},
      {"both densities zero", {0, 1}, {0, 2}, 0.1, {0, 0, 0}, {exact[0], exact[1], exact[2]}},
      {"no events", {}, {}, 0.1, {0, 0, 0}, {exact[0], exact[1], exact[2]}},
      {"no maximum", {1, 1, 1}, {2, 1, 3}, 0.1, {kNaN, kNaN, kNaN}, {0, 0, 0}},
      {"no maximum, zero background", {0, 1}, {1, 1}, 0.1, {kNaN, kNaN, kNaN}, {0, 0, 0}},
      {"no maximum from a start of 0", {1}, {1e7 + 1}, 0.0, {kNaN, kNaN, kNaN}, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    double fit[3] = {c.start, -1, -1};
    stats::findmle(static_cast<int>(c.background.size()), fit, c.background.data(), c.signal.data());
    for (int k = 0; k < 3; ++k) expect_value(fit[k], c.expected[k], c.tol[k]);
  }
}

// Events b = (1, 1), s = (1 + x, 0) from a start of 0: the first pass has D1 = x - 1,
// D2 = -(x^2 + 1) and moves to a1 = -(0.5 * D1) / D2, about 0.5 / x, while the maximum lies
// near 0.5. Choose x so that a1 is exactly 1e-7: the fit stops there. The neighbouring x with a
// slightly larger first step carries on to the maximum.
TEST(Findmle, StepOfExactly1e7Ends) {
  auto first_step = [](double x) {
    const double d1 = x + -1.0;
    const double d2 = (0.0 - x * x) - 1.0;
    return 0.0 - 0.5 * d1 / d2;
  };
  // Root of 1e-7 x^2 - 0.5 x + (0.5 + 1e-7) = 0 near 5e6, then a few thousand doubles around it.
  const double root = (0.5 + std::sqrt(0.25 - 4e-7 * (0.5 + 1e-7))) / 2e-7;
  double x = root;
  for (int i = 0; i < 2000; ++i) x = std::nextafter(x, 0.0);
  double hit = 0, above = 0;
  for (int i = 0; i < 4000 && (hit == 0 || above == 0); ++i, x = std::nextafter(x, 1e7)) {
    const double step = first_step(x);
    if (step == 1e-7 && hit == 0) hit = x;
    if (step > 1e-7 && step < 1.0000001e-7) above = x;
  }
  ASSERT_NE(hit, 0) << "no signal density gives a first step of exactly 1e-7";
  ASSERT_NE(above, 0);

  const double b[2] = {1, 1};
  {
    const double s[2] = {1 + hit, 0};
    ASSERT_EQ(s[0] - 1, hit);
    double fit[3] = {0, 0, 0};
    stats::findmle(2, fit, b, s);
    EXPECT_EQ(fit[0], 2 * 1e-7);
    EXPECT_EQ(fit[1], 2 / std::sqrt(hit * hit + 1));
  }
  {
    const double s[2] = {1 + above, 0};
    double fit[3] = {0, 0, 0};
    stats::findmle(2, fit, b, s);
    EXPECT_NEAR(fit[0], 2 * (above - 1) / (2 * above), 1e-5);  // the maximum, (x - 1) / (2x)
  }
}

}  // namespace
