// line_sort.h - points on a line sorted into boxes of bounded width, for the one-dimensional
// sweep: a counting sort over grid cells when the points' range allows, a comparison sort
// otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "work_memory.h"

namespace fgtcore {

// Points sorted into boxes: box b holds positions [start[b], start[b + 1]), its members lie
// within `width` of each other (in bandwidth units, up to rounding), between lo[b] and hi[b],
// and every member of box b lies left of (or on) every member of box b + 1. Within a box the
// points are not necessarily sorted; the layout depends only on the input, never on the thread
// count.
struct LineBoxes {
  WorkArray<double> value;           // coordinates, box after box
  WorkArray<std::uint32_t> rank;     // rank[i]: where point i of the input went (if asked)
  std::vector<std::int64_t> start;   // box boundaries, boxes() + 1 entries
  std::vector<double> lo, hi;        // smallest and largest member of each box
  WorkArray<double> payload;         // the values given with the points, in the same order
  std::int64_t boxes() const { return static_cast<std::int64_t>(start.size()) - 1; }
};

// Sorts the n finite coordinates v (n below 2^32; the smallest lo, the largest hi) into boxes of
// at most `width` bandwidths h (inv_h = 1 / h, finite), carrying payload[i] (if not null) along
// with point i, and noting the ranks if asked. Threads are used for large n.
LineBoxes sort_into_boxes(const double *v, std::int64_t n, double lo, double hi, double inv_h,
                          double width, const double *payload, bool ranks);

}  // namespace fgtcore
