// Normal density and the three-regime distribution function, from the formulas written out here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expect_value.h"
#include "stats.h"

namespace {

using stats_test::expect_value;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kC = 0.398942280401;

double series(double z) {
  // The denominators 6, 40, 336 and 3456 are 2^k * k! * (2k + 1) for k = 1 to 4. Apart from the
  // 0.5 the powers are odd, so series(-z) is 1 - series(z) up to rounding.
  return 0.5 + kC * (z - std::pow(z, 3) / 6 + std::pow(z, 5) / 40 - std::pow(z, 7) / 336 +
                     std::pow(z, 9) / 3456);
}
double middle(double z) {
  // Only z * z enters, so the sign of z is lost and a point below the mean needs 1 - middle(|z|).
  // At z = 0 the sum is 7 + 16 + 7 = 30, which gives 0.5; as z grows the sum falls to 0 and the
  // result rises to 1.
  const double s = z * z;
  const double sum = 7 * std::exp(-s / 2) + 16 * std::exp(-0.585786437627 * s) +
                     (7 + 0.7853981633975 * s) * std::exp(-s);
  return 0.5 + 0.5 * std::sqrt(1 - sum / 30);
}
double tail_mass(double z) {  // 1 - F(z) of the tail regime, formed without the cancellation
  return kC * std::exp(-z * z / 2) *
         (1 / z - 1 / std::pow(z, 3) + 3 / std::pow(z, 5) - 15 / std::pow(z, 7) + 105 / std::pow(z, 9));
}
double exact_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// The last doubles before each regime change; 0.5 and 3 themselves already belong to the next
// regime.
const double kBelowHalf = std::nextafter(0.5, 0.0);
const double kBelowThree = std::nextafter(3.0, 0.0);

struct Case {
  const char *what;
  double x, mean, sigma;
  double expected, tol;
};

// x = -1 with sigma 1 and x = 1 with sigma -1 both have z = -1, yet the first expects 1 -
// middle(1) and the second series(-1). So pnorm cannot be reduced to a function of z alone.
TEST(Pnorm, FormulaTable) {
  const Case cases[] = {
      {"at the mean", 2.5, 2.5, 3.0, 0.5, 0},
      {"series", 0.25, 0, 1, series(0.25), 1e-15},
      {"series just below 0.5", kBelowHalf, 0, 1, series(kBelowHalf), 1e-15},
      {"middle at 0.5", 0.5, 0, 1, middle(0.5), 1e-15},
      {"middle at 1", 1, 0, 1, middle(1), 1e-15},
      {"middle, mean and sigma", 7, 3, 2, middle(2), 1e-15},
      {"middle just below 3", kBelowThree, 0, 1, middle(kBelowThree), 1e-15},
      {"tail at 3", 3, 0, 1, 1 - tail_mass(3), 1e-15},
      {"complement of the middle", -1, 0, 1, 1 - middle(1), 1e-15},
      {"complement of the series", -0.25, 0, 1, 1 - series(0.25), 1e-15},
      {"complement of the tail", -3, 0, 1, tail_mass(3), 1e-15},
      {"far tail", 10, 0, 1, 1.0, 0},
      {"far lower tail", -10, 0, 1, 0.0, 0},
      {"sigma 0 above", 1, 0, 0, 1.0, 0},
      {"sigma 0 below", -1, 0, 0, 0.0, 0},
      {"sigma 0 at the mean", 0, 0, 0, kNaN, 0},
      {"negative sigma: series of -1, no complement", 1, 0, -1,
       0.5 + kC * (-1.0 + 1.0 / 6 - 1.0 / 40 + 1.0 / 336 - 1.0 / 3456), 1e-15},
      {"negative sigma, far", 100, 0, -1, series(-100), 1e-15},
      {"NaN point", kNaN, 0, 1, kNaN, 0},
      {"NaN mean", 0, kNaN, 1, kNaN, 0},
      {"NaN sigma", 1, 0, kNaN, kNaN, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The tolerance does not shrink for results below 1: for tail_mass(3), about 0.00135, it is an
    // absolute 1e-15.
    expect_value(stats::pnorm(c.x, c.mean, c.sigma), c.expected, c.tol);
  }
}

// The lower tail is 1 - F of a value close to 1: with wide intermediates about ten significant
// digits survive near 1e-9, where a plain double evaluation keeps about seven.
TEST(Pnorm, LowerTailKeepsTenDigits) {
  // About 9.9e-10, so the tolerance below is near 1e-18, while doubles just under 1 are 1.1e-16
  // apart.
  const double expected = tail_mass(6);
  EXPECT_NEAR(stats::pnorm(-6, 0, 1), expected, 1e-9 * expected);
}

// The regime jumps and the departure from the exact function: independent checks of the
// constants, against the exact normal distribution function.
TEST(Pnorm, JumpsAndDepartureFromExact) {
  // The difference is bounded on both sides, so a more accurate pnorm would fail here too.
  EXPECT_NEAR(stats::pnorm(1, 0, 1) - exact_cdf(1), 1.9e-5, 0.1e-5);
  EXPECT_NEAR(stats::pnorm(1.24, 0, 1) - exact_cdf(1.24), 3.0e-5, 0.2e-5);
  // The value drops as z crosses 0.5, and again at 3, so pnorm is not monotonic at the regime
  // borders.
  EXPECT_NEAR(stats::pnorm(kBelowHalf, 0, 1) - stats::pnorm(0.5, 0, 1), 2.8e-5, 0.1e-5);
  EXPECT_NEAR(stats::pnorm(kBelowThree, 0, 1) - stats::pnorm(3, 0, 1), 1.2e-5, 0.1e-5);
  EXPECT_NEAR(stats::pnorm(0.25, 0, 1), exact_cdf(0.25), 1e-9);
}

// The literal 0.3989423 is matched with tolerance 0 at the mean, so the longer kC cannot replace
// it.
TEST(Dnorm, FormulaTable) {
  const Case cases[] = {
      {"at the mean: the literal itself", 0, 0, 1, 0.3989423, 0},
      {"one sigma", 1, 0, 1, std::exp(-0.5) * 0.3989423, 1e-16},
      {"sigma 2 at the mean", 3, 3, 2, 0.3989423 / 2, 0},
      {"mean and sigma", 0, 3, 2, std::exp(-9.0 / 8) * (0.3989423 / 2), 1e-16},
      {"negative sigma flips the sign", 1, 0, -1, -std::exp(-0.5) * 0.3989423, 1e-16},
      {"sigma 0 off the mean", 1, 0, 0, kNaN, 0},
      {"sigma 0 at the mean", 0, 0, 0, kNaN, 0},
      {"NaN point", kNaN, 0, 1, kNaN, 0},
      {"NaN sigma", 0, 0, kNaN, kNaN, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_value(stats::dnorm(c.x, c.mean, c.sigma), c.expected, c.tol);
  }
}

}  // namespace
