// Inputs that break naive engines: overflowing distances, coinciding points, extreme
// bandwidths, infinite coordinates. Every case is checked against the exact long double sum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine.h"
#include "fgt.h"
#include "test_data.h"

namespace {

using fgtcore::Method;

void expect_accurate(const fgttest::Problem &p, double h, double eps, const char *what) {
  const fgttest::Reference ref = fgttest::reference(p, h);
  for (Method method : {Method::direct, Method::tree, Method::tree_no_series, Method::automatic}) {
    std::vector<double> out(p.m, std::nan(""));
    // Tree methods with small leaves, so that the odd points shape a deep tree.
    const fgtcore::TreeShape shape =
        method == Method::automatic ? fgtcore::TreeShape{} : fgtcore::TreeShape{8, 8};
    fgtcore::transform({p.d, p.n, p.m, p.x.data(), h, p.w.data(), p.y.data(), eps, out.data()},
                       method, shape);
    EXPECT_EQ(fgttest::check(p, ref, eps, out.data()), "")
        << what << " " << fgtcore::method_name(method);
  }
}

TEST(Hostile, CoordinatesWhoseSquaredDistancesOverflow) {
  for (int d : {1, 3}) {
    fgttest::Problem p = fgttest::make_problem(fgttest::Shape::uniform, d, 2000, 500, 9);
    for (std::int64_t i = 0; i < p.n; i += 7) p.x[i * d] = (i % 2 ? 1e200 : -1e200);
    for (std::int64_t j = 0; j < p.m; j += 5) p.y[j * d] = 1e200;
    expect_accurate(p, 1.0, 0.01, "1e200");
  }
}

TEST(Hostile, AllPointsIdentical) {
  fgttest::Problem p;
  p.d = 2;
  p.n = 20000;
  p.m = 3000;
  p.x.assign(p.n * 2, 0.25);
  p.y.assign(p.m * 2, 0.25);
  p.y[0] = 1.25;  // one target a kernel width away
  p.w.assign(p.n, 1.0);
  for (Method method : {Method::tree, Method::automatic}) {
    std::vector<double> out(p.m);
    fgtcore::transform({2, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), 0.01, out.data()},
                       method, fgtcore::TreeShape{8, 8});
    EXPECT_NEAR(out[0], 20000.0 * std::exp(-1.0), 200.0 * std::exp(-1.0));
    for (std::int64_t j = 1; j < p.m; ++j) ASSERT_NEAR(out[j], 20000.0, 200.0) << j;
  }
}

TEST(Hostile, ExtremeBandwidths) {
  fgttest::Problem p = fgttest::make_problem(fgttest::Shape::duplicates, 2, 900, 400, 4);
  for (double h : {1e-300, 1e-310, 1e300}) expect_accurate(p, h, 0.01, "extreme h");
  // Large coordinates with a tiny bandwidth: scaling alone would overflow.
  for (double &v : p.x) v = v * 1e10 + 1e10;
  for (double &v : p.y) v = v * 1e10 + 1e10;
  expect_accurate(p, 1e-300, 0.01, "large coordinates, tiny h");
}

TEST(Hostile, InfiniteAndUndefinedCoordinatesContributeNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  fgttest::Problem p = fgttest::make_problem(fgttest::Shape::logit_sample, 2, 1500, 400, 21);
  for (std::int64_t i = 0; i < p.n; i += 9) p.x[i * 2 + (i % 2)] = (i % 4 ? inf : -inf);
  for (std::int64_t j = 0; j < p.m; j += 11) p.y[j * 2] = (j % 2 ? inf : -inf);
  expect_accurate(p, 1.0, 0.01, "infinite");
}

}  // namespace
