// grid_sum.cpp - the grid method: binning into a sparse grid (cells keyed by one integer, sorted
// by a stable radix sort), per target cell a check of its window of source cells, the expansions
// translated axis after axis through intermediate cells, direct sums for sparse cells and for
// target cells the expansions do not serve; weights of mixed sign as two transforms of
// non-negative weights.
//
// Error budget for a target with sum g, tolerance eps (non-negative weights), per target cell:
//   - the window: every source cell within R cells on every axis. Cells outside lie at least
//     R * w away: their weight, slab by slab along each axis (or all of it at R * w), times
//     e^(-distance^2) stays within max(kDropShare * eps * LB, floor), where LB is a lower bound
//     of every target's sum in the cell: over the near cells Jensen's inequality with their
//     weighted mean and spread, over the others W_S e^(-dmax^2);
//   - expanded source cells: each pair's truncation and rounding within E(pair) times its own
//     contribution (grid_expansion.h; an axis offset too far for an expansion counts as left out,
//     E = 1 on that axis). Offsets whose truncation bound is at most kRelShare * eps add at most
//     that share of the target's own sum g; for the others the sum of E(pair) W_S e^(-dmin^2)
//     over the window (rounding included) stays within kSeriesShare * eps * LB;
//   - source cells of the window summed directly: those whose bound W_S e^(-dmin^2) is at most
//     kFarShare * eps * LB / (cells in the window) are left out (far sparse cells, and in
//     target cells summed directly the far ones);
//   - coordinates: offsets are taken from the points' common centre, so the rounding of those
//     offsets moves each term by a relative kCoordShare * eps at most (checked once per call).
// In two dimensions, on a dense grid, the window's sums of these bounds (each a product of
// per-axis factors of the offset) come from one-dimensional convolutions along the rows, summed
// along the columns per target cell: only the cells nearest a target cell are scanned.
// The orders depend on the axis offset only (so one matrix per offset serves every pair), and
// the checks, per target cell, decide whether its cell may use them. Target cells that fail the
// window's check sum their sources directly over a window widened until the part left out is
// covered. The shares sum below 1/2, and floor = 0.5e-300 gives |error| <= max(eps g, 1e-300);
// for mixed signs each transform has floor 0.25e-300.
#include "grid_sum.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "direct_kernel.h"
#include "grid_cells.h"
#include "grid_expansion.h"
#include "line_sort.h"

namespace fgtcore {

namespace {

using namespace gridcells;

constexpr double kRelShare = 0.1, kSeriesShare = 0.15, kFarShare = 0.1, kDropShare = 0.1,
                 kCoordShare = 0.02;
// Per-axis budget of the offsets counted relatively: (1 + b)^3 - 1 stays below kRelShare * eps.
constexpr double kRelAxis = kRelShare / 3.1;

// Cell width in kernel units (a power of two, so that cell centres are exact).
constexpr double kCellWidth = 0.5;

// Source cells with fewer points are summed directly.
constexpr std::int64_t kMinExpanded = 8;

// Budget of the orders per axis at offset Delta: kOrderBudget * eps * e^(dmin(Delta)^2), as the
// error of a farther pair counts against a lower bound that nearer cells dominate (at least
// kRelAxis * eps, so that the nearest offsets count relative to each target's sum); at or above
// kOrderCap an offset gets no expansion and counts as left out (its bound enters the check per
// target cell). The pairs' bound reaches the budget (the cheapest orders that meet it), so the
// budget sits just below the level where the checks of dense cells start to fail: measured on the
// estimator's workload, d = 2, N = M = 10^6, eps = 0.01, one thread: 1e-2 0.66-0.70 s; 1.4e-2
// and beyond fail the checks of most dense cells (the grid declines); in three dimensions (the
// window holds many more far cells) on the classical cube, N = M = 10^5, h = 0.2: 1e-2 fails
// every cell, 5e-3 0.115 s, 2e-3 0.115 s, 1e-3 0.153 s.
constexpr double kOrderBudget2 = 1e-2, kOrderBudget3 = 5e-3, kOrderCap = 100.0;
// Where the dense cells' series checks fail by a small factor all the same (a peak narrower than
// the window: N = M = 10^6, d = 2, the side-by-side benchmark's estimator law, eps = 0.01: at
// 1e-2 the failing cells would sum 7400 pairs per point directly, the grid declines and the
// tree takes 1.9 s; at 5e-3 97 per point, grid 0.30 s; at 2.5e-3 22 per point, 0.29 s; at 1e-3
// 0.28 s), the cells are planned once more with the budget divided by kTighten, and that plan
// runs if it sums fewer pairs directly. It is tried where the cells failing only their series
// check sum more than kTightenPairs pairs per point directly (on fgt_bench's default workload
// none fail so, and nothing changes there).
constexpr double kTighten = 4.0, kTightenPairs = 20.0;

// Slabs counted one by one beyond a window before the rest is taken at the last one's distance.
constexpr std::int64_t kSlabs = 8;

// Cells within this many of a target cell on every axis enter its lower bound through their
// weighted mean and spread (tighter than their extent; the others through their extent).
constexpr std::size_t kInnerCells = 2;

// Estimated cost of one directly summed pair in units of one multiply-add of the expansions.
constexpr double kDirectPairCost = 8.0;

// Directly summed pairs the method takes on, per point and in all; beyond, a tree is cheaper (a
// pair costs about 0.7 ns; the estimator's workload at d = 2, N = M = 10^6 sums 80 per point
// directly, 0.12 s of the grid's 0.8 s, where the tree takes 2 s).
constexpr double kMaxDirectPerPoint = 200.0, kDirectAllowance = 4e6;

// Sources per occupied cell below which a large call is left to the tree (measured on the
// estimator's workload, one thread: 16 per cell at d = 2, N = M = 10^6, grid 0.8 s, tree 2 s;
// 6.4 at 10^5, grid 0.17 s, tree 0.12 s; 1.4 at d = 3, 10^5, grid far slower).
constexpr double kMinDensity = 12.0;
// In three dimensions, fewer occupied source cells than this leave the tree ahead (the classical
// benchmark's unit cube, N = M = 10^5, one thread: h = 1, 8 cells: grid 0.052 s, tree 0.041 s;
// h = 0.5, 64 cells: grid 0.054 s, tree 0.30 s).
constexpr std::int64_t kMinCells3 = 16;
// Cells of the points' bounding box per source beyond which a large call is left to the tree.
constexpr double kMaxBoxCells = 1.0;
// Calls up to this many pairs always run (their cost is bounded by the pairs).
constexpr double kSmallPairs = 1e8;

// Target cells summing more pairs directly than this are handed out first, one at a time (a
// far target summing all 10^6 sources takes 0.7 ms; in the cells' order a few of them at the end
// left the other threads idle: at d = 2, N = M = 10^6, 15 threads, the threads finished between
// 16.8 and 21.2 ms into the direct sums).
constexpr double kHeavyPairs = 131072.0;

// Rings a target cell's window may widen by before all sources are summed for it.
constexpr std::int64_t kMaxExtraRings = 24;

// Largest weight the vector kernel takes: its exponential flushes below e^-745, and what a
// weight up to 1e10 times that can lose stays far below the 1e-300 allowance.
constexpr double kKernelWeightLimit = 1e10;
constexpr std::int64_t kDirectRun = 64;

constexpr double kRound = 1.2e-16;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double log_add(double a, double b) {
  if (a < b) std::swap(a, b);
  if (b == kNegInf) return a;
  return a + std::log1p(std::exp(b - a));
}

// The orders of the expansions per axis offset, and the translation matrices.
struct Orders {
  std::int64_t R = 0;  // window half-width in cells (0: no expansions)
  std::int64_t R_exp = 0;  // the largest offset on an axis with an expansion (<= R)
  int P = 0, M = 0;    // largest p and p + q - 1
  std::vector<AxisOrders> axis;  // by |Delta|, 0 .. R
  // By |Delta| along one axis: e^(-dmax^2) and e^(-dmin^2) of the points' distances along it,
  // 1 + rho and the spread of its expansion.
  std::vector<double> near, far, grow, spread;
  std::vector<double> T;         // by Delta + R, P * M each
  const double *matrix(std::int64_t delta) const {
    return T.data() + (delta + R_exp) * P * M;
  }
};

// The orders for a budget of kOrderBudget(2|3) / tighten.
Orders make_orders(int d, double eps, double window, double cw, double tighten) {
  double order_budget = (d == 2 ? kOrderBudget2 : kOrderBudget3) / tighten;
  Orders o;
  const double r = 0.5 * cw * (1.0 + 1e-9) + 1e-12;
  std::int64_t R = static_cast<std::int64_t>(std::ceil(window / cw));
  for (std::int64_t delta = 0; delta <= R; ++delta) {
    const double dmin = std::max<double>(0.0, static_cast<double>(delta - 1)) * cw;
    const double budget = std::min(
        kOrderCap, std::max(kRelAxis * eps, order_budget * eps * std::exp(std::min(dmin * dmin, 30.0))));
    if (budget >= 1.0) {
      // A relative error of 1 is what leaving the pair out costs: the cells this far apart on
      // an axis enter the checks (with rho = 1) but no expansion.
      AxisOrders none;
      none.rho = 1.0;
      o.axis.push_back(none);
      continue;
    }
    const AxisOrders a = grid_axis_orders(static_cast<double>(delta) * cw, r, budget);
    if (a.p == 0) {
      R = delta - 1;
      break;
    }
    o.axis.push_back(a);
    o.R_exp = delta;
    o.P = std::max(o.P, a.p);
    o.M = std::max(o.M, a.p + a.q - 1);
  }
  o.R = std::max<std::int64_t>(R, 0);
  if (o.axis.empty()) return o;
  for (std::int64_t delta = 0; delta <= o.R; ++delta) {
    const AxisOrders &a = o.axis[static_cast<std::size_t>(delta)];
    const double dmax = (static_cast<double>(delta) + 1.0) * cw * (1.0 + 1e-9);
    const double dmin = std::max(0.0, (static_cast<double>(delta) - 1.0) * cw * (1.0 - 1e-9));
    o.near.push_back(std::exp(-dmax * dmax));
    o.far.push_back(std::exp(-dmin * dmin));
    o.grow.push_back(1.0 + a.rho);
    o.spread.push_back(a.spread);
  }
  const std::int64_t size = static_cast<std::int64_t>(o.P) * o.M;
  o.T.resize(static_cast<std::size_t>((2 * o.R_exp + 1) * size));
  for (std::int64_t delta = -o.R_exp; delta <= o.R_exp; ++delta) {
    const AxisOrders &a = o.axis[static_cast<std::size_t>(std::llabs(delta))];
    grid_axis_matrix(static_cast<double>(delta) * cw, a.p, a.q, o.P, o.M,
                     o.T.data() + (delta + o.R_exp) * size);
  }
  return o;
}

// One transform of non-negative weights: the sources in cells.
struct SourceSide {
  Cells cells;
  ThreadedWorkArray<double> xs;          // coordinates axis after axis (for the direct kernel)
  std::vector<double> W;         // weight of each cell
  // What the window scans read of each cell, side by side (one cache line serves four cells).
  struct Brief {
    double W;
    std::int32_t count;     // sources
    std::int32_t expanded;  // 1: its moments are formed
  };
  std::vector<Brief> brief;
  std::vector<char> expanded;    // whether a cell's moments are formed
  std::vector<double> mean;      // weighted mean of each cell's points (d per cell)
  std::vector<double> var;       // weighted mean squared distance from it
  long double total = 0.0L;
  double wmax = 0.0;
  double cell_wmax = 0.0;  // the largest weight of a cell
  // Per axis: the distinct cell coordinates in ascending order and the weight of the cells at
  // or below each (the slabs' weights for the bound of what a window leaves out).
  std::vector<std::int64_t> axis_coord[3];
  std::vector<double> axis_below[3];
  // Where the axis has few coordinates: the same sums by coordinate, axis_prefix[a][v] the
  // weight below v (span + 1 entries).
  std::vector<double> axis_prefix[3];
  // The weight of the cells whose coordinate on axis a is below lo or above hi.
  double outside(int a, std::int64_t lo, std::int64_t hi) const {
    if (!axis_prefix[a].empty()) {
      const std::vector<double> &pre = axis_prefix[a];
      const std::int64_t top = static_cast<std::int64_t>(pre.size()) - 1;
      const double below = pre[static_cast<std::size_t>(std::clamp<std::int64_t>(lo, 0, top))];
      const double upto = pre[static_cast<std::size_t>(std::clamp<std::int64_t>(hi + 1, 0, top))];
      return below + (pre.back() - upto);
    }
    const std::vector<std::int64_t> &c = axis_coord[a];
    const std::vector<double> &b = axis_below[a];
    const std::size_t i = static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), lo) - c.begin());
    const std::size_t j = static_cast<std::size_t>(std::upper_bound(c.begin(), c.end(), hi) - c.begin());
    const double below = i > 0 ? b[i - 1] : 0.0, upto = j > 0 ? b[j - 1] : 0.0;
    return below + (b.back() - upto);
  }
};

// The window's bounds per offset |delta| (0 .. R on every axis), products over the axes.
struct OffsetBound {
  double near;    // e^(-dmax^2)
  double far;     // e^(-dmin^2): at least each pair's kernel value
  double series;  // (prod (1 + rho) - 1) e^(-dmin^2)
  double round;   // kRound spread e^(-dmin^2)
  double grow;    // prod (1 + rho)
  bool inner;     // within kInnerCells on every axis
};

struct OffsetTable {
  std::int64_t R = 0;
  int d = 0;
  std::vector<OffsetBound> at;
  const OffsetBound &of(const std::int64_t *delta) const {
    std::size_t k = 0;
    for (int a = 0; a < d; ++a)
      k = k * static_cast<std::size_t>(R + 1) + static_cast<std::size_t>(std::llabs(delta[a]));
    return at[k];
  }
};

OffsetTable offset_table(const Orders &o, int d, double eps) {
  OffsetTable tab;
  tab.R = o.R;
  tab.d = d;
  if (o.axis.empty()) return tab;
  const std::int64_t side = o.R + 1;
  std::int64_t size = 1;
  for (int a = 0; a < d; ++a) size *= side;
  tab.at.resize(static_cast<std::size_t>(size));
  for (std::int64_t k = 0; k < size; ++k) {
    double near = 1.0, far = 1.0, grow = 1.0, spread = 1.0;
    bool inner = true;
    std::int64_t rest = k;
    for (int a = 0; a < d; ++a) {
      const std::size_t v = static_cast<std::size_t>(rest % side);
      rest /= side;
      inner = inner && v <= kInnerCells;
      near *= o.near[v];
      far *= o.far[v];
      grow *= o.grow[v];
      spread *= o.spread[v];
    }
    // Offsets whose pairs are each within kRelShare * eps of their own contribution add at most
    // that share of every target's sum: they need no part of the budget against the lower bound.
    const double series = grow - 1.0 <= kRelShare * eps ? 0.0 : (grow - 1.0) * far;
    tab.at[static_cast<std::size_t>(k)] = {near, far, series, kRound * spread * far, grow, inner};
  }
  return tab;
}

// The sums over every cell's window (R cells on each axis) that the checks need, for every cell
// of a dense two-dimensional grid: each a product of per-axis factors of the offset, so each
// is two passes of a one-dimensional convolution. The series factor (prod (1 + rho) - 1) e^(-dmin^2)
// is the difference of two such products (the offsets whose series counts relatively subtracted
// per target cell).
struct WindowSums {
  bool ok = false;
  std::int64_t scan = 0;  // cells scanned per target cell: this many on every axis
  std::int64_t R = 0, n1 = 1;
  // The fields below, summed along axis 1 only (the row's part of the window), per grid cell.
  enum { kNear, kGrow, kFar, kRound_, kExp, kInside, kCells, kAll, kDirect, kFields };
  ThreadedWorkArray<std::array<double, kFields>> row;
  // The window's sums at cell (i, j): sum W e^(-dmax^2); over the expanded cells, sum W prod
  // (1 + rho) e^(-dmin^2), sum W e^(-dmin^2), sum W (count + steps) spread e^(-dmin^2) and their
  // sources; sum W; the occupied cells; the sources, and those of the cells not expanded.
  std::array<double, kFields> at(std::int64_t i, std::int64_t j, std::int64_t n0,
                                 const std::vector<double> *k) const {
    std::array<double, kFields> v{};
    const std::int64_t lo = std::max<std::int64_t>(0, i - R), hi = std::min(n0 - 1, i + R);
    for (std::int64_t q = lo; q <= hi; ++q) {
      const std::size_t dq = static_cast<std::size_t>(std::llabs(q - i));
      const std::array<double, kFields> &r = row[static_cast<std::size_t>(q * n1 + j)];
      for (int f = 0; f < kFields; ++f) v[f] += k[f][dq] * r[f];
    }
    return v;
  }
  std::vector<double> kern[kFields];  // per-axis factors by |offset|
};

WindowSums window_sums(const Grid &g, const SourceSide &s, const Orders &o, const OffsetTable &tab,
                       double steps, bool threaded) {
  WindowSums ws;
  if (g.d != 2 || s.cells.dense.empty() || o.axis.empty()) return ws;
  // The offsets whose series counts relatively, scanned per target cell with the inner ones.
  ws.scan = static_cast<std::int64_t>(kInnerCells);
  for (std::int64_t a = 0; a <= o.R; ++a)
    for (std::int64_t b = 0; b <= o.R; ++b) {
      const std::int64_t delta[2] = {a, b};
      if (tab.of(delta).series == 0.0) ws.scan = std::max(ws.scan, std::max(a, b));
    }
  if (ws.scan + 2 > o.R) return ws;  // the scan would be most of the window
  const std::int64_t n1 = g.span[1], R = o.R;
  ws.R = R;
  ws.n1 = n1;
  const std::size_t side = static_cast<std::size_t>(R + 1);
  for (auto &k : ws.kern) k.assign(side, 1.0);
  for (std::size_t v = 0; v < side; ++v) {
    ws.kern[WindowSums::kNear][v] = o.near[v];
    ws.kern[WindowSums::kGrow][v] = o.grow[v] * o.far[v];
    ws.kern[WindowSums::kFar][v] = o.far[v];
    ws.kern[WindowSums::kRound_][v] = o.spread[v] * o.far[v];
  }
  // Each source cell spread along its row, in cell order (one result for any thread count): the
  // rows (zeroed and filled by one thread each, which touches their pages first) on the threads
  // where the row table is there.
  ws.row.resize(static_cast<std::size_t>(g.span[0] * n1));
  const std::vector<std::int64_t> &rf = s.cells.row_first;
  const bool by_rows = static_cast<std::int64_t>(rf.size()) == g.span[0] + 1;
  if (!by_rows) std::fill(ws.row.begin(), ws.row.end(), std::array<double, WindowSums::kFields>{});
  const std::int64_t rows = by_rows ? g.span[0] : 1;
#pragma omp parallel for schedule(dynamic, 16) if (threaded && by_rows)
  for (std::int64_t gr = 0; gr < rows; ++gr) {
    if (by_rows)
      std::fill(ws.row.begin() + gr * n1, ws.row.begin() + (gr + 1) * n1,
                std::array<double, WindowSums::kFields>{});
    for (std::int64_t c = by_rows ? rf[gr] : 0; c < (by_rows ? rf[gr + 1] : s.cells.count()); ++c) {
      const SourceSide::Brief &cb = s.brief[static_cast<std::size_t>(c)];
      const std::int64_t key = static_cast<std::int64_t>(s.cells.key[c]);
      const std::int64_t j = key % n1, base = key - j;
      const double e = cb.expanded != 0 ? 1.0 : 0.0;
      const double f[WindowSums::kFields] = {cb.W, e * cb.W, e * cb.W,
                                             e * cb.W * (static_cast<double>(cb.count) + steps),
                                             e * static_cast<double>(cb.count), cb.W, 1.0,
                                             static_cast<double>(cb.count),
                                             (1.0 - e) * static_cast<double>(cb.count)};
      const std::int64_t lo = std::max<std::int64_t>(0, j - R), hi = std::min(n1 - 1, j + R);
      for (std::int64_t q = lo; q <= hi; ++q) {
        const std::size_t dq = static_cast<std::size_t>(std::llabs(q - j));
        std::array<double, WindowSums::kFields> &r = ws.row[static_cast<std::size_t>(base + q)];
        for (int k = 0; k < WindowSums::kFields; ++k) r[k] += ws.kern[k][dq] * f[k];
      }
    }
  }
  ws.ok = true;
  return ws;
}

// The tests' cross-check of the window sums (grid_cross_check in grid_sum.h).
std::atomic<bool> grid_cross_checking{false};
double grid_cross_gap = 0.0;
std::int64_t grid_cross_cells = 0;

// How a target cell sums.
enum class Mode : char { expanded, window_direct, widened };

struct Plan {
  std::vector<Mode> mode;
  std::vector<std::int64_t> rings;  // widened: the window's half-width; -1: every source
  // Expanded and window_direct: source cells of the window summed directly are left out where
  // their bound W e^(-dmin^2) is at most this (0: none left out).
  std::vector<double> tau;
  double direct_pairs = 0.0;
  // Target cells of more than kHeavyPairs direct pairs, ascending.
  std::vector<std::int64_t> heavy;
  // Of those, the pairs of target cells summed directly over their window for their series
  // check alone (the expansions' orders would serve them if tighter).
  double series_pairs = 0.0;
  bool any_expanded = false;
};

Plan plan_cells(const Grid &g, const SourceSide &s, const Cells &t, const Orders &o, double eps,
                double floor, bool threaded) {
  const int d = g.d;
  const std::int64_t ntc = t.count();
  Plan plan;
  plan.mode.resize(static_cast<std::size_t>(ntc));
  plan.rings.assign(static_cast<std::size_t>(ntc), 0);
  plan.tau.assign(static_cast<std::size_t>(ntc), 0.0);
  const double w = g.w;
  const double margin = 1e-9;
  const double total = static_cast<double>(s.total);
  // Directly summed pairs per target cell, added in cell order afterwards (the same total for
  // any number of threads).
  std::vector<double> pairs_of(static_cast<std::size_t>(ntc), 0.0);
  std::vector<char> series_failed(static_cast<std::size_t>(ntc), 0);
  bool any = false;
  const std::int64_t R = o.R;
  const double steps = static_cast<double>(d * (2 * R + 1) + 8 * d * o.M + 64);
  const std::int64_t stage_terms =
      (2 * o.R_exp + 1) * static_cast<std::int64_t>(std::pow(o.P, d)) * o.M;
  // Per source cell of the window: its bound W e^(-dmin^2), its sources, whether expanded.
  struct Near {
    double bound, count;
    bool expanded;
  };
  std::vector<Near> window_cells;
  const OffsetTable tab = offset_table(o, d, eps);
  // e^(-dk^2) of the slabs beyond the window, dk = (k - 1) w for k = R + 1 .. R + kSlabs + 1.
  double slab_exp[kSlabs + 1];
  for (std::int64_t k = R + 1; k <= R + kSlabs + 1; ++k) {
    const double dk = static_cast<double>(k - 1) * w * (1.0 - margin);
    slab_exp[k - R - 1] = std::exp(-dk * dk);
  }
  const double edge_exp = std::exp(-static_cast<double>(R * R) * w * w);
  const WindowSums ws = window_sums(g, s, o, tab, steps, threaded);
#pragma omp parallel for schedule(dynamic, 16) reduction(|| : any) if (threaded) firstprivate(window_cells)
  for (std::int64_t tc = 0; tc < ntc; ++tc) {
    window_cells.clear();
    std::int64_t c[3] = {0, 0, 0};
    g.coords(t.key[tc], c);
    const double nT = static_cast<double>(t.size(tc));
    double tlo[3], thi[3];
    for (int a = 0; a < d; ++a) {
      tlo[a] = std::numeric_limits<double>::infinity();
      thi[a] = -tlo[a];
    }
    for (std::int64_t p = t.start[tc]; p < t.start[tc + 1]; ++p)
      for (int a = 0; a < d; ++a) {
        tlo[a] = std::min(tlo[a], t.u[p * d + a]);
        thi[a] = std::max(thi[a], t.u[p * d + a]);
      }
    double lb = 0.0, err = 0.0, n_exp = 0.0;
    double inside = 0.0, ncells = 0.0, win_all = 0.0, win_dir = 0.0;
    // Near cells: Jensen's inequality, sum_i w_i e^(-|y - x_i|^2) >= W e^(-(|y - mean|^2 + var)),
    // with the farthest target of the cell from the mean.
    auto jensen = [&](std::int64_t sc, double W) {
      double z = s.var[sc];
      for (int a = 0; a < d; ++a) {
        const double mu = s.mean[sc * d + a];
        const double far_a = std::max(std::fabs(mu - tlo[a]), std::fabs(thi[a] - mu));
        z += far_a * far_a;
      }
      return W * std::exp(-(z * (1.0 + 1e-9) + 1e-12));
    };
    // Every cell of the window scanned.
    auto scan = [&](double &lb_, double &err_, double &n_exp_, double &inside_, double &ncells_) {
      for_each_cell(g, s.cells, c, R, false, [&](std::int64_t sc, const std::int64_t *delta) {
        const OffsetBound &ob = tab.of(delta);
        const SourceSide::Brief &cb = s.brief[static_cast<std::size_t>(sc)];
        const double W = cb.W;
        lb_ += ob.inner ? jensen(sc, W) : W * ob.near;
        inside_ += W;
        const double nS = static_cast<double>(cb.count);
        window_cells.push_back({W * ob.far, nS, cb.expanded != 0});
        if (cb.expanded != 0) {
          err_ += (ob.series + (nS + steps) * ob.round) * W;
          n_exp_ += nS;
        }
      });
      ncells_ = static_cast<double>(window_cells.size());
    };
    if (ws.ok) {
      // The window's sums from the grid's convolutions; the cells within ws.scan scanned for
      // Jensen's bound (the inner ones) and for the offsets whose series counts relatively.
      const std::uint64_t key = t.key[tc];
      double inner_near = 0.0, rel_series = 0.0;
      for_each_cell(g, s.cells, c, ws.scan, false, [&](std::int64_t sc, const std::int64_t *delta) {
        const OffsetBound &ob = tab.of(delta);
        const SourceSide::Brief &cb = s.brief[static_cast<std::size_t>(sc)];
        const double W = cb.W;
        if (cb.expanded != 0 && ob.series == 0.0) rel_series += (ob.grow - 1.0) * ob.far * W;
        if (!ob.inner) return;
        lb += jensen(sc, W);
        inner_near += W * ob.near;
      });
      const std::array<double, WindowSums::kFields> v =
          ws.at(static_cast<std::int64_t>(key / g.stride[0]), static_cast<std::int64_t>(key % g.stride[0]), g.span[0], ws.kern);
      const double cn = v[WindowSums::kNear], cg = v[WindowSums::kGrow];
      const double cr = kRound * v[WindowSums::kRound_];
      // The convolutions' rounding: relative 1e-12 of their terms' sum, far above what sums of
      // at most (2R + 1)^2 products lose.
      lb += std::max(0.0, cn * (1.0 - 1e-12) - inner_near * (1.0 + 1e-12));
      err = std::max(0.0, cg - v[WindowSums::kFar] - rel_series * (1.0 - 1e-12)) + cr +
            1e-12 * (cg + cr);
      n_exp = v[WindowSums::kExp];
      inside = v[WindowSums::kInside] * (1.0 - 1e-12);
      ncells = v[WindowSums::kCells];
      win_all = v[WindowSums::kAll];
      win_dir = v[WindowSums::kDirect];
      if (grid_cross_checking.load(std::memory_order_relaxed)) {
        double l2 = 0.0, e2 = 0.0, n2 = 0.0, i2 = 0.0, c2 = 0.0;
        scan(l2, e2, n2, i2, c2);
        window_cells.clear();
        // The series bound counts against eps times the lower bound: compared in its units.
        const double gap = std::max({std::fabs(lb - l2) / l2, std::fabs(err - e2) / l2,
                                     std::fabs(inside - i2) / i2, std::fabs(ncells - c2),
                                     (n_exp > 0.0) != (n2 > 0.0) ? 1.0 : 0.0});
#pragma omp critical(grid_cross_check)
        {
          grid_cross_gap = std::max(grid_cross_gap, gap);
          ++grid_cross_cells;
        }
      }
    } else if (!o.axis.empty()) {
      scan(lb, err, n_exp, inside, ncells);
    }
    // inside: a sum of at most window_count terms in double, each step off by half an ulp.
    const double out_w = std::max(0.0, static_cast<double>(s.total - static_cast<long double>(inside))) +
                         1e-15 * total + 1.2e-16 * ncells * inside;
    double drop = out_w * edge_exp;
    {
      // Slab by slab: a cell left out lies k > R cells away on some axis, so at least (k - 1) w
      // away; the weight at k cells on axis a is the difference of two slab weights.
      double slabs = 0.0;
      for (int a = 0; a < d; ++a) {
        double prev = s.outside(a, c[a] - R, c[a] + R);
        for (std::int64_t k = R + 1; prev > 0.0; ++k) {
          const double ek = slab_exp[static_cast<std::size_t>(k - R - 1)];
          if (k > R + kSlabs) {
            slabs += prev * ek;
            break;
          }
          const double next = s.outside(a, c[a] - k, c[a] + k);
          slabs += std::max(0.0, prev - next) * ek;
          prev = next;
        }
      }
      drop = std::min(drop, slabs + 1e-15 * total * edge_exp);
    }
    const bool drop_ok = !o.axis.empty() && drop <= std::max(kDropShare * eps * lb, floor);
    const bool series_ok = err <= kSeriesShare * eps * lb;
    if (drop_ok) {
      // Cells summed directly whose bound is at most tau are left out: at most one per cell of
      // the window, kFarShare * eps * lb in all (a few larger thresholds tried on the window's
      // bounds cut the direct pairs by 3-16 % but cost as much in this loop).
      const double tau = kFarShare * eps * lb / std::max(ncells, 1.0);
      double kept_dir = 0.0, kept_all = 0.0;
      if (ws.ok) {
        // The window's sources, none left out (an upper bound of what the direct sums take).
        kept_all = win_all;
        kept_dir = win_dir;
      }
      for (const Near &nc : window_cells) {
        const double k = nc.bound > tau ? nc.count : 0.0;
        kept_all += k;
        kept_dir += nc.expanded ? 0.0 : k;
      }
      plan.tau[tc] = tau;
      const double cost_exp =
          static_cast<double>(stage_terms) + nT * std::pow(static_cast<double>(o.P), d);
      if (series_ok && n_exp > 0.0 && cost_exp + nT * kept_dir * kDirectPairCost < nT * kept_all * kDirectPairCost) {
        plan.mode[tc] = Mode::expanded;
        any = true;
        pairs_of[tc] = nT * kept_dir;
      } else {
        plan.mode[tc] = Mode::window_direct;
        series_failed[tc] = !series_ok && n_exp > 0.0;
        pairs_of[tc] = nT * kept_all;
      }
      continue;
    }
    // Widened: every source cell of the growing window summed directly, until what is left out
    // is covered by the lower bound of the included part (in logarithms: far cells underflow).
    plan.mode[tc] = Mode::widened;
    double log_lb = kNegInf;
    long double in_w = 0.0L;
    double pairs = 0.0;
    std::int64_t r = 0;
    for (;; ++r) {
      if (r > R + kMaxExtraRings) {
        r = -1;
        pairs = static_cast<double>(s.cells.start.back());
        break;
      }
      for_each_cell(g, s.cells, c, r, true, [&](std::int64_t sc, const std::int64_t *delta) {
        double dmax2 = 0.0;
        for (int a = 0; a < d; ++a) {
          const double hi = (static_cast<double>(std::llabs(delta[a])) + 1.0) * w * (1.0 + margin);
          dmax2 += hi * hi;
        }
        log_lb = log_add(log_lb, std::log(s.W[sc]) - dmax2);
        in_w += s.W[sc];
        pairs += static_cast<double>(s.cells.size(sc));
      });
      const double left = static_cast<double>(s.total - in_w);
      if (!(left > 1e-15 * total)) break;  // everything in (up to rounding of the sums)
      const double log_drop = std::log(left + 1e-15 * total) -
                              static_cast<double>(r * r) * w * w * (1.0 - margin);
      if (log_drop <= std::max(std::log(kDropShare * eps) + log_lb, std::log(floor))) break;
    }
    plan.rings[tc] = r;
    pairs_of[tc] = nT * pairs;
  }
  for (std::int64_t tc = 0; tc < ntc; ++tc) {
    plan.direct_pairs += pairs_of[tc];
    if (series_failed[tc] != 0) plan.series_pairs += pairs_of[tc];
    if (pairs_of[tc] > kHeavyPairs) plan.heavy.push_back(tc);
  }
  plan.any_expanded = any;
  return plan;
}

// The expansions of one transform: A tensors (P^d) for the target cells in expanded mode.
struct Expansions {
  std::vector<std::int64_t> slot;  // per target cell: index into A, or -1
  ThreadedWorkArray<double> A;
  bool ok = true;  // false: the tensors would outgrow the memory allowed (nothing computed)
};

// Cells of a stage from which its bookkeeping loops run on the threads.
constexpr std::int64_t kManyCells = 20000;

Expansions expand(const Grid &g, const SourceSide &s, const Cells &t, const Plan &plan,
                  const Orders &o, bool threaded, double max_doubles) {
  const int d = g.d, P = o.P, M = o.M;
  const std::int64_t R = o.R_exp;  // offsets beyond have no expansion
  Expansions failed;
  failed.ok = false;
  // Stage 0: the moments of the expanded source cells.
  std::vector<std::int64_t> cells;
  for (std::int64_t sc = 0; sc < s.cells.count(); ++sc)
    if (s.expanded[sc]) cells.push_back(sc);
  std::int64_t in_count = static_cast<std::int64_t>(cells.size());
  std::vector<std::int64_t> in_c(static_cast<std::size_t>(in_count * d));
  std::int64_t in_size = 1;
  for (int a = 0; a < d; ++a) in_size *= M;
  if (static_cast<double>(in_count) * static_cast<double>(in_size) > max_doubles) return failed;
  // The moments are formed in the first stage, a group of cells at a time into memory of the
  // thread's that stays in cache (there they feed the translation at once), unless one group
  // holds so large a share of the cells that the threads would wait for it.
#pragma omp parallel for schedule(static) if (threaded && in_count > kManyCells)
  for (std::int64_t i = 0; i < in_count; ++i) g.coords(s.cells.key[cells[i]], in_c.data() + i * d);
  ThreadedWorkArray<double> in_data;
  auto moments_of = [&](std::int64_t i, double *mu, std::vector<double> &off) {
    const std::int64_t sc = cells[i];
    off.resize(static_cast<std::size_t>(s.cells.size(sc) * d));
    offsets(g, s.cells, sc, off.data());
    grid_moments(d, off.data(), s.cells.w.data() + s.cells.start[sc], s.cells.size(sc), M, mu);
  };
  // The target cells in expanded mode, and their prefixes per stage.
  std::vector<std::int64_t> targets;
  for (std::int64_t tc = 0; tc < t.count(); ++tc)
    if (plan.mode[tc] == Mode::expanded) targets.push_back(tc);
  const std::int64_t nt = static_cast<std::int64_t>(targets.size());
  std::vector<std::int64_t> tcoord(targets.size() * static_cast<std::size_t>(d));
#pragma omp parallel for schedule(static) if (threaded && nt > 4096)
  for (std::int64_t i = 0; i < nt; ++i) g.coords(t.key[targets[i]], tcoord.data() + i * d);
  for (int a = 0; a < d; ++a) {
    // Prefixes (I_0 .. I_a) of the expanded target cells, as integers, ascending.
    std::vector<std::uint64_t> prefix;
    prefix.reserve(targets.size());
    auto enc = [&](const std::int64_t *c, int len) {
      std::uint64_t v = 0;
      for (int k = 0; k < len; ++k) v = v * static_cast<std::uint64_t>(g.span[k]) + static_cast<std::uint64_t>(c[k]);
      return v;
    };
    prefix.resize(targets.size());
#pragma omp parallel for schedule(static) if (threaded && nt > 4096)
    for (std::int64_t i = 0; i < nt; ++i) prefix[i] = enc(tcoord.data() + i * d, a + 1);
    prefix.erase(std::unique(prefix.begin(), prefix.end()), prefix.end());  // sorted: keys are
    // Inputs ordered by the other coordinates, then by coordinate a.
    std::vector<std::int64_t> order(static_cast<std::size_t>(in_count));
    // The bookkeeping below on the threads only for many cells (for a thousand or so, waking the
    // threads costs more than the loops: 0.6 ms a stage on 15 threads in the classical cube).
    const bool many = threaded && in_count > kManyCells;
    {
      ThreadedWorkArray<std::uint64_t> k(static_cast<std::size_t>(in_count));
      ThreadedWorkArray<std::uint32_t> idx(static_cast<std::size_t>(in_count));
#pragma omp parallel for schedule(static) if (many)
      for (std::int64_t i = 0; i < in_count; ++i) {
        const std::int64_t *ci = in_c.data() + i * d;
        std::uint64_t v = 0;
        for (int q = 0; q < d; ++q)
          if (q != a) v = v * static_cast<std::uint64_t>(g.span[q]) + static_cast<std::uint64_t>(ci[q]);
        k[i] = v * static_cast<std::uint64_t>(g.span[a]) + static_cast<std::uint64_t>(ci[a]);
        idx[i] = static_cast<std::uint32_t>(i);
      }
      radix_sort(k, idx, top_bits(g));
      for (std::int64_t i = 0; i < in_count; ++i) order[i] = idx[i];
    }
    // Groups: runs with the same other coordinates.
    std::vector<std::int64_t> group;
    for (std::int64_t i = 0; i < in_count; ++i) {
      bool same = i > 0;
      if (same) {
        const std::int64_t *cx = in_c.data() + order[i - 1] * d, *cy = in_c.data() + order[i] * d;
        for (int k = 0; k < d; ++k) same = same && (k == a || cx[k] == cy[k]);
      }
      if (!same) group.push_back(i);
    }
    const std::int64_t ng = static_cast<std::int64_t>(group.size());
    group.push_back(in_count);
    // Outputs of each group: the values I of coordinate a with a target prefix (I_0 .. I_(a-1), I)
    // and an input within R of I.
    std::vector<std::vector<std::int64_t>> outs(static_cast<std::size_t>(ng));
#pragma omp parallel for schedule(dynamic, 1) if (many)
    for (std::int64_t gi = 0; gi < ng; ++gi) {
      const std::int64_t *c0 = in_c.data() + order[group[gi]] * d;
      const std::int64_t jlo = c0[a], jhi = in_c[order[group[gi + 1] - 1] * d + a];
      std::int64_t base[3] = {0, 0, 0};
      for (int k = 0; k < a; ++k) base[k] = c0[k];
      base[a] = std::max<std::int64_t>(0, jlo - R);
      const std::uint64_t plo = enc(base, a + 1);
      base[a] = std::min<std::int64_t>(g.span[a] - 1, jhi + R);
      const std::uint64_t phi = enc(base, a + 1);
      auto it = std::lower_bound(prefix.begin(), prefix.end(), plo);
      std::int64_t next = group[gi];  // first input not yet below I - R
      for (; it != prefix.end() && *it <= phi; ++it) {
        const std::int64_t I = static_cast<std::int64_t>(*it % static_cast<std::uint64_t>(g.span[a]));
        while (next < group[gi + 1] && in_c[order[next] * d + a] < I - R) ++next;
        if (next < group[gi + 1] && in_c[order[next] * d + a] <= I + R) outs[gi].push_back(I);
      }
    }
    std::vector<std::int64_t> first(static_cast<std::size_t>(ng + 1), 0);
    for (std::int64_t gi = 0; gi < ng; ++gi)
      first[gi + 1] = first[gi] + static_cast<std::int64_t>(outs[gi].size());
    const std::int64_t out_count = first[ng];
    std::int64_t outer = 1, inner = 1;
    for (int k = 0; k < a; ++k) outer *= P;
    for (int k = a + 1; k < d; ++k) inner *= M;
    const std::int64_t out_size = outer * P * inner;
    if (static_cast<double>(out_count) * static_cast<double>(out_size) > max_doubles) return failed;
    std::vector<std::int64_t> out_c(static_cast<std::size_t>(out_count * d));
    ThreadedWorkArray<double> out_data(static_cast<std::size_t>(out_count * out_size));
    // Output `slot` of group gi from the inputs at input(i) (i in the order of the group).
    auto one_slot = [&](std::int64_t slot, std::int64_t gi, auto input) {
      const std::int64_t I = outs[gi][static_cast<std::size_t>(slot - first[gi])];
      std::int64_t *oc = out_c.data() + slot * d;
      for (int k = 0; k < d; ++k) oc[k] = in_c[order[group[gi]] * d + k];
      oc[a] = I;
      double *dst = out_data.data() + slot * out_size;
      // The first input of the group not below I - R (ascending in coordinate a).
      std::int64_t lo = group[gi], hi = group[gi + 1];
      while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (in_c[order[mid] * d + a] < I - R) lo = mid + 1;
        else hi = mid;
      }
      std::vector<AxisInput> inputs;
      for (std::int64_t i = lo; i < group[gi + 1]; ++i) {
        const std::int64_t j = in_c[order[i] * d + a];
        if (j > I + R) break;
        const AxisOrders &ax = o.axis[static_cast<std::size_t>(std::llabs(I - j))];
        inputs.push_back({input(i), o.matrix(I - j), ax.p + ax.q - 1});
      }
      // The tensors' indices turn round: [j_a][rest] in, [rest][n_a] out (grid_translate).
      grid_translate(inputs.data(), static_cast<int>(inputs.size()), P, outer * inner, dst);
    };
    std::int64_t largest = 0;
    for (std::int64_t gi = 0; gi < ng; ++gi) largest = std::max(largest, group[gi + 1] - group[gi]);
    const std::int64_t workers = threaded ? omp_get_max_threads() : 1;
    if (a == 0 && largest * 4 * workers <= in_count + 4 * workers) {
      // Group by group (each output summed by one thread over its inputs in ascending order).
#pragma omp parallel if (threaded)
      {
        std::vector<double> mom, off;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t gi = 0; gi < ng; ++gi) {
          if (first[gi] == first[gi + 1]) continue;  // no target cell within reach
          const std::int64_t g0 = group[gi];
          mom.resize(static_cast<std::size_t>((group[gi + 1] - g0) * in_size));
          for (std::int64_t i = g0; i < group[gi + 1]; ++i)
            moments_of(order[i], mom.data() + (i - g0) * in_size, off);
          for (std::int64_t slot = first[gi]; slot < first[gi + 1]; ++slot)
            one_slot(slot, gi, [&](std::int64_t i) { return mom.data() + (i - g0) * in_size; });
        }
      }
    } else {
      if (a == 0) {
        in_data.resize(static_cast<std::size_t>(in_count * in_size));
#pragma omp parallel if (threaded)
        {
          std::vector<double> off;
#pragma omp for schedule(dynamic, 16)
          for (std::int64_t i = 0; i < in_count; ++i) moments_of(i, in_data.data() + i * in_size, off);
        }
      }
      // Slot by slot (a group, a column of the grid, may hold a large share of the work): each
      // output is summed by one thread over its inputs in ascending order.
#pragma omp parallel for schedule(dynamic, 4) if (threaded)
      for (std::int64_t slot = 0; slot < out_count; ++slot) {
        const std::int64_t gi =
            static_cast<std::int64_t>(std::upper_bound(first.begin(), first.end(), slot) - first.begin()) - 1;
        one_slot(slot, gi, [&](std::int64_t i) { return in_data.data() + order[i] * in_size; });
      }
    }
    in_c.swap(out_c);
    in_data.swap(out_data);
    in_count = out_count;
    in_size = out_size;
  }
  // The last stage's cells are target cells.
  Expansions e;
  e.slot.assign(static_cast<std::size_t>(t.count()), -1);
  // Each last-stage cell is a distinct target cell.
#pragma omp parallel for schedule(static) if (threaded && in_count > 4096)
  for (std::int64_t i = 0; i < in_count; ++i) {
    const std::uint64_t k = g.key(in_c.data() + i * d);
    const auto it = std::lower_bound(t.key.begin(), t.key.end(), k);
    e.slot[it - t.key.begin()] = i;
  }
  e.A.swap(in_data);
  return e;
}

// res[p] += the direct sum of the sources [i0, i1) at the targets [j0, j1) (sorted orders).
void direct_points(const Grid &g, const SourceSide &s, std::int64_t i0, std::int64_t i1,
                   const Cells &t, std::int64_t j0, std::int64_t j1, double *res) {
  const int d = g.d;
  const std::int64_t ns = s.cells.start.back();
  if (s.wmax <= kKernelWeightLimit) {
    double part[kDirectRun];
    for (std::int64_t j = j0; j < j1; j += kDirectRun) {
      const std::int64_t cnt = std::min<std::int64_t>(kDirectRun, j1 - j);
      direct_run(d, Units{}, SourceRun{s.xs.data(), ns, s.cells.w.data(), i0, i1},
                 TargetSet{t.u.data() + j * d, d, 1, cnt}, part);
      for (std::int64_t k = 0; k < cnt; ++k) res[j + k] += part[k];
    }
    return;
  }
  for (std::int64_t j = j0; j < j1; ++j) {
    double sum = 0.0;
    for (std::int64_t i = i0; i < i1; ++i) {
      double d2 = 0.0;
      for (int a = 0; a < d; ++a) {
        const double diff = t.u[j * d + a] - s.xs[a * ns + i];
        d2 += diff * diff;
      }
      const double wi = s.cells.w[i];
      sum += d2 <= 700.0 ? wi * std::exp(-d2) : std::exp(std::log(wi) - d2);
    }
    res[j] += sum;
  }
}

// res (sorted target order) = the transform of one source side at the targets.
void run_cells(const Grid &g, const SourceSide &s, const Cells &t, const Plan &plan,
               const Orders &o, const Expansions &e, bool threaded, double *res) {
  const int d = g.d;
  const std::int64_t ntc = t.count();
  const OffsetTable tab = offset_table(o, d, 0.0);  // only .far is read here
  std::vector<char> is_heavy(static_cast<std::size_t>(ntc), 0);
  for (std::int64_t tc : plan.heavy) is_heavy[static_cast<std::size_t>(tc)] = 1;
  const std::int64_t nheavy = static_cast<std::int64_t>(plan.heavy.size());
#pragma omp parallel if (threaded)
  {
    std::vector<double> off;
    auto one = [&](std::int64_t tc) {
      const std::int64_t j0 = t.start[tc], j1 = t.start[tc + 1];
      std::int64_t c[3] = {0, 0, 0};
      g.coords(t.key[tc], c);
      const Mode mode = plan.mode[tc];
      const bool use_expansion = mode == Mode::expanded && e.slot[tc] >= 0;
      if (use_expansion) {
        off.resize(static_cast<std::size_t>((j1 - j0) * d));
        offsets(g, t, tc, off.data());
        std::int64_t size = 1;
        for (int a = 0; a < d; ++a) size *= o.P;
        grid_evaluate(d, e.A.data() + e.slot[tc] * size, o.P, off.data(), j1 - j0, res + j0);
      } else {
        std::fill(res + j0, res + j1, 0.0);
      }
      // Consecutive cells summed directly make one run of sources.
      std::int64_t run0 = 0, run1 = 0;
      const double tau = plan.tau[tc];
      auto add = [&](std::int64_t sc, const std::int64_t *delta) {
        const SourceSide::Brief &cb = s.brief[static_cast<std::size_t>(sc)];
        if (use_expansion && cb.expanded != 0) return;
        if (tau > 0.0 && cb.W * tab.of(delta).far <= tau) return;
        if (s.cells.start[sc] != run1) {
          if (run1 > run0) direct_points(g, s, run0, run1, t, j0, j1, res);
          run0 = s.cells.start[sc];
        }
        run1 = s.cells.start[sc + 1];
      };
      if (mode == Mode::widened) {
        if (plan.rings[tc] < 0) {
          for (std::int64_t sc = 0; sc < s.cells.count(); ++sc) add(sc, nullptr);
        } else {
          for (std::int64_t r = 0; r <= plan.rings[tc]; ++r) for_each_cell(g, s.cells, c, r, true, add);
        }
      } else if (tau > 0.0 && !o.axis.empty()) {
        // Rows: past the offset where even the heaviest cell's bound is at most tau, every cell
        // is left out (up to the rounding of the products, far below the shares' slack).
        auto reach = [&](const std::int64_t *off) {
          double f = s.cell_wmax;
          for (int a = 0; a + 1 < d; ++a) f *= o.far[static_cast<std::size_t>(std::llabs(off[a]))];
          std::int64_t k = o.R;
          while (k >= 0 && f * o.far[static_cast<std::size_t>(k)] <= tau) --k;
          return k;
        };
        for_each_cell(g, s.cells, c, o.R, false, add, reach);
      } else {
        for_each_cell(g, s.cells, c, o.R, false, add);
      }
      if (run1 > run0) direct_points(g, s, run0, run1, t, j0, j1, res);
    };
    // The heavy cells first, each on its own; then the others (each cell's sums are its own,
    // so the order changes no bits).
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int64_t k = 0; k < nheavy; ++k) one(plan.heavy[static_cast<std::size_t>(k)]);
#pragma omp for schedule(dynamic, 8)
    for (std::int64_t tc = 0; tc < ntc; ++tc)
      if (is_heavy[static_cast<std::size_t>(tc)] == 0) one(tc);
  }
}

SourceSide source_side(const Grid &g, const Points &pts, std::int64_t n) {
  SourceSide s;
  const int d = g.d;
  const bool threaded = n > kThreadedPoints;
  s.xs.resize(static_cast<std::size_t>(n * d));
  s.cells = bin_points(g, pts, n, true, false, nullptr, s.xs.data());
  const std::int64_t nc = s.cells.count();
  s.W.resize(static_cast<std::size_t>(nc));
  s.expanded.resize(static_cast<std::size_t>(nc));
  s.mean.resize(static_cast<std::size_t>(nc * d));
  s.var.resize(static_cast<std::size_t>(nc));
  std::vector<long double> wsum(static_cast<std::size_t>(nc));
  double wmax = 0.0;
#pragma omp parallel for schedule(dynamic, 256) reduction(max : wmax) if (threaded)
  for (std::int64_t c = 0; c < nc; ++c) {
    long double sum = 0.0L;
    for (std::int64_t p = s.cells.start[c]; p < s.cells.start[c + 1]; ++p) {
      sum += s.cells.w[p];
      wmax = std::max(wmax, s.cells.w[p]);
    }
    wsum[c] = sum;
    s.W[c] = static_cast<double>(sum);
    s.expanded[c] = s.cells.size(c) >= kMinExpanded;
    double mu[3] = {0.0, 0.0, 0.0}, v = 0.0;
    for (std::int64_t p = s.cells.start[c]; p < s.cells.start[c + 1]; ++p)
      for (int a = 0; a < d; ++a) mu[a] += s.cells.w[p] * s.cells.u[p * d + a];
    for (int a = 0; a < d; ++a) mu[a] /= s.W[c];
    for (std::int64_t p = s.cells.start[c]; p < s.cells.start[c + 1]; ++p)
      for (int a = 0; a < d; ++a) {
        const double e = s.cells.u[p * d + a] - mu[a];
        v += s.cells.w[p] * e * e;
      }
    for (int a = 0; a < d; ++a) s.mean[c * d + a] = mu[a];
    s.var[c] = v / s.W[c];
  }
  s.wmax = wmax;
  s.brief.resize(static_cast<std::size_t>(nc));
  for (std::int64_t c = 0; c < nc; ++c)
    s.brief[static_cast<std::size_t>(c)] = {s.W[c], static_cast<std::int32_t>(s.cells.size(c)),
                                            s.expanded[c] != 0 ? 1 : 0};
  for (std::int64_t c = 0; c < nc; ++c) s.cell_wmax = std::max(s.cell_wmax, s.W[c]);
  for (std::int64_t c = 0; c < nc; ++c) s.total += wsum[c];
  // The cells' coordinates, for the slabs' weights along each axis.
  std::vector<std::int64_t> kc(static_cast<std::size_t>(nc * d));
#pragma omp parallel for schedule(static) if (threaded)
  for (std::int64_t c = 0; c < nc; ++c) {
    std::int64_t k[3] = {0, 0, 0};
    g.coords(s.cells.key[c], k);
    for (int a = 0; a < d; ++a) kc[c * d + a] = k[a];
  }
  for (int a = 0; a < d; ++a) {
    if (g.span[a] <= 4 * nc + 65536) {
      // Few coordinates: one slot per coordinate, filled in cell order.
      std::vector<long double> at(static_cast<std::size_t>(g.span[a]), 0.0L);
      std::vector<char> used(static_cast<std::size_t>(g.span[a]), 0);
      for (std::int64_t c = 0; c < nc; ++c) {
        const std::int64_t v = kc[c * d + a];
        at[v] += wsum[c];
        used[v] = 1;
      }
      long double run = 0.0L;
      std::vector<double> &pre = s.axis_prefix[a];
      pre.assign(static_cast<std::size_t>(g.span[a] + 1), 0.0);
      for (std::int64_t v = 0; v < g.span[a]; ++v) {
        pre[static_cast<std::size_t>(v)] = static_cast<double>(run) * (1.0 + 1e-12);
        if (!used[v]) continue;
        run += at[v];
        s.axis_coord[a].push_back(v);
        // Rounded up a little, so that differences of these sums do not undercount a slab.
        s.axis_below[a].push_back(static_cast<double>(run) * (1.0 + 1e-12));
      }
      pre.back() = static_cast<double>(run) * (1.0 + 1e-12);
      continue;
    }
    std::vector<std::pair<std::int64_t, double>> cw(static_cast<std::size_t>(nc));
    for (std::int64_t c = 0; c < nc; ++c) cw[c] = {kc[c * d + a], s.W[c]};
    std::sort(cw.begin(), cw.end());
    long double run = 0.0L;
    for (std::size_t i = 0; i < cw.size(); ++i) {
      run += cw[i].second;
      if (i + 1 < cw.size() && cw[i + 1].first == cw[i].first) continue;
      s.axis_coord[a].push_back(cw[i].first);
      s.axis_below[a].push_back(static_cast<double>(run) * (1.0 + 1e-12));
    }
  }
  return s;
}

}  // namespace

double grid_cross_check(bool on, std::int64_t *cells) {
  const double gap = grid_cross_gap;
  if (cells != nullptr) *cells = grid_cross_cells;
  grid_cross_gap = 0.0;
  grid_cross_cells = 0;
  grid_cross_checking.store(on);
  return gap;
}

bool grid_sum(int d, std::int64_t n, const double *x, const double *w, std::int64_t m,
              const double *y, const double *h, double eps, double *out, bool any_density) {
  if (d < 2 || d > 3) return false;
  if (!(eps > 0.0 && eps < 1.0)) return false;
  constexpr std::int64_t kMaxPoints = std::int64_t{1} << 31;
  if (n >= kMaxPoints || m >= kMaxPoints) return false;
  double inv_h[3];
  for (int a = 0; a < d; ++a) {
    inv_h[a] = 1.0 / h[a];
    if (!std::isfinite(inv_h[a]) || !(inv_h[a] > 0.0)) return false;
  }
  if (m <= 0) return true;
  // Weights: finite, and 0 or of a size whose products with the kernel neither overflow nor
  // underflow in the expansions.
  std::int64_t negative = 0;
  bool weights_ok = true;
  if (w != nullptr) {
#pragma omp parallel for reduction(+ : negative) reduction(&& : weights_ok) if (n > kThreadedPoints)
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = std::fabs(w[i]);
      weights_ok = weights_ok && (a == 0.0 || (a >= 1e-200 && a <= 1e200));
      negative += w[i] < 0.0 ? 1 : 0;
    }
  }
  if (!weights_ok) return false;
  auto finite_row = [d](const double *p) {
    bool ok = true;
    for (int a = 0; a < d; ++a) ok = ok && std::isfinite(p[a]);
    return ok;
  };
  // The common centre: the middle of the finite points' range on every axis.
  double lo[3], hi[3];
  for (int a = 0; a < d; ++a) {
    lo[a] = std::numeric_limits<double>::infinity();
    hi[a] = -lo[a];
  }
  // One pass (on the threads for large calls; min and max do not depend on their order) counts
  // the finite targets and the sources that count, and finds their range.
  std::int64_t finite_t = 0, used_s = 0;
  const bool big = n + m > kThreadedPoints;
#pragma omp parallel if (big)
  {
    double l[3], u[3];
    for (int a = 0; a < d; ++a) {
      l[a] = lo[a];
      u[a] = hi[a];
    }
#pragma omp for reduction(+ : finite_t) nowait
    for (std::int64_t j = 0; j < m; ++j)
      if (finite_row(y + j * d)) {
        ++finite_t;
        for (int a = 0; a < d; ++a) {
          l[a] = std::min(l[a], y[j * d + a]);
          u[a] = std::max(u[a], y[j * d + a]);
        }
      }
#pragma omp for reduction(+ : used_s) nowait
    for (std::int64_t i = 0; i < n; ++i)
      if ((w == nullptr || w[i] != 0.0) && finite_row(x + i * d)) {
        ++used_s;
        for (int a = 0; a < d; ++a) {
          l[a] = std::min(l[a], x[i * d + a]);
          u[a] = std::max(u[a], x[i * d + a]);
        }
      }
#pragma omp critical
    for (int a = 0; a < d; ++a) {
      lo[a] = std::min(lo[a], l[a]);
      hi[a] = std::max(hi[a], u[a]);
    }
  }
  // The kept points' indices, where some are left out (empty: all kept).
  std::vector<std::int64_t> tid, sid;
  if (finite_t < m)
    for (std::int64_t j = 0; j < m; ++j)
      if (finite_row(y + j * d)) tid.push_back(j);
  if (used_s < n)
    for (std::int64_t i = 0; i < n; ++i)
      if ((w == nullptr || w[i] != 0.0) && finite_row(x + i * d)) sid.push_back(i);
  if (finite_t == 0 || used_s == 0) {
    for (std::int64_t j = 0; j < m; ++j) out[j] = 0.0;
    return true;
  }
  double centre[3], umax = 0.0;
  Grid g;
  g.d = d;
  for (int a = 0; a < d; ++a) {
    centre[a] = lo[a] + 0.5 * (hi[a] - lo[a]);
    umax = std::max(umax, std::max(hi[a] - centre[a], centre[a] - lo[a]) * inv_h[a]);
  }
  // Offsets from the centre carry a relative rounding of 2^-52 each; for pairs up to 40 kernel
  // units apart (farther terms are below any allowance) that moves a term by at most
  // 80 sqrt(d) 2^-51 umax relative.
  if (!(80.0 * std::sqrt(static_cast<double>(d)) * 0x1p-51 * umax <= kCoordShare * eps)) return false;
  g.w = kCellWidth;
  if (!(umax / g.w < 0x1p40)) return false;
  const double ucell = std::floor(umax / g.w) + 1.0;
  for (int a = 0; a < d; ++a) {
    g.lo[a] = -static_cast<std::int64_t>(ucell) - 1;
    g.span[a] = 2 * static_cast<std::int64_t>(ucell) + 3;
  }
  double cells = 1.0;
  for (int a = 0; a < d; ++a) cells *= static_cast<double>(g.span[a]);
  if (!(cells < 0x1p62)) return false;
  const bool small = any_density || static_cast<double>(n) * static_cast<double>(m) <= kSmallPairs;
  // A bounding box of more cells than sources: the cells are likely sparse (the estimator's
  // workload: about 400 per source in three dimensions; in two, 1.6 at N = M = 10^5, where the
  // grid would decline after binning at a cost of 6 % of the tree's time, and 0.5 at 10^6).
  if (!small) {
    double box = 1.0;
    for (int a = 0; a < d; ++a) box *= std::ceil((hi[a] - lo[a]) * inv_h[a] / g.w) + 3.0;
    if (box > kMaxBoxCells * static_cast<double>(n)) return false;
  }
  for (int a = d - 1; a >= 0; --a)
    g.stride[a] = a == d - 1 ? 1 : g.stride[a + 1] * static_cast<std::uint64_t>(g.span[a + 1]);
  const bool threaded = n + m > kThreadedPoints;
  const bool mixed = negative > 0;
  const double floor = mixed ? 0.25e-300 : 0.5e-300;
  // The window: wide enough that what lies beyond usually falls below the budget (the check per
  // target cell decides).
  const double window =
      std::sqrt(std::log(1.0 / (kDropShare * eps)) + 0.5 * std::log(static_cast<double>(n) + 1.0)) + 0.5;
  Orders orders = make_orders(d, eps, window, g.w, 1.0);
  // Converted where read: the caller's points, about the centre in kernel units.
  Points raw;
  for (int a = 0; a < d; ++a) {
    raw.centre[a] = centre[a];
    raw.scale[a] = inv_h[a];
  }
  // Sources by sign.
  std::vector<SourceSide> sides;
  for (int sign = 0; sign < (mixed ? 2 : 1); ++sign) {
    if (!mixed && sid.empty()) {
      Points pts = raw;
      pts.x = x;
      pts.w = w;
      sides.push_back(source_side(g, pts, n));
      continue;
    }
    ThreadedWorkArray<double> su, sw;
    {
      for (std::int64_t q = 0; q < (sid.empty() ? n : static_cast<std::int64_t>(sid.size())); ++q) {
        const std::int64_t i = sid.empty() ? q : sid[q];
        const double wi = w != nullptr ? w[i] : 1.0;
        if ((wi > 0.0) != (sign == 0)) continue;
        for (int k = 0; k < d; ++k) su.push_back((x[i * d + k] - centre[k]) * inv_h[k]);
        sw.push_back(std::fabs(wi));
      }
    }
    const std::int64_t ns = static_cast<std::int64_t>(sw.size());
    Points pts;
    pts.x = su.data();
    pts.w = sw.data();
    if (ns > 0) sides.push_back(source_side(g, pts, ns));
  }
  // Sparse cells: the window scans and the direct sums would cost more than a tree. Small calls
  // (the tests' sizes) go on, as the work is bounded by their size anyway.
  if (!small) {
    std::int64_t sources = 0, cells = 0;
    for (const SourceSide &s : sides) {
      sources += s.cells.start.back();
      cells += s.cells.count();
    }
    if (static_cast<double>(sources) < kMinDensity * static_cast<double>(cells)) return false;
    if (d == 3 && cells < kMinCells3) return false;
  }
  const std::int64_t mt = finite_t;
  // Kernel units about the centre (the finite targets gathered first where some are not).
  Points tpts = raw;
  tpts.x = y;
  ThreadedWorkArray<double> tu;
  if (!tid.empty()) {
    tu.resize(static_cast<std::size_t>(mt * d));
#pragma omp parallel for schedule(static) if (big)
    for (std::int64_t q = 0; q < mt; ++q)
      for (int a = 0; a < d; ++a) tu[q * d + a] = (y[tid[q] * d + a] - centre[a]) * inv_h[a];
    tpts = Points{};
    tpts.x = tu.data();
  }
  const Cells t = bin_points(g, tpts, mt, false, true, tid.empty() ? nullptr : tid.data());
  ThreadedWorkArray<double>().swap(tu);
  std::vector<Plan> plans;
  double direct = 0.0, series_direct = 0.0;
  for (const SourceSide &s : sides) {
    plans.push_back(plan_cells(g, s, t, orders, eps, floor, threaded));
    direct += plans.back().direct_pairs;
    series_direct += plans.back().series_pairs;
  }
  // The other orders and their plans (after a swap, the first ones).
  Orders other;
  std::vector<Plan> other_plans;
  double other_direct = 0.0;
  bool swapped = false;
  if (series_direct > kTightenPairs * static_cast<double>(n + m)) {
    other = make_orders(d, eps, window, g.w, kTighten);
    for (const SourceSide &s : sides) {
      other_plans.push_back(plan_cells(g, s, t, other, eps, floor, threaded));
      other_direct += other_plans.back().direct_pairs;
    }
    if (other_direct < direct) {
      std::swap(orders, other);
      std::swap(plans, other_plans);
      std::swap(direct, other_direct);
      swapped = true;
    }
  }
  const double limit = kMaxDirectPerPoint * static_cast<double>(n + m) + kDirectAllowance;
  if (!any_density && direct > limit) return false;
  ThreadedWorkArray<double> res(static_cast<std::size_t>(mt)), neg;
  // Each side's expansions and sums; false where the tensors would outgrow their memory.
  auto sum_sides = [&](const Orders &ord, const std::vector<Plan> &pl) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Expansions e;
      if (pl[k].any_expanded) {
        // The tensors of one stage at a time: a few dozen doubles per point at most (the
        // moments of sparse cells in three dimensions would otherwise take thousands per point).
        e = expand(g, sides[k], t, pl[k], ord, threaded,
                   std::max(1e7, 32.0 * static_cast<double>((n + m) * d)));
        if (!e.ok) return false;
      } else {
        e.slot.assign(static_cast<std::size_t>(t.count()), -1);
      }
      ThreadedWorkArray<double> &r = k == 0 ? res : neg;
      r.resize(static_cast<std::size_t>(mt));
      run_cells(g, sides[k], t, pl[k], ord, e, threaded, r.data());
    }
    return true;
  };
  // The tighter orders' tensors may outgrow the memory where the first ones would not: then
  // the first ones run.
  if (!sum_sides(orders, plans) &&
      !(swapped && (any_density || other_direct <= limit) && sum_sides(other, other_plans)))
    return false;
  const bool positive_first = w == nullptr || sides.size() == 2 || negative == 0;
  if (mt < m)
    for (std::int64_t j = 0; j < m; ++j) out[j] = 0.0;
  // Written in the caller's order, scattered: the lines fetched a few dozen ahead.
  constexpr std::int64_t kAhead = 32;
#pragma omp parallel for schedule(static) if (big)
  for (std::int64_t p = 0; p < mt; ++p) {
    if (p + kAhead < mt) __builtin_prefetch(out + t.id[p + kAhead], 1);
    double v = res[p];
    if (!neg.empty()) v -= neg[p];
    else if (!positive_first) v = -v;  // only negative weights
    else v = std::max(v, 0.0);         // non-negative weights: never below 0
    out[t.id[p]] = v;
  }
  return true;
}

}  // namespace fgtcore
