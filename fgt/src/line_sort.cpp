// line_sort.cpp - sorting points on a line into boxes: a parallel, stable counting sort over
// grid cells of the box width, or, for points too spread for a grid of bounded size (outliers
// far out, tiny bandwidths), a comparison sort followed by greedy boxes.
#include "line_sort.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace fgtcore {

namespace {

// Largest grid the counting sort uses (per chunk of the input one count per cell); beyond, the
// comparison sort is cheaper anyway.
constexpr double kMaxCells = 262144.0;

// Below this many points one thread sorts (waking the others costs more).
constexpr std::int64_t kThreadedSort = 200000;

// The cell of v: (v - lo) * inv_cell is non-decreasing in v, so cells follow the order of the
// points.
inline std::int64_t cell_of(double v, double lo, double inv_cell, std::int64_t cells) {
  return std::min<std::int64_t>(cells - 1, static_cast<std::int64_t>((v - lo) * inv_cell));
}

LineBoxes sort_by_cells(const double *v, const double *payload, bool ranks, std::int64_t n,
                        double lo, double inv_cell, std::int64_t cells) {
  LineBoxes out;
  // The input in chunks, each with its own count per cell (and its smallest and largest point
  // per cell); chunks are contiguous and scattered in input order, so the layout is that of a
  // stable sort, whatever the chunks and threads. Chunks rather than one range per thread let
  // threads that start late (on a busy machine) take fewer.
  const std::int64_t chunks =
      n < kThreadedSort ? 1
                        : std::max<std::int64_t>(
                              1, std::min<std::int64_t>({n / 65536, 64, (1 << 22) / cells}));
  const std::int64_t chunk = (n + chunks - 1) / chunks;
  const std::size_t slots = static_cast<std::size_t>(chunks) * cells;
  std::vector<std::int64_t> count(slots, 0);
  std::vector<double> cmin(slots, std::numeric_limits<double>::infinity()),
      cmax(slots, -std::numeric_limits<double>::infinity());
  // Written by the threads, so that their pages are first touched in parallel.
  out.value.resize(n);
  if (ranks) out.rank.resize(n);
  if (payload != nullptr) out.payload.resize(n);
#pragma omp parallel if (chunks > 1)
  {
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t k = 0; k < chunks; ++k) {
      const std::int64_t b = std::min(n, k * chunk), e = std::min(n, b + chunk);
      const std::size_t row = static_cast<std::size_t>(k) * cells;
      std::int64_t *cnt = count.data() + row;
      double *lo_k = cmin.data() + row, *hi_k = cmax.data() + row;
      for (std::int64_t i = b; i < e; ++i) {
        const std::int64_t c = cell_of(v[i], lo, inv_cell, cells);
        ++cnt[c];
        lo_k[c] = std::min(lo_k[c], v[i]);
        hi_k[c] = std::max(hi_k[c], v[i]);
      }
    }
#pragma omp single
    {
      std::int64_t pos = 0;
      out.start.push_back(0);
      for (std::int64_t c = 0; c < cells; ++c) {
        // The non-empty cells are the boxes; each after the first starts where the points of
        // the cells before it end.
        const std::int64_t begin = pos;
        double l = std::numeric_limits<double>::infinity(), h = -l;
        for (std::int64_t k = 0; k < chunks; ++k) {
          const std::size_t slot = static_cast<std::size_t>(k) * cells + c;
          const std::int64_t here = count[slot];
          count[slot] = pos;
          pos += here;
          l = std::min(l, cmin[slot]);
          h = std::max(h, cmax[slot]);
        }
        if (l <= h) {
          if (begin > 0) out.start.push_back(begin);
          out.lo.push_back(l);
          out.hi.push_back(h);
        }
      }
      out.start.push_back(n);
    }
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t k = 0; k < chunks; ++k) {
      const std::int64_t b = std::min(n, k * chunk), e = std::min(n, b + chunk);
      std::int64_t *cnt = count.data() + static_cast<std::size_t>(k) * cells;
      for (std::int64_t i = b; i < e; ++i) {
        const std::int64_t p = cnt[cell_of(v[i], lo, inv_cell, cells)]++;
        out.value[p] = v[i];
        if (ranks) out.rank[i] = static_cast<std::uint32_t>(p);
        if (payload != nullptr) out.payload[p] = payload[i];
      }
    }
  }
  return out;
}

LineBoxes sort_by_comparison(const double *v, const double *payload, bool ranks,
                             std::int64_t n, double inv_h, double width) {
  LineBoxes out;
  std::vector<std::uint32_t> index(n);
  std::iota(index.begin(), index.end(), 0u);
  std::stable_sort(index.begin(), index.end(),
                   [v](std::uint32_t a, std::uint32_t b) { return v[a] < v[b]; });
  out.value.resize(n);
  if (ranks) out.rank.resize(n);
  for (std::int64_t p = 0; p < n; ++p) {
    out.value[p] = v[index[p]];
    if (ranks) out.rank[index[p]] = static_cast<std::uint32_t>(p);
  }
  if (payload != nullptr) {
    out.payload.resize(n);
    for (std::int64_t p = 0; p < n; ++p) out.payload[p] = payload[index[p]];
  }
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

LineBoxes sort_into_boxes(const double *v, std::int64_t n, double lo, double hi, double inv_h,
                          double width, const double *payload, bool ranks) {
  if (n == 0) {
    LineBoxes out;
    out.start.push_back(0);
    return out;  // no boxes
  }
  const double inv_cell = inv_h / width;
  const double span = (hi - lo) * inv_cell;  // may be infinite for extreme coordinates
  // A grid pays when its cells are not much more numerous than the points.
  if (std::isfinite(inv_cell) && span < std::min(kMaxCells, 4.0 * static_cast<double>(n) + 1024.0))
    return sort_by_cells(v, payload, ranks, n, lo, inv_cell, static_cast<std::int64_t>(span) + 1);
  return sort_by_comparison(v, payload, ranks, n, inv_h, width);
}

}  // namespace fgtcore
