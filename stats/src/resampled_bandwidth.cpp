// Normal-reference bandwidths of a resample given by row multiplicities, without sorting it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include <omp.h>

#include "stats.h"

namespace stats {

namespace {

// Ascending by value, ties by row; a NaN counts as larger than every number, so the order is a
// strict weak one whatever the column holds.
bool before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The same split of dimensions over threads as nrd: only large samples, never more threads
// than dimensions; each dimension is computed the same way whichever thread takes it.
int threads_for(std::int64_t n, int d) {
  const bool spread = d > 1 && n * d >= (1 << 18);
  return spread ? std::min(d, omp_get_max_threads()) : 1;
}

}  // namespace

void column_order(int n, int d, const double *points, int *order) {
  if (n <= 0 || d <= 0) return;
  const std::int64_t count = n;
  const int threads = threads_for(count, d);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (int k = 0; k < d; ++k) {
    int *rows = order + k * count;
    std::iota(rows, rows + count, 0);
    const auto value = [&](int row) { return points[row * static_cast<std::int64_t>(d) + k]; };
    std::stable_sort(rows, rows + count, [&](int a, int b) { return before(value(a), value(b)); });
  }
}

void nrd_of_resample(int n, int d, double *bandwidths, const double *points, const int *order,
                     const int *counts) {
  if (n <= 0 || d <= 0) return;
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < n; ++i) total += counts[i];
  // The resample needs two points, as nrd does: with fewer nothing is written.
  if (total < 2) return;

  const double size = static_cast<double>(total);
  const std::int64_t i1 = static_cast<std::int64_t>(size * 0.25);
  const std::int64_t i3 = static_cast<std::int64_t>(size * 0.75);
  const double shrink = std::pow(size, -0.2);

  // The four places of the sorted resample the quartiles read, visited in ascending order (at
  // small sizes i1 + 1 may lie beyond i3 - 1).
  const std::int64_t want[4] = {i1, i1 + 1, i3 - 1, i3};
  int visit[4] = {0, 1, 2, 3};
  std::sort(visit, visit + 4, [&](int a, int b) { return want[a] < want[b]; });

  const std::int64_t count = n;
  const int threads = threads_for(count, d);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (int k = 0; k < d; ++k) {
    // Standard deviation from the sums over rows, each row's terms taken counts[i] times: the
    // sums of the resampled column in any row order, up to rounding.
    double s1 = 0.0, s2 = 0.0;
    for (std::int64_t i = 0; i < count; ++i) {
      const double x = points[i * d + k], c = counts[i];
      s1 += c * x;
      s2 += c * (x * x);
    }
    const double sigma = std::sqrt((s2 - s1 * s1 / size) / (size - 1.0));

    // The sorted resample is the sorted column with row i repeated counts[i] times; entry p of it
    // is the row whose run of copies covers p. These are the values sorting the resample gives.
    const int *rows = order + k * count;
    double at[4];
    std::int64_t r = 0, covered = 0;  // covered: entries of the sorted resample before rows[r]
    for (const int v : visit) {
      while (covered + counts[rows[r]] <= want[v]) covered += counts[rows[r++]];
      at[v] = points[rows[r] * static_cast<std::int64_t>(d) + k];
    }

    const double q1 = 0.75 * at[0] + 0.25 * at[1];
    const double q3 = 0.25 * at[2] + 0.75 * at[3];
    const double spread = (q3 - q1) / 1.34;
    const double m = spread > sigma ? sigma : spread;  // as nrd: the robust spread wins ties and NaNs
    bandwidths[k] = (m * 1.06) * shrink;
  }
}

}  // namespace stats
