// Normal-reference bandwidths of a resample given by row multiplicities, without sorting it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <omp.h>

#include "stats.h"

namespace stats {

namespace {

// Ascending by value, ties by row; a NaN counts as larger than every number, so the order is a
// strict weak one whatever the column holds.
bool before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Threads only for large samples, as in nrd, and never more than dimensions: each pass over the
// sample takes a few milliseconds on one thread, and a wide team costs more in waking and
// waiting than it saves (measured at a million rows in five dimensions on a shared machine).
// Each dimension is computed the same way whichever thread takes it.
int threads_for(std::int64_t n, int d) {
  return n * d >= (1 << 18) && d > 1 ? std::min(d, omp_get_max_threads()) : 1;
}

}  // namespace

void column_order(int n, int d, const double *points, int *order) {
  if (n <= 0 || d <= 0) return;
  const std::int64_t count = n;
  const int threads = threads_for(count, d);
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    // Value and row side by side: the sort then reads memory in order, not the matrix by row.
    std::vector<std::pair<double, int>> column(static_cast<std::size_t>(count));
#pragma omp for schedule(dynamic, 1)
    for (int k = 0; k < d; ++k) {
      for (std::int64_t i = 0; i < count; ++i) column[i] = {points[i * d + k], static_cast<int>(i)};
      // Every (value, row) is distinct, so any sort gives the one order.
      std::sort(column.begin(), column.end(), [](const auto &a, const auto &b) {
        return before(a.first, b.first) || (!before(b.first, a.first) && a.second < b.second);
      });
      int *rows = order + k * count;
      for (std::int64_t i = 0; i < count; ++i) rows[i] = column[i].second;
    }
  }
}

namespace {

// Rows per block of the standard deviation's sums: blocks are summed on their own, in parallel,
// and their sums added in block order, so the bits do not depend on the thread count.
constexpr std::int64_t kSumBlock = 8192;

// The values of the sorted resample at the places want[0 .. 3] (each below total). The sorted
// resample is the sorted column with row i repeated counts[i] times: place p holds the row
// whose run of copies covers p. Places in the lower half are found walking up from the start,
// the others walking down from the end, so at most half the column is visited.
void sorted_resample_at(const double *column, int d, const int *rows, std::int64_t n, const int *counts,
                        std::int64_t total, const std::int64_t *want, double *at) {
  // The places in ascending order (at small sizes i1 + 1 may lie beyond i3 - 1), split.
  int sorted[4] = {0, 1, 2, 3};
  for (int i = 1; i < 4; ++i)
    for (int j = i; j > 0 && want[sorted[j]] < want[sorted[j - 1]]; --j) std::swap(sorted[j], sorted[j - 1]);
  int up[4], down[4], nup = 0, ndown = 0;
  for (int i = 0; i < 4; ++i)
    if (2 * want[sorted[i]] < total) up[nup++] = sorted[i];
  for (int i = 3; i >= 0; --i)
    if (2 * want[sorted[i]] >= total) down[ndown++] = sorted[i];

  std::int64_t r = 0, before = 0;  // before: places of the resample ahead of rows[r]'s copies
  for (int i = 0; i < nup; ++i) {
    while (before + counts[rows[r]] <= want[up[i]]) before += counts[rows[r++]];
    at[up[i]] = column[rows[r] * static_cast<std::int64_t>(d)];
  }
  r = n - 1;
  std::int64_t after = 0;  // places of the resample behind rows[r]'s copies
  for (int i = 0; i < ndown; ++i) {
    while (total - after - counts[rows[r]] > want[down[i]]) after += counts[rows[r--]];
    at[down[i]] = column[rows[r] * static_cast<std::int64_t>(d)];
  }
}

}  // namespace

void nrd_of_resample(int n, int d, double *bandwidths, const double *points, const int *order,
                     const int *counts) {
  if (n <= 0 || d <= 0) return;
  const std::int64_t count = n;
  const int threads = threads_for(count, d);

  // Sums of counts[i] * x and counts[i] * x^2 per dimension, block by block.
  const std::int64_t blocks = (count + kSumBlock - 1) / kSumBlock;
  std::vector<double> block_sums(static_cast<std::size_t>(blocks) * 2 * d, 0.0);
  std::vector<std::int64_t> block_counts(static_cast<std::size_t>(blocks), 0);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (std::int64_t blk = 0; blk < blocks; ++blk) {
    double *sums = &block_sums[blk * 2 * d];
    std::int64_t c_sum = 0;
    for (std::int64_t i = blk * kSumBlock; i < std::min(count, (blk + 1) * kSumBlock); ++i) {
      const double c = counts[i];
      c_sum += counts[i];
      const double *x = points + i * d;
      for (int k = 0; k < d; ++k) {
        sums[2 * k] += c * x[k];
        sums[2 * k + 1] += c * (x[k] * x[k]);
      }
    }
    block_counts[blk] = c_sum;
  }
  std::int64_t total = 0;
  for (const std::int64_t c : block_counts) total += c;
  // The resample needs two points, as nrd does: with fewer nothing is written.
  if (total < 2) return;

  const double size = static_cast<double>(total);
  const std::int64_t i1 = static_cast<std::int64_t>(size * 0.25);
  const std::int64_t i3 = static_cast<std::int64_t>(size * 0.75);
  const std::int64_t want[4] = {i1, i1 + 1, i3 - 1, i3};
  const double shrink = std::pow(size, -0.2);

#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (int k = 0; k < d; ++k) {
    double s1 = 0.0, s2 = 0.0;
    for (std::int64_t blk = 0; blk < blocks; ++blk) {
      s1 += block_sums[(blk * d + k) * 2];
      s2 += block_sums[(blk * d + k) * 2 + 1];
    }
    const double sigma = std::sqrt((s2 - s1 * s1 / size) / (size - 1.0));

    double at[4];
    sorted_resample_at(points + k, d, order + k * count, count, counts, total, want, at);
    const double q1 = 0.75 * at[0] + 0.25 * at[1];
    const double q3 = 0.25 * at[2] + 0.75 * at[3];
    const double spread = (q3 - q1) / 1.34;
    const double m = spread > sigma ? sigma : spread;  // as nrd: the robust spread wins ties and NaNs
    bandwidths[k] = (m * 1.06) * shrink;
  }
}

}  // namespace stats
