// Truncated-normal signal density: box probability once, then the running product.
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
const double kUntouched = -12345.0;

// Box probability of the unit normal on [-1, 1] by the middle regime (z = 1 on both sides).
double unit_box_probability() {
  const double s = 1.0;
  const double sum = 7 * std::exp(-s / 2) + 16 * std::exp(-0.585786437627 * s) +
                     (7 + 0.7853981633975 * s) * std::exp(-s);
  const double f = 0.5 + 0.5 * std::sqrt(1 - sum / 30);
  // F(-1) is itself the complement 1 - F(1), so this is F(1) - F(-1), about 0.6827.
  return f - (1 - f);
}

struct Case {
  const char *what;
  int count, d;
  std::vector<double> means, widths, lower, upper, points;
  std::vector<double> expected;  // count entries, then one entry that must stay untouched
};

// Each result is the product over dimensions of the normal density divided by the box probability.
// A point outside the box is not zeroed: 5 in [-1, 1] still expects its density over box. For mean
// 0 and width 0.1 in [5, 6], F is 1 at both bounds and the divisor 0; the density at 0 is positive
// and gives infinity, while at 5.5 it underflows to 0 and 0 / 0 gives NaN. Swapped bounds make the
// divisor -1.
TEST(Dsignal, FormulaTable) {
  const double phi0 = 0.3989423, phi1 = std::exp(-0.5) * 0.3989423;
  const double box = unit_box_probability();
  const Case cases[] = {
      {"box probability exactly 1", 2, 1, {0}, {1}, {-10}, {10}, {0, 1}, {phi0, phi1, kUntouched}},
      {"points inside and outside a finite box", 2, 1, {0}, {1}, {-1}, {1}, {5, -0.5},
       {std::exp(-12.5) * 0.3989423 / box, std::exp(-0.125) * 0.3989423 / box, kUntouched}},
      {"box probability 0", 2, 1, {0}, {0.1}, {5}, {6}, {0, 5.5}, {kInf, kNaN, kUntouched}},
      {"two dimensions multiply", 1, 2, {0, 1}, {1, 2}, {-100, -100}, {100, 100}, {0, 1},
       {phi0 * (0.3989423 / 2), kUntouched}},
      {"lower bound above upper flips the sign", 1, 1, {0}, {1}, {10}, {-10}, {1},
       {-phi1, kUntouched}},
      {"zero width", 1, 1, {0}, {0}, {-1}, {1}, {0.5}, {kNaN, kUntouched}},
      {"no dimensions", 3, 0, {}, {}, {}, {}, {}, {1.0, 1.0, 1.0, kUntouched}},
      {"no events", 0, 1, {0}, {1}, {-1}, {1}, {}, {kUntouched}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One slot longer than count, so a write past the last event shows up in the comparison.
    std::vector<double> out(c.expected.size(), kUntouched);
    // dsignal gets a copy, which is compared with the table afterwards to show that the points are
    // left as they were.
    std::vector<double> points = c.points;
    stats::dsignal(c.count, c.d, c.means.data(), c.widths.data(), c.lower.data(), c.upper.data(),
                   points.data(), out.data());
    for (std::size_t i = 0; i < out.size(); ++i) expect_value(out[i], c.expected[i], 1e-15);
    EXPECT_EQ(points, c.points);
  }
}

}  // namespace
