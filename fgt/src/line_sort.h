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

// One input of sort_into_boxes: n finite coordinates v (n below 2^32; the smallest lo, the
// largest hi), boxes of at most `width` bandwidths, payload[i] (if not null) carried along with
// point i, ranks noted if asked.
struct SortInput {
  const double *v = nullptr;
  std::int64_t n = 0;
  double lo = 0.0, hi = 0.0, width = 0.0;
  const double *payload = nullptr;
  bool ranks = false;
};

// Sorts `count` inputs into boxes (out[j] for inputs[j]; inv_h = 1 / h, finite), the large ones
// in one team of threads.
void sort_into_boxes(const SortInput *inputs, int count, double inv_h, LineBoxes *out);

}  // namespace fgtcore
