// Inputs that break naive engines: overflowing distances, coinciding points, extreme
// bandwidths, infinite coordinates. Every case is checked against the exact long double sum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine.h"
#include "fgt.h"
#include "test_data.h"

namespace {

using fgtcore::Method;

void expect_accurate(const fgttest::Problem &p, double h, double eps, const char *what) {
  const fgttest::Reference ref = fgttest::reference(p, h);
  for (Method method :
       {Method::direct, Method::tree, Method::tree_no_series, Method::wide, Method::grid,
        Method::line_lattice, Method::lattice, Method::automatic}) {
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
  for (Method method : {Method::tree, Method::grid, Method::lattice, Method::automatic}) {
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

namespace {

// Overflow and non-finite inputs: each has one documented result, the same whatever the method.
TEST(Hostile, OverflowingAndNonFiniteInputsAreRefusedWithTheirCodes) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    const char *what;
    std::vector<double> x, w, y, h;
    int code;
  };
  const Case cases[] = {
      {"infinite weight", {0, 1, 2}, {1, inf, 1}, {0.5, 1.5}, {1}, FGT_ERR_WEIGHT},
      {"NaN weight", {0, 1, 2}, {1, nan, 1}, {0.5, 1.5}, {1}, FGT_ERR_WEIGHT},
      {"weights summing beyond 2^1023", {0, 1, 2}, {1e308, -1e308, 1}, {0.5, 1.5}, {1},
       FGT_ERR_WEIGHT},
      {"source coordinate 2^1022", {0, 0x1p1022, 2}, {1, 1, 1}, {0.5, 1.5}, {1}, FGT_ERR_COORDINATE},
      {"target coordinate -1e308", {0, 1, 2}, {1, 1, 1}, {0.5, -1e308}, {1}, FGT_ERR_COORDINATE},
      {"infinite bandwidth", {0, 1, 2}, {1, 1, 1}, {0.5, 1.5}, {inf}, FGT_ERR_BANDWIDTH},
  };
  for (const Case &c : cases)
    for (int method : {FGT_METHOD_DIRECT, FGT_METHOD_TREE, FGT_METHOD_AUTO}) {
      fgt_opts o;
      fgt_default_opts(&o);
      o.method = method;
      double out[2] = {7.0, 7.0};
      fgt_plan plan = nullptr;
      int status = fgt_plan_create(1, 3, c.x.data(), c.h.data(), 0.01, &o, &plan);
      if (status == FGT_OK) status = fgt_plan_execute(plan, c.w.data(), 2, c.y.data(), out);
      fgt_plan_destroy(plan);
      EXPECT_EQ(status, c.code) << c.what << ", method " << method;
      EXPECT_EQ(out[0], 7.0) << c.what;
      EXPECT_EQ(out[1], 7.0) << c.what;
      EXPECT_EQ(fgt(1, 3, 2, 1, c.x.data(), c.h[0], c.w.data(), c.y.data(), 0.01, out, 4, 1, 2, 0),
                FGT_BAD_ARGUMENT)
          << c.what;
    }
}

// Just inside the limits every output is finite and within its bound: weights summing to
// nearly 2^1023 (each term finite, the sums too), coordinates just below 2^1022 whose
// differences are taken before the division by a bandwidth of that size.
TEST(Hostile, LargestAcceptedValuesGiveFiniteAccurateSums) {
  fgttest::Problem p;
  p.d = 1;
  p.n = 3;
  p.m = 3;
  p.x = {-0x1.fp1021, 0.0, 0x1.fp1021};
  p.y = {-0x1.fp1021, 1e307, 0x1.fp1021};
  p.w = {0x1.fp1021, 0x1.fp1021, 0x1.fp1021};
  for (Method method : {Method::direct, Method::tree, Method::automatic}) {
    std::vector<double> out(3);
    fgtcore::transform({1, 3, 3, p.x.data(), 1e307, p.w.data(), p.y.data(), 0.01, out.data()},
                       method);
    for (double v : out) EXPECT_TRUE(std::isfinite(v)) << fgtcore::method_name(method);
    EXPECT_EQ(fgttest::check(p, fgttest::reference(p, 1e307), 0.01, out.data()), "")
        << fgtcore::method_name(method);
  }
}

}  // namespace

namespace {

// Weights far beyond 2^70 in total on trees of the measured leaf sizes: pruning bounds, float
// leaves and double leaves all carry the weights' powers of two.
TEST(Hostile, VeryLargeWeightsOnTheTree) {
  for (int d : {1, 2, 3, 6}) {
    fgttest::Problem p = fgttest::make_problem(fgttest::Shape::far_target, d, 6000, 500, 40 + d);
    std::mt19937_64 rng(d);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double &w : p.w) w = std::pow(10.0, 250.0 + 50.0 * u(rng));
    expect_accurate(p, 1.0, 1e-3, "weights 1e250..1e300");
  }
}

}  // namespace
