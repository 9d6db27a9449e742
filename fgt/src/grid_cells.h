// grid_cells.h - the grid method's sparse grid: cells half a kernel width wide keyed by one
// integer, points binned into them by a stable radix sort, and the walk over a cell's
// neighbours. Internal to the grid method (grid_sum.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "work_memory.h"

namespace fgtcore::gridcells {

// Below this many points one thread does the work.
constexpr std::int64_t kThreadedPoints = 100000;

// The grid shared by sources and targets: cell coordinates per axis relative to the smallest,
// one integer key per cell (axis 0 most significant).
struct Grid {
  int d = 0;
  double w = 0.5;  // cell width in kernel units
  std::int64_t lo[3] = {0, 0, 0}, span[3] = {1, 1, 1};
  std::uint64_t stride[3] = {1, 1, 1};
  std::uint64_t key(const std::int64_t *c) const {
    std::uint64_t k = 0;
    for (int a = 0; a < d; ++a) k += static_cast<std::uint64_t>(c[a]) * stride[a];
    return k;
  }
  void coords(std::uint64_t k, std::int64_t *c) const {
    for (int a = 0; a < d; ++a) {
      c[a] = static_cast<std::int64_t>(k / stride[a]);
      k %= stride[a];
    }
  }
};

// Bits of the largest key of the grid.
inline int top_bits(const Grid &g) {
  const std::uint64_t top = g.stride[0] * static_cast<std::uint64_t>(g.span[0]);
  int bits = 1;
  while (bits < 64 && (std::uint64_t{1} << bits) < top) ++bits;
  return bits;
}

// Points binned: cells in ascending key order, the points cell after cell.
struct Cells {
  std::vector<std::uint64_t> key;
  std::vector<std::int64_t> start;          // key.size() + 1 entries
  ThreadedWorkArray<double> u;                      // coordinates in kernel units, row after row
  ThreadedWorkArray<double> w;                      // weights (sources)
  ThreadedWorkArray<std::int64_t> id;               // original index of each point (targets)
  // Where the grid's rows (all axes but the last fixed) are few enough: row_first[r] is the
  // first cell of row r or after it (rows numbered by key / span of the last axis).
  std::vector<std::int64_t> row_first;
  std::uint64_t row_span = 1;
  // Where the whole grid is small against the points: the cell of every key, or -1.
  std::vector<std::int32_t> dense;
  std::int64_t count() const { return static_cast<std::int64_t>(key.size()); }
  std::int64_t size(std::int64_t c) const { return start[c + 1] - start[c]; }
  // The cells with keys in [a, b], both in one row.
  std::pair<std::int64_t, std::int64_t> range(std::uint64_t a, std::uint64_t b) const {
    auto first = key.begin(), last = key.end();
    if (!row_first.empty()) {
      const std::uint64_t r = a / row_span;
      first = key.begin() + row_first[r];
      last = key.begin() + row_first[r + 1];
    }
    const auto lo = std::lower_bound(first, last, a);
    const auto hi = std::upper_bound(lo, last, b);
    return {lo - key.begin(), hi - key.begin()};
  }
};

// Stable radix sort of (key, index) by the low `bits` bits of the key (grid_cells.cpp).
void radix_sort(ThreadedWorkArray<std::uint64_t> &key, ThreadedWorkArray<std::uint32_t> &idx, int bits);

// Points to bin: coordinates x (row after row) taken as (x - centre) * scale per axis, in kernel
// units relative to the common centre (computed where read, so that no converted copy of the
// points is written and read again; coordinates converted beforehand come with centre 0 and
// scale 1, which leave them as they are), and their weights (null: every weight 1).
struct Points {
  const double *x = nullptr, *w = nullptr;
  double centre[3] = {0.0, 0.0, 0.0}, scale[3] = {1.0, 1.0, 1.0};
  double at(std::int64_t i, int d, int a) const { return (x[i * d + a] - centre[a]) * scale[a]; }
};

// Bins n points; weights are kept where `weights` (sources), original indices where `ids`
// (targets: orig[i], or i where orig is null); where xs is given, the coordinates are also
// written there axis after axis (n per axis).
Cells bin_points(const Grid &g, const Points &pts, std::int64_t n, bool weights, bool ids,
                 const std::int64_t *orig, double *xs = nullptr);

// The offsets of a cell's points from its centre, row after row.
void offsets(const Grid &g, const Cells &c, std::int64_t cell, double *s);

// Calls f(cell, delta) (delta: the cell's coordinates minus c) for every cell of `cells` whose coordinates differ from c by at most r on every
// axis and, if exact, by exactly r on some axis (the shell of the cube), in ascending key order.
// `reach`, where given, bounds the last axis' offset per row: reach(o) for the offsets o of the
// other axes (a negative value skips the row; whole cubes only).
template <class F, class L = std::nullptr_t>
void for_each_cell(const Grid &g, const Cells &cells, const std::int64_t *c, std::int64_t r,
                   bool shell, F f, L reach = nullptr) {
  const int d = g.d;
  const int last = d - 1;
  std::int64_t o[2] = {0, 0}, lo[2] = {0, 0}, hi[2] = {0, 0};
  for (int a = 0; a < last; ++a) {
    lo[a] = std::max<std::int64_t>(-r, -c[a]);
    hi[a] = std::min<std::int64_t>(r, g.span[a] - 1 - c[a]);
    if (lo[a] > hi[a]) return;
  }
  auto run = [&](std::int64_t b0, std::int64_t b1) {
    b0 = std::max<std::int64_t>(b0, 0);
    b1 = std::min<std::int64_t>(b1, g.span[last] - 1);
    if (b0 > b1) return;
    std::int64_t k[3] = {0, 0, 0};
    for (int a = 0; a < last; ++a) k[a] = c[a] + o[a];
    k[last] = b0;
    const std::uint64_t ka = g.key(k);
    std::int64_t delta[3] = {o[0], o[1], 0};
    if (!cells.dense.empty()) {
      const std::int32_t *row = cells.dense.data() + ka;
      for (std::int64_t b = 0; b <= b1 - b0; ++b)
        if (row[b] >= 0) {
          delta[last] = b + b0 - c[last];
          f(static_cast<std::int64_t>(row[b]), delta);
        }
      return;
    }
    k[last] = b1;
    const auto [i0, i1] = cells.range(ka, g.key(k));
    for (std::int64_t i = i0; i < i1; ++i) {
      delta[last] = static_cast<std::int64_t>(cells.key[i] - ka) + b0 - c[last];
      f(i, delta);
    }
  };
  auto line = [&] {
    bool edge = !shell;
    for (int a = 0; a < last; ++a) edge = edge || o[a] == r || o[a] == -r;
    if constexpr (!std::is_same_v<L, std::nullptr_t>) {
      const std::int64_t k = std::min<std::int64_t>(r, reach(o));
      if (k >= 0) run(c[last] - k, c[last] + k);
    } else if (edge) {
      run(c[last] - r, c[last] + r);
    } else {
      run(c[last] - r, c[last] - r);
      if (r > 0) run(c[last] + r, c[last] + r);
    }
  };
  if (last == 1) {
    for (o[0] = lo[0]; o[0] <= hi[0]; ++o[0]) line();
  } else {
    for (o[0] = lo[0]; o[0] <= hi[0]; ++o[0])
      for (o[1] = lo[1]; o[1] <= hi[1]; ++o[1]) line();
  }
}

}  // namespace fgtcore::gridcells
