// The whole tolerance range, as a sweep: eps from 0.5 down to 1e-12 (two values per decade),
// every method, d = 1 .. 10, on the usual data shapes and on the fixtures of hostile inputs;
// every target of every call must stay within its bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine.h"
#include "fixtures.h"
#include "test_data.h"

namespace {

using fgtcore::Method;

// Smaller problems where the tests run under the sanitizers (several times slower).
#ifdef FGT_TESTS_SANITIZED
constexpr std::int64_t kSources = 150, kTargets = 40;
#else
constexpr std::int64_t kSources = 400, kTargets = 100;
#endif

// One problem over the sweep: the exact sum once (it does not depend on eps), the tree methods
// (deep trees: small leaves; and the measured leaves, so different points share a leaf) at
// every tolerance.
void sweep(const fgttest::Fixture &f) {
  const fgttest::Reference ref = fgttest::reference(f.p, f.h);
  const fgttest::Problem &p = f.p;
  auto run = [&](Method method, double eps, fgtcore::TreeShape shape) {
    std::vector<double> out(p.m, std::nan(""));
    fgtcore::Call call{p.d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, out.data()};
    call.bandwidths = f.h.data();
    fgtcore::transform(call, method, shape);
    const std::string bad = fgttest::check(p, ref, method == Method::direct ? 0.0 : eps, out.data());
    EXPECT_EQ(bad, "") << "d=" << p.d << " " << f.name << " eps=" << eps << " "
                       << fgtcore::method_name(method) << " leaves " << shape.source_leaf;
    return bad.empty();
  };
  if (!run(Method::direct, 0.0, {})) return;
  for (double eps : fgttest::tolerance_sweep())
    for (Method method :
         {Method::tree, Method::tree_no_series, Method::wide, Method::grid, Method::line_lattice,
          Method::lattice, Method::automatic})
      for (fgtcore::TreeShape shape : {fgtcore::TreeShape{16, 8}, fgtcore::TreeShape{}}) {
        if ((method == Method::automatic || method == Method::wide || method == Method::grid ||
             method == Method::line_lattice) &&
            shape.source_leaf > 0)
          continue;
        if (!run(method, eps, shape)) return;
      }
}

class ToleranceSweep : public ::testing::TestWithParam<int> {};

TEST_P(ToleranceSweep, HostileFixturesWithinBoundAtEveryTolerance) {
  const int d = GetParam();
  for (const fgttest::Fixture &f : fgttest::guarantee_fixtures(d, kSources, kTargets, 700 + d))
    sweep(f);
}

TEST_P(ToleranceSweep, DataShapesWithinBoundAtEveryTolerance) {
  const int d = GetParam();
  using fgttest::Shape;
  const std::vector<double> h(static_cast<std::size_t>(d), 1.0);
  for (Shape shape : {Shape::uniform, Shape::logit_sample, Shape::clusters_outliers,
                      Shape::duplicates, Shape::far_target, Shape::far_source})
    sweep({fgttest::shape_name(shape),
           fgttest::make_problem(shape, d, kSources, kTargets, 900 + d), h});
}

INSTANTIATE_TEST_SUITE_P(Dimensions, ToleranceSweep, ::testing::Range(1, 11));

}  // namespace
