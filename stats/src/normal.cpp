// Normal density and the three-regime approximation of the normal distribution function.
//
// Intermediates are long double (64-bit significand); the library exp and sqrt are called with
// double arguments and their results widened again. Every constant is the literal below, and
// every sum and product is formed in the order written, because callers depend on the exact
// values of this approximation, including its jumps at z = 0.5 and z = 3.
#include "stats.h"

#include <cmath>

namespace stats {

namespace {

using wide = long double;

// Standard normal density at zero as used by the series and tail regimes.
constexpr wide kDensityAtZero = 0.398942280401;

// The odd powers of z both series use, by repeated multiplication.
struct OddPowers {
  wide z2, z3, z5, z7, z9;
  explicit OddPowers(wide z) : z2(z * z), z3(z2 * z), z5(z3 * z2), z7(z5 * z2), z9(z7 * z2) {}
};

// Taylor series of the distribution function about the mean, first five terms.
wide series_regime(wide z) {
  const OddPowers p(z);
  const wide bracket = z - p.z3 / 6 + p.z5 / 40 - p.z7 / 336 + p.z9 / 3456;
  return 0.5L + kDensityAtZero * bracket;
}

// Closed-form square-root approximation for 0.5 <= z < 3.
wide middle_regime(wide z) {
  const wide s = z * z;
  const wide first = 7 * static_cast<wide>(std::exp(static_cast<double>(-s / 2)));
  const wide second =
      16 * static_cast<wide>(std::exp(static_cast<double>(-static_cast<wide>(0.585786437627) * s)));
  const wide third = (7 + static_cast<wide>(0.7853981633975) * s) *
                     static_cast<wide>(std::exp(static_cast<double>(-s)));
  const wide sum = (first + second) + third;
  const wide root =
      static_cast<wide>(std::sqrt(static_cast<double>(1 - sum * static_cast<wide>(0.03333333333333333))));
  return 0.5L + 0.5L * root;
}

// Asymptotic expansion of the upper tail, first five terms, for z >= 3.
wide tail_regime(wide z) {
  const OddPowers p(z);
  const wide bracket = 1 / z - 1 / p.z3 + 3 / p.z5 - 15 / p.z7 + 105 / p.z9;
  const wide density = kDensityAtZero * static_cast<wide>(std::exp(static_cast<double>(-0.5L * p.z2)));
  return 1 - density * bracket;
}

}  // namespace

double dnorm(double x, double mean, double sigma) {
  const wide d = static_cast<wide>(x) - mean;
  const wide exponent = (d * -0.5L * d) / sigma / sigma;
  const wide factor = static_cast<wide>(0.3989423) / sigma;
  return static_cast<double>(static_cast<wide>(std::exp(static_cast<double>(exponent))) * factor);
}

double pnorm(double x, double mean, double sigma) {
  // The side is chosen by comparing the point with the mean, not z with zero, so a negative
  // sigma yields a negative z, which always lands in the series regime.
  const bool lower_side = x < mean;
  const wide z = lower_side ? (static_cast<wide>(mean) - x) / sigma
                            : (static_cast<wide>(x) - mean) / sigma;
  wide f;
  if (z < 0.5L) {
    f = series_regime(z);
  } else if (z < 3.0L) {
    f = middle_regime(z);
  } else {
    f = tail_regime(z);
  }
  return static_cast<double>(lower_side ? 1.0L - f : f);
}

}  // namespace stats
