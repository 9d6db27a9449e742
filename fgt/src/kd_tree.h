// kd_tree.h - a space-partitioning tree over a point set in kernel units, with the points
// stored in tree order so that every node holds a contiguous run of them.
#pragma once

#include <cstdint>
#include <vector>

namespace fgtcore {

struct KdTree {
  struct Node {
    std::int64_t begin, end;   // run of points in tree order
    std::int32_t left, right;  // children, -1 for a leaf
    double wsum;               // total weight of the run
  };
  int d = 0;
  std::int64_t n = 0;               // points held: those with every scaled coordinate finite
  std::vector<std::int64_t> index;  // tree position -> index in the caller's array
  std::vector<double> x;            // coordinate k of point p at x[k * n + p]
  std::vector<double> w;            // weights in tree order
  std::vector<Node> nodes;          // node 0 is the root (when n > 0)
  std::vector<double> lo, hi;       // bounding box of node i: [i * d + k]
  // Single-precision copy for the float kernel (filled by add_float_copy): coordinates relative
  // to the centre of their leaf's box, weights divided by their leaf's largest weight.
  std::vector<float> xf, wf;
  std::vector<double> leaf_wmax;    // per node; set for leaves
  std::vector<double> leaf_radius;  // per node: largest distance of a leaf's point to its centre

  const double *box_lo(std::int64_t i) const { return lo.data() + i * d; }
  const double *box_hi(std::int64_t i) const { return hi.data() + i * d; }
};

// Builds the tree over the points pts (row after row, count of them) scaled by `scale`.
// Points with a coordinate that is infinite or NaN after scaling are left out (their kernel
// value at any other point is 0). weights may be null (all 1). Nodes are split at the middle of
// their widest side, or at the median where that would leave one side with under an eighth of
// the points, until they hold at most leaf_size points; the depth is O(log count) whatever the
// data. Sets *overflow when a finite coordinate became infinite through scaling (then the tree
// is not usable).
KdTree build_kd_tree(int d, std::int64_t count, const double *pts, double scale,
                     const double *weights, int leaf_size, bool *overflow);

// Fills xf, wf and leaf_wmax from x, w and the leaves' boxes.
void add_float_copy(KdTree &t);

}  // namespace fgtcore
