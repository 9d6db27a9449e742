// dual_tree.cpp - traversal of the source tree for each target leaf.
//
// For a target block T and a source node S with bounding boxes, every kernel value between
// them lies in [e^-dmax2, e^-dmin2]. The block keeps
//   LB  - a lower bound of every one of its targets' sums, from the nodes finished so far,
//   P   - the error spent on pruned nodes, each approximated by the middle of its range.
// A node of weight W may be pruned when P plus half its range stays within
//   max(eps2 * LB, floor) * (W_done + W) / W_total,
// so the total pruning error never exceeds eps2 times the final LB (and LB never exceeds any
// target's sum): each finished node lends its share of the budget to later ones. Nodes are
// visited nearer child first, so LB is large before the many far nodes come up. Series
// expansions carry a relative error bound of their own (eps1 of each node's contribution), the
// rest is summed exactly with the vector kernel.
#include "dual_tree.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "direct_kernel.h"
#include "series.h"
#include "simd_exp.h"

namespace fgtcore {

namespace {

constexpr std::int64_t kBlock = 64;  // targets handled together (at most a leaf)
constexpr double kFloor = 0.5e-300;  // half the absolute allowance, spent on pruning

// Coefficients of source nodes, computed by the first thread that needs them; the values do not
// depend on which thread that is.
class SeriesCache {
 public:
  SeriesCache(const KdTree &t, const MonomialTable *tab)
      : tree_(t), tab_(tab), state_(new std::atomic<int>[t.nodes.size()]),
        coef_(new std::unique_ptr<double[]>[t.nodes.size()]) {
    for (std::size_t i = 0; i < t.nodes.size(); ++i) state_[i].store(0, std::memory_order_relaxed);
  }

  const double *get(std::int32_t node, const double *centre) {
    if (state_[node].load(std::memory_order_acquire) == 2) return coef_[node].get();
    int expected = 0;
    if (state_[node].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      const auto &nd = tree_.nodes[node];
      coef_[node].reset(new double[tab_->terms[tab_->max_order]]);
      const SourceRun run{tree_.x.data(), tree_.n, tree_.w.data(), nd.begin, nd.end};
      series_coefficients(*tab_, run, centre, coef_[node].get());
      state_[node].store(2, std::memory_order_release);
    } else {
      while (state_[node].load(std::memory_order_acquire) != 2) std::this_thread::yield();
    }
    return coef_[node].get();
  }

 private:
  const KdTree &tree_;
  const MonomialTable *tab_;
  std::unique_ptr<std::atomic<int>[]> state_;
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

struct Traversal {
  const KdTree &src;
  const KdTree &tgt;
  const CostModel &cost;
  const MonomialTable *tab;  // null: no expansions
  SeriesCache *cache;
  double eps1, eps2;
  double wtotal;
};

void sum_block(const Traversal &tr, const double *tlo, const double *thi, std::int64_t tb,
               std::int64_t nt, double *out, std::vector<std::int32_t> &stack,
               TreeStats &stats) {
  const KdTree &S = tr.src;
  const int d = S.d;
  const TargetSet tset{tr.tgt.x.data() + tb, 1, tr.tgt.n, nt};
  double acc[kBlock], part[kBlock];
  for (std::int64_t t = 0; t < nt; ++t) acc[t] = 0.0;
  double lb = 0.0, spent = 0.0, wdone = 0.0, pruned_mass = 0.0;
  stack.clear();
  stack.push_back(0);
  while (!stack.empty()) {
    const std::int32_t s = stack.back();
    stack.pop_back();
    const KdTree::Node &nd = S.nodes[s];
    const double *slo = S.box_lo(s), *shi = S.box_hi(s);
    const BoxDist bd = box_dist(d, tlo, thi, slo, shi);
    const double w = nd.wsum;
    const double kmax = w * exp_neg(-bd.min2), kmin = w * exp_neg(-bd.max2);
    const double half_range = 0.5 * (kmax - kmin);
    const double allow = std::max(tr.eps2 * lb, kFloor) * ((wdone + w) / tr.wtotal) - spent;
    if (half_range <= allow || kmax == 0.0) {
      pruned_mass += 0.5 * (kmax + kmin);
      spent += half_range;
      lb += kmin;
      wdone += w;
      ++stats.pruned;
      continue;
    }
    const std::int64_t ns = nd.end - nd.begin;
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
        if (terms * tr.cost.term < ns * tr.cost.pair) {
          const double *coef = tr.cache->get(s, c);
          series_evaluate(*tr.tab, terms, coef, c, tset, part);
          double mn = part[0];
          for (std::int64_t t = 0; t < nt; ++t) {
            acc[t] += part[t];
            mn = std::min(mn, part[t]);
          }
          lb += std::max(mn, 0.0) * (1.0 - tr.eps1);
          wdone += w;
          ++stats.expanded;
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
      } else {
        const SourceRun run{S.x.data(), S.n, S.w.data(), nd.begin, nd.end};
        direct_run(d, 1.0, run, tset, part);
        stats.direct_pairs += ns * nt;
      }
      double mn = part[0];
      for (std::int64_t t = 0; t < nt; ++t) {
        acc[t] += part[t];
        mn = std::min(mn, part[t]);
      }
      lb += mn;
      wdone += w;
      continue;
    }
    const BoxDist dl = box_dist(d, tlo, thi, S.box_lo(nd.left), S.box_hi(nd.left));
    const BoxDist dr = box_dist(d, tlo, thi, S.box_lo(nd.right), S.box_hi(nd.right));
    if (dl.min2 <= dr.min2) {
      stack.push_back(nd.right);
      stack.push_back(nd.left);
    } else {
      stack.push_back(nd.left);
      stack.push_back(nd.right);
    }
  }
  for (std::int64_t t = 0; t < nt; ++t) out[t] = std::max(acc[t] + pruned_mass, 0.0);
}

}  // namespace

void dual_tree_sum(const KdTree &src, const KdTree &tgt, double eps, bool use_series,
                   const CostModel &cost, double *out, TreeStats *stats) {
  if (tgt.n == 0) return;
  if (src.n == 0 || !(src.nodes[0].wsum > 0.0)) {
    for (std::int64_t p = 0; p < tgt.n; ++p) out[p] = 0.0;
    return;
  }
  const MonomialTable *tab = use_series ? monomial_table(src.d) : nullptr;
  std::unique_ptr<SeriesCache> cache;
  if (tab) cache.reset(new SeriesCache(src, tab));
  const Traversal tr{src, tgt, cost, tab, cache.get(), 0.45 * eps, 0.5 * eps, src.nodes[0].wsum};
  std::vector<std::int32_t> leaves;
  for (std::size_t i = 0; i < tgt.nodes.size(); ++i)
    if (tgt.nodes[i].left < 0) leaves.push_back(static_cast<std::int32_t>(i));
  const std::int64_t nleaves = static_cast<std::int64_t>(leaves.size());
  std::int64_t pruned = 0, expanded = 0, pairs = 0;
  // Threads only where the work outweighs waking them.
  const bool threaded = nleaves > 4 && static_cast<double>(src.n) * tgt.n > 4e6;
#pragma omp parallel reduction(+ : pruned, expanded, pairs) if (threaded)
  {
    std::vector<std::int32_t> stack;
    stack.reserve(256);
    TreeStats st;
#pragma omp for schedule(dynamic, 4)
    for (std::int64_t li = 0; li < nleaves; ++li) {
      const KdTree::Node &leaf = tgt.nodes[leaves[li]];
      for (std::int64_t b = leaf.begin; b < leaf.end; b += kBlock) {
        const std::int64_t nt = std::min(kBlock, leaf.end - b);
        sum_block(tr, tgt.box_lo(leaves[li]), tgt.box_hi(leaves[li]), b, nt, out + b, stack, st);
      }
    }
    pruned += st.pruned;
    expanded += st.expanded;
    pairs += st.direct_pairs;
  }
  if (stats) {
    stats->pruned = pruned;
    stats->expanded = expanded;
    stats->direct_pairs = pairs;
  }
}

}  // namespace fgtcore
