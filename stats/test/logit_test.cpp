// Logit map in place and the Jacobian of each data row through t and e^t.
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

struct Case {
  const char *what;
  int nref, ndata, d;
  std::vector<double> lower, upper, ref, data;
  std::vector<double> ref_after, data_after;
  std::vector<double> jacobian;  // ndata entries, then one that must stay untouched
};

// A coordinate x between bounds l and u becomes t = log((x - l) / (u - x)), and a row's Jacobian
// is the product of (u - l) * e^t / (1 + e^t)^2 over its dimensions. For the row (0.5, 3) in [0,
// 3] and [-1, 4], e^t is 0.2 and 4, so the factors are 5/12 and 0.8 and the product 1/3. At an
// upper bound infinity over infinity turns the whole row NaN, while a lower bound gives a factor
// of 0.
TEST(Transform, FormulaTable) {
  const Case cases[] = {
      {"interior rows, two dimensions", 1, 2, 2, {0, -1}, {3, 4}, {1, 2}, {1.5, 1.5, 0.5, 3.0},
       {std::log(0.5), std::log(1.5)}, {0, 0, std::log(0.2), std::log(4.0)},
       {0.75 * 1.25, 1.0 / 3, kUntouched}},
      {"lower and upper bound in one row, and the centre", 0, 2, 2, {0, 0}, {1, 1}, {},
       {0, 1, 0.5, 0.5}, {}, {-kInf, kInf, 0, 0}, {kNaN, 1.0 / 16, kUntouched}},
      {"lower bound alone gives 0", 0, 1, 2, {0, 0}, {1, 1}, {}, {0, 0.5}, {}, {-kInf, 0},
       {0.0, kUntouched}},
      {"outside the interval", 0, 1, 1, {0}, {1}, {}, {2}, {}, {kNaN}, {kNaN, kUntouched}},
      {"empty interval", 0, 1, 1, {1}, {1}, {}, {1}, {}, {kNaN}, {kNaN, kUntouched}},
      {"no dimensions", 2, 2, 0, {}, {}, {}, {}, {}, {}, {1.0, 1.0, kUntouched}},
      {"no data rows", 1, 0, 1, {0}, {4}, {1}, {}, {std::log(1.0 / 3)}, {}, {kUntouched}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The map overwrites both matrices, so it gets copies of the table's const vectors.
    std::vector<double> ref = c.ref, data = c.data;
    // Sized from the expected list, so the slot after the last row is there to be checked.
    std::vector<double> jacobian(c.jacobian.size(), kUntouched);
    stats::transform(c.nref, c.ndata, c.d, c.lower.data(), c.upper.data(), ref.data(), data.data(),
                     jacobian.data());
    for (std::size_t i = 0; i < ref.size(); ++i) expect_value(ref[i], c.ref_after[i], 1e-15);
    for (std::size_t i = 0; i < data.size(); ++i) expect_value(data[i], c.data_after[i], 1e-15);
    for (std::size_t i = 0; i < jacobian.size(); ++i) expect_value(jacobian[i], c.jacobian[i], 1e-15);
  }
}

}  // namespace
