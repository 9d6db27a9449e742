// The entry point's basic promises: set, not add; inputs untouched; arguments refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fgt.h"

namespace {

TEST(FgtEntry, OneSourceOneTarget) {
  const double x[] = {0.0, 0.0}, y[] = {1.0, 2.0}, w[] = {1.0};
  double out[] = {std::numeric_limits<double>::quiet_NaN()};
  ASSERT_EQ(fgt(2, 1, 1, 1, x, 1.0, w, y, 0.01, out, 4, 1, 2, 0), FGT_OK);
  EXPECT_NEAR(out[0], std::exp(-5.0), 1e-2 * std::exp(-5.0));
}

TEST(FgtEntry, RefusesBadArguments) {
  const double x[] = {0.0}, w[] = {1.0};
  double out[] = {7.0};
  EXPECT_EQ(fgt(0, 1, 1, 1, x, 1.0, w, x, 0.01, out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  EXPECT_EQ(fgt(1, -1, 1, 1, x, 1.0, w, x, 0.01, out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  EXPECT_EQ(fgt(1, 1, 1, 1, x, 0.0, w, x, 0.01, out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  EXPECT_EQ(fgt(1, 1, 1, 1, x, 1.0, w, x, std::nan(""), out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  EXPECT_EQ(out[0], 7.0);
}

}  // namespace
