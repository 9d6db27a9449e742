// Standard deviation, bubble sort and the normal-reference bandwidth.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "bubblesort.h"
#include "expect_value.h"
#include "stats.h"

namespace {

using stats_test::expect_value;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kUntouched = -12345.0;

// Same doubles, bit for bit (NaN equal to NaN, -0.0 distinct from +0.0).
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Sd, FormulaTable) {
  struct Case {
    const char *what;
    std::vector<double> values;
    double expected;
  };
  const Case cases[] = {
      {"one to four", {1, 2, 3, 4}, std::sqrt(5.0 / 3)},
      {"divisor n - 1", {0, 1}, std::sqrt(0.5)},
      {"constant", {2, 2, 2}, 0.0},
      {"one value", {3}, kNaN},
      {"no values", {}, kNaN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_value(stats::sd(c.values.data(), static_cast<int>(c.values.size())), c.expected, 1e-15);
  }
}

TEST(Bubblesort, Table) {
  struct Case {
    const char *what;
    std::vector<double> values, sorted;
  };
  const Case cases[] = {
      {"already ascending", {1, 2, 3}, {1, 2, 3}},
      {"reversed", {4, 3, 2, 1}, {1, 2, 3, 4}},
      {"equal values keep their order", {0.0, 1, -0.0, -1}, {-1, 0.0, -0.0, 1}},
      {"a NaN stays and nothing crosses it", {3, kNaN, 2, 1}, {3, kNaN, 1, 2}},
      {"one value", {5}, {5}},
      {"none", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> values = c.values;
    statstest::bubblesort(values.data(), static_cast<int>(values.size()));
    EXPECT_TRUE(same_bits(values, c.sorted));
  }
}

TEST(Nrd, FormulaTable) {
  struct Case {
    const char *what;
    int n, d;
    std::vector<double> points;
    std::vector<double> expected;  // d entries, then one that must stay untouched
  };
  const double four_to_one = (1.5 / 1.34) * 1.06 * std::pow(4.0, -0.2);
  const Case cases[] = {
      {"two points: the robust spread wins", 2, 1, {0, 1},
       {(0.5 / 1.34) * 1.06 * std::pow(2.0, -0.2), kUntouched}},
      {"four points in reverse", 4, 1, {4, 3, 2, 1}, {four_to_one, kUntouched}},
      {"sigma wins", 5, 1, {0, 0, 5, 10, 10}, {5 * 1.06 * std::pow(5.0, -0.2), kUntouched}},
      {"sigma wins at n = 3", 3, 1, {3, 1, 2}, {1 * 1.06 * std::pow(3.0, -0.2), kUntouched}},
      {"proportional dimensions", 4, 2, {4, 40, 3, 30, 2, 20, 1, 10},
       {four_to_one, 10 * four_to_one, kUntouched}},
      {"constant dimension", 3, 2, {1, 7, 2, 7, 3, 7},
       {1 * 1.06 * std::pow(3.0, -0.2), 0.0, kUntouched}},
      // Sorted as the bubble passes leave it: NaN first, then -2 ... 5; quartiles -0.75, 2.75.
      {"a NaN ahead of the values", 9, 1, {kNaN, 5, 4, 3, 2, 1, 0, -1, -2},
       {(3.5 / 1.34) * 1.06 * std::pow(9.0, -0.2), kUntouched}},
      // Stable order +0 +0 -0 -0: q1 = +0, q3 = -0, so the spread and the bandwidth are -0.
      {"signed zeros keep their order", 4, 1, {0.0, 0.0, -0.0, -0.0}, {-0.0, kUntouched}},
      {"one point writes nothing", 1, 1, {3}, {kUntouched, kUntouched}},
      {"no points write nothing", 0, 1, {}, {kUntouched, kUntouched}},
      {"no dimensions write nothing", 3, 0, {1, 2, 3}, {kUntouched}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> points = c.points;
    std::vector<double> bandwidths(c.expected.size(), kUntouched);
    stats::nrd(c.n, c.d, bandwidths.data(), points.data());
    for (std::size_t k = 0; k < bandwidths.size(); ++k) expect_value(bandwidths[k], c.expected[k], 1e-15);
    EXPECT_TRUE(same_bits(points, c.points)) << "points changed";
  }
}

// The bandwidth computed directly by the bubble-sort passes on each column, for columns with
// many ties, signed zeros and a NaN.
double bandwidth_by_bubble_passes(std::vector<double> column) {
  const int n = static_cast<int>(column.size());
  const double sigma = stats::sd(column.data(), n);
  statstest::bubblesort(column.data(), n);
  const std::int64_t i1 = static_cast<std::int64_t>(n * 0.25), i3 = static_cast<std::int64_t>(n * 0.75);
  const double q1 = 0.75 * column[i1] + 0.25 * column[i1 + 1];
  const double q3 = 0.25 * column[i3 - 1] + 0.75 * column[i3];
  const double r = (q3 - q1) / 1.34;
  return ((r > sigma ? sigma : r) * 1.06) * std::pow(static_cast<double>(n), -0.2);
}

TEST(Nrd, SameAsBubblePasses) {
  const int n = 1001, d = 3;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> small(-4, 4);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> points(static_cast<std::size_t>(n) * d);
  for (int i = 0; i < n; ++i) {
    points[i * d + 0] = small(gen) * 0.5;  // heavy ties
    // Mostly zeros, +0 in the first half of the rows and -0 in the second: both quartile reads
    // land in the run of zeros, and only a stable sort gives q1 = +0, q3 = -0, bandwidth -0.
    const int pick = small(gen);
    points[i * d + 1] = pick <= -3 ? -1.0 : pick >= 3 ? 1.0 : (i < n / 2 ? 0.0 : -0.0);
    points[i * d + 2] = i == 700 ? kNaN : normal(gen);  // NaN late in the column
  }
  std::vector<double> bandwidths(d);
  stats::nrd(n, d, bandwidths.data(), points.data());
  for (int k = 0; k < d; ++k) {
    SCOPED_TRACE(k);
    std::vector<double> column(n);
    for (int i = 0; i < n; ++i) column[i] = points[i * d + k];
    const double expected = bandwidth_by_bubble_passes(column);
    EXPECT_TRUE(same_bits({bandwidths[k]}, {expected})) << bandwidths[k] << " vs " << expected;
  }
}

// Large enough to be spread over threads: the bandwidths are the same bits for any count.
TEST(Nrd, ThreadCountDoesNotMatter) {
  const int n = 30000, d = 10;
  std::mt19937 gen(3);
  std::normal_distribution<double> normal(0.0, 2.0);
  std::vector<double> points(static_cast<std::size_t>(n) * d);
  for (double &v : points) v = normal(gen);

  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  std::vector<double> one(d);
  stats::nrd(n, d, one.data(), points.data());
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    std::vector<double> many(d);
    stats::nrd(n, d, many.data(), points.data());
    EXPECT_TRUE(same_bits(many, one));
  }
  omp_set_num_threads(saved);
}

}  // namespace
