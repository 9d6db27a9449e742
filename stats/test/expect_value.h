// Comparison of a computed double with its expected value, NaN- and infinity-aware.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace stats_test {

// tol is relative to max(1, |expected|); tol 0, an infinity or a zero demands the same value,
// zeros with the same sign.
inline void expect_value(double actual, double expected, double tol) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << "expected NaN, got " << actual;
  } else if (std::isinf(expected) || tol == 0 || expected == 0) {
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << "sign of " << actual;
  } else {
    EXPECT_NEAR(actual, expected, tol * std::max(1.0, std::fabs(expected)));
  }
}

}  // namespace stats_test
