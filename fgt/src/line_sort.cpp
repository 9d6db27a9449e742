// line_sort.cpp - sorting points on a line into boxes: a parallel, stable counting sort over
// grid cells of the box width, or, for points too spread for a grid of bounded size (outliers
// far out, tiny bandwidths), a comparison sort followed by greedy boxes.
#include "line_sort.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

namespace fgtcore {

namespace {

// Largest grid the counting sort uses (per chunk of the input one count per cell); beyond, the
// comparison sort is cheaper anyway.
constexpr double kMaxCells = 262144.0;

// Below this many points one thread sorts (waking the others costs more).
constexpr std::int64_t kThreadedSort = 200000;

// From this many counts (chunks times cells) on, their columns are summed on all threads.
constexpr std::size_t kThreadedColumns = std::size_t{1} << 14;

// The cell of v: (v - lo) * inv_cell is non-decreasing in v, so cells follow the order of the
// points.
inline std::int64_t cell_of(double v, double lo, double inv_cell, std::int64_t cells) {
  return std::min<std::int64_t>(cells - 1, static_cast<std::int64_t>((v - lo) * inv_cell));
}

// One input's counting sort over grid cells. The input in chunks, each with its own count per
// cell (and its smallest and largest point per cell); chunks are contiguous and scattered in
// input order, so the layout is that of a stable sort, whatever the chunks and threads. One chunk
// per thread: more cost more per point, as each chunk's stretch of a cell begins and ends in
// cache lines it shares with its neighbours (10^6 targets and 10^6 sources in 1300 cells each:
// one thread 5.7 ms in one chunk, 8.2 ms in 60; four threads 1.6 ms in four chunks, 2.0 ms in
// sixteen). Two inputs sorted together make two chunks per thread.
struct CellSort {
  SortInput in;
  double inv_cell = 0.0;
  std::int64_t cells = 0, chunks = 1, chunk = 0;
  // Each chunk's row is set by the thread that counts the chunk (no serial initialisation).
  WorkArray<std::int64_t> count;
  WorkArray<double> cmin, cmax;
  // Per cell: its points' count, then where they start; their smallest and largest.
  WorkArray<std::int64_t> total;
  WorkArray<double> clo, chi;
  // The columns of the counts (cells over all chunks) in blocks of cells, on all threads when
  // they are many (with 64 chunks of 3500 cells one thread took 0.7 ms, a twentieth of the
  // whole call on 15 threads).
  std::int64_t column_blocks = 1, column_block = 0;
  LineBoxes out;

  // Everything allocated here, before the threads start (an exception may not leave them).
  CellSort(const SortInput &input, double inv_cell_, std::int64_t cells_)
      : in(input), inv_cell(inv_cell_), cells(cells_) {
    const std::int64_t n = in.n, threads = omp_get_max_threads();
    if (n >= kThreadedSort && threads > 1)
      chunks = std::max<std::int64_t>(
          1, std::min<std::int64_t>({n / 16384, threads, (1 << 22) / cells}));
    chunk = (n + chunks - 1) / chunks;
    const std::size_t slots = static_cast<std::size_t>(chunks) * cells;
    count.resize(slots);
    cmin.resize(slots);
    cmax.resize(slots);
    total.resize(static_cast<std::size_t>(cells));
    clo.resize(static_cast<std::size_t>(cells));
    chi.resize(static_cast<std::size_t>(cells));
    if (chunks > 1 && slots >= kThreadedColumns) column_blocks = std::min<std::int64_t>(cells, 64);
    column_block = (cells + column_blocks - 1) / column_blocks;
    // Written by the threads, so that their pages are first touched in parallel.
    out.value.resize(n);
    if (in.ranks) out.rank.resize(n);
    if (in.payload != nullptr) out.payload.resize(n);
    out.start.reserve(static_cast<std::size_t>(cells) + 1);
    out.lo.reserve(static_cast<std::size_t>(cells));
    out.hi.reserve(static_cast<std::size_t>(cells));
  }

  std::int64_t cell(double x) const { return cell_of(x, in.lo, inv_cell, cells); }

  void count_chunk(std::int64_t k) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::int64_t b = std::min(in.n, k * chunk), e = std::min(in.n, b + chunk);
    const std::size_t row = static_cast<std::size_t>(k) * cells;
    std::int64_t *cnt = count.data() + row;
    double *lo_k = cmin.data() + row, *hi_k = cmax.data() + row;
    std::fill(cnt, cnt + cells, std::int64_t{0});
    std::fill(lo_k, lo_k + cells, inf);
    std::fill(hi_k, hi_k + cells, -inf);
    const double *v = in.v;
    for (std::int64_t i = b; i < e; ++i) {
      const std::int64_t c = cell(v[i]);
      ++cnt[c];
      lo_k[c] = std::min(lo_k[c], v[i]);
      hi_k[c] = std::max(hi_k[c], v[i]);
    }
  }

  // Totals per cell of block q, chunk after chunk.
  void sum_columns(std::int64_t q) {
    constexpr double inf = std::numeric_limits<double>::infinity();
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

  // The non-empty cells are the boxes; each after the first starts where the points of the
  // cells before it end. (Within the reserved capacity: no allocation.)
  void make_boxes() {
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
    out.start.push_back(in.n);
  }

  // Where each chunk's points of each cell of block q go: after those of the chunks before it.
  void offsets(std::int64_t q) {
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

  void scatter_chunk(std::int64_t k) {
    const std::int64_t b = std::min(in.n, k * chunk), e = std::min(in.n, b + chunk);
    std::int64_t *cnt = count.data() + static_cast<std::size_t>(k) * cells;
    const double *v = in.v;
    for (std::int64_t i = b; i < e; ++i) {
      const std::int64_t p = cnt[cell(v[i])]++;
      out.value[p] = v[i];
      if (in.ranks) out.rank[i] = static_cast<std::uint32_t>(p);
      if (in.payload != nullptr) out.payload[p] = in.payload[i];
    }
  }
};

// Item g of the jobs' items (items(job) of each, job after job): the job and its own index.
template <class Items>
std::pair<CellSort *, std::int64_t> item_of(CellSort *const *jobs, int count, std::int64_t g,
                                            Items items) {
  int j = 0;
  while (j + 1 < count && g >= items(*jobs[j])) g -= items(*jobs[j++]);
  return {jobs[j], g};
}

// The counting sorts of several inputs in one team of threads: each step of all of them
// between the same barriers, so that the threads start once and share out the work of both.
void run_cell_sorts(CellSort *const *jobs, int count) {
  std::int64_t chunks = 0, blocks = 0;
  for (int j = 0; j < count; ++j) {
    chunks += jobs[j]->chunks;
    blocks += jobs[j]->column_blocks;
  }
  // The scatter takes the even chunks of every input first, then the odd ones: chunks scattered
  // at the same time are not neighbours, whose stretches of a cell meet within a cache line.
  std::vector<std::pair<CellSort *, std::int64_t>> scatter_order;
  scatter_order.reserve(static_cast<std::size_t>(chunks));
  for (int parity = 0; parity < 2; ++parity)
    for (int j = 0; j < count; ++j)
      for (std::int64_t k = parity; k < jobs[j]->chunks; k += 2)
        scatter_order.emplace_back(jobs[j], k);
  auto chunks_of = [](const CellSort &c) { return c.chunks; };
  auto blocks_of = [](const CellSort &c) { return c.column_blocks; };
#pragma omp parallel if (chunks > count)
  {
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t g = 0; g < chunks; ++g) {
      const auto [job, k] = item_of(jobs, count, g, chunks_of);
      job->count_chunk(k);
    }
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t g = 0; g < blocks; ++g) {
      const auto [job, q] = item_of(jobs, count, g, blocks_of);
      job->sum_columns(q);
    }
#pragma omp for schedule(dynamic, 1)
    for (int j = 0; j < count; ++j) jobs[j]->make_boxes();
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t g = 0; g < blocks; ++g) {
      const auto [job, q] = item_of(jobs, count, g, blocks_of);
      job->offsets(q);
    }
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t g = 0; g < chunks; ++g)
      scatter_order[static_cast<std::size_t>(g)].first->scatter_chunk(
          scatter_order[static_cast<std::size_t>(g)].second);
  }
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

// The grid's cell count for an input, or 0 where the comparison sort is to take it.
std::int64_t grid_cells(const SortInput &in, double inv_cell) {
  const double span = (in.hi - in.lo) * inv_cell;  // may be infinite for extreme coordinates
  // A grid pays when its cells are not much more numerous than the points.
  if (std::isfinite(inv_cell) &&
      span < std::min(kMaxCells, 4.0 * static_cast<double>(in.n) + 1024.0))
    return static_cast<std::int64_t>(span) + 1;
  return 0;
}

}  // namespace

void sort_into_boxes(const SortInput *inputs, int count, double inv_h, LineBoxes *out) {
  std::vector<std::unique_ptr<CellSort>> grids;
  std::vector<CellSort *> jobs;
  std::vector<int> of_job;
  for (int j = 0; j < count; ++j) {
    const SortInput &in = inputs[j];
    out[j] = LineBoxes{};
    if (in.n == 0) {
      out[j].start.push_back(0);  // no boxes
      continue;
    }
    const double inv_cell = inv_h / in.width;
    const std::int64_t cells = grid_cells(in, inv_cell);
    if (cells == 0) {
      out[j] = sort_by_comparison(in.v, in.payload, in.ranks, in.n, inv_h, in.width);
      continue;
    }
    grids.push_back(std::make_unique<CellSort>(in, inv_cell, cells));
    jobs.push_back(grids.back().get());
    of_job.push_back(j);
  }
  if (jobs.empty()) return;
  run_cell_sorts(jobs.data(), static_cast<int>(jobs.size()));
  for (std::size_t k = 0; k < jobs.size(); ++k) out[of_job[k]] = std::move(jobs[k]->out);
}

}  // namespace fgtcore
