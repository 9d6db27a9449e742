// The grid method: the per-axis pair bound and the axis-by-axis translation against brute force,
// the loops of the expansions on every vector path against sums in long double (orders and
// widths at the edges of their tables and of the vector lanes), dense cells served by the
// expansions within every target's bound (on every path), the window sums of the checks taken
// from convolutions against a scan of each window, and bits that do not depend on the thread
// count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "grid_expansion.h"
#include "grid_sum.h"
#include "simd_exp.h"
#include "test_data.h"
#include "thread_counts.h"

namespace {

using fgtcore::AxisOrders;
using fgtcore::Method;
using fgtcore::VectorPath;

constexpr double kUlp = 0x1p-52;

// The vector paths this CPU offers, widest first; each call of `body` runs with the kernels
// capped at one of them (the cap lifted afterwards).
template <class F>
void on_every_path(F body) {
  for (VectorPath path : {VectorPath::avx512, VectorPath::avx2, VectorPath::portable}) {
    fgtcore::limit_vector_path(path);
    const bool offered = fgtcore::vector_path() == path;
    if (offered) body(std::string(fgtcore::vector_path_name()));
    fgtcore::limit_vector_path(VectorPath::avx512);
  }
}

double taylor(double z, int terms) {
  double sum = 0.0, term = 1.0;
  for (int k = 0; k < terms; ++k) {
    sum += term;
    term *= z / (k + 1);
  }
  return sum;
}

// For every offset pair on a fine grid of the cells, the truncated axis factor
// T_q(2 D s) T_p(2 t (s - D)) stays within rho of exp(2 D s) exp(2 t (s - D)).
TEST(Grid, AxisOrdersKeepTheirBound) {
  for (double D : {0.0, 0.5, -1.5, 3.0})
    for (double budget : {0.3, 1e-3, 1e-8}) {
      const double r = 0.25;
      const AxisOrders o = fgtcore::grid_axis_orders(D, r, budget);
      ASSERT_GT(o.p, 0) << D << " " << budget;
      EXPECT_LE(o.rho, budget);
      double worst = 0.0;
      for (int i = 0; i <= 20; ++i)
        for (int j = 0; j <= 20; ++j) {
          const double s = -r + 2.0 * r * i / 20, t = -r + 2.0 * r * j / 20;
          const double exact = std::exp(2.0 * D * s + 2.0 * t * (s - D));
          const double approx = taylor(2.0 * D * s, o.q) * taylor(2.0 * t * (s - D), o.p);
          worst = std::max(worst, std::fabs(approx - exact) / exact);
        }
      EXPECT_LE(worst, o.rho * (1.0 + 1e-9) + 1e-14) << "D=" << D << " budget=" << budget;
    }
}

// Moments of one source cell, translated axis after axis to a target cell D away and evaluated,
// against the sum of the Gaussians; the error stays within prod (1 + rho_k) - 1 of the exact
// value (non-negative weights).
TEST(Grid, TranslationMatchesTheSumWithinThePairBound) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> off(-0.25, 0.25), wt(0.0, 1.0);
  for (int d : {2, 3})
    for (const std::vector<double> &D : std::vector<std::vector<double>>{
             {0.0, 0.5, 1.0}, {1.5, -1.0, 0.0}, {-2.0, 2.5, 0.5}}) {
      const double budget = 1e-6, r = 0.25;
      AxisOrders ax[3];
      int P = 0, M = 0;
      double bound = 1.0;
      for (int a = 0; a < d; ++a) {
        ax[a] = fgtcore::grid_axis_orders(D[a], r, budget);
        ASSERT_GT(ax[a].p, 0);
        P = std::max(P, ax[a].p);
        M = std::max(M, ax[a].p + ax[a].q - 1);
        bound *= 1.0 + ax[a].rho;
      }
      bound -= 1.0;
      const int n = 40, m = 15;
      std::vector<double> s(n * d), w(n), t(m * d);
      for (double &v : s) v = off(rng);
      for (double &v : w) v = wt(rng);
      for (double &v : t) v = off(rng);
      std::vector<double> data(static_cast<std::size_t>(std::pow(M, d)));
      fgtcore::grid_moments(d, s.data(), w.data(), n, M, data.data());
      // Axis a: [M] x [M]^(d-a-1) x [P]^a into [M]^(d-a-1) x [P]^(a+1).
      for (int a = 0; a < d; ++a) {
        std::vector<double> T(static_cast<std::size_t>(P * M));
        fgtcore::grid_axis_matrix(D[a], ax[a].p, ax[a].q, P, M, T.data());
        const std::int64_t X = static_cast<std::int64_t>(data.size()) / M;
        std::vector<double> next(static_cast<std::size_t>(X * P), 0.0);
        const fgtcore::AxisInput in{data.data(), T.data(), ax[a].p + ax[a].q - 1};
        fgtcore::grid_translate(&in, 1, P, X, next.data());
        data.swap(next);
      }
      std::vector<double> got(m);
      fgtcore::grid_evaluate(d, data.data(), P, t.data(), m, got.data());
      for (int j = 0; j < m; ++j) {
        double exact = 0.0;
        for (int i = 0; i < n; ++i) {
          double r2 = 0.0;
          for (int a = 0; a < d; ++a) {
            const double diff = t[j * d + a] + D[a] - s[i * d + a];
            r2 += diff * diff;
          }
          exact += w[i] * std::exp(-r2);
        }
        EXPECT_LE(std::fabs(got[j] - exact), (bound + 1e-12) * exact)
            << "d=" << d << " target " << j << " D0=" << D[0];
      }
    }
}

// The moments against sums in long double: orders around every multiple of the lanes up to the
// largest, source counts around the loops' groups; within the rounding the bound counts (the
// sources and the powers' products) relative to the sum of the terms' absolute values.
TEST(Grid, MomentsMatchLongDoubleSumsOnEveryPath) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> off(-0.26, 0.26), wt(0.0, 2.0);
  on_every_path([&](const std::string &path) {
    for (int d : {2, 3})
      for (int M : {1, 3, 4, 8, 9, 15, 16, 17, fgtcore::kGridMaxMoments})
        for (std::int64_t n : {0, 1, 5, 63, 64, 65, 130}) {
          if (d == 3 && M == fgtcore::kGridMaxMoments && n > 5) continue;  // keep it short
          std::vector<double> s(n * d), w(n);
          for (double &v : s) v = off(rng);
          for (double &v : w) v = wt(rng);
          const std::size_t size = static_cast<std::size_t>(std::pow(M, d));
          std::vector<double> mu(size, std::nan(""));
          fgtcore::grid_moments(d, s.data(), w.data(), n, M, mu.data());
          std::vector<long double> ref(size, 0.0L), abs(size, 0.0L), pw(static_cast<std::size_t>(d * M));
          for (std::int64_t i = 0; i < n; ++i) {
            long double r2 = 0.0L;
            for (int a = 0; a < d; ++a) {
              const long double x = s[i * d + a];
              r2 += x * x;
              pw[a * M] = 1.0L;
              for (int j = 1; j < M; ++j) pw[a * M + j] = pw[a * M + j - 1] * x;
            }
            const long double e = w[i] * std::exp(-r2);
            for (std::size_t k = 0; k < size; ++k) {
              long double term = e;
              std::size_t rest = k;
              for (int a = d - 1; a >= 0; --a) {
                term *= pw[a * M + static_cast<int>(rest % M)];
                rest /= M;
              }
              ref[k] += term;
              abs[k] += std::fabs(term);
            }
          }
          const double steps = static_cast<double>(n + d * M + 8);
          for (std::size_t k = 0; k < size; ++k)
            ASSERT_LE(std::fabs(mu[k] - static_cast<double>(ref[k])),
                      steps * kUlp * static_cast<double>(abs[k]) + 1e-300)
                << path << " d=" << d << " M=" << M << " n=" << n << " entry " << k;
        }
  });
}

// The translation against sums in long double: widths P around every multiple of the lanes up
// to the largest order, rows X around the loops' blocks, one and several inputs with their own
// numbers of moments and coefficients; the sum over j first and then over the inputs (the rounding the bound
// counts: mj + inputs steps relative to the sum of absolute values).
TEST(Grid, TranslationMatchesLongDoubleSumsOnEveryPath) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  on_every_path([&](const std::string &path) {
    for (int P : {1, 3, 4, 5, 8, 9, 12, 16, 17, fgtcore::kGridMaxOrder})
      for (std::int64_t X : {1, 2, 7, 8, 15, 16, 17, 31, 33, 225})
        for (int count : {1, 2, 5}) {
          const int M = fgtcore::kGridMaxMoments;
          std::vector<std::vector<double>> data(count), T(count);
          std::vector<fgtcore::AxisInput> in;
          for (int c = 0; c < count; ++c) {
            data[c].resize(static_cast<std::size_t>(M * X));
            T[c].resize(static_cast<std::size_t>(M * P));
            for (double &v : data[c]) v = u(rng);
            // As the axis matrices have them: zero for the coefficients beyond the input's p.
            const int p = c == count - 1 ? P : 1 + static_cast<int>(rng() % P);
            for (int k = 0; k < M * P; ++k) T[c][k] = k % P < p ? u(rng) : 0.0;
            const int mj = c == 0 ? M : 1 + static_cast<int>(rng() % M);
            in.push_back({data[c].data(), T[c].data(), mj});
          }
          std::vector<double> out(static_cast<std::size_t>(X * P), std::nan(""));
          fgtcore::grid_translate(in.data(), count, P, X, out.data());
          for (std::int64_t x = 0; x < X; ++x)
            for (int k = 0; k < P; ++k) {
              long double ref = 0.0L, abs = 0.0L;
              for (const fgtcore::AxisInput &i : in)
                for (int j = 0; j < i.mj; ++j) {
                  const long double term = static_cast<long double>(i.T[j * P + k]) * i.data[j * X + x];
                  ref += term;
                  abs += std::fabs(term);
                }
              ASSERT_LE(std::fabs(out[x * P + k] - static_cast<double>(ref)),
                        (M + count) * kUlp * static_cast<double>(abs))
                  << path << " P=" << P << " X=" << X << " count=" << count << " entry " << x
                  << "," << k;
            }
        }
  });
}

// The evaluation against sums in long double: orders up to the largest, target counts around
// the lanes; Horner's scheme within d P steps of the sum of absolute values, and the factor
// exp(-|t|^2) within a few ulps.
TEST(Grid, EvaluationMatchesLongDoubleSumsOnEveryPath) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> u(-1.0, 1.0), off(-0.26, 0.26);
  on_every_path([&](const std::string &path) {
    for (int d : {2, 3})
      for (int P : {1, 2, 7, 8, 9, fgtcore::kGridMaxOrder})
        for (std::int64_t count : {1, 3, 4, 8, 9, 17}) {
          const std::size_t size = static_cast<std::size_t>(std::pow(P, d));
          std::vector<double> A(size), t(count * d), out(count, std::nan(""));
          for (double &v : A) v = u(rng);
          for (double &v : t) v = off(rng);
          fgtcore::grid_evaluate(d, A.data(), P, t.data(), count, out.data());
          for (std::int64_t j = 0; j < count; ++j) {
            long double ref = 0.0L, abs = 0.0L, r2 = 0.0L;
            std::vector<long double> pw(static_cast<std::size_t>(d * P));
            for (int a = 0; a < d; ++a) {
              const long double x = t[j * d + a];
              r2 += x * x;
              pw[a * P] = 1.0L;
              for (int k = 1; k < P; ++k) pw[a * P + k] = pw[a * P + k - 1] * x;
            }
            for (std::size_t k = 0; k < size; ++k) {
              long double term = A[k];
              std::size_t rest = k;
              for (int a = d - 1; a >= 0; --a) {
                term *= pw[a * P + static_cast<int>(rest % P)];
                rest /= P;
              }
              ref += term;
              abs += std::fabs(term);
            }
            const long double g = std::exp(-r2);
            ASSERT_LE(std::fabs(out[j] - static_cast<double>(g * ref)),
                      static_cast<double>(g * ((d * P + 2) * kUlp * abs + 4 * kUlp * std::fabs(ref))))
                << path << " d=" << d << " P=" << P << " count=" << count << " target " << j;
          }
        }
  });
}

// Points dense enough that the cells carry expansions: in two dimensions a Gaussian cloud (dense
// core, sparse rim), in three a uniform cube `size` wide (the rim of a cloud is left to the
// direct sums, which a tree does better in three dimensions: the grid declines there).
fgttest::Problem cloud(int d, std::int64_t n, std::int64_t m, double size, std::uint64_t seed) {
  fgttest::Problem p;
  p.d = d;
  p.n = n;
  p.m = m;
  std::mt19937_64 rng(seed);
  if (d == 2) {
    fgttest::gaussian_points(rng, d, n, size, p.x);
    fgttest::gaussian_points(rng, d, m, size, p.y);
  } else {
    std::uniform_real_distribution<double> u(0.0, size);
    for (std::int64_t i = 0; i < n * d; ++i) p.x.push_back(u(rng));
    for (std::int64_t j = 0; j < m * d; ++j) p.y.push_back(u(rng));
  }
  std::uniform_real_distribution<double> u(0.5, 1.5);
  for (std::int64_t i = 0; i < n; ++i) p.w.push_back(u(rng));
  return p;
}

#ifdef FGT_TESTS_SANITIZED
constexpr std::int64_t kDenseSources = 4000, kDenseTargets = 1500;
#else
constexpr std::int64_t kDenseSources = 10000, kDenseTargets = 3000;
#endif

TEST(Grid, DenseCellsWithinBoundAtSeveralTolerances) {
  for (int d : {2, 3}) {
    const fgttest::Problem p = cloud(d, kDenseSources, kDenseTargets, d == 2 ? 1.5 : 3.0, 70 + d);
    const fgttest::Reference ref = fgttest::reference(p, 1.0);
    // In three dimensions the orders of small tolerances outgrow the cells (the grid declines).
    // 0.9: budgets large enough that the low orders' errors come near their bounds.
    for (double eps : d == 2 ? std::vector<double>{0.9, 0.1, 1e-2, 1e-4, 1e-7}
                             : std::vector<double>{0.9, 0.1, 1e-2}) {
      std::vector<double> out(p.m, std::nan(""));
      const Method ran = fgtcore::transform(
          {d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, out.data()}, Method::grid);
      EXPECT_EQ(ran, Method::grid) << "d=" << d << " eps=" << eps;
      EXPECT_EQ(fgttest::check(p, ref, eps, out.data()), "") << "d=" << d << " eps=" << eps;
    }
    // Mixed signs: two transforms.
    fgttest::Problem q = p;
    for (std::int64_t i = 0; i < q.n; i += 3) q.w[i] = -q.w[i];
    const fgttest::Reference qref = fgttest::reference(q, 1.0);
    std::vector<double> out(q.m);
    EXPECT_EQ(fgtcore::transform({d, q.n, q.m, q.x.data(), 1.0, q.w.data(), q.y.data(), 0.01,
                                  out.data()},
                                 Method::grid),
              Method::grid);
    EXPECT_EQ(fgttest::check(q, qref, 0.01, out.data()), "") << "mixed d=" << d;
  }
}

// The checks' window sums in two dimensions come from separable convolutions over the grid; a
// scan of every window must give the same lower bound, series bound, weight and cell count
// (a bound loosened there lets through cells the scan would reject).
TEST(Grid, WindowSumsFromConvolutionsMatchTheScan) {
  const fgttest::Problem p = cloud(2, kDenseSources, kDenseTargets, 1.5, 72);
  for (double eps : {0.9, 1e-2, 1e-4}) {
    std::vector<double> out(p.m);
    fgtcore::grid_cross_check(true, nullptr);
    const Method ran = fgtcore::transform(
        {2, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, out.data()}, Method::grid);
    std::int64_t cells = 0;
    const double gap = fgtcore::grid_cross_check(false, &cells);
    EXPECT_EQ(ran, Method::grid) << "eps=" << eps;
    EXPECT_GT(cells, 100) << "eps=" << eps;
    EXPECT_LE(gap, 1e-9) << "eps=" << eps;
  }
}

// The whole method on every vector path: every target within its bound, both dimensions, a
// loose and a usual tolerance.
TEST(Grid, DenseCellsWithinBoundOnEveryPath) {
  for (int d : {2, 3}) {
    const fgttest::Problem p = cloud(d, kDenseSources / 2, kDenseTargets / 2, d == 2 ? 1.5 : 3.0, 80 + d);
    const fgttest::Reference ref = fgttest::reference(p, 1.0);
    on_every_path([&](const std::string &path) {
      for (double eps : {0.9, 1e-2}) {
        std::vector<double> out(p.m, std::nan(""));
        const Method ran = fgtcore::transform(
            {d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, out.data()}, Method::grid);
        EXPECT_EQ(ran, Method::grid) << path << " d=" << d << " eps=" << eps;
        EXPECT_EQ(fgttest::check(p, ref, eps, out.data()), "") << path << " d=" << d << " eps=" << eps;
      }
    });
  }
}

// Cells all in one column of the first axis (points along a thin strip): the first stage forms
// the moments of all cells before translating (one group would hold all the work), everything
// else as usual; every target within its bound, the same bits on any thread count.
TEST(Grid, CellsInOneColumnWithinBound) {
  for (int d : {2, 3}) {
    fgttest::Problem p;
    p.d = d;
    p.n = 6000;
    p.m = 1500;
    std::mt19937_64 rng(60 + d);
    std::uniform_real_distribution<double> along(0.0, 30.0), across(0.0, 0.4), wt(0.5, 1.5);
    for (std::int64_t i = 0; i < p.n + p.m; ++i) {
      std::vector<double> &v = i < p.n ? p.x : p.y;
      v.push_back(along(rng));
      for (int a = 1; a < d; ++a) v.push_back(across(rng));
    }
    for (std::int64_t i = 0; i < p.n; ++i) p.w.push_back(wt(rng));
    const fgttest::Reference ref = fgttest::reference(p, 1.0);
    for (double eps : {0.9, 1e-2}) {
      auto run = [&] {
        std::vector<double> out(p.m, std::nan(""));
        const Method ran = fgtcore::transform(
            {d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, out.data()}, Method::grid);
        EXPECT_EQ(ran, Method::grid) << "d=" << d << " eps=" << eps;
        return out;
      };
      const std::vector<double> out = run();
      EXPECT_EQ(fgttest::check(p, ref, eps, out.data()), "") << "d=" << d << " eps=" << eps;
      fgttest::expect_same_bits_on_any_thread_count(run, "column d=" + std::to_string(d));
    }
  }
}

// Enough points that every step runs on the threads.
TEST(Grid, BitsDoNotDependOnTheThreadCount) {
  for (int d : {2, 3}) {
    const fgttest::Problem p = cloud(d, 110000, 8000, d == 2 ? 3.0 : 4.0, 90 + d);
    auto run = [&] {
      std::vector<double> out(p.m);
      const Method ran = fgtcore::transform(
          {d, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), 0.01, out.data()}, Method::grid);
      EXPECT_EQ(ran, Method::grid) << "d=" << d;
      return out;
    };
    fgttest::expect_same_bits_on_any_thread_count(run, "d=" + std::to_string(d));
  }
}

// A dense peak (a third of the sources, sd 0.5) on a flat background, with the targets in the
// sparse ring 2-3 kernel widths from its centre: there the peak's weight in each target cell's
// window is large against the cell's lower bound, and with the orders of the default budget the
// cells' series checks fail by a small factor. Those cells used to sum their windows directly,
// the peak included, beyond the pairs the grid takes on (it declined); with tighter orders they
// are served by the expansions, and every target stays within its bound.
TEST(Grid, SparseCellsBesideADensePeakUseTheExpansions) {
  fgttest::Problem p;
  p.d = 2;
  p.n = 20000;
  p.m = 1500;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> peak(0.0, 0.5);
  std::uniform_real_distribution<double> flat(-5.0, 5.0), u(0.0, 1.0), turn(0.0, 6.283185307179586);
  for (std::int64_t i = 0; i < p.n; ++i) {
    const bool in_peak = u(rng) < 0.3;
    for (int a = 0; a < 2; ++a) p.x.push_back(in_peak ? peak(rng) : flat(rng));
  }
  for (std::int64_t j = 0; j < p.m; ++j) {
    const double r = 2.0 + u(rng), t = turn(rng);
    p.y.push_back(r * std::cos(t));
    p.y.push_back(r * std::sin(t));
  }
  p.w.assign(static_cast<std::size_t>(p.n), 1.0);
  const fgttest::Reference ref = fgttest::reference(p, 1.0);
  for (double eps : {1e-2, 1e-4}) {
    std::vector<double> out(p.m, std::nan(""));
    const Method ran = fgtcore::transform(
        {2, p.n, p.m, p.x.data(), 1.0, p.w.data(), p.y.data(), eps, out.data()}, Method::grid);
    EXPECT_EQ(ran, Method::grid) << "eps=" << eps;
    EXPECT_EQ(fgttest::check(p, ref, eps, out.data()), "") << "eps=" << eps;
  }
}

}  // namespace
