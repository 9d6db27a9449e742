// The grid on a dense peak in a sparse background with its declines for sparse cells skipped
// (grid_sum's any_density, for a caller that hands the grid only some targets): it runs where
// the plain call declines, keeps every target within its bound, and its bits do not depend on
// the thread count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "grid_sum.h"
#include "test_data.h"
#include "thread_counts.h"

namespace {

using fgtcore::Method;

// A Gaussian peak (standard deviation 3 kernel units) of `peak` sources on a uniform background
// of `flat` sources over a cube `side` kernel units wide, so sparse that the grid declines such
// a call when it is large (more than 10^8 pairs); the targets: 400 in the peak, 200 in the
// background. Weights in [0.5, 1.5].
fgttest::Problem peak_on_background(int d, std::int64_t peak, std::int64_t flat, double side,
                                    std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> bump(0.0, 3.0);
  std::uniform_real_distribution<double> box(-0.5 * side, 0.5 * side), weight(0.5, 1.5);
  fgttest::Problem p;
  p.d = d;
  p.n = peak + flat;
  p.m = 600;
  for (std::int64_t i = 0; i < p.n; ++i) {
    for (int k = 0; k < d; ++k) p.x.push_back(i < peak ? bump(rng) : box(rng));
    p.w.push_back(weight(rng));
  }
  for (std::int64_t j = 0; j < p.m; ++j)
    for (int k = 0; k < d; ++k) p.y.push_back(j < 400 ? bump(rng) : box(rng));
  return p;
}

TEST(GridAnyDensity, RunsWhereThePlainCallDeclinesAndKeepsEveryBound) {
  struct Case {
    int d;
    std::int64_t peak, flat;
    double side;
  };
  // Both calls above 10^8 pairs; the background's bounding box holds more cells than sources.
  for (const Case &c : {Case{2, 60000, 120000, 2000.0}, Case{3, 60000, 120000, 200.0}}) {
    const fgttest::Problem p = peak_on_background(c.d, c.peak, c.flat, c.side, 7 + c.d);
    ASSERT_GT(static_cast<double>(p.n) * static_cast<double>(p.m), 1e8);
    const std::vector<double> h(static_cast<std::size_t>(c.d), 1.0);
    // The exact sums (double precision, far within the tolerances below) as the reference.
    std::vector<double> exact(static_cast<std::size_t>(p.m));
    fgtcore::transform({c.d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), 0.0, exact.data()},
                       Method::direct);
    fgttest::Reference ref;
    for (double v : exact) {
      ref.g.push_back(v);
      ref.g_abs.push_back(v);
    }
    std::vector<double> out(static_cast<std::size_t>(p.m), -1.0);
    EXPECT_FALSE(fgtcore::grid_sum(c.d, p.n, p.x.data(), p.w.data(), p.m, p.y.data(), h.data(), 0.01,
                                   out.data()))
        << "d=" << c.d << ": the plain call should decline these sparse cells";
    for (double eps : {0.01, 1e-3}) {
      auto run = [&] {
        std::vector<double> r(static_cast<std::size_t>(p.m), -1.0);
        EXPECT_TRUE(fgtcore::grid_sum(c.d, p.n, p.x.data(), p.w.data(), p.m, p.y.data(), h.data(),
                                      eps, r.data(), true))
            << "d=" << c.d << " eps=" << eps;
        return r;
      };
      const std::vector<double> r = run();
      EXPECT_EQ(fgttest::check(p, ref, eps, r.data()), "") << "d=" << c.d << " eps=" << eps;
      fgttest::expect_same_bits_on_any_thread_count(
          run, "d=" + std::to_string(c.d) + " eps=" + std::to_string(eps));
    }
  }
}

}  // namespace
