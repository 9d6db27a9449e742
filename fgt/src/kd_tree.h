// kd_tree.h - a space-partitioning tree over a point set, with the points stored in tree order
// so that every node holds a contiguous run of them. Coordinates and boxes stay as the caller
// gave them (raw), so that a tree serves any bandwidths: every quantity in kernel units is
// formed from raw differences, where rounding cannot eat the accuracy budget however far the
// points lie from the origin.
#pragma once

#include <cstdint>
#include <vector>

#include "work_memory.h"

namespace fgtcore {

struct KdTree {
  struct Node {
    std::int64_t begin, end;   // run of points in tree order
    std::int32_t left, right;  // children, -1 for a leaf
    double wsum;               // total weight of the run
  };
  int d = 0;
  std::int64_t n = 0;               // points held: those with every coordinate finite
  // The arrays of one entry per point are filled by all threads: work memory, left
  // uninitialised until then (a serial zero fill was a fifth of a tree build on 15 threads).
  WorkArray<std::int64_t> index;    // tree position -> index in the caller's array
  WorkArray<double> x;              // raw coordinate k of point p at x[k * n + p]
  std::vector<Node> nodes;          // node 0 is the root (when n > 0)
  std::vector<double> lo, hi;       // raw bounding box of node i: [i * d + k]
  WorkArray<double> w;              // weights in tree order (set_weights)
  // For weights beyond 2^70 in total (set_weights with wide): each weight as a mantissa in
  // [1, 2) and a power of two, for the kernel that keeps w exp(-d2) where exp(-d2) underflows.
  std::vector<double> w_mant, w_exp;
  // Single-precision copy for the float kernel (add_float_copy): coordinates in kernel units
  // relative to the centre of their leaf's box, weights divided by their leaf's largest weight;
  // weightless points sit at kFloatAway so that they never count as a leaf's nearest point.
  WorkArray<float> xf, wf;
  std::vector<double> leaf_wmax;    // per node, set for leaves: largest weight
  std::vector<double> leaf_wmin;    // per node, set for leaves: smallest non-zero weight
  std::vector<double> leaf_radius;  // per node: largest kernel-unit distance of a point to its centre
  // In five and more dimensions, for leaves the float kernel takes: the float box of each group
  // of 16 consecutive points of the leaf (xf, weightless points at kFloatAway included), the
  // leaf's G groups from group_at[i]: coordinate k of group g at [group_at[i] + k * G + g],
  // followed by the boxes of each run of 16 groups, R = ceil(G / 16) of them: coordinate k of
  // run r at [group_at[i] + G * d + k * R + r] (group_at empty, or -1 for a node, where there
  // are none).
  std::vector<std::int64_t> group_at;
  std::vector<float> group_lo, group_hi;

  const double *box_lo(std::int64_t i) const { return lo.data() + i * d; }
  const double *box_hi(std::int64_t i) const { return hi.data() + i * d; }
  // The centre of node i's box in dimension k (coordinates are below 2^1022 in magnitude, so the
  // sum cannot overflow).
  double centre(std::int64_t i, int k) const { return 0.5 * (lo[i * d + k] + hi[i * d + k]); }
};

// Float coordinate of weightless points: far from every target (its square, summed over up to
// 16 dimensions, stays finite in float).
constexpr float kFloatAway = 1e15f;

// Longest leaf given group boxes (KdTree::group_at): the float kernel's longest run.
constexpr std::int64_t kGroupedRun = 4096;

// Builds the tree over the points pts (row after row, count of them). Points with an infinite
// or NaN coordinate are left out (their kernel value at any other point is 0). Nodes are split
// at the middle of their widest side, widths compared after multiplying dimension k by
// split_factor[k] (null: all 1), or at the median where that would leave one side with under an
// eighth of the points, until they hold at most leaf_size points; the depth is O(log count)
// whatever the data. Children are numbered after their parents; the tree (its nodes, their
// order and the points' order) is the same for any number of threads. Weights are all 0 until
// set_weights.
KdTree build_kd_tree(int d, std::int64_t count, const double *pts, const double *split_factor,
                     int leaf_size);

// Which part of the caller's weights a tree holds.
enum class WeightPart { as_given, positive, negative };

// Gathers the weights (caller order, null: all 1) into tree order, taking max(w, 0), max(-w, 0)
// or w itself, and sums them up the tree; with wide, also their mantissas and powers of two.
void set_weights(KdTree &t, const double *weights, WeightPart part, bool wide = false);

// w as a mantissa in [1, 2) (times the sign) and a power of two.
void split_weight(double w, double *mantissa, double *exponent);

// Fills xf, wf, leaf_wmax, leaf_wmin and leaf_radius from x, w and the leaves' boxes, with
// factor[k] the kernel units per raw unit of dimension k. Returns false when a coordinate
// relative to its leaf's centre is not finite in kernel units (then the tree cannot be used with
// these bandwidths).
bool add_float_copy(KdTree &t, const double *factor);

}  // namespace fgtcore
