// The entry point's promises: set, not add; inputs untouched; same bits for any number of
// threads and every run; arguments refused.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fgt.h"
#include "test_data.h"

namespace {

// The offset (1, 2) has squared length 1 + 4 = 5, so at bandwidth 1 and weight 1 the exact value
// is e^-5, about 0.00674. The allowed error is relative: 1 % of that, about 6.7e-5.
TEST(FgtEntry, OneSourceOneTarget) {
  const double x[] = {0.0, 0.0}, y[] = {1.0, 2.0}, w[] = {1.0};
  // A transform that added to the output instead of setting it would leave NaN here and fail the
  // comparison.
  double out[] = {std::numeric_limits<double>::quiet_NaN()};
  ASSERT_EQ(fgt(2, 1, 1, 1, x, 1.0, w, y, 0.01, out, 4, 1, 2, 0), FGT_OK);
  EXPECT_NEAR(out[0], std::exp(-5.0), 1e-2 * std::exp(-5.0));
}

TEST(FgtEntry, RefusesBadArguments) {
  const double x[] = {0.0}, w[] = {1.0};
  // The 7.0 is a marker: the last check shows that none of the refused calls wrote to the output.
  double out[] = {7.0};
  EXPECT_EQ(fgt(0, 1, 1, 1, x, 1.0, w, x, 0.01, out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  EXPECT_EQ(fgt(1, -1, 1, 1, x, 1.0, w, x, 0.01, out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  EXPECT_EQ(fgt(1, 1, 1, 1, x, 0.0, w, x, 0.01, out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  // NaN compares false with every number, so a plain range test such as eps < 0 would let it
  // through.
  EXPECT_EQ(fgt(1, 1, 1, 1, x, 1.0, w, x, std::nan(""), out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  EXPECT_EQ(fgt(1, 1, 1, 1, x, 1.0, w, x, 1.0, out, 4, 1, 2, 0), FGT_BAD_ARGUMENT);
  EXPECT_EQ(out[0], 7.0);
}

// Large enough for the tree method and several threads' worth of target leaves.
class EntryOnSample : public ::testing::TestWithParam<int> {};

TEST_P(EntryOnSample, SameBitsForAnyThreadCountAndRun) {
  const int d = GetParam();
  const fgttest::Problem p =
      fgttest::make_problem(fgttest::Shape::logit_sample, d, 20000, d > 3 ? 4000 : 20000, 8);
  auto run = [&](int threads) {
    omp_set_num_threads(threads);
    std::vector<double> out(p.m);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // vector.
    EXPECT_EQ(fgt(d, static_cast<int>(p.n), static_cast<int>(p.m), 1, p.x.data(), 1.0, p.w.data(),
                  p.y.data(), 0.01, out.data(), 4, 1, 2, 0),
              FGT_OK);
    return out;
  };
  // The thread count set in run outlasts the call, so it is saved here and restored before the
  // comparisons.
  const int saved = omp_get_max_threads();
  const std::vector<double> one = run(1), many = run(4), again = run(4);
  omp_set_num_threads(saved);
  // Comparing bytes is stricter than ==: it also tells 0.0 from -0.0. This pair varies the thread
  // count, the next one only the run.
  EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(many.data(), again.data(), one.size() * sizeof(double)), 0);
}

TEST_P(EntryOnSample, InputsUnchangedAndNanOutputOverwritten) {
  const int d = GetParam();
  const fgttest::Problem p = fgttest::make_problem(fgttest::Shape::far_target, d, 2000, 1000, 6);
  fgttest::Problem copy = p;
  std::vector<double> out(p.m, std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(fgt(d, static_cast<int>(p.n), static_cast<int>(p.m), 1, p.x.data(), 1.0, p.w.data(),
                p.y.data(), 0.01, out.data(), 4, 1, 2, 0),
            FGT_OK);
  EXPECT_EQ(std::memcmp(p.x.data(), copy.x.data(), p.x.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(p.y.data(), copy.y.data(), p.y.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(p.w.data(), copy.w.data(), p.w.size() * sizeof(double)), 0);
  EXPECT_EQ(fgttest::check(p, fgttest::reference(p, 1.0), 0.01, out.data()), "");
}

// Of these dimensions only 6 takes the smaller set of 4000 targets in the thread test.
INSTANTIATE_TEST_SUITE_P(Dimensions, EntryOnSample, ::testing::Values(1, 3, 6));

}  // namespace

namespace {

// A plan with a bandwidth per dimension computes the transform of the coordinates divided by
// hand: every target within its tolerance, and the same bits execute after execute.
TEST(FgtPlan, PerDimensionBandwidthsAreTheTransformOfHandScaledPoints) {
  const int d = 3;
  const fgttest::Problem p = fgttest::make_problem(fgttest::Shape::logit_sample, d, 3000, 2000, 5);
  const double h[] = {0.7, 1.3, 2.1};
  fgttest::Problem scaled = p;
  // Coordinates lie point by point, so i % d is the dimension: with d = 3, entry 4 is point 1,
  // dimension 1, divided by 1.3.
  for (std::size_t i = 0; i < scaled.x.size(); ++i) scaled.x[i] /= h[i % d];
  for (std::size_t i = 0; i < scaled.y.size(); ++i) scaled.y[i] /= h[i % d];
  // The bandwidth is 1 because the division above has already applied h; the plan below gets the
  // raw points and h instead.
  const fgttest::Reference ref = fgttest::reference(scaled, 1.0);
  std::vector<double> first(p.m), got(p.m);
  fgt_plan plan = nullptr;
  ASSERT_EQ(fgt_plan_create(d, p.n, p.x.data(), h, 0.01, nullptr, &plan), FGT_OK);
  ASSERT_EQ(fgt_plan_execute(plan, p.w.data(), p.m, p.y.data(), first.data()), FGT_OK);
  EXPECT_EQ(fgttest::check(scaled, ref, 0.01, first.data()), "");
  ASSERT_EQ(fgt_plan_execute(plan, p.w.data(), p.m, p.y.data(), got.data()), FGT_OK);
  EXPECT_EQ(std::memcmp(first.data(), got.data(), got.size() * sizeof(double)), 0);
  fgt_plan_destroy(plan);
}

}  // namespace
