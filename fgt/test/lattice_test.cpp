// The interpolated lattice: its error tables bound the true one-dimensional error, dense calls
// are mostly served by it within the tolerance, and where its certificate fails the tree keeps
// the guarantee.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine.h"
#include "lattice_sum.h"
#include "lattice_tables.h"
#include "test_data.h"

namespace {

using fgtcore::Method;

// Random positions in the two cells of every offset (both signs), against the tables; beyond
// the tables' reach the lattice gives exactly 0.
TEST(LatticeTables, BoundTheOneDimensionalErrorOnRandomPairs) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> frac(0.0, 1.0);
  for (int i = 0; i < fgtcore::lattice_config_count(); ++i) {
    const fgtcore::LatticeTables &t = fgtcore::lattice_tables(i);
    const int q = t.config.q, T = t.config.taps;
    const double D = t.config.spacing;
    double worst0 = 0.0;
    for (int o = -t.reach - 2; o <= t.reach + 2; ++o) {
      const int a = o < 0 ? -o : o;
      for (int s = 0; s < 2000; ++s) {
        const double tau = frac(rng), sigma = frac(rng);
        const double v = (o + tau - sigma) * D, k1 = std::exp(-v * v);
        const double b = fgtcore::lattice_pair(t, o, tau, sigma);
        if (a > t.reach) {
          ASSERT_EQ(b, 0.0) << "config " << i << " offset " << o;
          continue;
        }
        ASSERT_LE(std::fabs(k1 - b), t.error[a]) << "config " << i << " offset " << o;
        ASSERT_LE(std::max(k1, std::fabs(b)), t.kernel[a]) << "config " << i << " offset " << o;
        // The magnitudes the rounding bound scales with.
        double Lt[10], Ls[10], mag = 0.0;
        fgtcore::lattice_weights(q, tau, Lt);
        fgtcore::lattice_weights(q, sigma, Ls);
        for (int x = 0; x <= q; ++x)
          for (int y = 0; y <= q; ++y) {
            const int off = o + x - y;
            if (off >= -T && off <= T) mag += std::fabs(Lt[x] * Ls[y]) * t.k[off < 0 ? -off : off];
          }
        ASSERT_LE(mag, t.magnitude[a]) << "config " << i << " offset " << o;
        if (a == 0) worst0 = std::max(worst0, std::fabs(k1 - b));
      }
    }
    // Not vacuous: the bound at offset 0 is within a few times the error seen there (the
    // finest lattice's bound is mostly the sampling margin, 200 times its error).
    if (i < 2) {
      EXPECT_LE(t.error[0], 30.0 * worst0) << "config " << i;
    }
  }
  EXPECT_LT(fgtcore::lattice_tables(0).error[0], 1e-3);
}

// A Gaussian blob of 3 kernel units: nearly every target certified (where the lattice covers
// the blob: not in four dimensions, nor at eps = 1e-3 in three, where its cap allows only a small
// box), every target within the guarantee, at every tolerance and in two to four dimensions.
TEST(Lattice, DenseBlobMostlyCertifiedWithinTolerance) {
  for (int d : {2, 3, 4}) {
    fgttest::Problem p;
    p.d = d;
    p.n = d == 4 ? 8000 : 20000;
    p.m = 1200;
    std::mt19937_64 rng(40 + d);
    fgttest::gaussian_points(rng, d, p.n, 3.0, p.x);
    fgttest::gaussian_points(rng, d, p.m, 3.0, p.y);
    p.w.assign(p.n, 1.0);
    const fgttest::Reference ref = fgttest::reference(p, 1.0);
    const std::vector<double> h(d, 1.0);
    for (double eps : {0.1, 0.01, 1e-3}) {
      std::vector<double> out(p.m, std::nan(""));
      std::vector<std::int64_t> rest;
      const fgtcore::LatticeCall call{d, p.n, p.m, p.x.data(), p.w.data(), p.y.data(), h.data(),
                                      eps, true};
      const bool served = fgtcore::lattice_sum(call, out.data(), rest);
      // Four dimensions at 1e-3: even the smallest box's lattice is beyond the cap.
      EXPECT_EQ(served, d < 4 || eps > 1e-3) << "d=" << d << " eps=" << eps;
      if (served) {
        if (d < 4 && eps >= 0.01) {
          EXPECT_LE(rest.size(), static_cast<std::size_t>(p.m / 10)) << "d=" << d << " eps=" << eps;
        }
        EXPECT_LT(rest.size(), static_cast<std::size_t>(p.m)) << "d=" << d << " eps=" << eps;
        // Those it left are marked: fill them from the reference, then check every target.
        for (std::int64_t j : rest) out[j] = static_cast<double>(ref.g[j]);
        EXPECT_EQ(fgttest::check(p, ref, eps, out.data()), "") << "d=" << d << " eps=" << eps;
      }
      std::vector<double> full(p.m, std::nan(""));
      fgtcore::transform({d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, full.data()},
                         Method::lattice);
      EXPECT_EQ(fgttest::check(p, ref, eps, full.data()), "") << "d=" << d << " eps=" << eps;
    }
  }
}

// A narrow spike of many sources beside a sparse region: targets a few kernel units from the
// spike take their sums from its far tail, where the lattice's error bound is large against the
// kernel: their certificates fail and the tree sums them, within the guarantee.
TEST(Lattice, SpikeBesideSparseRegionFallsBackWithinTolerance) {
  fgttest::Problem p;
  p.d = 3;
  std::mt19937_64 rng(77);
  fgttest::gaussian_points(rng, 3, 20000, 0.05, p.x);
  std::uniform_real_distribution<double> wide(-8.0, 8.0);
  for (int i = 0; i < 3 * 1500; ++i) p.x.push_back(wide(rng));
  p.n = 21500;
  for (int i = 0; i < 3 * 1500; ++i) p.y.push_back(wide(rng) * 0.6);
  p.m = 1500;
  p.w.assign(p.n, 1.0);
  const fgttest::Reference ref = fgttest::reference(p, 1.0);
  const std::vector<double> h(3, 1.0);
  for (double eps : {0.1, 0.01}) {
    std::vector<double> out(p.m, 0.0);
    std::vector<std::int64_t> rest;
    const fgtcore::LatticeCall call{3, p.n, p.m, p.x.data(), p.w.data(), p.y.data(), h.data(), eps,
                                    true};
    ASSERT_TRUE(fgtcore::lattice_sum(call, out.data(), rest));
    const fgtcore::LatticeProfile prof = fgtcore::lattice_last_profile();
    EXPECT_GT(prof.in_box - prof.certified, 20) << "eps=" << eps;  // failed certificates
    EXPECT_GT(prof.certified, 100) << "eps=" << eps;
    std::vector<double> full(p.m, std::nan(""));
    fgtcore::transform({3, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, full.data()},
                       Method::lattice);
    EXPECT_EQ(fgttest::check(p, ref, eps, full.data()), "") << "eps=" << eps;
  }
}

// Inputs the lattice leaves to the other methods.
TEST(Lattice, DeclinesWhatItCannotServe) {
  fgttest::Problem p = fgttest::make_problem(fgttest::Shape::uniform, 3, 500, 200, 3);
  const std::vector<double> h(3, 1.0), tiny(3, 1e-310);
  std::vector<double> out(p.m, 7.0);
  std::vector<std::int64_t> rest;
  auto run = [&](int d, const std::vector<double> &w, const std::vector<double> &hh, double eps) {
    return fgtcore::lattice_sum({d, p.n, p.m, p.x.data(), w.data(), p.y.data(), hh.data(), eps, true},
                                out.data(), rest);
  };
  std::vector<double> negative = p.w, huge = p.w;
  negative[3] = -1.0;
  huge[5] = 1e250;
  EXPECT_FALSE(run(3, negative, h, 0.01));
  EXPECT_FALSE(run(3, huge, h, 0.01));
  EXPECT_FALSE(run(3, p.w, tiny, 0.01));
  EXPECT_FALSE(run(3, p.w, h, 1e-9));  // below what the finest lattice serves
  EXPECT_FALSE(run(1, p.w, h, 0.01));
  EXPECT_FALSE(run(5, p.w, h, 0.01));
  for (double v : out) EXPECT_EQ(v, 7.0);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
