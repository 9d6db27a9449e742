// line_sort.cpp - sorting points on a line into boxes: a parallel, stable counting sort over
// grid cells of the box width, or, for points too spread for a grid of bounded size (outliers
// far out, tiny bandwidths), a comparison sort followed by greedy boxes.
#include "line_sort.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace fgtcore {

namespace {

// Largest grid the counting sort uses (per thread one count per cell): 2^18 cells keep the
// counts of 15 threads within 16 MB; beyond, the comparison sort is cheaper anyway.
constexpr double kMaxCells = 262144.0;

// Below this many points one thread sorts (waking the others costs more).
constexpr std::int64_t kThreadedSort = 200000;

LineBoxes sort_by_cells(const double *v, std::int64_t n, double lo, double inv_cell,
                        std::int64_t cells) {
  LineBoxes out;
  std::vector<std::int32_t> cell(n);
  const int threads = n >= kThreadedSort ? omp_get_max_threads() : 1;
  // count[t * cells + c]: points of cell c in thread t's chunk; chunks are fixed ranges of the
  // input, filled in input order, so the scatter below is stable.
  std::vector<std::int64_t> count(static_cast<std::size_t>(threads) * cells, 0);
  const std::int64_t chunk = (n + threads - 1) / threads;
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const std::int64_t b = std::min(n, t * chunk), e = std::min(n, b + chunk);
    std::int64_t *cnt = count.data() + static_cast<std::size_t>(t) * cells;
    for (std::int64_t i = b; i < e; ++i) {
      // (v - lo) * inv_cell is non-decreasing in v, so cells follow the order of the points.
      const double f = (v[i] - lo) * inv_cell;
      const std::int64_t c = std::min<std::int64_t>(cells - 1, static_cast<std::int64_t>(f));
      cell[i] = static_cast<std::int32_t>(c);
      ++cnt[c];
    }
#pragma omp barrier
#pragma omp single
    {
      std::int64_t pos = 0;
      for (std::int64_t c = 0; c < cells; ++c)
        for (int u = 0; u < threads; ++u) {
          std::int64_t &k = count[static_cast<std::size_t>(u) * cells + c];
          const std::int64_t here = k;
          k = pos;
          pos += here;
        }
      out.value.resize(n);
      out.index.resize(n);
      // Thread 0's offset of a cell is where the cell begins; the non-empty cells are the boxes.
      out.start.push_back(0);
      for (std::int64_t c = 1; c < cells; ++c)
        if (count[c] > out.start.back() && count[c] < n) out.start.push_back(count[c]);
      out.start.push_back(n);
    }
    for (std::int64_t i = b; i < e; ++i) {
      const std::int64_t p = cnt[cell[i]]++;
      out.value[p] = v[i];
      out.index[p] = static_cast<std::uint32_t>(i);
    }
  }
  const std::int64_t nb = out.boxes();
  out.lo.resize(nb);
  out.hi.resize(nb);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t b = 0; b < nb; ++b) {
    double l = out.value[out.start[b]], h = l;
    for (std::int64_t p = out.start[b] + 1; p < out.start[b + 1]; ++p) {
      l = std::min(l, out.value[p]);
      h = std::max(h, out.value[p]);
    }
    out.lo[b] = l;
    out.hi[b] = h;
  }
  return out;
}

LineBoxes sort_by_comparison(const double *v, std::int64_t n, double inv_h, double width) {
  LineBoxes out;
  out.index.resize(n);
  std::iota(out.index.begin(), out.index.end(), 0u);
  std::stable_sort(out.index.begin(), out.index.end(),
                   [v](std::uint32_t a, std::uint32_t b) { return v[a] < v[b]; });
  out.value.resize(n);
  for (std::int64_t p = 0; p < n; ++p) out.value[p] = v[out.index[p]];
  out.start.push_back(0);
  double first = n > 0 ? out.value[0] : 0.0;
  for (std::int64_t p = 1; p < n; ++p)
    if ((out.value[p] - first) * inv_h > width) {
      out.start.push_back(p);
      first = out.value[p];
    }
  out.start.push_back(n);
  for (std::int64_t b = 0; b < out.boxes(); ++b) {
    out.lo.push_back(out.value[out.start[b]]);
    out.hi.push_back(out.value[out.start[b + 1] - 1]);
  }
  return out;
}

}  // namespace

LineBoxes sort_into_boxes(const double *v, std::int64_t n, double inv_h, double width) {
  if (n == 0) {
    LineBoxes out;
    out.start.push_back(0);
    return out;  // no boxes
  }
  double lo = v[0], hi = v[0];
#pragma omp parallel for reduction(min : lo) reduction(max : hi) if (n >= kThreadedSort)
  for (std::int64_t i = 0; i < n; ++i) {
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
  const double inv_cell = inv_h / width;
  const double span = (hi - lo) * inv_cell;  // may be infinite for extreme coordinates
  // A grid pays when its cells are not much more numerous than the points.
  if (std::isfinite(inv_cell) && span < std::min(kMaxCells, 4.0 * static_cast<double>(n) + 1024.0))
    return sort_by_cells(v, n, lo, inv_cell, static_cast<std::int64_t>(span) + 1);
  return sort_by_comparison(v, n, inv_h, width);
}

}  // namespace fgtcore
