// The one-dimensional lattice: its error tables against many random pairs, every target against
// an exact long double sum (fallbacks included), declines, and bits independent of the threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "line_lattice.h"
#include "line_lattice_table.h"
#include "test_data.h"
#include "thread_counts.h"

namespace {

using fgttest::line_problem;
using fgttest::Problem;
using fgttest::Shape;

// Each table entry bounds what it promises on random pairs at every offset (both signs), and
// the pairs at the cells' corners.
TEST(LineLatticeTable, BoundsHoldOnRandomPairs) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int t = 0; t < fgtcore::line_lattice_table_count(); ++t) {
    const fgtcore::LineLatticeTable &tab = fgtcore::line_lattice_table_at(t);
    const int nq = tab.q + 1, T = tab.taps;
    double worst_ratio = 0.0;  // largest |K - b| / E seen, for the message
    for (int o = -tab.reach; o <= tab.reach; ++o) {
      const int ao = std::abs(o);
      for (int s = 0; s < 3000; ++s) {
        double tau = unit(rng), sigma = unit(rng);
        if (s < 4) {
          tau = s & 1 ? 1.0 - 1e-16 : 0.0;
          sigma = s & 2 ? 1.0 - 1e-16 : 0.0;
        }
        double Lt[16], Ls[16];
        fgtcore::line_lattice_weights(tab, tau, Lt);
        fgtcore::line_lattice_weights(tab, sigma, Ls);
        long double b = 0.0L, a = 0.0L;
        for (int i = 0; i < nq; ++i)
          for (int j = 0; j < nq; ++j) {
            const int p = o + i - j;
            if (p < -T || p > T) continue;
            b += static_cast<long double>(Lt[i]) * Ls[j] * tab.k[T + p];
            a += std::fabs(static_cast<long double>(Lt[i]) * Ls[j]) * tab.k[T + p];
          }
        const long double v = (o + static_cast<long double>(tau) - sigma) * tab.D;
        const long double K = std::exp(-v * v);
        const double e = static_cast<double>(std::fabs(K - b));
        ASSERT_LE(e, tab.E[ao]) << "q=" << tab.q << " o=" << o << " tau=" << tau
                                << " sigma=" << sigma;
        ASSERT_LE(static_cast<double>(a), tab.A[ao]) << "q=" << tab.q << " o=" << o;
        ASSERT_LE(static_cast<double>(K), tab.C[ao]) << "q=" << tab.q << " o=" << o;
        worst_ratio = std::max(worst_ratio, e / tab.E[ao]);
      }
    }
    // The bounds are not vacuous: near pairs come within a factor of a few of them.
    EXPECT_GT(worst_ratio, 0.2) << "q=" << tab.q;
    // Beyond the certificate's reach every pair counts at most C[reach + 1].
    const double v = tab.reach * tab.D;
    EXPECT_LE(std::exp(-v * v), tab.C[tab.reach + 1]);
  }
}

std::string check_lattice(const Problem &p, const fgttest::Reference &ref, double h, double eps,
                          const char *what, fgtcore::LineLatticeReport *report = nullptr,
                          bool may_decline = false) {
  std::vector<double> out(p.m, std::nan(""));
  if (!fgtcore::line_lattice(p.n, p.x.data(), p.w.data(), p.m, p.y.data(), h, eps, out.data()))
    return may_decline ? "" : std::string(what) + ": declined";
  if (report != nullptr) *report = fgtcore::line_lattice_last_report();
  const std::string bad = fgttest::check(p, ref, eps, out.data());
  if (bad.empty()) return "";
  char e[64];
  std::snprintf(e, sizeof e, " eps=%g: ", eps);
  return what + std::string(e) + bad;
}

// Data shapes and bandwidths at every tolerance the lattice serves.
TEST(LineLattice, EveryShapeBandwidthAndTolerance) {
  const Shape shapes[] = {Shape::uniform,    Shape::logit_sample, Shape::clusters_outliers,
                          Shape::duplicates, Shape::far_target,   Shape::far_source};
  std::uint64_t seed = 500;
  for (Shape shape : shapes) {
    const Problem p = fgttest::make_problem(shape, 1, 2000, 700, ++seed);
    for (double h : {0.03, 0.3, 3.0}) {
      const fgttest::Reference ref = fgttest::reference(p, h);
      // Points spread over more cells than pay are left to the sweep.
      const bool sparse =
          (shape == Shape::clusters_outliers && h < 1.0) ||
          (h < 0.1 && (shape == Shape::far_target || shape == Shape::far_source));
      for (double eps : {0.5, 0.1, 0.01, 4e-3, 1e-3, 4e-4})
        ASSERT_EQ(check_lattice(p, ref, h, eps, fgttest::shape_name(shape), nullptr, sparse), "")
            << "h=" << h;
    }
  }
}

// A dense cluster with targets scattered far around it and in the gaps between sparse groups:
// many targets fail the certificate and are summed over their windows, within the guarantee.
Problem sparse_around_cluster(std::int64_t targets, std::uint64_t seed, int peak_every = 3,
                              double target_spread = 1.5) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> peak(0.0, 0.5);
  std::uniform_real_distribution<double> wide(-40.0, 40.0), wt(0.1, 2.0);
  std::vector<double> x, w, y;
  for (int i = 0; i < 3000; ++i) x.push_back(peak(rng));
  for (int i = 0; i < 60; ++i) x.push_back(wide(rng));  // isolated sources
  for (std::size_t i = 0; i < x.size(); ++i) w.push_back(wt(rng));
  for (std::int64_t j = 0; j < targets; ++j) y.push_back(j % peak_every == 0 ? peak(rng) : target_spread * wide(rng));
  return line_problem(std::move(x), std::move(w), std::move(y));
}

TEST(LineLattice, ManyFailingTargetsSummedOverWindows) {
  const Problem p = sparse_around_cluster(2000, 7);
  const fgttest::Reference ref = fgttest::reference(p, 1.0);
  for (double eps : {0.1, 0.01, 4e-3, 1e-3}) {
    fgtcore::LineLatticeReport r;
    ASSERT_EQ(check_lattice(p, ref, 1.0, eps, "cluster", &r), "");
    EXPECT_GT(r.fallback_targets, 300) << eps;
    EXPECT_FALSE(r.fallback_sweep) << eps;
  }
}

TEST(LineLattice, ManyMoreFailingTargetsTakeTheSweep) {
  const Problem p = sparse_around_cluster(8000, 8, 10, 3.0);
  const fgttest::Reference ref = fgttest::reference(p, 1.0);
  for (double eps : {0.1, 0.01}) {
    fgtcore::LineLatticeReport r;
    ASSERT_EQ(check_lattice(p, ref, 1.0, eps, "cluster", &r), "");
    EXPECT_GT(r.fallback_targets, 4096) << eps;
    EXPECT_TRUE(r.fallback_sweep) << eps;
  }
}

// Targets far outside the sources, on either side and beyond every window: the sweep serves
// them; sums below 1e-300 within the absolute allowance.
TEST(LineLattice, TargetsFarOutside) {
  std::vector<double> x, w, y;
  for (int i = 0; i < 2000; ++i) {
    x.push_back(0.001 * i);
    w.push_back(1.0 + (i % 5));
  }
  for (double t : {-1e6, -300.0, -30.0, -8.0, -5.0, 0.5, 1.0, 7.0, 25.0, 40.0, 1e6}) y.push_back(t);
  const Problem p = line_problem(x, w, y);
  const fgttest::Reference ref = fgttest::reference(p, 1.0);
  for (double eps : {0.1, 0.01}) ASSERT_EQ(check_lattice(p, ref, 1.0, eps, "far"), "");
}

// Non-finite coordinates contribute 0 and get 0; zero weights count for nothing.
TEST(LineLattice, NonFiniteCoordinatesAndZeroWeights) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  std::vector<double> x, w, y;
  for (int i = 0; i < 3000; ++i) {
    x.push_back(i % 97 == 0 ? (i % 2 ? inf : nan) : 0.01 * i);
    w.push_back(i % 13 == 0 ? 0.0 : 1.0);
  }
  for (int j = 0; j < 500; ++j) y.push_back(j % 50 == 0 ? (j % 100 ? -inf : nan) : 0.06 * j);
  const Problem p = line_problem(x, w, y);
  ASSERT_EQ(check_lattice(p, fgttest::reference(p, 1.0), 1.0, 0.01, "non-finite"), "");
  std::vector<double> out(p.m, 1.0);
  ASSERT_TRUE(fgtcore::line_lattice(p.n, p.x.data(), p.w.data(), p.m, p.y.data(), 1.0, 0.01,
                                    out.data()));
  for (int j = 0; j < 500; j += 50) EXPECT_EQ(out[j], 0.0) << j;
}

// Calls the lattice leaves to others, out[] untouched.
TEST(LineLattice, Declines) {
  const Problem p = fgttest::make_problem(Shape::uniform, 1, 500, 200, 3, true);  // mixed signs
  std::vector<double> out(p.m, -7.0);
  EXPECT_FALSE(fgtcore::line_lattice(p.n, p.x.data(), p.w.data(), p.m, p.y.data(), 1.0, 0.01,
                                     out.data()));
  Problem q = fgttest::make_problem(Shape::uniform, 1, 500, 200, 3);
  EXPECT_FALSE(fgtcore::line_lattice(q.n, q.x.data(), q.w.data(), q.m, q.y.data(), 1.0, 1e-6,
                                     out.data()));  // below every lattice
  q.w[3] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(fgtcore::line_lattice(q.n, q.x.data(), q.w.data(), q.m, q.y.data(), 1.0, 0.01,
                                     out.data()));
  q.w[3] = 1.0;
  q.x[5] = 1e9;  // a lattice of 8e9 cells
  EXPECT_FALSE(fgtcore::line_lattice(q.n, q.x.data(), q.w.data(), q.m, q.y.data(), 1.0, 0.01,
                                     out.data()));
  for (double v : out) ASSERT_EQ(v, -7.0);
  // The engine then takes the sweep or the tree, within the guarantee.
  q.x[5] = 1e6;
  const fgttest::Reference ref = fgttest::reference(q, 1.0);
  fgtcore::transform({1, q.n, q.m, q.x.data(), 1.0, q.w.data(), q.y.data(), 0.01, out.data()},
                     fgtcore::Method::line_lattice);
  EXPECT_EQ(fgttest::check(q, ref, 0.01, out.data()), "");
}

// Enough sources for many groups and threads, and failing targets on both fallbacks: the same
// bits on 1, 4 and 15 threads.
TEST(LineLattice, BitsDoNotDependOnTheThreadCount) {
  const Problem logit = fgttest::make_problem(Shape::logit_sample, 1, 400000, 150000, 61);
  const Problem windows = sparse_around_cluster(200000, 62);
  for (const Problem *p : {&logit, &windows})
    for (std::int64_t m : {std::int64_t{3000}, p->m}) {
      auto run = [&] {
        std::vector<double> out(static_cast<std::size_t>(m));
        EXPECT_TRUE(fgtcore::line_lattice(p->n, p->x.data(), p->w.data(), m, p->y.data(), 0.7,
                                          0.01, out.data()));
        return out;
      };
      fgttest::expect_same_bits_on_any_thread_count(run, "m=" + std::to_string(m));
    }
}

}  // namespace
