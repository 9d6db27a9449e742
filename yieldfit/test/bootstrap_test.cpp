// The bootstrap's arithmetic: the resampling index and the spread of the replicate estimates.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "bootstrap.h"

namespace {

TEST(Bootstrap, ResampleIndexIsExactInSixtyFourBits) {
  struct Case {
    std::int64_t count;
    int u;
    std::int64_t index;
  };
  const Case cases[] = {
      {10, 0, 0},
      {10, INT_MAX, 9},                            // the largest draw stays inside
      {2147483647, INT_MAX, 2147483646},           // count x u needs 62 bits
      {3, 715827883, 1},                           // 3 x 715827883 = 2^31 + 1: just past a third
      {3, 715827882, 0},                           // 3 x 715827882 = 2^31 - 2: just below
      {1000000, 1 << 30, 500000},
  };
  for (const auto &c : cases) EXPECT_EQ(yieldfit::resample_index(c.count, c.u), c.index) << c.count << " " << c.u;
}

TEST(Bootstrap, SpreadOfReplicateEstimates) {
  const std::vector<double> spread_of_four = {1, 2, 3, 4};
  EXPECT_DOUBLE_EQ(yieldfit::replicate_spread(spread_of_four.data(), 4), std::sqrt(5.0 / 3.0));
  // identical estimates have no spread, whatever rounding the one-pass formula suffers
  for (double v : {0.1, 0.7, 3.3, 17.123456789, 1e6 + 0.1, 0.0}) {
    for (int b : {2, 3, 7, 100}) {
      const std::vector<double> same(b, v);
      EXPECT_EQ(yieldfit::replicate_spread(same.data(), b), 0.0) << v << " x " << b;
    }
  }
  const double one[] = {2.5};
  EXPECT_TRUE(std::isnan(yieldfit::replicate_spread(one, 1)));
}

}  // namespace
