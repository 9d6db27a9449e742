// dual_tree.h - the tree method: for every leaf of the target tree, a traversal of the source
// tree that prunes, expands or sums each source node exactly while the leaf's error budget,
// measured against a running lower bound of its own sums, holds.
#pragma once

#include <cstdint>

#include "cost_model.h"
#include "kd_tree.h"

namespace fgtcore {

// out[p] = the sum g_p at target p of tgt (tree order) over the sources of src (non-negative
// weights), with |out_p - g_p| <= eps1 g_p + max((0.95 eps - eps1) g_p, floor) for an
// eps1 < 0.95 eps chosen by dimension. use_series allows
// Taylor expansions of source nodes where the table exists.
void dual_tree_sum(const KdTree &src, const KdTree &tgt, double eps, double floor, bool use_series,
                   const CostModel &cost, double *out);

}  // namespace fgtcore
