// dual_tree.h - the tree method: for every leaf of the target tree, a traversal of the source
// tree that prunes, expands or sums each source node exactly while the leaf's error budget,
// measured against a running lower bound of its own sums, holds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cost_model.h"
#include "kd_tree.h"

namespace fgtcore {

// Coefficients of the source tree's expansions for one set of weights, computed as the
// traversals first need them; kept from one dual_tree_sum to the next over the same tree,
// weights and bandwidths (the sample of target leaves and the rest share them).
class SeriesCache;
struct SeriesCacheDeleter {
  void operator()(SeriesCache *c) const;
};
using SeriesCachePtr = std::unique_ptr<SeriesCache, SeriesCacheDeleter>;
// An empty cache for the tree's current weights (null where expansions are not used in its
// dimension).
SeriesCachePtr make_series_cache(const KdTree &src, const double *factor);

// One transform over trees of raw coordinates. factor[k] turns raw differences of dimension k
// into kernel units (finite); the source tree carries its weights (non-negative) and float copy.
struct TreeSum {
  const KdTree &src;
  const KdTree &tgt;
  const double *factor;
  double eps;
  double floor;  // absolute error the pruning may spend where eps * g is tiny
  bool use_series;
  const CostModel &cost;
  bool wide = false;  // weights beyond 2^70 in total: the tree holds their mantissas and powers
  SeriesCache *cache = nullptr;  // from make_series_cache for these weights; null: a fresh one
};

// The target tree's leaves, in node order.
std::vector<std::int32_t> target_leaves(const KdTree &tgt);

// out[p] = the sum g_p at every target p (tree order) of the given target leaves over the
// sources of the source tree, with |out_p - g_p| <= eps1 g_p + max((0.95 eps - eps1) g_p,
// floor) for an eps1 < 0.95 eps chosen by dimension. use_series allows Taylor expansions of
// source nodes where the table exists. Returns the work done in seconds of the cost model
// (counted, not timed: the same on every run and for any number of threads).
double dual_tree_sum(const TreeSum &call, const std::vector<std::int32_t> &leaves, double *out);

}  // namespace fgtcore
