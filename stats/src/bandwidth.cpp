// Normal-reference bandwidth per dimension: 1.06 * min(sd, IQR / 1.34) * n^-0.2.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <omp.h>

#include "stats.h"

namespace stats {

namespace {

// Sorts the column into exactly the order the bubble-sort passes leave it in, at O(n log n).
// Those passes never move a NaN and never carry a value across one, so each stretch between
// NaNs ends up stably sorted on its own; within a stretch every value compares totally, and any
// stable ascending sort gives the same sequence (including the order of -0.0 and +0.0).
void sort_as_bubble_passes(std::vector<double> &column) {
  auto begin = column.begin();
  const auto end = column.end();
  while (begin != end) {
    const auto stop = std::find_if(begin, end, [](double v) { return std::isnan(v); });
    std::stable_sort(begin, stop);
    begin = stop == end ? end : stop + 1;
  }
}

}  // namespace

void nrd(int n, int d, double *bandwidths, const double *points) {
  // With fewer than two points the quartile reads would leave the column: nothing is written.
  if (n < 2 || d <= 0) return;

  const std::int64_t count = n;
  const std::int64_t i1 = static_cast<std::int64_t>(n * 0.25);
  const std::int64_t i3 = static_cast<std::int64_t>(n * 0.75);
  const double shrink = std::pow(static_cast<double>(n), -0.2);

  // Dimensions are independent and each is computed the same way whichever thread takes it,
  // so the bandwidths do not depend on the thread count. Every thread has its own scratch
  // column; small samples stay on the calling thread.
  const bool spread = d > 1 && count * d >= (1 << 18);
  const int threads = spread ? std::min(d, omp_get_max_threads()) : 1;
#pragma omp parallel num_threads(threads) if (spread)
  {
    std::vector<double> column(static_cast<std::size_t>(count));
#pragma omp for schedule(dynamic, 1)
    for (int k = 0; k < d; ++k) {
      for (std::int64_t i = 0; i < count; ++i) column[i] = points[i * d + k];

      const double sigma = sd(column.data(), n);  // in row order, before sorting
      sort_as_bubble_passes(column);

      const double q1 = 0.75 * column[i1] + 0.25 * column[i1 + 1];
      const double q3 = 0.25 * column[i3 - 1] + 0.75 * column[i3];
      const double r = (q3 - q1) / 1.34;
      const double m = r > sigma ? sigma : r;  // r wins ties and whenever either is NaN
      bandwidths[k] = (m * 1.06) * shrink;
    }
  }
}

}  // namespace stats
