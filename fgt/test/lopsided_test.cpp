// One source at a million targets and one target under a million sources: the trees degenerate
// to a single leaf on one side, and every target must still be within its own tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fgt.h"
#include "test_data.h"

namespace {

TEST(Lopsided, OneSourceManyTargetsAndOneTargetManySources) {
  struct Case {
    int d;
    std::int64_t n, m;
  };
  const Case cases[] = {{1, 1, 1000000}, {3, 1, 1000000}, {1, 1000000, 1}, {3, 1000000, 1}, {2, 1000000, 2}};
  for (const Case &c : cases) {
    const fgttest::Problem p = fgttest::make_problem(fgttest::Shape::logit_sample, c.d, c.n, c.m, 77 + c.d);
    const fgttest::Reference ref = fgttest::reference(p, 1.0);
    std::vector<double> out(p.m, std::nan(""));
    ASSERT_EQ(fgt(p.d, static_cast<int>(p.n), static_cast<int>(p.m), 1, p.x.data(), 1.0, p.w.data(), p.y.data(),
                  0.01, out.data(), 4, 1, 2, 0),
              FGT_OK);
    EXPECT_EQ(fgttest::check(p, ref, 0.01, out.data()), "") << "d " << c.d << ", N " << c.n << ", M " << c.m;
  }
}

}  // namespace
