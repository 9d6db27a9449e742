// Bandwidths of a resample from row multiplicities, against nrd on the resampled point matrix.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "stats.h"

namespace {

const double kUntouched = -12345.0;

// The resampled point matrix: row i of points counts[i] times, the copies shuffled (a resample's
// rows come in draw order, which the bandwidths must not depend on).
std::vector<double> resampled(const std::vector<double> &points, int d, const std::vector<int> &counts,
                              unsigned shuffle_seed) {
  std::vector<int> rows;
  for (std::size_t i = 0; i < counts.size(); ++i) rows.insert(rows.end(), static_cast<std::size_t>(counts[i]), static_cast<int>(i));
  std::mt19937 gen(shuffle_seed);
  std::shuffle(rows.begin(), rows.end(), gen);
  std::vector<double> out;
  for (int i : rows) out.insert(out.end(), points.begin() + i * d, points.begin() + (i + 1) * d);
  return out;
}

// The robust-spread bandwidth alone, from the sorted resampled column: where nrd took it, the
// multiplicities must give the same bits (the quartiles are values read from the same places).
double robust_bandwidth(const std::vector<double> &rows, int d, int k) {
  const int n = static_cast<int>(rows.size()) / d;
  std::vector<double> c(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) c[i] = rows[i * d + k];
  std::sort(c.begin(), c.end());
  const std::int64_t i1 = static_cast<std::int64_t>(n * 0.25), i3 = static_cast<std::int64_t>(n * 0.75);
  const double r = (0.25 * c[i3 - 1] + 0.75 * c[i3] - (0.75 * c[i1] + 0.25 * c[i1 + 1])) / 1.34;
  return (r * 1.06) * std::pow(static_cast<double>(n), -0.2);
}

struct Case {
  const char *what;
  int d;
  std::vector<double> points;
  std::vector<int> counts;
};

// Checks nrd_of_resample on one case against nrd of the resampled matrix: bit for bit where the
// robust spread was taken, to rounding where the standard deviation was. Returns how many
// dimensions took the robust spread.
int check_against_nrd(const Case &c) {
  const int n = static_cast<int>(c.points.size()) / c.d;
  std::vector<int> order(c.points.size());
  stats::column_order(n, c.d, c.points.data(), order.data());
  std::vector<double> got(static_cast<std::size_t>(c.d) + 1, kUntouched);
  stats::nrd_of_resample(n, c.d, got.data(), c.points.data(), order.data(), c.counts.data());
  EXPECT_EQ(got[c.d], kUntouched) << "wrote past the last dimension";

  int robust = 0;
  for (unsigned seed : {1u, 2u}) {
    const std::vector<double> rows = resampled(c.points, c.d, c.counts, seed);
    std::vector<double> want(static_cast<std::size_t>(c.d));
    stats::nrd(static_cast<int>(rows.size()) / c.d, c.d, want.data(), rows.data());
    for (int k = 0; k < c.d; ++k) {
      SCOPED_TRACE(k);
      if (want[k] == robust_bandwidth(rows, c.d, k)) {
        EXPECT_EQ(got[k], want[k]);
        robust += seed == 1u;
      } else {
        EXPECT_NEAR(got[k], want[k], 1e-12 * std::fabs(want[k]));
      }
    }
  }
  return robust;
}

TEST(NrdOfResample, SameAsNrdOnTheResampledRows) {
  const Case cases[] = {
      {"every row once", 1, {4, 3, 2, 1}, {1, 1, 1, 1}},
      {"rows left out and rows repeated", 1, {5, 1, 4, 2, 3}, {0, 2, 0, 3, 1}},
      {"the standard deviation wins", 1, {0, 10, 5}, {2, 2, 1}},
      {"resample larger than the sample", 2, {1, 9, 2, 7, 3, 3, 8, 1}, {3, 5, 0, 4}},
      {"two copies of two rows", 1, {2, 6}, {1, 1}},
      {"ties in value across rows", 1, {1, 2, 1, 2, 3, 1}, {2, 1, 0, 3, 1, 1}},
      {"proportional dimensions", 2, {4, 40, 3, 30, 2, 20, 1, 10}, {1, 2, 0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    check_against_nrd(c);
  }
}

// A bootstrap's draws over a sample with heavy ties, many dimensions and enough rows to be
// spread over threads: both branches of the rule are reached, the bits are the same for any
// thread count.
TEST(NrdOfResample, BootstrapDrawsAndThreads) {
  const int n = 30011, d = 4;
  std::mt19937 gen(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> small(-3, 3), row(0, n - 1);
  Case c{"drawn", d, std::vector<double>(static_cast<std::size_t>(n) * d), std::vector<int>(n, 0)};
  for (int i = 0; i < n; ++i) {
    c.points[i * d + 0] = i % 100 == 0 ? 1000.0 : small(gen) * 0.25;  // heavy ties, outliers
    c.points[i * d + 1] = normal(gen) / normal(gen);                  // long tails
    c.points[i * d + 2] = i % 2 == 0 ? -1.0 : 1.0;                    // two values: sd wins
    c.points[i * d + 3] = std::exp(3 * normal(gen));                  // long tail
  }
  for (int i = 0; i < n; ++i) ++c.counts[row(gen)];
  EXPECT_EQ(check_against_nrd(c), 3);  // all but the two-valued dimension

  std::vector<int> order(c.points.size());
  stats::column_order(n, d, c.points.data(), order.data());
  const int saved = omp_get_max_threads();
  std::vector<double> one(d), many(d);
  omp_set_num_threads(1);
  stats::nrd_of_resample(n, d, one.data(), c.points.data(), order.data(), c.counts.data());
  for (int threads : {3, 8}) {
    omp_set_num_threads(threads);
    std::vector<int> again(c.points.size());
    stats::column_order(n, d, c.points.data(), again.data());
    EXPECT_EQ(again, order) << threads;
    stats::nrd_of_resample(n, d, many.data(), c.points.data(), order.data(), c.counts.data());
    EXPECT_EQ(std::memcmp(one.data(), many.data(), sizeof(double) * d), 0) << threads;
  }
  omp_set_num_threads(saved);
}

TEST(NrdOfResample, TooSmallOrNoDimensionsWritesNothing) {
  const std::vector<double> points = {3, 1, 2};
  std::vector<int> order(3);
  stats::column_order(3, 1, points.data(), order.data());
  for (const std::vector<int> &counts : {std::vector<int>{0, 0, 0}, std::vector<int>{0, 1, 0}}) {
    double bandwidth = kUntouched;
    stats::nrd_of_resample(3, 1, &bandwidth, points.data(), order.data(), counts.data());
    EXPECT_EQ(bandwidth, kUntouched);
  }
  const int counts[] = {1, 1, 1};
  double bandwidth = kUntouched;
  stats::nrd_of_resample(3, 0, &bandwidth, points.data(), order.data(), counts);
  EXPECT_EQ(bandwidth, kUntouched);
  // One row drawn twice: no spread, bandwidth 0 as nrd gives for equal points.
  const int twice[] = {0, 2, 0};
  stats::nrd_of_resample(3, 1, &bandwidth, points.data(), order.data(), twice);
  EXPECT_EQ(bandwidth, 0.0);
}

TEST(ColumnOrder, AscendingTiesInRowOrder) {
  // Columns: (2, 1, 2, 0) and (5, 5, -1, 5).
  const std::vector<double> points = {2, 5, 1, 5, 2, -1, 0, 5};
  std::vector<int> order(8, -1);
  stats::column_order(4, 2, points.data(), order.data());
  EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 2, 2, 0, 1, 3}));
}

}  // namespace
