// Every engine against an exact long double sum: dimensions x data shapes x bandwidths x
// tolerances x sizes, every target checked.
#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <string>

#include "engine.h"
#include "test_data.h"

namespace {

using fgtcore::Method;
using fgttest::Shape;

struct Size {
  std::int64_t n, m;
};

class Sweep : public ::testing::TestWithParam<int> {};

TEST_P(Sweep, EveryTargetWithinToleranceOfItsOwnSum) {
  const int d = GetParam();
  const Shape shapes[] = {Shape::uniform,    Shape::logit_sample, Shape::clusters_outliers,
                          Shape::duplicates, Shape::far_target,   Shape::far_source};
  const double bandwidths[] = {0.1, 1.0, 10.0};  // narrow, normal reference, wide
  const double tolerances[] = {0.1, 0.01, 1e-4};
  const Size sizes[] = {{0, 3}, {4, 0}, {1, 1}, {1, 5}, {6, 4}, {1200, 700}};
  const Method methods[] = {Method::direct, Method::tree, Method::tree_no_series,
                            Method::wide,   Method::grid, Method::line_lattice,
                            Method::lattice, Method::automatic};
  std::uint64_t seed = 1000 * d;
  for (const Size &sz : sizes)
    for (Shape shape : shapes) {
      const fgttest::Problem p = fgttest::make_problem(shape, d, sz.n, sz.m, ++seed);
      for (double h : bandwidths) {
        const fgttest::Reference ref = fgttest::reference(p, h);
        for (double eps : tolerances)
          for (Method method : methods) {
            std::vector<double> out(p.m, std::nan(""));
            const fgtcore::Call call{d,          p.n,        p.m, p.x.data(), h,
                                     p.w.data(), p.y.data(), eps, out.data()};
            fgtcore::transform(call, method);
            const std::string bad = fgttest::check(p, ref, eps, out.data());
            ASSERT_EQ(bad, "") << "d=" << d << " N=" << p.n << " M=" << p.m << " "
                               << fgttest::shape_name(shape) << " h=" << h << " eps=" << eps << " "
                               << fgtcore::method_name(method);
          }
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Dimensions, Sweep, ::testing::Values(1, 2, 3, 5, 8, 10));

// Weights of both signs: the error bound is eps times the sum of |w_i| K.
TEST(Engine, MixedSignWeightsWithinBoundOfAbsoluteSum) {
  for (int d : {1, 2, 3, 5}) {
    const fgttest::Problem p = fgttest::make_problem(Shape::uniform, d, 1500, 600, 77 + d, true);
    const fgttest::Reference ref = fgttest::reference(p, 1.0);
    for (double eps : {0.1, 1e-3})
      for (Method method : {Method::tree, Method::tree_no_series, Method::grid, Method::lattice}) {
        std::vector<double> out(p.m);
        fgtcore::transform({d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, out.data()},
                           method, fgtcore::TreeShape{16, 8});
        EXPECT_EQ(fgttest::check(p, ref, eps, out.data()), "")
            << "d=" << d << " eps=" << eps << " " << fgtcore::method_name(method);
      }
  }
}

// Exact mode: the tolerance 0 asks for every pair.
TEST(Engine, ZeroToleranceIsExact) {
  for (int d : {1, 4}) {
    const fgttest::Problem p = fgttest::make_problem(Shape::logit_sample, d, 900, 300, 5 + d);
    const fgttest::Reference ref = fgttest::reference(p, 1.0);
    std::vector<double> out(p.m);
    EXPECT_EQ(
        fgtcore::transform({d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), 0.0, out.data()}),
        Method::direct);
    EXPECT_EQ(fgttest::check(p, ref, 0.0, out.data()), "");
  }
}

}  // namespace

namespace {

// A traversal that proves unprofitable (ten dimensions, a tolerance of 1e-6) hands its targets
// over to the exact sum after a sample: most targets then carry the exact sum's bits, every
// target keeps its bound, and the bits do not depend on the number of threads.
TEST(Engine, UnprofitableTraversalHandsOverToTheExactSum) {
  const int d = 10;
  const fgttest::Problem p = fgttest::make_problem(Shape::logit_sample, d, 3000, 1500, 61);
  const fgttest::Reference ref = fgttest::reference(p, 1.0);
  auto run = [&](Method method, int threads) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::vector<double> out(p.m);
    fgtcore::transform({d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), 1e-6, out.data()},
                       method);
    omp_set_num_threads(saved);
    return out;
  };
  const std::vector<double> fast = run(Method::automatic, 1), exact = run(Method::direct, 1);
  EXPECT_EQ(fgttest::check(p, ref, 1e-6, fast.data()), "");
  std::int64_t same = 0;
  for (std::int64_t j = 0; j < p.m; ++j) same += fast[j] == exact[j];
  EXPECT_GT(same, p.m * 8 / 10) << "the traversal went on";
  const std::vector<double> threaded = run(Method::automatic, 4);
  EXPECT_EQ(std::memcmp(fast.data(), threaded.data(), fast.size() * sizeof(double)), 0);
}

}  // namespace
