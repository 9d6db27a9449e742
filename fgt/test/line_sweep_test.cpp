// The one-dimensional sweep against an exact long double sum: data shapes, bandwidths, the whole
// tolerance range and hostile inputs, every target checked; bits independent of the threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine.h"
#include "line_sweep.h"
#include "test_data.h"

namespace {

using fgttest::line_problem;
using fgttest::Problem;
using fgttest::Shape;

// 0.5, then two tolerances per decade down to 1e-12.
std::vector<double> tolerances() {
  std::vector<double> e = {0.5};
  for (int k = 1; k <= 12; ++k) {
    e.push_back(3.0 * std::pow(10.0, -k));
    e.push_back(std::pow(10.0, -k));
  }
  return e;
}

// Runs the sweep at every tolerance and returns the first violation of the promise, if any.
std::string check_all(const Problem &p, double h, const std::vector<double> &eps_list) {
  const fgttest::Reference ref = fgttest::reference(p, h);
  for (double eps : eps_list) {
    std::vector<double> out(p.m, std::nan(""));
    if (!fgtcore::line_sweep(p.n, p.x.data(), p.w.data(), p.m, p.y.data(), h, eps, out.data()))
      return "declined";
    const std::string bad = fgttest::check(p, ref, eps, out.data());
    if (!bad.empty()) {
      char e[32];
      std::snprintf(e, sizeof e, "eps=%g ", eps);
      return e + bad;
    }
  }
  return "";
}

TEST(LineSweep, EveryShapeBandwidthAndTolerance) {
  const Shape shapes[] = {Shape::uniform,    Shape::logit_sample, Shape::clusters_outliers,
                          Shape::duplicates, Shape::far_target,   Shape::far_source};
  struct Size {
    std::int64_t n, m;
  };
  const Size sizes[] = {{0, 3}, {1, 1}, {1, 5}, {6, 4}, {900, 400}};
  std::uint64_t seed = 50;
  for (const Size &sz : sizes)
    for (Shape shape : shapes)
      for (bool mixed : {false, true}) {
        const Problem p = fgttest::make_problem(shape, 1, sz.n, sz.m, ++seed, mixed);
        for (double h : {0.1, 1.0, 10.0})
          ASSERT_EQ(check_all(p, h, tolerances()), "")
              << fgttest::shape_name(shape) << " N=" << p.n << " M=" << p.m << " h=" << h
              << (mixed ? " mixed signs" : "");
      }
}

// Dense enough that most box pairs are expanded rather than summed directly.
TEST(LineSweep, DenseSampleUsesExpansionsWithinTolerance) {
  for (bool mixed : {false, true}) {
    const Problem p = fgttest::make_problem(Shape::logit_sample, 1, 6000, 500, 7, mixed);
    for (double h : {0.3, 1.0}) EXPECT_EQ(check_all(p, h, tolerances()), "") << "h=" << h;
  }
}

TEST(LineSweep, WeightsOfAnySpread) {
  Problem base = fgttest::make_problem(Shape::uniform, 1, 1500, 300, 3);
  struct Case {
    const char *what;
    double (*weight)(std::int64_t i, double x);
  };
  const Case cases[] = {
      {"1 beside 1e50", [](std::int64_t i, double) { return i % 3 ? 1.0 : 1e50; }},
      {"1e-300 beside 1e300", [](std::int64_t i, double) { return i % 2 ? 1e-300 : 1e300; }},
      {"a third zero", [](std::int64_t i, double) { return i % 3 ? 1.0 : 0.0; }},
      // The nearest sources weightless, the weighted ones far away.
      {"near ones weightless", [](std::int64_t, double x) { return std::fabs(x) < 3.0 ? 0.0 : 1.0; }},
      {"huge weights times tiny kernels",
       [](std::int64_t i, double) { return i % 50 ? 1e-10 : 1e300; }},
      {"mixed sign, 1 beside 1e40", [](std::int64_t i, double) { return i % 2 ? -1.0 : 1e40; }},
  };
  for (const Case &c : cases) {
    Problem p = base;
    for (std::int64_t i = 0; i < p.n; ++i) p.w[i] = c.weight(i, p.x[i]);
    EXPECT_EQ(check_all(p, 1.0, {0.3, 1e-2, 1e-5, 1e-9}), "") << c.what;
  }
  // A heavy source whose kernel alone underflows at the targets: w e^-r^2 stays representable.
  std::vector<double> y;
  for (double r2 = 600.0; r2 <= 1500.0; r2 += 50.0) y.push_back(std::sqrt(r2));
  const Problem heavy = line_problem({0.0, 0.05}, {1e300, 1.0}, y);
  EXPECT_EQ(check_all(heavy, 1.0, {0.1, 1e-3, 1e-8}), "") << "heavy source";
}

TEST(LineSweep, CoordinatesFarFromTheOrigin) {
  for (double offset : {1e8, 1e12, -1e12})
    for (double h : {1.0, 0.01}) {
      Problem p = fgttest::make_problem(Shape::logit_sample, 1, 1200, 300, 11);
      for (double &v : p.x) v = offset + v * h;
      for (double &v : p.y) v = offset + v * h;
      EXPECT_EQ(check_all(p, h, tolerances()), "") << "offset " << offset << " h=" << h;
    }
}

TEST(LineSweep, TinyAndHugeBandwidths) {
  Problem p = fgttest::make_problem(Shape::duplicates, 1, 700, 300, 4);
  // 1e-300: a grid too fine for the points (the comparison sort).
  for (double h : {1e-300, 1e-3, 1e300})
    EXPECT_EQ(check_all(p, h, {0.1, 1e-6}), "") << "h=" << h;
  // 1e-310: 1/h overflows; the sweep leaves the call to the engine's other paths.
  std::vector<double> out(p.m, -1.0);
  EXPECT_FALSE(
      fgtcore::line_sweep(p.n, p.x.data(), p.w.data(), p.m, p.y.data(), 1e-310, 0.1, out.data()));
  EXPECT_EQ(out[0], -1.0);
  const fgtcore::Call call{1, p.n, p.m, p.x.data(), 1e-310, p.w.data(), p.y.data(), 0.1, out.data()};
  fgtcore::transform(call, fgtcore::Method::line);
  EXPECT_EQ(fgttest::check(p, fgttest::reference(p, 1e-310), 0.1, out.data()), "");
}

TEST(LineSweep, NonFiniteCoordinatesContributeNothing) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  Problem p = fgttest::make_problem(Shape::logit_sample, 1, 1500, 400, 21);
  for (std::int64_t i = 0; i < p.n; i += 9) p.x[i] = i % 3 == 0 ? nan : (i % 2 ? inf : -inf);
  for (std::int64_t j = 0; j < p.m; j += 11) p.y[j] = j % 3 == 0 ? nan : (j % 2 ? inf : -inf);
  p.x[1] = 1e200;  // and an outlier that forbids a grid
  EXPECT_EQ(check_all(p, 1.0, {0.1, 1e-4, 1e-10}), "");
  // Nothing finite at all.
  const Problem none = line_problem({nan, inf}, {1.0, 1.0}, {-inf, nan, 0.0});
  EXPECT_EQ(check_all(none, 1.0, {0.01}), "");
}

TEST(LineSweep, SameBitsForAnyThreadCount) {
  // Large enough for the threaded sort and sweep; the narrow bandwidth gives the sort so many
  // cells that it sums its count columns on all threads too, and non-finite targets take the
  // path that leaves them out.
  for (double h : {1.0, 0.002})
    for (bool mixed : {false, true}) {
      Problem p = fgttest::make_problem(Shape::logit_sample, 1, 300000, 250000, 5, mixed);
      if (h < 1.0) p.y[17] = std::nan("");
      std::vector<std::vector<double>> outs;
      for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        std::vector<double> out(p.m);
        EXPECT_TRUE(
            fgtcore::line_sweep(p.n, p.x.data(), p.w.data(), p.m, p.y.data(), h, 0.01, out.data()));
        outs.push_back(out);
      }
      omp_set_num_threads(omp_get_num_procs());
      for (std::size_t k = 1; k < outs.size(); ++k)
        EXPECT_EQ(std::memcmp(outs[0].data(), outs[k].data(), sizeof(double) * p.m), 0)
            << "h=" << h << (mixed ? " mixed signs" : " non-negative");
    }
}

// Dense groups far apart (in bandwidths): no expansion about box centres meets the budget, and
// summing every pair would cost what the exact sum does; the sweep declines, the tree takes over.
TEST(LineSweep, DeclinesDenseGroupsFarApart) {
  Problem p;
  for (int i = 0; i < 3000; ++i) {
    p.x.push_back(i / 3000.0);
    p.y.push_back(25.0 + i / 3000.0);
  }
  p.w.assign(3000, 1.0);
  p.n = p.m = 3000;
  std::vector<double> out(p.m, -1.0);
  EXPECT_FALSE(
      fgtcore::line_sweep(p.n, p.x.data(), p.w.data(), p.m, p.y.data(), 1.0, 0.01, out.data()));
  EXPECT_EQ(out[0], -1.0);  // untouched
  const fgtcore::Call call{1, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), 0.01, out.data()};
  EXPECT_EQ(fgtcore::transform(call, fgtcore::Method::line), fgtcore::Method::tree);
  EXPECT_EQ(fgttest::check(p, fgttest::reference(p, 1.0), 0.01, out.data()), "");
}

TEST(LineSweep, ChosenForLargeOneDimensionalCalls) {
  const fgtcore::Call call{1, 100000, 100000, nullptr, 1.0, nullptr, nullptr, 0.01, nullptr};
  EXPECT_EQ(fgtcore::choose_method(call), fgtcore::Method::line);
  fgtcore::Call exact = call;
  exact.eps = 0.0;
  EXPECT_EQ(fgtcore::choose_method(exact), fgtcore::Method::direct);
  // Many sources at one target: all pairs cost less than sorting the sources.
  fgtcore::Call lopsided = call;
  lopsided.n = 3000000;
  lopsided.m = 1;
  EXPECT_EQ(fgtcore::choose_method(lopsided), fgtcore::Method::direct);
}

}  // namespace
