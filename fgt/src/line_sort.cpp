// line_sort.cpp - sorting points on a line into boxes: a parallel, stable counting sort over
// grid cells of the box width, or, for points too spread for a grid of bounded size (outliers
// far out, tiny bandwidths), a comparison sort followed by greedy boxes.
#include "line_sort.h"
#include "phase_clock.h"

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

// From this many counts (chunks times cells) on, their columns are summed on all threads.
constexpr std::size_t kThreadedColumns = std::size_t{1} << 16;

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
  // stable sort, whatever the chunks and threads. Four chunks per thread rather than one let
  // threads that start late (on a busy machine) take fewer; one thread takes the input whole.
  const std::int64_t threads = omp_get_max_threads();
  const std::int64_t chunks =
      n < kThreadedSort || threads == 1
          ? 1
          : std::max<std::int64_t>(
                1, std::min<std::int64_t>({n / 16384, 4 * threads, (1 << 22) / cells}));
  const std::int64_t chunk = (n + chunks - 1) / chunks;
  const std::size_t slots = static_cast<std::size_t>(chunks) * cells;
  // Each chunk's row is set by the thread that counts the chunk (no serial initialisation).
  WorkArray<std::int64_t> count(slots);
  WorkArray<double> cmin(slots), cmax(slots);
  // Per cell: its points' count, then where they start; their smallest and largest.
  WorkArray<std::int64_t> total(static_cast<std::size_t>(cells));
  WorkArray<double> clo(static_cast<std::size_t>(cells)), chi(static_cast<std::size_t>(cells));
  // Written by the threads, so that their pages are first touched in parallel.
  out.value.resize(n);
  if (ranks) out.rank.resize(n);
  if (payload != nullptr) out.payload.resize(n);
  // The columns of the counts (cells over all chunks) in blocks of cells, on all threads when
  // they are many (with 64 chunks of 3500 cells one thread took 0.7 ms, a twentieth of the
  // whole call on 15 threads).
  const std::int64_t column_blocks =
      chunks > 1 && slots >= kThreadedColumns ? std::min<std::int64_t>(cells, 64) : 1;
  const std::int64_t column_block = (cells + column_blocks - 1) / column_blocks;
  constexpr double inf = std::numeric_limits<double>::infinity();
#pragma omp parallel if (chunks > 1)
  {
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t k = 0; k < chunks; ++k) {
      const std::int64_t b = std::min(n, k * chunk), e = std::min(n, b + chunk);
      const std::size_t row = static_cast<std::size_t>(k) * cells;
      std::int64_t *cnt = count.data() + row;
      double *lo_k = cmin.data() + row, *hi_k = cmax.data() + row;
      std::fill(cnt, cnt + cells, std::int64_t{0});
      std::fill(lo_k, lo_k + cells, inf);
      std::fill(hi_k, hi_k + cells, -inf);
      for (std::int64_t i = b; i < e; ++i) {
        const std::int64_t c = cell_of(v[i], lo, inv_cell, cells);
        ++cnt[c];
        lo_k[c] = std::min(lo_k[c], v[i]);
        hi_k[c] = std::max(hi_k[c], v[i]);
      }
    }
    // Totals per cell, chunk after chunk.
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t q = 0; q < column_blocks; ++q) {
      const std::int64_t c0 = q * column_block, c1 = std::min(cells, c0 + column_block);
      for (std::int64_t c = c0; c < c1; ++c) {
        total[c] = 0;
        clo[c] = inf;
        chi[c] = -inf;
      }
      for (std::int64_t k = 0; k < chunks; ++k) {
        const std::size_t row = static_cast<std::size_t>(k) * cells;
        for (std::int64_t c = c0; c < c1; ++c) {
          total[c] += count[row + c];
          clo[c] = std::min(clo[c], cmin[row + c]);
          chi[c] = std::max(chi[c], cmax[row + c]);
        }
      }
    }
#pragma omp single
    {
      // The non-empty cells are the boxes; each after the first starts where the points of the
      // cells before it end.
      std::int64_t pos = 0;
      out.start.push_back(0);
      for (std::int64_t c = 0; c < cells; ++c) {
        const std::int64_t begin = pos;
        pos += total[c];
        total[c] = begin;
        if (clo[c] <= chi[c]) {
          if (begin > 0) out.start.push_back(begin);
          out.lo.push_back(clo[c]);
          out.hi.push_back(chi[c]);
        }
      }
      out.start.push_back(n);
    }
    // Where each chunk's points of each cell go: after those of the chunks before it.
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t q = 0; q < column_blocks; ++q) {
      const std::int64_t c0 = q * column_block, c1 = std::min(cells, c0 + column_block);
      for (std::int64_t k = 0; k < chunks; ++k) {
        const std::size_t row = static_cast<std::size_t>(k) * cells;
        for (std::int64_t c = c0; c < c1; ++c) {
          const std::int64_t here = count[row + c];
          count[row + c] = total[c];
          total[c] += here;
        }
      }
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
  prof::mark(" s.sort");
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
