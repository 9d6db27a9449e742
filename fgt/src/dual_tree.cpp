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
#include "dual_tree.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "direct_kernel.h"
#include "series.h"
#include "simd_exp.h"

namespace fgtcore {

namespace {

constexpr std::int64_t kBlock = 64;  // targets handled together (at most a leaf)

// Coefficients of source nodes, computed when first needed and extended to higher orders when
// a later use needs more (a few orders beyond the request, to save extensions). Whichever
// thread computes them, every coefficient has the same value, so results do not depend on
// threads.
class SeriesCache {
 public:
  SeriesCache(const KdTree &t, const MonomialTable *tab)
      : tree_(t),
        tab_(tab),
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
        series_coefficients(*tab_, run, centre, scratch, 0, order);
        return scratch;
      }
      std::this_thread::yield();
      if (done_[node].load(std::memory_order_acquire) >= order) return coef_[node].get();
    }
    const int have = done_[node].load(std::memory_order_relaxed);
    if (have < order) {
      if (!coef_[node]) coef_[node].reset(new double[tab_->terms[tab_->max_order]]);
      const int upto = std::min(tab_->max_order, order + 3);
      series_coefficients(*tab_, run, centre, coef_[node].get(), have, upto);
      done_[node].store(upto, std::memory_order_release);
    }
    busy_[node].store(false, std::memory_order_release);
    return coef_[node].get();
  }

 private:
  const KdTree &tree_;
  const MonomialTable *tab_;
  std::unique_ptr<std::atomic<int>[]> done_;
  std::unique_ptr<std::atomic<bool>[]> busy_;
  std::unique_ptr<std::unique_ptr<double[]>[]> coef_;
};

struct BoxDist {
  double min2, max2;
};

inline BoxDist box_dist(int d, const double *alo, const double *ahi, const double *blo,
                        const double *bhi) {
  double mn = 0.0, mx = 0.0;
  for (int k = 0; k < d; ++k) {
    const double gap = std::max(std::max(blo[k] - ahi[k], alo[k] - bhi[k]), 0.0);
    const double far = std::max(bhi[k] - alo[k], ahi[k] - blo[k]);
    mn += gap * gap;
    mx += far * far;
  }
  return {mn, mx};
}

// A source node waiting on the traversal stack with its distances to the target block.
struct Pending {
  std::int32_t node;
  BoxDist dist;
};

struct Traversal {
  const KdTree &src;
  const KdTree &tgt;
  const CostModel &cost;
  const MonomialTable *tab;  // null: no expansions
  SeriesCache *cache;
  bool use_float;  // the source tree has its float copy and the CPU the float kernel
  double eps1, eps2;
  double floor;  // absolute error the pruning may spend where eps2 * LB is smaller
  double wtotal;
};

// Point-to-box squared distances of every target of the block to box [lo, hi],
// and kmx/kmn = w exp(-min2/max2), compiled for AVX2 and for the baseline.
[[gnu::always_inline]] inline void target_bounds_body(int d, const TargetSet &ts, const double *lo,
                                                      const double *hi, double *min2,
                                                      double *max2) {
  const std::int64_t nt = ts.count;
  for (std::int64_t t = 0; t < nt; ++t) {
    min2[t] = 0.0;
    max2[t] = 0.0;
  }
  for (int k = 0; k < d; ++k) {
    const double *yk = ts.y + k * ts.step_k;
    const double l = lo[k], h = hi[k];
    for (std::int64_t t = 0; t < nt; ++t) {
      const double v = yk[t];
      const double a = l - v, b = v - h;
      const double gap = a > b ? a : b;
      const double g = gap > 0.0 ? gap : 0.0;
      const double far = -a > -b ? -a : -b;
      min2[t] += g * g;
      max2[t] += far * far;
    }
  }
}

#if defined(FGT_X86_64)
FGT_AVX2 void target_bounds_avx2(int d, const TargetSet &ts, const double *lo, const double *hi,
                                 double *min2, double *max2) {
  target_bounds_body(d, ts, lo, hi, min2, max2);
}
#endif

void target_bounds_plain(int d, const TargetSet &ts, const double *lo, const double *hi,
                         double *min2, double *max2) {
  target_bounds_body(d, ts, lo, hi, min2, max2);
}

void target_box_dist(int d, const TargetSet &ts, const double *lo, const double *hi, double *min2,
                     double *max2) {
#if defined(FGT_X86_64)
  if (cpu_has_avx2_fma()) {
    target_bounds_avx2(d, ts, lo, hi, min2, max2);
    return;
  }
#endif
  target_bounds_plain(d, ts, lo, hi, min2, max2);
}

// The leaf's sum at the block's targets with the float kernel, when its error
// bound holds. Coordinates relative to the leaf centre c: with R = |y - c| + r
// (r: the leaf's radius) the float squared distance |y - x|^2 = D^2 is off by
// at most 2^-24 (2.1 D R + (d + 3) D^2). Only terms with D^2 below the target's
// smallest plus 40 matter (the rest add under 1024 e^-40 of the largest), so D^2
// <= offset + 41 bounds the relative error of every term that counts; add the
// float exponential (2e-7) and float sums of n positive terms (n 2^-24). Terms
// more than e^-87 below the largest are dropped, which is also negligible.
// Returns false when the bound exceeds eps1 for some target (the caller then
// sums in double).
bool float_leaf(const Traversal &tr, const double *slo, const double *shi, const TargetSet &tset,
                const KdTree::Node &nd, std::int32_t s, double *out) {
  const KdTree &S = tr.src;
  const int d = S.d;
  const std::int64_t nt = tset.count, ns = nd.end - nd.begin;
  if (d > 16 || ns > kMaxFloatRun) return false;
  double c[16], dy[16 * kBlock], ty2[kBlock];
  for (int k = 0; k < d; ++k) c[k] = 0.5 * (slo[k] + shi[k]);
  for (std::int64_t t = 0; t < nt; ++t) ty2[t] = 0.0;
  for (int k = 0; k < d; ++k)
    for (std::int64_t t = 0; t < nt; ++t) {
      dy[k * nt + t] = tset.y[k * tset.step_k + t] - c[k];
      ty2[t] += dy[k * nt + t] * dy[k * nt + t];
    }
  const double u = 5.97e-8;  // 2^-24, rounded up
  const double fixed = 2e-7 + u * static_cast<double>(ns + 4) + 1e-15;
  if (!(fixed < tr.eps1)) return false;
  float yf[16 * kBlock];
  for (std::int64_t q = 0; q < d * nt; ++q) yf[q] = static_cast<float>(dy[q]);
  const FloatRun run{S.xf.data(), S.n, S.wf.data(), nd.begin, nd.end};
  double off[kBlock], scale[kBlock];
  direct_run_float(d, run, yf, nt, nt, out, off);
  for (std::int64_t t = 0; t < nt; ++t) {
    const double big = std::sqrt(ty2[t]) + S.leaf_radius[s];
    const double dd2 = off[t] * (1.0 + 1e-5) + 41.0, dd = std::sqrt(dd2);
    const double delta = u * (2.1 * dd * big + (d + 3) * dd2);
    if (!(delta * 1.01 + fixed <= tr.eps1)) return false;
  }
  exp_of_negated(off, scale, nt);
  const double wmax = S.leaf_wmax[s];
  for (std::int64_t t = 0; t < nt; ++t) out[t] *= scale[t] * wmax;
  return true;
}

void sum_block(const Traversal &tr, const double *tlo, const double *thi, std::int64_t tb,
               std::int64_t nt, double *out, std::vector<Pending> &stack) {
  const KdTree &S = tr.src;
  const int d = S.d;
  const TargetSet tset{tr.tgt.x.data() + tb, 1, tr.tgt.n, nt};
  // Per target: the sum so far, a lower bound of its final sum, the pruning error spent.
  double acc[kBlock], lb[kBlock], spent[kBlock], part[kBlock];
  double min2[kBlock], max2[kBlock], kmx[kBlock], kmn[kBlock], allow[kBlock];
  double scratch[kMaxSeriesTerms];
  for (std::int64_t t = 0; t < nt; ++t) acc[t] = lb[t] = spent[t] = 0.0;
  double wdone = 0.0, lb_min = 0.0, spent_max = 0.0;
  const KdTree &src = tr.src;
  // Recomputes lb_min and spent_max after the per-target arrays changed.
  auto refresh = [&] {
    lb_min = lb[0];
    spent_max = spent[0];
    for (std::int64_t t = 1; t < nt; ++t) {
      lb_min = std::min(lb_min, lb[t]);
      spent_max = std::max(spent_max, spent[t]);
    }
  };
  stack.clear();
  stack.push_back({0, box_dist(d, tlo, thi, src.box_lo(0), src.box_hi(0))});
  while (!stack.empty()) {
    const std::int32_t s = stack.back().node;
    const BoxDist bd = stack.back().dist;
    stack.pop_back();
    const KdTree::Node &nd = S.nodes[s];
    const double *slo = S.box_lo(s), *shi = S.box_hi(s);
    const double w = nd.wsum;
    const double share = (wdone + w) / tr.wtotal;
    // A lower bound of every target's allowance from the smallest bound and the
    // largest spend.
    const double min_allow = std::max(tr.eps2 * lb_min, tr.floor) * share - spent_max;
    // Whole block at once from the box-to-box bounds.
    const double kmax = w * exp_neg(-bd.min2);
    if (kmax == 0.0) {
      wdone += w;
      continue;
    }
    if (0.5 * kmax <= min_allow) {
      const double kmin = w * exp_neg(-bd.max2);
      const double mid = 0.5 * (kmax + kmin), half = 0.5 * (kmax - kmin);
      for (std::int64_t t = 0; t < nt; ++t) {
        acc[t] += mid;
        spent[t] += half;
        lb[t] += kmin;
      }
      refresh();
      wdone += w;
      continue;
    }
    // Each target from its own distances to the box (worth it at inner nodes too: a pruned
    // inner node saves visiting its whole subtree).
    const std::int64_t ns = nd.end - nd.begin;
    // One target first: when it cannot take the node's range (the usual case for nodes that
    // are not pruned as a whole), the others need not be looked at.
    double m0 = 0.0, x0 = 0.0;
    for (int k = 0; k < d; ++k) {
      const double v = tset.y[k * tset.step_k];
      const double gap = std::max(std::max(slo[k] - v, v - shi[k]), 0.0);
      const double far = std::max(v - slo[k], shi[k] - v);
      m0 += gap * gap;
      x0 += far * far;
    }
    const double allow0 = std::max(tr.eps2 * lb[0], tr.floor) * share - spent[0];
    if (0.5 * w * (exp_neg(-m0) - exp_neg(-x0)) <= allow0) {
      target_box_dist(d, tset, slo, shi, min2, max2);
      exp_of_negated(min2, kmx, nt);
      exp_of_negated(max2, kmn, nt);
      bool all = true;
      for (std::int64_t t = 0; t < nt; ++t) {
        kmx[t] *= w;
        kmn[t] *= w;
        allow[t] = std::max(tr.eps2 * lb[t], tr.floor) * share - spent[t];
        all = all && 0.5 * (kmx[t] - kmn[t]) <= allow[t];
      }
      if (all) {
        for (std::int64_t t = 0; t < nt; ++t) {
          acc[t] += 0.5 * (kmx[t] + kmn[t]);
          spent[t] += 0.5 * (kmx[t] - kmn[t]);
          lb[t] += kmn[t];
        }
        refresh();
        wdone += w;
        continue;
      }
    }
    if (tr.tab) {
      double c[4], r2 = 0.0, big2 = 0.0;
      for (int k = 0; k < d; ++k) {
        c[k] = 0.5 * (slo[k] + shi[k]);
        const double half = 0.5 * (shi[k] - slo[k]);
        r2 += half * half;
        const double far = std::max(std::fabs(tlo[k] - c[k]), std::fabs(thi[k] - c[k]));
        big2 += far * far;
      }
      const double spread = 2.0 * std::sqrt(r2) * std::sqrt(big2);
      const int p = ns > 8 ? series_order(*tr.tab, spread, ns, tr.eps1) : 0;
      if (p > 0) {
        const int terms = tr.tab->terms[p];
        if (terms * tr.cost.term < ns * (tr.use_float ? tr.cost.pair_float : tr.cost.pair)) {
          const double *coef = tr.cache->get(s, c, p, scratch);
          series_evaluate(*tr.tab, terms, coef, c, tset, part);
          for (std::int64_t t = 0; t < nt; ++t) {
            acc[t] += part[t];
            lb[t] += std::max(part[t], 0.0) * (1.0 - tr.eps1);
          }
          refresh();
          wdone += w;
          continue;
        }
      }
    }
    if (nd.left < 0) {
      bool point = true;
      for (int k = 0; k < d; ++k) point = point && slo[k] == shi[k];
      if (point && ns > 1) {
        // Coinciding sources: one source carrying the node's weight.
        const SourceRun one{slo, 1, &nd.wsum, 0, 1};
        direct_run(d, 1.0, one, tset, part);
      } else if (!(tr.use_float && float_leaf(tr, slo, shi, tset, nd, s, part))) {
        const SourceRun run{S.x.data(), S.n, S.w.data(), nd.begin, nd.end};
        direct_run(d, 1.0, run, tset, part);
      }
      for (std::int64_t t = 0; t < nt; ++t) {
        acc[t] += part[t];
        lb[t] += part[t];
      }
      refresh();
      wdone += w;
      continue;
    }
    const BoxDist dl = box_dist(d, tlo, thi, S.box_lo(nd.left), S.box_hi(nd.left));
    const BoxDist dr = box_dist(d, tlo, thi, S.box_lo(nd.right), S.box_hi(nd.right));
    if (dl.min2 <= dr.min2) {
      stack.push_back({nd.right, dr});
      stack.push_back({nd.left, dl});
    } else {
      stack.push_back({nd.left, dl});
      stack.push_back({nd.right, dr});
    }
  }
  for (std::int64_t t = 0; t < nt; ++t) out[t] = std::max(acc[t], 0.0);
}

}  // namespace

void dual_tree_sum(const KdTree &src, const KdTree &tgt, double eps, double floor, bool use_series,
                   const CostModel &cost, double *out) {
  if (tgt.n == 0) return;
  if (src.n == 0 || !(src.nodes[0].wsum > 0.0)) {
    for (std::int64_t p = 0; p < tgt.n; ++p) out[p] = 0.0;
    return;
  }
  const MonomialTable *tab = use_series ? monomial_table(src.d) : nullptr;
  std::unique_ptr<SeriesCache> cache;
  if (tab) cache.reset(new SeriesCache(src, tab));
  const bool use_float = !src.xf.empty() && cpu_has_avx2_fma();
  // eps1 for expansions and float sums (relative to each node's contribution), eps2 for
  // pruning, eps1 + eps2 = 0.95 eps: the total stays within 0.95 eps g (or within
  // eps1 g + floor where that is larger), leaving room for rounding. Expansions need a large
  // eps1 in one and two dimensions, the float kernel's bound grows with d and the distances so
  // it needs one in five and more dimensions; in three and four pruning gets more. Split
  // measured on the workload.
  const double eps1 = (src.d >= 3 && src.d <= 4 ? 0.15 : 0.45) * eps;
  const Traversal tr{src,         tgt,
                     cost,        tab,
                     cache.get(), use_float,
                     eps1,        0.95 * eps - eps1,
                     floor,       src.nodes[0].wsum};
  std::vector<std::int32_t> leaves;
  for (std::size_t i = 0; i < tgt.nodes.size(); ++i)
    if (tgt.nodes[i].left < 0) leaves.push_back(static_cast<std::int32_t>(i));
  const std::int64_t nleaves = static_cast<std::int64_t>(leaves.size());
  // Threads only where the work outweighs waking them.
  const bool threaded = nleaves > 4 && static_cast<double>(src.n) * tgt.n > 4e6;
  // An exception may not leave a parallel region: a thread that runs out of memory records it,
  // the others finish their leaves, and the failure is thrown here.
  std::atomic<bool> out_of_memory{false};
#pragma omp parallel if (threaded)
  {
    std::vector<Pending> stack;
#pragma omp for schedule(dynamic, 4)
    for (std::int64_t li = 0; li < nleaves; ++li) {
      if (out_of_memory.load(std::memory_order_relaxed)) continue;
      try {
        stack.reserve(256);
        const KdTree::Node &leaf = tgt.nodes[leaves[li]];
        for (std::int64_t b = leaf.begin; b < leaf.end; b += kBlock) {
          const std::int64_t nt = std::min(kBlock, leaf.end - b);
          sum_block(tr, tgt.box_lo(leaves[li]), tgt.box_hi(leaves[li]), b, nt, out + b, stack);
        }
      } catch (const std::bad_alloc &) {
        out_of_memory.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (out_of_memory.load()) throw std::bad_alloc();
}

}  // namespace fgtcore
