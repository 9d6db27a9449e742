// dual_tree.cpp - traversal of the source tree for each block of targets (a target leaf).
//
// For a target block T and a source node S with bounding boxes, every kernel value between
// them lies in [e^-dmax2, e^-dmin2]; each target t of the block also has its own, tighter
// range from its distances to S's box. Per target the block keeps
//   LB_t - a lower bound of the target's sum, from the nodes finished so far,
//   P_t  - the error spent on pruned nodes, each approximated by the middle of its range.
// A node of weight W may be pruned when, for every target, P_t plus half the node's range
// stays within
//   max(eps2 * LB_t, floor) * (W_done + W) / W_total,
// so the total pruning error never exceeds eps2 times the final LB_t (and LB_t never exceeds
// the target's sum): each finished node lends its share of the budget to later ones. Nodes are
// visited nearer child first, so LB_t is large before the many far nodes come up. Series
// expansions and the float kernel carry relative error bounds of their own (eps1 of each
// node's contribution); the rest is summed with the double-precision vector kernel.
//
// In five and more dimensions (no expansions) the targets of a block differ too much for one
// decision per node: each target whose own bound allows it takes the node's midpoint and
// leaves, the others go on to the children or sum the leaf (sum_block_per_target); the bound
// above holds per target as before, only the node's weight joins the share once its last open
// target is done with it. There a part of the budget (kReserve) is open to any node whatever
// its weight, and where a target sums a leaf the float kernel may drop the leaf's terms below
// a threshold set from part of the target's allowance, counted as spent (whole groups of 16
// sources go by their boxes without forming their distances): most leaves a target must sum
// by its leaf's box add almost nothing to its sum.
//
// Every distance is formed from raw coordinates (a target's minus a box bound or a centre) and
// only then turned into kernel units, so points far from the origin keep the budget.
#include "dual_tree.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "direct_kernel.h"
#include "series.h"
#include "simd_exp.h"

namespace fgtcore {

// Coefficients of source nodes, computed when first needed and extended to higher orders when
// a later use needs more (a few orders beyond the request, to save extensions). Whichever
// thread computes them, every coefficient has the same value, so results do not depend on
// threads.
class SeriesCache {
 public:
  SeriesCache(const KdTree &t, const MonomialTable *tab, const double *factor)
      : tree_(t),
        tab_(tab),
        factor_(factor),
        done_(new std::atomic<int>[t.nodes.size()]),
        busy_(new std::atomic<bool>[t.nodes.size()]),
        coef_(new std::unique_ptr<double[]>[t.nodes.size()]) {
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      done_[i].store(0, std::memory_order_relaxed);
      busy_[i].store(false, std::memory_order_relaxed);
    }
  }

  // Coefficients of the node valid at least up to the given order. When another thread holds
  // a small node, they are computed into `scratch` instead of waiting (same values either way);
  // for a large one, waiting is cheaper.
  const double *get(std::int32_t node, const double *centre, int order, double *scratch) {
    if (done_[node].load(std::memory_order_acquire) >= order) return coef_[node].get();
    const auto &nd = tree_.nodes[node];
    const SourceRun run{tree_.x.data(), tree_.n, tree_.w.data(), nd.begin, nd.end};
    bool expected = false;
    while (!busy_[node].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      expected = false;
      if (nd.end - nd.begin <= 4096) {
        series_coefficients(*tab_, run, centre, factor_, scratch, 0, order);
        return scratch;
      }
      std::this_thread::yield();
      if (done_[node].load(std::memory_order_acquire) >= order) return coef_[node].get();
    }
    const int have = done_[node].load(std::memory_order_relaxed);
    if (have < order) {
      if (!coef_[node]) coef_[node].reset(new double[tab_->terms[tab_->max_order]]);
      const int upto = std::min(tab_->max_order, order + 3);
      series_coefficients(*tab_, run, centre, factor_, coef_[node].get(), have, upto);
      done_[node].store(upto, std::memory_order_release);
    }
    busy_[node].store(false, std::memory_order_release);
    return coef_[node].get();
  }

 private:
  const KdTree &tree_;
  const MonomialTable *tab_;
  const double *factor_;
  std::unique_ptr<std::atomic<int>[]> done_;
  std::unique_ptr<std::atomic<bool>[]> busy_;
  std::unique_ptr<std::unique_ptr<double[]>[]> coef_;
};

namespace {

constexpr std::int64_t kBlock = 64;  // targets handled together (at most a leaf)
// Per-target traversal (five and more dimensions): the part of each target's budget any node
// may spend whatever its weight, and the share of a target's allowance for a leaf it sums that
// the float kernel may drop in small terms. Measured on the estimator's workload, one thread,
// eps 0.01 (d = 5, 10^6: 4.39 s without either, 4.16 s with 0.5 and 0.5; d = 10, 10^5:
// 0.98 s against 0.86 s; reserve 0.3 or 0.7 and drop share 0.2 or 0.8 no better).
constexpr double kReserve = 0.5;
constexpr double kDropShare = 0.5;

struct BoxDist {
  double min2, max2;
};

// Squared kernel-unit distances between two boxes: the nearest and the farthest pair of points.
inline BoxDist box_dist(int d, const double *f, const double *alo, const double *ahi,
                        const double *blo, const double *bhi) {
  double mn = 0.0, mx = 0.0;
  for (int k = 0; k < d; ++k) {
    const double gap = std::max(std::max(blo[k] - ahi[k], alo[k] - bhi[k]), 0.0) * f[k];
    const double far = std::max(bhi[k] - alo[k], ahi[k] - blo[k]) * f[k];
    mn += gap * gap;
    mx += far * far;
  }
  return {mn, mx};
}

// Targets of a block as bits (bit t: target t), for blocks of at most 64.
using TargetMask = std::uint64_t;

// A source node waiting on the traversal stack with its distances to the target block and, in
// the per-target traversal, the targets of the block still open for it.
struct Pending {
  std::int32_t node;
  BoxDist dist;
  TargetMask open = 0;
};

// What one traversal counts, in the cost model's units (see Work::seconds).
struct Work {
  std::int64_t visits = 0;       // source nodes taken from the stack
  std::int64_t bounded = 0;      // targets bounded one by one against a node
  std::int64_t pairs = 0;        // pairs summed by the double kernel
  std::int64_t pairs_float = 0;  // pairs summed by the float kernel
  std::int64_t terms = 0;        // expansion terms evaluated at a target or formed at a source

  double seconds(const CostModel &c) const {
    auto f = [](std::int64_t v) { return static_cast<double>(v); };
    return f(visits) * c.visit + f(bounded) * c.bound + f(pairs) * c.pair_scaled +
           f(pairs_float) * c.pair_float + f(terms) * c.term;
  }
};

struct Traversal {
  const KdTree &src;
  const KdTree &tgt;
  const double *factor;  // kernel units per raw unit, per dimension
  Units units;           // the same for the direct kernel (factor null when all are 1)
  const CostModel &cost;
  const MonomialTable *tab;  // null: no expansions
  SeriesCache *cache;
  bool use_float;  // the source tree has its float copy and the CPU the float kernel
  bool wide;       // weights so large that w exp(-d2) is formed without exp(-d2) alone
  double eps1, eps2;
  double floor;  // absolute error the pruning may spend where eps2 * LB is smaller
  double wtotal;
  // Each target of a block leaves the traversal on its own (sum_block_per_target), where no
  // expansions are used: in five and more dimensions a block's targets differ too much for
  // one decision per node.
  bool per_target = false;
};

// Point-to-box squared kernel-unit distances of every target of the block to box [lo, hi],
// compiled for AVX-512, AVX2 and the baseline.
[[gnu::always_inline]] inline void target_bounds_body(int d, const double *f, const TargetSet &ts,
                                                      const double *lo, const double *hi,
                                                      double *min2, double *max2) {
  const std::int64_t nt = ts.count;
  for (std::int64_t t = 0; t < nt; ++t) {
    min2[t] = 0.0;
    max2[t] = 0.0;
  }
  for (int k = 0; k < d; ++k) {
    const double *yk = ts.y + k * ts.step_k;
    const double l = lo[k], h = hi[k], fk = f[k];
    for (std::int64_t t = 0; t < nt; ++t) {
      const double v = yk[t];
      const double a = l - v, b = v - h;
      const double gap = a > b ? a : b;
      const double g = (gap > 0.0 ? gap : 0.0) * fk;
      const double far = (-a > -b ? -a : -b) * fk;
      min2[t] += g * g;
      max2[t] += far * far;
    }
  }
}

#if defined(FGT_X86_64)
FGT_AVX512 void target_bounds_avx512(int d, const double *f, const TargetSet &ts, const double *lo,
                                     const double *hi, double *min2, double *max2) {
  target_bounds_body(d, f, ts, lo, hi, min2, max2);
}

FGT_AVX2 void target_bounds_avx2(int d, const double *f, const TargetSet &ts, const double *lo,
                                 const double *hi, double *min2, double *max2) {
  target_bounds_body(d, f, ts, lo, hi, min2, max2);
}
#endif

void target_bounds_plain(int d, const double *f, const TargetSet &ts, const double *lo,
                         const double *hi, double *min2, double *max2) {
  target_bounds_body(d, f, ts, lo, hi, min2, max2);
}

void target_box_dist(int d, const double *f, const TargetSet &ts, const double *lo,
                     const double *hi, double *min2, double *max2) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) {
    target_bounds_avx512(d, f, ts, lo, hi, min2, max2);
    return;
  }
  if (cpu_has_avx2_fma()) {
    target_bounds_avx2(d, f, ts, lo, hi, min2, max2);
    return;
  }
#endif
  target_bounds_plain(d, f, ts, lo, hi, min2, max2);
}

// Per target of a block: the sum so far, a lower bound of its final sum and the pruning error
// spent; and, for the block, the weight of the nodes finished, which sets the share of the
// budget a node may take.
struct Budget {
  std::int64_t nt;
  double eps2, floor, wtotal;
  // Part of the budget any node may spend whatever its weight (the rest goes by the share of
  // the weight done). Each target's spending stays within max(eps2 LB, floor) as LB grows, so
  // any part in [0, 1] keeps the bound.
  double reserve;
  double acc[kBlock], lb[kBlock], spent[kBlock];
  double wdone = 0.0, lb_min = 0.0, spent_max = 0.0;

  Budget(std::int64_t count, const Traversal &tr)
      : nt(count), eps2(tr.eps2), floor(tr.floor), wtotal(tr.wtotal),
        reserve(tr.per_target ? kReserve : 0.0) {
    for (std::int64_t t = 0; t < nt; ++t) acc[t] = lb[t] = spent[t] = 0.0;
  }
  // Share of the whole budget that the nodes done so far and one more of weight w may spend.
  double share(double w) const { return reserve + (1.0 - reserve) * ((wdone + w) / wtotal); }
  // What target t may still spend on a node of weight w.
  double allowance(std::int64_t t, double w) const {
    return std::max(eps2 * lb[t], floor) * share(w) - spent[t];
  }
  // A lower bound of every target's allowance, from the smallest bound and the largest spend.
  double least_allowance(double w) const {
    return std::max(eps2 * lb_min, floor) * share(w) - spent_max;
  }
  // A node of weight w is finished.
  void finish(double w) {
    wdone += w;
    lb_min = lb[0];
    spent_max = spent[0];
    for (std::int64_t t = 1; t < nt; ++t) {
      lb_min = std::min(lb_min, lb[t]);
      spent_max = std::max(spent_max, spent[t]);
    }
  }
};

// Decision 1: the whole block from the box-to-box bounds, when every target can take the
// node's range (or the node's kernel values are all 0).
bool prune_block(const BoxDist &bd, double w, Budget &b) {
  const double kmax = weighted_exp(w, bd.min2);
  if (kmax == 0.0) {
    b.finish(w);
    return true;
  }
  if (!(0.5 * kmax <= b.least_allowance(w))) return false;
  const double kmin = weighted_exp(w, bd.max2);
  // Halves first: with weights near the largest accepted sum, kmax + kmin could overflow.
  const double mid = 0.5 * kmax + 0.5 * kmin, half = 0.5 * kmax - 0.5 * kmin;
  for (std::int64_t t = 0; t < b.nt; ++t) {
    b.acc[t] += mid;
    b.spent[t] += half;
    b.lb[t] += kmin;
  }
  b.finish(w);
  return true;
}

// Decision 2: each target from its own distances to the box (worth it at inner nodes too: a
// pruned inner node saves visiting its whole subtree). One target first: when it cannot take
// the node's range (the usual case for nodes not pruned as a whole), the others are not looked
// at.
bool prune_targets(const Traversal &tr, const TargetSet &ts, const double *slo, const double *shi,
                   double w, Budget &b, Work &work) {
  const int d = tr.src.d;
  double m0 = 0.0, x0 = 0.0;
  for (int k = 0; k < d; ++k) {
    const double v = ts.y[k * ts.step_k];
    const double gap = std::max(std::max(slo[k] - v, v - shi[k]), 0.0) * tr.factor[k];
    const double far = std::max(v - slo[k], shi[k] - v) * tr.factor[k];
    m0 += gap * gap;
    x0 += far * far;
  }
  if (!(0.5 * weighted_exp(w, m0) - 0.5 * weighted_exp(w, x0) <= b.allowance(0, w))) return false;
  work.bounded += b.nt;
  double min2[kBlock], max2[kBlock], kmx[kBlock], kmn[kBlock];
  target_box_dist(d, tr.factor, ts, slo, shi, min2, max2);
  if (tr.wide) {
    for (std::int64_t t = 0; t < b.nt; ++t) {
      kmx[t] = weighted_exp(w, min2[t]);
      kmn[t] = weighted_exp(w, max2[t]);
    }
  } else {
    exp_of_negated(min2, kmx, b.nt);
    exp_of_negated(max2, kmn, b.nt);
    for (std::int64_t t = 0; t < b.nt; ++t) {
      kmx[t] *= w;
      kmn[t] *= w;
    }
  }
  for (std::int64_t t = 0; t < b.nt; ++t) {
    if (!(0.5 * kmx[t] - 0.5 * kmn[t] <= b.allowance(t, w))) return false;
  }
  for (std::int64_t t = 0; t < b.nt; ++t) {
    b.acc[t] += 0.5 * kmx[t] + 0.5 * kmn[t];
    b.spent[t] += 0.5 * kmx[t] - 0.5 * kmn[t];
    b.lb[t] += kmn[t];
  }
  b.finish(w);
  return true;
}

// Decision 3: a Taylor expansion about the node's centre, when one of affordable order meets
// eps1 for the whole block and costs less than the node's pairs.
bool expand(const Traversal &tr, std::int32_t s, const TargetSet &ts, const double *tlo,
            const double *thi, Budget &b, Work &work) {
  // Coefficients w_i exp(-|x_i - c|^2) of very large weights could underflow: no expansions.
  if (!tr.tab || tr.wide) return false;
  const KdTree &S = tr.src;
  const KdTree::Node &nd = S.nodes[s];
  const int d = S.d;
  const std::int64_t ns = nd.end - nd.begin;
  if (ns <= 8) return false;
  const double *slo = S.box_lo(s), *shi = S.box_hi(s);
  double c[4], r2 = 0.0, big2 = 0.0;
  for (int k = 0; k < d; ++k) {
    c[k] = S.centre(s, k);
    const double half = 0.5 * (shi[k] - slo[k]) * tr.factor[k];
    r2 += half * half;
    const double far = std::max(std::fabs(tlo[k] - c[k]), std::fabs(thi[k] - c[k])) * tr.factor[k];
    big2 += far * far;
  }
  const double spread = 2.0 * std::sqrt(r2) * std::sqrt(big2);
  const int p = series_order(*tr.tab, spread, ns, tr.eps1);
  if (p <= 0) return false;
  const int terms = tr.tab->terms[p];
  if (!(terms * tr.cost.term <
        static_cast<double>(ns) * (tr.use_float ? tr.cost.pair_float : tr.cost.pair)))
    return false;
  double scratch[kMaxSeriesTerms], part[kBlock];
  const double *coef = tr.cache->get(s, c, p, scratch);
  series_evaluate(*tr.tab, terms, coef, c, tr.factor, ts, part);
  work.terms += static_cast<std::int64_t>(terms) * b.nt;
  for (std::int64_t t = 0; t < b.nt; ++t) {
    b.acc[t] += part[t];
    b.lb[t] += std::max(part[t], 0.0) * (1.0 - tr.eps1);
  }
  b.finish(nd.wsum);
  return true;
}

// The leaf's sum at the block's targets with the float kernel, when its error bound holds.
// Coordinates relative to the leaf centre c in kernel units: with R = |y - c| + r (r: the
// leaf's radius) the float squared distance |y - x|^2 = D^2 is off by at most
// 2^-24 (2.1 D R + (d + 3) D^2). The offset is the smallest D^2 over the weighted sources
// (weightless ones sit far away), so the sum is at least wmin e^-offset; terms with D^2 beyond
// offset + L, L = 42 + ln(wmax / wmin), add at most n e^-42 of it (in `fixed`: 1e-15 up to
// n = 1024, n 6e-19 beyond), so D^2 <= offset + L + 1
// bounds the relative error of every term that counts; add the float exponential (2.5e-7), the
// float weights and float sums of n positive terms (n 2^-24). Terms more than e^-87 below the
// largest are dropped: negligible while wmax / wmin stays within e^30. Returns false when the
// bound exceeds eps1 for some target (the caller then sums in double).
//
// With budget (not null), target t may also drop terms up to budget[t] in total: every term
// with a squared distance beyond L_t = ln(ns wmax / budget[t]) is at most budget[t] / ns. The
// float distance is compared with L_t raised by its rounding bound, so only true distances
// beyond L_t go (groups of sources at once, by their boxes, without forming their distances).
bool float_leaf(const Traversal &tr, const TargetSet &ts, std::int32_t s, double *out,
                const double *budget = nullptr) {
  const KdTree &S = tr.src;
  const KdTree::Node &nd = S.nodes[s];
  const int d = S.d;
  const std::int64_t nt = ts.count, ns = nd.end - nd.begin;
  if (d > 16 || ns > kMaxFloatRun) return false;
  const double wmax = S.leaf_wmax[s], wmin = S.leaf_wmin[s];
  if (!(wmin > 0.0) || !(wmax <= 1e13 * wmin)) return false;  // 1e13 < e^30
  const double u = 5.97e-8;  // 2^-24, rounded up
  const double reach = 42.0 + std::log(wmax / wmin) + 1.0;
  // The per-target traversal has the kernel drop the terms more than e^-drop below the largest
  // (whole groups of sources at once where all are), with drop chosen so that the ns of them
  // add at most 5 % of eps1 (relative to the leaf's sum, at least wmin e^-offset; the factor
  // 1.01 covers the rounding of their D^2); elsewhere only those below e^-87.3 go, as the float
  // exponential drops them anyway.
  float drop = 87.3f;
  double dropped = 0.0;
  if (tr.per_target) {
    const double spread = static_cast<double>(ns) * (wmax / wmin);
    drop = static_cast<float>(std::min(87.3, std::log(spread / (0.05 * tr.eps1))));
    dropped = 1.01 * spread * std::exp(-static_cast<double>(drop));
  }
  const double fixed =
      2.5e-7 + u * static_cast<double>(ns + 4) + std::max(1e-15, 6e-19 * static_cast<double>(ns)) +
      dropped;
  if (!(fixed < tr.eps1)) return false;
  double ty2[kBlock];
  float yf[16 * kBlock];
  for (std::int64_t t = 0; t < nt; ++t) ty2[t] = 0.0;
  for (int k = 0; k < d; ++k) {
    const double c = S.centre(s, k);
    for (std::int64_t t = 0; t < nt; ++t) {
      const double dy = (ts.y[k * ts.step_k + t] - c) * tr.factor[k];
      ty2[t] += dy * dy;
      yf[k * nt + t] = static_cast<float>(dy);
    }
  }
  FloatRun run{S.xf.data(), S.n, S.wf.data(), nd.begin, nd.end};
  if (!S.group_at.empty() && S.group_at[s] >= 0) {
    run.glo = S.group_lo.data() + S.group_at[s];
    run.ghi = S.group_hi.data() + S.group_at[s];
  }
  float cut[kBlock];
  if (budget) {
    const double log_top = std::log(static_cast<double>(ns) * wmax);
    for (std::int64_t t = 0; t < nt; ++t) {
      cut[t] = 3.0e38f;
      if (!(budget[t] > 0.0)) continue;
      const double big = std::sqrt(ty2[t]) + S.leaf_radius[s];
      const double l = log_top - std::log(budget[t]);
      if (!(l > 0.0)) continue;
      // Rounding of a float squared distance near l + 1 (the bound above).
      const double err = u * (2.1 * std::sqrt(l + 1.0) * big + (d + 3) * (l + 1.0));
      if (!(err < 0.5)) continue;
      cut[t] = static_cast<float>((l + 1.01 * err + 1e-3) * (1.0 + 1e-6));
    }
  }
  double off[kBlock], scale[kBlock];
  // GCC cannot see that the loops above fill the d * nt entries the kernel reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  direct_run_float(d, run, yf, nt, nt, drop, out, off, budget ? cut : nullptr);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  for (std::int64_t t = 0; t < nt; ++t) {
    // Every term dropped: no float error to bound.
    if (budget && off[t] > cut[t]) {
      off[t] = 0.0;
      out[t] = 0.0;
      continue;
    }
    const double big = std::sqrt(ty2[t]) + S.leaf_radius[s];
    const double dd2 = off[t] * (1.0 + 1e-5) + reach, dd = std::sqrt(dd2);
    const double delta = u * (2.1 * dd * big + (d + 3) * dd2);
    if (!(delta * 1.01 + fixed <= tr.eps1)) return false;
  }
  if (tr.wide) {
    for (std::int64_t t = 0; t < nt; ++t) out[t] *= weighted_exp(wmax, off[t]);
  } else {
    exp_of_negated(off, scale, nt);
    for (std::int64_t t = 0; t < nt; ++t) out[t] *= scale[t] * wmax;
  }
  return true;
}

// Decision 4: a leaf summed pair by pair, in float where its bound allows, else in double from
// the raw coordinates: part[t] = the leaf's sum at target t of ts.
// With budget (per target of ts, or null), the float kernel may drop up to budget[t] at target
// t; returns whether it did (the caller then counts the budget as spent).
bool leaf_sums(const Traversal &tr, std::int32_t s, const TargetSet &ts, double *part, Work &work,
               const double *budget = nullptr) {
  const KdTree &S = tr.src;
  const KdTree::Node &nd = S.nodes[s];
  const int d = S.d;
  const std::int64_t ns = nd.end - nd.begin;
  const double *slo = S.box_lo(s), *shi = S.box_hi(s);
  bool point = true;
  for (int k = 0; k < d; ++k) point = point && slo[k] == shi[k];
  if (point && ns > 1) {
    // Coinciding sources: one source carrying the node's weight.
    double wm = nd.wsum, we = 0.0;
    if (tr.wide) split_weight(nd.wsum, &wm, &we);
    const SourceRun one{slo, 1, &wm, 0, 1, tr.wide ? &we : nullptr};
    direct_run(d, tr.units, one, ts, part);
    work.pairs += ts.count;
  } else if (tr.use_float && float_leaf(tr, ts, s, part, budget)) {
    work.pairs_float += ns * ts.count;
    return budget != nullptr;
  } else {
    const SourceRun run = tr.wide ? SourceRun{S.x.data(), S.n, S.w_mant.data(), nd.begin, nd.end,
                                              S.w_exp.data()}
                                  : SourceRun{S.x.data(), S.n, S.w.data(), nd.begin, nd.end};
    direct_run(d, tr.units, run, ts, part);
    work.pairs += ns * ts.count;
  }
  return false;
}

// The leaf's sums added for every target of the block.
void sum_leaf(const Traversal &tr, std::int32_t s, const TargetSet &ts, Budget &b, Work &work) {
  double part[kBlock];
  leaf_sums(tr, s, ts, part, work);
  for (std::int64_t t = 0; t < b.nt; ++t) {
    b.acc[t] += part[t];
    b.lb[t] += part[t];
  }
  b.finish(tr.src.nodes[s].wsum);
}

// Per-target traversal, decision 1: the open targets together from the box-to-box bounds, when
// each can take the node's range (or the node's kernel values are all 0).
bool prune_open_block(const BoxDist &bd, double w, TargetMask open, Budget &b) {
  const double kmax = weighted_exp(w, bd.min2);
  if (kmax == 0.0) {
    b.wdone += w;
    return true;
  }
  double lb_min = b.lb[std::countr_zero(open)], spent_max = 0.0;
  for (TargetMask m = open; m != 0; m &= m - 1) {
    const int t = std::countr_zero(m);
    lb_min = std::min(lb_min, b.lb[t]);
    spent_max = std::max(spent_max, b.spent[t]);
  }
  if (!(0.5 * kmax <= std::max(b.eps2 * lb_min, b.floor) * b.share(w) - spent_max)) return false;
  const double kmin = weighted_exp(w, bd.max2);
  // Halves first: with weights near the largest accepted sum, kmax + kmin could overflow.
  const double mid = 0.5 * kmax + 0.5 * kmin, half = 0.5 * kmax - 0.5 * kmin;
  for (TargetMask m = open; m != 0; m &= m - 1) {
    const int t = std::countr_zero(m);
    b.acc[t] += mid;
    b.spent[t] += half;
    b.lb[t] += kmin;
  }
  b.wdone += w;
  return true;
}

// Per-target traversal, decision 2: each open target from its own distances to the box; those
// whose allowance takes the node's range have it approximated and close for the node. Returns
// the targets left open.
TargetMask prune_some_targets(const Traversal &tr, const TargetSet &ts, const double *slo,
                              const double *shi, double w, TargetMask open, Budget &b,
                              Work &work) {
  const int d = tr.src.d;
  // Bounds for the run from the first open target to the last (targets in tree order: the
  // open ones of a node tend to lie together).
  const std::int64_t first = std::countr_zero(open), last = 63 - std::countl_zero(open);
  double min2[kBlock], max2[kBlock];
  const TargetSet run{ts.y + first, ts.step_t, ts.step_k, last - first + 1};
  target_box_dist(d, tr.factor, run, slo, shi, min2 + first, max2 + first);
  // The open targets' distances gathered, nearest then farthest, padded to whole vectors so
  // that every exponential takes the vector path (the same value wherever a target sits).
  std::int64_t at[kBlock], na = 0;
  for (TargetMask m = open; m != 0; m &= m - 1) at[na++] = std::countr_zero(m);
  work.bounded += na;
  const std::int64_t padded = (na + 7) / 8 * 8;
  double dist[2 * kBlock], kern[2 * kBlock];
  for (std::int64_t j = 0; j < na; ++j) {
    dist[j] = min2[at[j]];
    dist[padded + j] = max2[at[j]];
  }
  for (std::int64_t j = na; j < padded; ++j) dist[j] = dist[padded + j] = 0.0;
  if (tr.wide) {
    for (std::int64_t j = 0; j < na; ++j) {
      kern[j] = weighted_exp(w, dist[j]);
      kern[padded + j] = weighted_exp(w, dist[padded + j]);
    }
  } else {
    exp_of_negated(dist, kern, 2 * padded);
    for (std::int64_t j = 0; j < na; ++j) {
      kern[j] *= w;
      kern[padded + j] *= w;
    }
  }
  const double share = b.share(w);
  TargetMask left = open;
  for (std::int64_t j = 0; j < na; ++j) {
    const std::int64_t t = at[j];
    const double kmx = kern[j], kmn = kern[padded + j];
    const double half = 0.5 * kmx - 0.5 * kmn;
    if (!(half <= std::max(b.eps2 * b.lb[t], b.floor) * share - b.spent[t])) continue;
    b.acc[t] += 0.5 * kmx + 0.5 * kmn;
    b.spent[t] += half;
    b.lb[t] += kmn;
    left &= ~(TargetMask{1} << t);
  }
  return left;
}

// Per-target traversal, decision 3: a leaf summed pair by pair at its open targets (gathered
// into scratch when not all are open; every kernel's sum at a target does not depend on the
// targets beside it).
void sum_leaf_open(const Traversal &tr, std::int32_t s, const TargetSet &ts, TargetMask open,
                   Budget &b, Work &work, std::vector<double> &scratch) {
  const TargetMask all = b.nt == 64 ? ~TargetMask{0} : (TargetMask{1} << b.nt) - 1;
  const double w = tr.src.nodes[s].wsum;
  const double share = b.share(w);
  std::int64_t at[kBlock], na = 0;
  for (TargetMask m = open; m != 0; m &= m - 1) at[na++] = std::countr_zero(m);
  // Part of each target's allowance for the terms the float kernel drops as negligible.
  double budget[kBlock];
  for (std::int64_t j = 0; j < na; ++j) {
    const std::int64_t t = at[j];
    budget[j] = kDropShare * (std::max(b.eps2 * b.lb[t], b.floor) * share - b.spent[t]);
  }
  double part[kBlock];
  bool dropped = false;
  if (open == all) {
    dropped = leaf_sums(tr, s, ts, part, work, budget);
  } else {
    const int d = tr.src.d;
    scratch.resize(static_cast<std::size_t>(d) * na);
    for (int k = 0; k < d; ++k)
      for (std::int64_t j = 0; j < na; ++j) scratch[k * na + j] = ts.y[k * ts.step_k + at[j]];
    const TargetSet few{scratch.data(), 1, na, na};
    dropped = leaf_sums(tr, s, few, part, work, budget);
  }
  for (std::int64_t j = 0; j < na; ++j) {
    b.acc[at[j]] += part[j];
    b.lb[at[j]] += part[j];
    if (dropped && budget[j] > 0.0) b.spent[at[j]] += budget[j];
  }
  b.wdone += w;
}

// The sums at targets [tb, tb + nt) of one target leaf (box tlo, thi), each target leaving a
// source node on its own: a node is pruned for the whole block when the box-to-box bound
// allows, else for each target whose own bound allows; the targets left open go on to the
// node's children, or sum the leaf. A node counts as done (its weight joins the budget's
// share) once its last open target is through with it, here or in its children.
void sum_block_per_target(const Traversal &tr, const double *tlo, const double *thi,
                          std::int64_t tb, std::int64_t nt, double *out,
                          std::vector<Pending> &stack, std::vector<double> &scratch,
                          Work &work) {
  const KdTree &S = tr.src;
  const int d = S.d;
  const TargetSet ts{tr.tgt.x.data() + tb, 1, tr.tgt.n, nt};
  Budget b(nt, tr);
  const TargetMask all = nt == 64 ? ~TargetMask{0} : (TargetMask{1} << nt) - 1;
  stack.clear();
  stack.push_back({0, box_dist(d, tr.factor, tlo, thi, S.box_lo(0), S.box_hi(0)), all});
  while (!stack.empty()) {
    const Pending top = stack.back();
    stack.pop_back();
    ++work.visits;
    const std::int32_t s = top.node;
    const KdTree::Node &nd = S.nodes[s];
    if (prune_open_block(top.dist, nd.wsum, top.open, b)) continue;
    const TargetMask open = prune_some_targets(tr, ts, S.box_lo(s), S.box_hi(s), nd.wsum,
                                               top.open, b, work);
    if (open == 0) {
      b.wdone += nd.wsum;
      continue;
    }
    if (nd.left < 0) {
      sum_leaf_open(tr, s, ts, open, b, work, scratch);
      continue;
    }
    const BoxDist dl = box_dist(d, tr.factor, tlo, thi, S.box_lo(nd.left), S.box_hi(nd.left));
    const BoxDist dr = box_dist(d, tr.factor, tlo, thi, S.box_lo(nd.right), S.box_hi(nd.right));
    if (dl.min2 <= dr.min2) {
      stack.push_back({nd.right, dr, open});
      stack.push_back({nd.left, dl, open});
    } else {
      stack.push_back({nd.left, dl, open});
      stack.push_back({nd.right, dr, open});
    }
  }
  for (std::int64_t t = 0; t < nt; ++t) out[t] = std::max(b.acc[t], 0.0);
}

// The sums at targets [tb, tb + nt) of one target leaf (box tlo, thi): source nodes nearest
// first, each pruned, expanded, summed or split, in that order of preference.
void sum_block(const Traversal &tr, const double *tlo, const double *thi, std::int64_t tb,
               std::int64_t nt, double *out, std::vector<Pending> &stack, Work &work) {
  const KdTree &S = tr.src;
  const int d = S.d;
  const TargetSet ts{tr.tgt.x.data() + tb, 1, tr.tgt.n, nt};
  Budget b(nt, tr);
  stack.clear();
  stack.push_back({0, box_dist(d, tr.factor, tlo, thi, S.box_lo(0), S.box_hi(0))});
  while (!stack.empty()) {
    const Pending top = stack.back();
    stack.pop_back();
    ++work.visits;
    const std::int32_t s = top.node;
    const KdTree::Node &nd = S.nodes[s];
    if (prune_block(top.dist, nd.wsum, b)) continue;
    if (prune_targets(tr, ts, S.box_lo(s), S.box_hi(s), nd.wsum, b, work)) continue;
    if (expand(tr, s, ts, tlo, thi, b, work)) continue;
    if (nd.left < 0) {
      sum_leaf(tr, s, ts, b, work);
      continue;
    }
    const BoxDist dl = box_dist(d, tr.factor, tlo, thi, S.box_lo(nd.left), S.box_hi(nd.left));
    const BoxDist dr = box_dist(d, tr.factor, tlo, thi, S.box_lo(nd.right), S.box_hi(nd.right));
    if (dl.min2 <= dr.min2) {
      stack.push_back({nd.right, dr});
      stack.push_back({nd.left, dl});
    } else {
      stack.push_back({nd.left, dl});
      stack.push_back({nd.right, dr});
    }
  }
  for (std::int64_t t = 0; t < nt; ++t) out[t] = std::max(b.acc[t], 0.0);
}

}  // namespace

// The class is declared in the header's namespace: it derives from the traversal's own.
void SeriesCacheDeleter::operator()(SeriesCache *c) const { delete c; }

SeriesCachePtr make_series_cache(const KdTree &src, const double *factor) {
  const MonomialTable *tab = monomial_table(src.d);
  return SeriesCachePtr(tab ? new SeriesCache(src, tab, factor) : nullptr);
}

std::vector<std::int32_t> target_leaves(const KdTree &tgt) {
  std::vector<std::int32_t> leaves;
  for (std::size_t i = 0; i < tgt.nodes.size(); ++i)
    if (tgt.nodes[i].left < 0) leaves.push_back(static_cast<std::int32_t>(i));
  return leaves;
}

double dual_tree_sum(const TreeSum &call, const std::vector<std::int32_t> &leaves, double *out) {
  const KdTree &src = call.src, &tgt = call.tgt;
  if (tgt.n == 0 || leaves.empty()) return 0.0;
  if (src.n == 0 || !(src.nodes[0].wsum > 0.0)) {
    for (std::int32_t leaf : leaves)
      for (std::int64_t p = tgt.nodes[leaf].begin; p < tgt.nodes[leaf].end; ++p) out[p] = 0.0;
    return 0.0;
  }
  const MonomialTable *tab = call.use_series ? monomial_table(src.d) : nullptr;
  SeriesCachePtr own;
  SeriesCache *cache = call.cache;
  if (tab && !cache) {
    own = make_series_cache(src, call.factor);
    cache = own.get();
  }
  const bool use_float = !src.xf.empty() && cpu_has_avx2_fma();
  bool unit = true;
  for (int k = 0; k < src.d; ++k) unit = unit && call.factor[k] == 1.0;
  // eps1 for expansions and float sums (relative to each node's contribution), eps2 for
  // pruning, eps1 + eps2 = 0.95 eps: the total stays within 0.95 eps g (or within
  // eps1 g + floor where that is larger), leaving room for rounding. Expansions need a large
  // eps1 in one and two dimensions, the float kernel's bound grows with d and the distances so
  // it needs one in five and more dimensions; in three and four pruning gets more. Split
  // measured on the workload.
  const double eps = call.eps;
  const double eps1 = (src.d >= 3 && src.d <= 4 ? 0.15 : 0.45) * eps;
  const Traversal tr{src,       tgt,         call.factor, Units{unit ? nullptr : call.factor},
                     call.cost, tab,         cache, use_float,      call.wide,
                     eps1,      0.95 * eps - eps1,        call.floor,
                     src.nodes[0].wsum, !tab && src.d >= 5};
  const std::int64_t nleaves = static_cast<std::int64_t>(leaves.size());
  std::int64_t points = 0;
  for (std::int32_t leaf : leaves) points += tgt.nodes[leaf].end - tgt.nodes[leaf].begin;
  // Threads only where the work outweighs waking them.
  const bool threaded =
      nleaves > 4 && static_cast<double>(src.n) * static_cast<double>(points) > 4e6;
  // An exception may not leave a parallel region: a thread that runs out of memory records it,
  // the others finish their leaves, and the failure is thrown here.
  std::atomic<bool> out_of_memory{false};
  std::int64_t visits = 0, bounded = 0, pairs = 0, pairs_float = 0, terms = 0;
#pragma omp parallel if (threaded) reduction(+ : visits, bounded, pairs, pairs_float, terms)
  {
    std::vector<Pending> stack;
    std::vector<double> scratch;
    Work work;
#pragma omp for schedule(dynamic, 4)
    for (std::int64_t li = 0; li < nleaves; ++li) {
      if (out_of_memory.load(std::memory_order_relaxed)) continue;
      try {
        stack.reserve(256);
        const KdTree::Node &leaf = tgt.nodes[leaves[li]];
        for (std::int64_t b = leaf.begin; b < leaf.end; b += kBlock) {
          const std::int64_t nt = std::min(kBlock, leaf.end - b);
          if (tr.per_target)
            sum_block_per_target(tr, tgt.box_lo(leaves[li]), tgt.box_hi(leaves[li]), b, nt,
                                 out + b, stack, scratch, work);
          else
            sum_block(tr, tgt.box_lo(leaves[li]), tgt.box_hi(leaves[li]), b, nt, out + b, stack,
                      work);
        }
      } catch (const std::bad_alloc &) {
        out_of_memory.store(true, std::memory_order_relaxed);
      }
    }
    visits += work.visits;
    bounded += work.bounded;
    pairs += work.pairs;
    pairs_float += work.pairs_float;
    terms += work.terms;
  }
  if (out_of_memory.load()) throw std::bad_alloc();
  Work total;
  total.visits = visits;
  total.bounded = bounded;
  total.pairs = pairs;
  total.pairs_float = pairs_float;
  total.terms = terms;
  return total.seconds(call.cost);
}

}  // namespace fgtcore
