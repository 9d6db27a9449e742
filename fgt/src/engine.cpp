// engine.cpp - method choice, the prepared sources and their tree, weights of mixed sign, the
// hand-over of unprofitable traversals to the exact sum, results in caller order.
#include "engine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "cost_model.h"
#include "direct.h"
#include "dual_tree.h"
#include "grid_sum.h"
#include "kd_tree.h"
#include "lattice_sum.h"
#include "line_lattice.h"
#include "line_sweep.h"
#include "series.h"
#include "wide_sum.h"
#include "work_memory.h"

namespace fgtcore {

namespace {

// Time one call may spend on the exact sum rather than approximate.
constexpr double kExactBudgetSeconds = 5e-3;

// Pairs from which the one-dimensional sweep is chosen over the tree (measured; see choose_method).
constexpr double kLineSweepPairs = 5e7;

// Pairs from which the grid is tried first in two and three dimensions (it declines, and the tree
// runs, where its cells are too sparse to pay). Below, the tree's set-up is small and it is as
// fast (d = 2, 3 at N = M = 10^5 of the estimator's workload: the grid declines there anyway).
constexpr double kGridPairs = 1e9;

// A traversal whose sample of targets costs more than this fraction of their exact sum hands
// the other targets over to the exact sum (the sample and the trees' set-up are spent either
// way, so a fraction below 1 keeps the whole call within about 1.1 times the exact sum).
constexpr double kHandOver = 0.9;
// Every kSampleStride-th target leaf makes the sample, when there are enough leaves.
constexpr std::size_t kSampleStride = 16;

// Leaf sizes measured on the estimator's workload (bench/fgt, N = M = 3e5 to 1e6 for d <= 3,
// 1e5 for d = 5, 3e4 for d = 10): a node visit costs as much as hundreds of pairs in the float
// kernel, so source leaves grow with the dimension (where boxes bound poorly); target blocks
// shrink up to four dimensions, as a block's targets need different source nodes.
// From five dimensions, where the float kernel skips the groups of a leaf far from a target,
// larger leaves pay, the more so since it drops a leaf's negligible terms by their groups'
// boxes (one thread, estimator's workload: d = 5, 10^6: 4096 3.7 s, 2048 3.9 s, 1024 4.2 s,
// 8192 3.9 s; d = 8, 3 10^5: 4096 2.2 s, 2048 2.4 s; d = 10, 10^5: 4096 0.87 s, 2048 0.93 s);
// beyond ten dimensions unmeasured.
int source_leaf_size(int d) {
  return d == 1 ? 32 : d == 2 ? 256 : d <= 4 ? 512 : d <= 10 ? 4096 : 1024;
}
// In two dimensions blocks of 64 targets (one block per leaf) beat 32 by about 6 % (fgt_bench's
// workload, 10^5 and 10^6, alternating runs; 16 and 128 are slower). From five dimensions each
// target leaves a source node on its own, and blocks of 64 beat 8 by 1.4 times at d = 5
// (N = M = 10^6: 5.7 s against 8.0 s; 16: 7.2 s, 32: 6.1 s) and 1.7 times at d = 10 (10^5).
int target_leaf_size(int d) { return d == 2 ? 64 : d <= 3 ? 32 : d == 4 ? 16 : 64; }

// Kernel units per raw unit of each dimension: 1/h_k, or, where 1/h_k overflows, a power of two
// before it (Units::pre). unit: every factor is 1 (no products at all).
struct KernelUnits {
  std::vector<double> factor, pre;
  bool unit = true;

  explicit KernelUnits(const std::vector<double> &h) : factor(h.size()) {
    bool overflow = false;
    for (std::size_t k = 0; k < h.size(); ++k) {
      factor[k] = 1.0 / h[k];
      unit = unit && h[k] == 1.0;
      overflow = overflow || !std::isfinite(factor[k]);
    }
    if (overflow) {
      pre.assign(h.size(), 1.0);
      for (std::size_t k = 0; k < h.size(); ++k)
        if (!std::isfinite(factor[k])) {
          pre[k] = 0x1p600;
          factor[k] = 1.0 / (h[k] * 0x1p600);
        }
    }
  }
  Units units() const {
    return Units{unit ? nullptr : factor.data(), pre.empty() ? nullptr : pre.data()};
  }
  bool finite() const { return pre.empty(); }
};

// The tree's split factors: 2^-e_k with e_k the binary exponent of h_k (relative to the
// smallest), so that splits follow the widest side in kernel units up to a factor of two and
// the tree depends on the bandwidths only through these powers of two.
std::vector<double> split_factors(const std::vector<double> &h) {
  std::vector<int> e(h.size());
  int lowest = 0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    e[k] = std::ilogb(h[k]);
    lowest = k == 0 ? e[k] : std::min(lowest, e[k]);
  }
  std::vector<double> q(h.size());
  for (std::size_t k = 0; k < h.size(); ++k) q[k] = std::ldexp(1.0, std::max(lowest - e[k], -1000));
  return q;
}

double log2_levels(std::int64_t points, int leaf) {
  return std::max(std::log2(static_cast<double>(points) / leaf), 1.0);
}

}  // namespace

const char *method_name(Method m) {
  switch (m) {
    case Method::automatic:
      return "automatic";
    case Method::direct:
      return "direct";
    case Method::tree:
      return "tree+series";
    case Method::tree_no_series:
      return "tree";
    case Method::line:
      return "line";
    case Method::wide:
      return "wide";
    case Method::grid:
      return "grid";
    case Method::line_lattice:
      return "lattice";
    case Method::lattice:
      return "lattice+tree";
  }
  return "?";
}

namespace {

// The weights in kWeightBlocks fixed blocks, whose totals are added in block order: the same
// total for any number of threads.
constexpr std::int64_t kWeightBlocks = 64;

struct WeightBlock {
  double abs_sum = 0.0;          // sum of |w_i| over the block
  std::int64_t non_finite = 0;   // infinite or NaN weights in it
  bool negative = false;         // whether one is below 0
};

// Block b of the n weights, without branches so that the loop vectorises.
WeightBlock weight_block(const double *w, std::int64_t n, std::int64_t b) {
  const std::int64_t step = (n + kWeightBlocks - 1) / kWeightBlocks;
  const std::int64_t lo = std::min(n, b * step), hi = std::min(n, lo + step);
  WeightBlock r;
  int neg = 0;
  for (std::int64_t i = lo; i < hi; ++i) {
    r.non_finite += std::isfinite(w[i]) ? 0 : 1;
    r.abs_sum += std::fabs(w[i]);
    neg |= w[i] < 0.0 ? 1 : 0;
  }
  r.negative = neg != 0;
  return r;
}

}  // namespace

Refusal refused_inputs(int d, std::int64_t n, const double *w, const double *x, std::int64_t m,
                       const double *y) {
  // The weights' total by blocks (weight_block). All three loops in one team (one start and one
  // barrier).
  double part[kWeightBlocks] = {};
  // Counts of refused values, without branches so that the loops vectorise.
  std::int64_t infinite = 0, x_bad = 0, y_bad = 0;
  const std::int64_t x_count = x != nullptr ? n * d : 0, y_count = m * d;
  const bool threaded = (w != nullptr ? n : 0) + x_count + y_count > (std::int64_t{1} << 18);
  auto too_large = [](double v) { return std::fabs(v) >= kLargestCoordinate && std::isfinite(v); };
#pragma omp parallel if (threaded)
  {
    if (w != nullptr) {
#pragma omp for schedule(static) reduction(+ : infinite) nowait
      for (std::int64_t b = 0; b < kWeightBlocks; ++b) {
        const WeightBlock wb = weight_block(w, n, b);
        part[b] = wb.abs_sum;
        infinite += wb.non_finite;
      }
    }
#pragma omp for schedule(static) reduction(+ : x_bad) nowait
    for (std::int64_t i = 0; i < x_count; ++i) x_bad += too_large(x[i]) ? 1 : 0;
#pragma omp for schedule(static) reduction(+ : y_bad)
    for (std::int64_t i = 0; i < y_count; ++i) y_bad += too_large(y[i]) ? 1 : 0;
  }
  double sum = 0.0;
  if (w == nullptr) {
    sum = static_cast<double>(n);
  } else {
    for (std::int64_t b = 0; b < kWeightBlocks; ++b) sum += part[b];
  }
  Refusal r;
  r.weights = infinite > 0 || !(sum <= kLargestWeightSum);
  r.coordinates = x_bad + y_bad > 0;
  return r;
}

void parallel_copy(const double *from, std::int64_t count, double *to) {
#pragma omp parallel for schedule(static) if (count > (std::int64_t{1} << 18))
  for (std::int64_t i = 0; i < count; ++i) to[i] = from[i];
}

void parallel_zero(std::int64_t count, double *to) {
#pragma omp parallel for schedule(static) if (count > (std::int64_t{1} << 18))
  for (std::int64_t i = 0; i < count; ++i) to[i] = 0.0;
}

bool coordinates_acceptable(int d, std::int64_t n, const double *pts) {
  return !refused_inputs(d, 0, nullptr, nullptr, n, pts).coordinates;
}

Method choose_method(const Call &c) {
  if (!(c.eps >= 1e-12)) return Method::direct;  // below that, rounding would eat the budget
  const CostModel cost = cost_model(c.d);
  const double nm = static_cast<double>(c.n) * static_cast<double>(c.m);
  // Below the measured break-even the trees' set-up and traversal cost more than all pairs.
  if (nm < cost.crossover) return Method::direct;
  // Where every pair costs only a few milliseconds on one thread, the exact sum is worth its
  // price: small problems get sums exact to rounding instead of merely within the tolerance.
  if (nm * cost.pair <= kExactBudgetSeconds) return Method::direct;
  // --- one dimension: the sweep over sorted boxes (line_sweep.h) ---
  // Below about 5e7 pairs the tree is as fast (one thread, N = M of a normal sample with its
  // normal-reference bandwidth: 2000: tree 0.6 ms, sweep 1.9 ms; 5000: both 1.8 ms; 10^4: tree
  // 3.9 ms, sweep 0.56 ms), and its sums there come out nearly exact; the sweep takes the rest.
  if (c.d == 1 && nm >= kLineSweepPairs) {
    // Measured on one thread (estimator's workload, N = 3e6 at M = 1, N = M = 1e6, one source
    // at M = 3e6): the sweep costs about 13 ns per source (sort and moments) and 6 ns per target;
    // the exact sum about 20 ns per target besides its pairs. Lopsided calls where all pairs cost
    // less than the sweep's sort take the exact sum.
    const double sweep = 13e-9 * static_cast<double>(c.n) + 6e-9 * static_cast<double>(c.m);
    const double exact = nm * cost.pair + 20e-9 * static_cast<double>(c.m);
    return exact < sweep ? Method::direct : Method::line;
  }
  // --- end of the one-dimensional choice ---
  // Lopsided calls (few targets under many sources, or the reverse): building the trees would
  // cost a good part of every pair. Up to four dimensions the traversal (with expansions) costs
  // little beyond the construction, so half the exact sum is the limit; above, it may cost as much
  // as the exact sum before the hand-over stops it, so the construction may take a tenth.
  const double build = cost.build * (static_cast<double>(c.n) * log2_levels(c.n, source_leaf_size(c.d)) +
                                     static_cast<double>(c.m) * log2_levels(c.m, target_leaf_size(c.d)));
  if (build >= (c.d <= 4 ? 0.5 : 0.1) * nm * cost.exact_pair) return Method::direct;
  // The grid's binning costs about what the trees' construction does.
  if ((c.d == 2 || c.d == 3) && nm >= kGridPairs) return Method::grid;
  // Expansions exist up to four dimensions; above, the tree prunes and sums.
  return monomial_table(c.d) ? Method::tree : Method::tree_no_series;
}

// A prepared source set: its copy (or the caller's array), its bandwidths and, once a tree
// method has run, its tree.
struct Sources::State {
  int d = 0;
  std::int64_t n = 0;
  WorkArray<double> own_x;       // the copy, when the object owns one
  const double *x = nullptr;     // sources, row after row
  std::vector<double> h;         // d bandwidths
  double eps = 0.0;
  Options opts;
  std::unique_ptr<KdTree> tree;  // raw coordinates, split with tree_split
  std::vector<double> tree_split;
  std::vector<double> ones;

  Method execute(const double *w, std::int64_t m, const double *y, double *out,
                 bool all_or_nothing);
  void tree_sum(const double *w, std::int64_t m, const double *y, double *out, bool series,
                bool may_hand_over);
  KdTree &source_tree(const std::vector<double> &split);
  bool wide_first(const double *w, std::int64_t m, const double *y, double *out,
                  bool may_decline = true, double share = 0.0);
  bool lattice_first(const double *w, std::int64_t m, const double *y, double *out, bool forced,
                     bool may_hand_over);
};

// The interpolated lattice over the dense region (lattice_sum.h); the targets it leaves (outside
// its box, not certified) by the tree with all sources. False where the lattice declines.
bool Sources::State::lattice_first(const double *w, std::int64_t m, const double *y, double *out,
                                   bool forced, bool may_hand_over) {
  std::vector<std::int64_t> rest;
  const LatticeCall call{d, n, m, x, w, y, h.data(), eps, forced};
  // A lattice whose memory cannot be had leaves the call to the tree (which then writes every
  // entry of out[]).
  try {
    if (!lattice_sum(call, out, rest)) return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (rest.empty()) return true;
  const std::int64_t count = static_cast<std::int64_t>(rest.size());
  WorkArray<double> rows(static_cast<std::size_t>(count) * d), sums(static_cast<std::size_t>(count));
#pragma omp parallel for schedule(static) if (count > 100000)
  for (std::int64_t q = 0; q < count; ++q)
    for (int k = 0; k < d; ++k) rows[q * d + k] = y[rest[q] * d + k];
  tree_sum(w, count, rows.data(), sums.data(), monomial_table(d) != nullptr, may_hand_over);
#pragma omp parallel for schedule(static) if (count > 100000)
  for (std::int64_t q = 0; q < count; ++q) out[rest[q]] = sums[q];
  return true;
}

// Large bandwidths in three and more dimensions: the clusters' series (wide_sum.h) when a sample
// of the targets shows them costing less than a share of the exact sum: a twentieth up to four
// dimensions (where the tree's expansions reach 18 to 125 times over the exact sum at the
// classical benchmark's h = 0.5 and 1), a quarter above (where the tree gains 2 to 3 times).
bool Sources::State::wide_first(const double *w, std::int64_t m, const double *y, double *out,
                                bool may_decline, double share) {
  if (may_decline && d < 3) return false;
  const KernelUnits ku(h);
  if (!ku.finite()) return false;
  const double exact = static_cast<double>(n) * static_cast<double>(m) * cost_model(d).exact_pair;
  const WideCall call{d, n, m, x, w, y, ku.factor.data(), eps, out};
  return wide_sum(call, may_decline, exact * (share > 0.0 ? share : d <= 4 ? 0.05 : 0.25));
}

KdTree &Sources::State::source_tree(const std::vector<double> &split) {
  if (!tree || split != tree_split) {
    const int leaf = opts.shape.source_leaf > 0 ? opts.shape.source_leaf : source_leaf_size(d);
    std::unique_ptr<KdTree> t(new KdTree(build_kd_tree(d, n, x, split.data(), leaf)));
    tree_split = split;
    tree = std::move(t);
  }
  return *tree;
}

namespace {

// The total of |w_i| (the same as the input checks', by blocks) and whether some weight is
// negative, over all threads.
void weight_totals(const double *w, std::int64_t n, double *wabs, bool *mixed) {
  double part[kWeightBlocks];
  int negative = 0;
#pragma omp parallel for schedule(static) reduction(| : negative) if (n > 100000)
  for (std::int64_t b = 0; b < kWeightBlocks; ++b) {
    const WeightBlock wb = weight_block(w, n, b);
    part[b] = wb.abs_sum;
    negative |= wb.negative ? 1 : 0;
  }
  *wabs = 0.0;
  for (std::int64_t b = 0; b < kWeightBlocks; ++b) *wabs += part[b];
  *mixed = negative != 0;
}

}  // namespace

void Sources::State::tree_sum(const double *w, std::int64_t m, const double *y, double *out,
                              bool series, bool may_hand_over) {
  const KernelUnits ku(h);
  double wabs = 0.0;
  bool mixed = false;
  weight_totals(w, n, &wabs, &mixed);
  // Bandwidths whose reciprocal overflows are for the exact sum alone.
  if (!ku.finite()) {
    direct_sum(d, n, m, x, ku.units(), w, y, out);
    return;
  }
  const std::vector<double> split = split_factors(h);
  KdTree &src = source_tree(split);
  const int tleaf = opts.shape.target_leaf > 0 ? opts.shape.target_leaf : target_leaf_size(d);
  const KdTree tgt = build_kd_tree(d, m, y, split.data(), tleaf);
  // Weights so large that their products with underflowing kernel values matter: the tree
  // carries their powers of two.
  const bool wide = wabs > kWideWeights;
  set_weights(src, w, mixed ? WeightPart::positive : WeightPart::as_given, wide);
  if (!add_float_copy(src, ku.factor.data())) {
    // A leaf wider than the double range in kernel units: only the exact sum copes.
    direct_sum(d, n, m, x, ku.units(), w, y, out);
    return;
  }
  const CostModel cost = cost_model(d);
  // Absolute error the pruning may spend where eps * g is tiny, so that every error stays within
  // max(eps g, 1e-300): 0.5e-300 for one transform, 0.025e-300 for each of the two transforms
  // of mixed signs (their errors add: 0.95 eps G plus twice this).
  const double floor = mixed ? 0.025e-300 : 0.5e-300;
  // One store of expansion coefficients for the sample and the rest (same weights).
  SeriesCachePtr coefficients = series ? make_series_cache(src, ku.factor.data()) : nullptr;
  TreeSum call{src, tgt, ku.factor.data(), eps, floor, series, cost, wide, coefficients.get()};
  // Every entry written by the traversal (or the exact sum of the handed-over leaves).
  WorkArray<double> tree_out(static_cast<std::size_t>(tgt.n));
  const std::vector<std::int32_t> leaves = target_leaves(tgt);
  // The sample: every kSampleStride-th leaf (with fewer than twice that many, the first leaf of
  // at least four), summed first; its counted cost against the exact sum of its targets decides
  // whether the traversal goes on.
  std::vector<std::int32_t> sample, rest;
  const std::size_t count = leaves.size();
  const std::size_t stride = count >= 2 * kSampleStride ? kSampleStride : count >= 4 ? count : 0;
  const bool sampled = may_hand_over && stride > 0;
  for (std::size_t i = 0; i < count; ++i)
    (sampled && i % stride == 0 ? sample : rest).push_back(leaves[i]);
  bool hand_over = false;
  if (sampled) {
    const double spent = dual_tree_sum(call, sample, tree_out.data());
    std::int64_t targets = 0;
    for (std::int32_t leaf : sample) targets += tgt.nodes[leaf].end - tgt.nodes[leaf].begin;
    const double exact = static_cast<double>(targets) * static_cast<double>(n) *
                         (ku.unit ? cost.pair : cost.pair_scaled);
    hand_over = (mixed ? 2.0 : 1.0) * spent > kHandOver * exact;
  }
  const std::vector<std::int32_t> &tree_leaves = hand_over ? sample : leaves;
  if (!hand_over) dual_tree_sum(call, rest, tree_out.data());
  if (mixed) {
    // Negative parts as a second transform: the error of the difference stays within
    // eps * sum |w_i| K.
    set_weights(src, w, WeightPart::negative, wide);
    add_float_copy(src, ku.factor.data());
    coefficients = series ? make_series_cache(src, ku.factor.data()) : nullptr;
    call.cache = coefficients.get();
    std::vector<double> neg(static_cast<std::size_t>(tgt.n));
    dual_tree_sum(call, tree_leaves, neg.data());
    for (std::int32_t leaf : tree_leaves)
      for (std::int64_t p = tgt.nodes[leaf].begin; p < tgt.nodes[leaf].end; ++p)
        tree_out[p] -= neg[p];
  }
  if (hand_over) {
    // The other leaves' targets by the exact sum, with the caller's sources and signed weights:
    // the same bits as the direct method gives them.
    std::int64_t count = 0;
    for (std::int32_t leaf : rest) count += tgt.nodes[leaf].end - tgt.nodes[leaf].begin;
    std::vector<double> rows(static_cast<std::size_t>(count) * d), sums(static_cast<std::size_t>(count));
    std::int64_t q = 0;
    for (std::int32_t leaf : rest)
      for (std::int64_t p = tgt.nodes[leaf].begin; p < tgt.nodes[leaf].end; ++p, ++q)
        for (int k = 0; k < d; ++k) rows[q * d + k] = tgt.x[k * tgt.n + p];
    direct_sum(d, n, count, x, ku.units(), w, rows.data(), sums.data());
    q = 0;
    for (std::int32_t leaf : rest)
      for (std::int64_t p = tgt.nodes[leaf].begin; p < tgt.nodes[leaf].end; ++p, ++q)
        tree_out[p] = sums[q];
  }
  if (tgt.n < m)
    for (std::int64_t j = 0; j < m; ++j) out[j] = 0.0;  // targets left out of the tree
#pragma omp parallel for schedule(dynamic, 4096) if (tgt.n > 100000)
  for (std::int64_t p = 0; p < tgt.n; ++p) out[tgt.index[p]] = tree_out[p];
}

Method Sources::State::execute(const double *w, std::int64_t m, const double *y, double *out,
                               bool all_or_nothing) {
  Method method = opts.method;
  if (method == Method::automatic) {
    const Call shape{d, n, m, nullptr, 1.0, nullptr, nullptr, eps, nullptr};
    method = choose_method(shape);
  }
  if (m == 0) return method;
  if (n == 0) {
    for (std::int64_t j = 0; j < m; ++j) out[j] = 0.0;
    return method;
  }
  if (w == nullptr) {
    // Filled once: the plan's sources, and so their count, never change.
    if (ones.empty()) ones.assign(static_cast<std::size_t>(n), 1.0);
    w = ones.data();
  }
  const bool chosen = opts.method == Method::automatic;
  // --- one dimension on raw coordinates; the tree where the sweep declines. The sweep writes
  // out[] in its last step only, so it needs no buffer of its own for all_or_nothing.
  // The lattice first where the sweep was chosen (or the lattice asked for); the sweep where it
  // declines. Both write out[] in their last step only.
  if (method == Method::line || method == Method::line_lattice) {
    const bool lattice = method == Method::line_lattice || chosen;
    if (d == 1 && lattice && line_lattice(n, x, w, m, y, h[0], eps, out))
      return Method::line_lattice;
    if (d == 1 && line_sweep(n, x, w, m, y, h[0], eps, out)) return Method::line;
    method = Method::tree;
  }
  // The other methods write out[] on the way: with all_or_nothing they write to a buffer that
  // reaches out[] once all is done.
  // The grid, like the sweep, writes out[] in its last step only, where it runs: in two
  // dimensions it is tried on out[] itself (no buffer to fill and copy).
  bool grid_tried = false;
  if (method == Method::grid && d == 2) {
    if (grid_sum(d, n, x, w, m, y, h.data(), eps, out)) return method;
    grid_tried = true;
  }
  WorkArray<double> buffer;
  double *sums = out;
  if (all_or_nothing) {
    buffer.resize(static_cast<std::size_t>(m));
    sums = buffer.data();
  }
  const bool tree_chosen = method == Method::tree || method == Method::tree_no_series;
  if (chosen && tree_chosen && wide_first(w, m, y, sums)) {
    method = Method::wide;
  } else {
    switch (method) {
      case Method::wide:  // the tree where the clusters decline
        if (wide_first(w, m, y, sums, false)) break;
        tree_sum(w, m, y, sums, true, false);
        method = Method::tree;
        break;
      case Method::tree:
        tree_sum(w, m, y, sums, true, chosen);
        break;
      case Method::tree_no_series:
        tree_sum(w, m, y, sums, false, chosen);
        break;
      case Method::lattice:  // --- the lattice where the inputs allow, else the tree
        if (lattice_first(w, m, y, sums, true, chosen)) break;
        tree_sum(w, m, y, sums, monomial_table(d) != nullptr, chosen);
        method = monomial_table(d) ? Method::tree : Method::tree_no_series;
        break;
      case Method::grid:  // --- two and three dimensions; the tree where the grid declines
        // Sources in a ball of 2.2 kernel units: one cluster's series where a sample shows it
        // beating the grid. Classical d = 3, N = M = 10^5, one thread (AMD EPYC, AVX-512), the
        // grid / the one cluster: h = 0.5 (the ball's radius 1.7) 0.039 / 0.012 s, h = 0.4 (2.2)
        // 0.044 / 0.023 s; at h = 0.35 (2.5) the cluster declined after 0.03 s, the grid 0.046 s.
        if (chosen && d == 3 && wide_one_cluster(d, n, x, KernelUnits(h).factor.data(), 2.2) &&
            wide_first(w, m, y, sums, true, 1.0 / 150.0)) {
          method = Method::wide;
          break;
        }
        // Three dimensions: the lattice over the dense region where its cost model finds it
        // pays (it declines otherwise, and nothing changes); before the grid, which it beats
        // where both run (classical d = 3, 10^5, one thread, AMD EPYC: h = 0.2 0.022 s against
        // 0.037 s, h = 0.3 0.021 against 0.025 s) and which may work long before it declines on
        // sparse cells (h = 0.1: 1.1 s before the lattice's 0.03 s).
        if (chosen && d == 3 && lattice_first(w, m, y, sums, false, true)) {
          method = Method::lattice;
          break;
        }
        if (!grid_tried && grid_sum(d, n, x, w, m, y, h.data(), eps, sums)) break;
        if (chosen && wide_first(w, m, y, sums)) {  // too few cells: the bandwidth is large
          method = Method::wide;
          break;
        }
        tree_sum(w, m, y, sums, monomial_table(d) != nullptr, chosen);
        method = monomial_table(d) ? Method::tree : Method::tree_no_series;
        break;
      default:
        direct_sum(d, n, m, x, KernelUnits(h).units(), w, y, sums);
        break;
    }
  }
  if (all_or_nothing) parallel_copy(sums, m, out);
  return method;
}

Sources::Sources(int d, std::int64_t n, const double *x, const double *h, double eps,
                 Options opts)
    : state_(new State) {
  try {
    state_->d = d;
    state_->n = n;
    const std::int64_t count = n * d;
    state_->own_x.resize(static_cast<std::size_t>(count));
    parallel_copy(x, count, state_->own_x.data());
    state_->x = state_->own_x.data();
    state_->h.assign(h, h + d);
    state_->eps = eps;
    state_->opts = opts;
  } catch (...) {
    delete state_;
    throw;
  }
}

Sources Sources::view(int d, std::int64_t n, const double *x, const double *h, double eps,
                      Options opts) {
  std::unique_ptr<State> s(new State);
  s->d = d;
  s->n = n;
  s->x = x;
  s->h.assign(h, h + d);
  s->eps = eps;
  s->opts = opts;
  return Sources(s.release());
}

Sources::Sources(Sources &&other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Sources::~Sources() { delete state_; }

int Sources::dimension() const { return state_->d; }
std::int64_t Sources::count() const { return state_->n; }

void Sources::set_bandwidths(const double *h) {
  // The tree stays: it is rebuilt at the next tree execute only if the split factors change.
  std::copy(h, h + state_->d, state_->h.begin());
}

Method Sources::execute(const double *w, std::int64_t m, const double *y, double *out) {
  return state_->execute(w, m, y, out, false);
}

Method Sources::execute_all_or_nothing(const double *w, std::int64_t m, const double *y,
                                       double *out) {
  return state_->execute(w, m, y, out, true);
}

Method transform(const Call &c, Method method, TreeShape shape) {
  const std::vector<double> h = c.bandwidths ? std::vector<double>(c.bandwidths, c.bandwidths + c.d)
                                             : std::vector<double>(static_cast<std::size_t>(c.d), c.h);
  Sources s = Sources::view(c.d, c.n, c.x, h.data(), c.eps, Options{method, shape});
  return s.execute(c.w, c.m, c.y, c.out);
}

}  // namespace fgtcore
