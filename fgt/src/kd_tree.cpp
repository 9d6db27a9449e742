// kd_tree.cpp - tree construction: rows are reordered in place level by level; the boxes of a
// node's children come out of the pass that splits it. Memory traffic is what limits this on
// large inputs, so the weights stay out of the reordering and are gathered afterwards, once per
// set of weights. Parallel loops hand out their work in pieces as threads come free (dynamic
// schedules): on a machine shared with other work, a thread the system takes away for a while
// then holds up no fixed share of it.
#include "kd_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace fgtcore {

namespace {

// Levels with fewer nodes than this split each node with all threads (the threads would
// otherwise wait for the few that hold a node each).
constexpr std::int64_t kTopLevelNodes = 4;
// The first level with this many nodes or more: below it each node's subtree is built by one
// thread (enough subtrees for every thread to have several, so they finish together).
constexpr std::int64_t kSubtreeNodes = 128;
// Points per cell inside a leaf (order_cells): the float kernel's group of sixteen lanes.
constexpr int kLeafCell = 16;

struct Builder {
  int d;
  int leaf;
  const double *q;  // split factors, null: all 1
  WorkArray<double> rows;  // row-major working copy, reordered as the tree is built
  WorkArray<std::int64_t> idx;
  KdTree *tree;

  void swap_rows(std::int64_t a, std::int64_t b) {
    double *ra = rows.data() + a * d, *rb = rows.data() + b * d;
    for (int k = 0; k < d; ++k) std::swap(ra[k], rb[k]);
    std::swap(idx[a], idx[b]);
  }

  static void widen(double *lo, double *hi, const double *r, int d) {
    for (int c = 0; c < d; ++c) {
      lo[c] = std::min(lo[c], r[c]);
      hi[c] = std::max(hi[c], r[c]);
    }
  }

  // Reorders rows [b, e) so that coordinate k is below `cut` in [b, result) and not below it
  // after; returns the boundary. With box (4 d entries: low and high of the lower side, then of
  // the upper side, which must hold +inf / -inf on entry) the sides' boxes come out as well.
  std::int64_t partition(std::int64_t b, std::int64_t e, int k, double cut, double *box) {
    // The boxes grow in local storage (not in `box`, which neighbours' threads write next to).
    double local_small[64];
    std::vector<double> local_big;
    double *lb = local_small;
    if (box && 4 * d > 64) {
      local_big.assign(box, box + 4 * d);
      lb = local_big.data();
    } else if (box) {
      std::copy(box, box + 4 * d, local_small);
    }
    double *llo = lb, *lhi = lb + d, *rlo = lb + 2 * d, *rhi = lb + 3 * d;
    const bool boxes = box != nullptr;
    std::int64_t i = b, j = e - 1;
    while (true) {
      while (i <= j && rows[i * d + k] < cut) {
        if (boxes) widen(llo, lhi, &rows[i * d], d);
        ++i;
      }
      while (i <= j && !(rows[j * d + k] < cut)) {
        if (boxes) widen(rlo, rhi, &rows[j * d], d);
        --j;
      }
      if (i >= j) break;
      swap_rows(i, j);
      if (boxes) {
        widen(llo, lhi, &rows[i * d], d);
        widen(rlo, rhi, &rows[j * d], d);
      }
      ++i;
      --j;
    }
    if (boxes) std::copy(lb, lb + 4 * d, box);
    return i;
  }

  // The same split as partition, for the large nodes of the top levels where one node holds
  // most rows: a stable partition in kChunks fixed chunks (count, place, copy back), each step
  // spread over the threads. Rows below the cut keep their order, then the others; boxes are
  // minima and maxima. So the result does not depend on the number of threads.
  static constexpr int kChunks = 64;
  std::int64_t partition_stable(std::int64_t b, std::int64_t e, int k, double cut, double *box) {
    const std::int64_t n = e - b;
    std::int64_t below[kChunks + 1], start_lo[kChunks], start_hi[kChunks];
    std::vector<double> boxes(static_cast<std::size_t>(kChunks) * 4 * d);
    for (int c = 0; c < kChunks; ++c) std::copy(box, box + 4 * d, boxes.begin() + c * 4 * d);
    auto chunk_begin = [&](int c) { return b + n * c / kChunks; };
#pragma omp parallel for schedule(dynamic, 1)
    for (int c = 0; c < kChunks; ++c) {
      // The box grows in local storage: neighbouring chunks' boxes share cache lines.
      std::vector<double> local(boxes.begin() + c * 4 * d, boxes.begin() + (c + 1) * 4 * d);
      double *cb = local.data();
      std::int64_t count = 0;
      for (std::int64_t p = chunk_begin(c); p < chunk_begin(c + 1); ++p) {
        const double *r = &rows[p * d];
        const bool low = r[k] < cut;
        count += low;
        if (low)
          widen(cb, cb + d, r, d);
        else
          widen(cb + 2 * d, cb + 3 * d, r, d);
      }
      std::copy(local.begin(), local.end(), boxes.begin() + c * 4 * d);
      below[c] = count;
    }
    std::int64_t lows = 0;
    for (int c = 0; c < kChunks; ++c) lows += below[c];
    std::int64_t at_lo = 0, at_hi = lows;
    for (int c = 0; c < kChunks; ++c) {
      start_lo[c] = at_lo;
      start_hi[c] = at_hi;
      at_lo += below[c];
      at_hi += chunk_begin(c + 1) - chunk_begin(c) - below[c];
    }
    // Uninitialised: every entry is written below, by the threads (no serial zero fill).
    std::unique_ptr<double[]> moved(new double[static_cast<std::size_t>(n) * d]);
    std::unique_ptr<std::int64_t[]> moved_idx(new std::int64_t[static_cast<std::size_t>(n)]);
#pragma omp parallel for schedule(dynamic, 1)
    for (int c = 0; c < kChunks; ++c) {
      std::int64_t ql = start_lo[c], qh = start_hi[c];
      for (std::int64_t p = chunk_begin(c); p < chunk_begin(c + 1); ++p) {
        const double *r = &rows[p * d];
        const std::int64_t q = r[k] < cut ? ql++ : qh++;
        std::copy(r, r + d, moved.get() + q * d);
        moved_idx[q] = idx[p];
      }
    }
#pragma omp parallel for schedule(dynamic, 1)
    for (int c = 0; c < kChunks; ++c) {
      const std::int64_t q0 = chunk_begin(c) - b, q1 = chunk_begin(c + 1) - b;
      std::copy(moved.get() + q0 * d, moved.get() + q1 * d, rows.begin() + (b + q0) * d);
      std::copy(moved_idx.get() + q0, moved_idx.get() + q1, idx.begin() + b + q0);
    }
    for (int c = 0; c < kChunks; ++c) {
      const double *cb = boxes.data() + c * 4 * d;
      for (int side = 0; side < 2; ++side)
        for (int q = 0; q < d; ++q) {
          box[2 * side * d + q] = std::min(box[2 * side * d + q], cb[2 * side * d + q]);
          box[(2 * side + 1) * d + q] = std::max(box[(2 * side + 1) * d + q], cb[(2 * side + 1) * d + q]);
        }
    }
    return b + lows;
  }

  // Places the row of rank `mid` (by coordinate k, ties by position) at mid, smaller before it.
  void select_median(std::int64_t b, std::int64_t e, std::int64_t mid, int k) {
    std::vector<std::pair<double, std::int64_t>> keys;
    keys.reserve(e - b);
    for (std::int64_t p = b; p < e; ++p) keys.emplace_back(rows[p * d + k], p);
    std::nth_element(keys.begin(), keys.begin() + (mid - b), keys.end());
    std::vector<double> r2(static_cast<std::size_t>(e - b) * d);
    std::vector<std::int64_t> i2(e - b);
    for (std::int64_t q = 0; q < e - b; ++q) {
      const std::int64_t p = keys[q].second;
      for (int c = 0; c < d; ++c) r2[q * d + c] = rows[p * d + c];
      i2[q] = idx[p];
    }
    std::copy(r2.begin(), r2.end(), rows.begin() + b * d);
    std::copy(i2.begin(), i2.end(), idx.begin() + b);
  }

  // Box of rows [b, e).
  void scan(std::int64_t b, std::int64_t e, double *lo, double *hi) const {
    for (int k = 0; k < d; ++k) lo[k] = hi[k] = rows[b * d + k];
    for (std::int64_t p = b; p < e; ++p) widen(lo, hi, &rows[p * d], d);
  }

  // The same over all threads, in fixed chunks (minima and maxima: the same box whatever the
  // order), for the root's box.
  void scan_all(std::int64_t n, double *lo, double *hi) const {
    constexpr int kChunks = 64;
    std::vector<double> part(static_cast<std::size_t>(kChunks) * 2 * d);
#pragma omp parallel for schedule(dynamic, 1) if (n > 200000)
    for (int c = 0; c < kChunks; ++c) {
      const std::int64_t b = n * c / kChunks, e = n * (c + 1) / kChunks;
      if (b < e) scan(b, e, &part[c * 2 * d], &part[c * 2 * d + d]);
    }
    for (int k = 0; k < d; ++k) lo[k] = hi[k] = rows[k];
    for (int c = 0; c < kChunks; ++c) {
      if (n * c / kChunks == n * (c + 1) / kChunks) continue;
      widen(lo, hi, &part[c * 2 * d], d);
      widen(lo, hi, &part[c * 2 * d + d], d);
    }
  }

  // The side of box lo/hi widest after the split factors (the first of equal ones), or -1 when
  // the box is a point.
  int widest_side(const double *lo, const double *hi) const {
    int k = 0;
    double widest = -1.0;
    for (int c = 0; c < d; ++c) {
      const double width = q ? (hi[c] - lo[c]) * q[c] : hi[c] - lo[c];
      if (width > widest) {
        widest = width;
        k = c;
      }
    }
    return widest > 0.0 ? k : -1;
  }

  // Splits rows [b, e) with box lo/hi: returns the boundary, or -1 when the node stays a leaf,
  // and the children's boxes in box (4 d entries).
  // stable: the top levels' split (partition_stable), spread over the threads.
  std::int64_t split(std::int64_t b, std::int64_t e, const double *lo, const double *hi,
                     double *box, bool stable) {
    if (e - b <= leaf) return -1;
    const int k = widest_side(lo, hi);
    if (k < 0) return -1;  // all points of the node coincide: keep it whole
    const double cut = lo[k] + 0.5 * (hi[k] - lo[k]);
    const double inf = std::numeric_limits<double>::infinity();
    for (int c = 0; c < d; ++c) {
      box[c] = box[2 * d + c] = inf;
      box[d + c] = box[3 * d + c] = -inf;
    }
    std::int64_t mid = stable ? partition_stable(b, e, k, cut, box) : partition(b, e, k, cut, box);
    const std::int64_t eighth = (e - b) / 8;
    auto unbalanced = [&] { return mid - b < eighth || e - mid < eighth || mid == b || mid == e; };
    if (unbalanced()) {
      // The median of 63 evenly spaced rows is usually a balanced cut, at the cost of one more
      // pass; the exact median (with its copies) only where that fails too.
      double sample[63];
      const std::int64_t step = (e - b) / 63 > 0 ? (e - b) / 63 : 1;
      int ns = 0;
      for (std::int64_t p = b; p < e && ns < 63; p += step) sample[ns++] = rows[p * d + k];
      std::nth_element(sample, sample + ns / 2, sample + ns);
      mid = partition(b, e, k, sample[ns / 2], nullptr);
      if (unbalanced()) {
        mid = b + (e - b) / 2;
        select_median(b, e, mid, k);
      }
      scan(b, mid, box, box + d);
      scan(mid, e, box + 2 * d, box + 3 * d);
    }
    return mid;
  }

  // Nodes with their boxes: the tree's own, or those of one subtree built apart.
  struct Store {
    std::vector<KdTree::Node> &nodes;
    std::vector<double> &lo, &hi;
  };

  // Splits the nodes of `level` and then their children, level by level, until no node is left
  // to split or, with top, until a level holds kSubtreeNodes nodes or more; returns that level
  // (empty when done). Children are numbered in the order of their parents. Top levels with few
  // nodes split each node with all threads, then the nodes of a level are shared out among the
  // threads (each splits its nodes alone); a subtree's store is worked on by its thread alone.
  std::vector<std::int32_t> grow(Store st, std::vector<std::int32_t> level, bool top) {
    std::vector<std::int32_t> next;
    std::vector<std::int64_t> mids;
    std::vector<double> child_box;
    while (!level.empty() && !(top && static_cast<std::int64_t>(level.size()) >= kSubtreeNodes)) {
      const std::int64_t count = static_cast<std::int64_t>(level.size());
      mids.assign(count, -1);
      child_box.resize(static_cast<std::size_t>(count) * 4 * d);
      std::int64_t work = 0;
      for (std::int32_t id : level) work += st.nodes[id].end - st.nodes[id].begin;
      auto split_node = [&](std::int64_t q, bool stable) {
        const KdTree::Node nd = st.nodes[level[q]];
        const double *lo = st.lo.data() + static_cast<std::int64_t>(level[q]) * d;
        const double *hi = st.hi.data() + static_cast<std::int64_t>(level[q]) * d;
        mids[q] = split(nd.begin, nd.end, lo, hi, child_box.data() + q * 4 * d, stable);
      };
      if (top && count < kTopLevelNodes && work > 200000) {
        // Few large nodes: one after the other, each split by all threads.
        for (std::int64_t q = 0; q < count; ++q) split_node(q, true);
      } else {
#pragma omp parallel for schedule(guided) if (top && count > 1 && work > 200000)
        for (std::int64_t q = 0; q < count; ++q) split_node(q, false);
      }
      next.clear();
      for (std::int64_t q = 0; q < count; ++q) {
        if (mids[q] < 0) continue;
        const std::int32_t id = level[q];
        const double *cb = child_box.data() + q * 4 * d;
        for (int side = 0; side < 2; ++side) {
          const std::int32_t c = static_cast<std::int32_t>(st.nodes.size());
          const std::int64_t cbeg = side ? mids[q] : st.nodes[id].begin;
          const std::int64_t cend = side ? st.nodes[id].end : mids[q];
          st.nodes.push_back({cbeg, cend, -1, -1, 0.0});
          st.lo.insert(st.lo.end(), cb + 2 * side * d, cb + (2 * side + 1) * d);
          st.hi.insert(st.hi.end(), cb + (2 * side + 1) * d, cb + (2 * side + 2) * d);
          (side ? st.nodes[id].right : st.nodes[id].left) = c;
          next.push_back(c);
        }
      }
      level.swap(next);
    }
    return level;
  }

  // The top levels together, then below each node of the first level with kSubtreeNodes nodes
  // or more its whole subtree by one thread (no waiting for the other threads level by level),
  // the subtrees appended in the order of their roots and then renumbered level by level. The
  // tree does not depend on the threads.
  void build_all(std::int64_t n) {
    KdTree &t = *tree;
    t.nodes.push_back({0, n, -1, -1, 0.0});
    t.lo.resize(d);
    t.hi.resize(d);
    scan_all(n, t.lo.data(), t.hi.data());
    const std::vector<std::int32_t> roots = grow({t.nodes, t.lo, t.hi}, {0}, true);
    const std::int64_t count = static_cast<std::int64_t>(roots.size());
    struct Subtree {
      std::vector<KdTree::Node> nodes;
      std::vector<double> lo, hi;
    };
    std::vector<Subtree> sub(static_cast<std::size_t>(count));
    bool failed = false;  // an exception may not leave the parallel region
#pragma omp parallel for schedule(dynamic, 1) if (n > 200000) reduction(|| : failed)
    for (std::int64_t q = 0; q < count; ++q) {
      try {
        Subtree &s = sub[q];
        const std::int64_t id = roots[q];
        s.nodes.push_back(t.nodes[id]);
        s.lo.assign(t.lo.begin() + id * d, t.lo.begin() + (id + 1) * d);
        s.hi.assign(t.hi.begin() + id * d, t.hi.begin() + (id + 1) * d);
        grow({s.nodes, s.lo, s.hi}, {0}, false);
      } catch (const std::bad_alloc &) {
        failed = true;
      }
    }
    if (failed) throw std::bad_alloc();
    for (std::int64_t q = 0; q < count; ++q) {
      const Subtree &s = sub[q];
      // Local node i > 0 becomes base + i; local node 0 is the root itself.
      const std::int32_t base = static_cast<std::int32_t>(t.nodes.size()) - 1;
      auto global = [&](std::int32_t i) { return i < 0 ? i : base + i; };
      KdTree::Node &root = t.nodes[roots[q]];
      root.left = global(s.nodes[0].left);
      root.right = global(s.nodes[0].right);
      for (std::size_t i = 1; i < s.nodes.size(); ++i) {
        KdTree::Node nd = s.nodes[i];
        nd.left = global(nd.left);
        nd.right = global(nd.right);
        t.nodes.push_back(nd);
      }
      t.lo.insert(t.lo.end(), s.lo.begin() + d, s.lo.end());
      t.hi.insert(t.hi.end(), s.hi.begin() + d, s.hi.end());
    }
    renumber_by_level();
  }

  // Orders the rows of [b, e) into runs of at most `cell` rows, each split from its parent run
  // on the widest side at a multiple of 16 `cell` rows next to its middle while longer than that,
  // then at a multiple of `cell`: every run is then one of the float kernel's groups of `cell`
  // consecutive points, and every 16 of them one of its runs of groups (b is a leaf's first row).
  // Split at the median instead, the runs of a 2900-point leaf held 11 or 12 rows and straddled
  // the groups, widening the boxes the kernel skips groups by (fgt_bench, one thread, eps 0.01,
  // same binary: d = 5, 10^6 3.59 s, 3.30 s with groups aligned, 3.17 s with runs of groups
  // aligned as well; d = 10, 10^5 0.83 s, 0.75 s, 0.73 s).
  void order_cells(std::int64_t b, std::int64_t e, int cell) {
    if (e - b <= cell) return;
    double lo[64], hi[64];
    scan(b, e, lo, hi);
    const int k = widest_side(lo, hi);
    if (k < 0) return;
    const std::int64_t unit = e - b > 16 * cell ? 16 * cell : cell;
    const std::int64_t runs = (e - b + unit - 1) / unit;
    const std::int64_t mid = b + unit * ((runs + 1) / 2);
    select_median(b, e, mid, k);
    order_cells(b, mid, cell);
    order_cells(mid, e, cell);
  }

  // Numbers the nodes level by level, each level's nodes in the order of their parents (the
  // numbering of a tree built level by level, whatever order the subtrees were appended in).
  void renumber_by_level() {
    KdTree &t = *tree;
    const std::size_t count = t.nodes.size();
    std::vector<std::int32_t> order;  // new number -> old number
    order.reserve(count);
    order.push_back(0);
    for (std::size_t q = 0; q < order.size(); ++q) {
      const KdTree::Node &nd = t.nodes[order[q]];
      if (nd.left >= 0) {
        order.push_back(nd.left);
        order.push_back(nd.right);
      }
    }
    std::vector<std::int32_t> fresh(count);
    for (std::size_t q = 0; q < count; ++q) fresh[order[q]] = static_cast<std::int32_t>(q);
    std::vector<KdTree::Node> nodes(count);
    std::vector<double> lo(count * d), hi(count * d);
    for (std::size_t q = 0; q < count; ++q) {
      KdTree::Node nd = t.nodes[order[q]];
      if (nd.left >= 0) {
        nd.left = fresh[nd.left];
        nd.right = fresh[nd.right];
      }
      nodes[q] = nd;
      std::copy(t.lo.begin() + order[q] * d, t.lo.begin() + (order[q] + 1) * d, lo.begin() + q * d);
      std::copy(t.hi.begin() + order[q] * d, t.hi.begin() + (order[q] + 1) * d, hi.begin() + q * d);
    }
    t.nodes.swap(nodes);
    t.lo.swap(lo);
    t.hi.swap(hi);
  }
};

}  // namespace

KdTree build_kd_tree(int d, std::int64_t count, const double *pts, const double *split_factor,
                     int leaf_size) {
  KdTree t;
  t.d = d;
  Builder b{d, leaf_size < 1 ? 1 : leaf_size, split_factor, {}, {}, &t};
  bool all_finite = true;
#pragma omp parallel for schedule(dynamic, 8192) if (count > 100000) reduction(&& : all_finite)
  for (std::int64_t q = 0; q < count * d; ++q) all_finite = all_finite && std::isfinite(pts[q]);
  if (all_finite) {
    // The usual case: every row, copied by all threads.
    b.rows.resize(static_cast<std::size_t>(count) * d);
    b.idx.resize(static_cast<std::size_t>(count));
#pragma omp parallel for schedule(dynamic, 4096) if (count > 100000)
    for (std::int64_t i = 0; i < count; ++i) {
      std::copy(pts + i * d, pts + (i + 1) * d, b.rows.begin() + i * d);
      b.idx[i] = i;
    }
  } else {
    b.rows.reserve(static_cast<std::size_t>(count) * d);
    for (std::int64_t i = 0; i < count; ++i) {
      bool finite = true;
      for (int k = 0; k < d; ++k) finite = finite && std::isfinite(pts[i * d + k]);
      if (!finite) continue;
      b.rows.insert(b.rows.end(), pts + i * d, pts + (i + 1) * d);
      b.idx.push_back(i);
    }
  }
  t.n = static_cast<std::int64_t>(b.idx.size());
  if (t.n > 0) {
    t.nodes.reserve(static_cast<std::size_t>(4 * (t.n / b.leaf + 1)));
    b.build_all(t.n);
  }
  if (d >= 5 && d <= 64) {
    // In five and more dimensions a leaf's box is wide in kernel units and the float kernel
    // skips groups of sources that are all far from a target: cells of kLeafCell points give
    // it groups that lie together.
    const std::int64_t count_nodes = static_cast<std::int64_t>(t.nodes.size());
#pragma omp parallel for schedule(dynamic, 16) if (t.n > 20000)
    for (std::int64_t i = 0; i < count_nodes; ++i)
      if (t.nodes[i].left < 0) b.order_cells(t.nodes[i].begin, t.nodes[i].end, kLeafCell);
  }
  t.x.resize(static_cast<std::size_t>(t.n) * d);
#pragma omp parallel for schedule(dynamic, 4096) if (t.n > 100000)
  for (std::int64_t p = 0; p < t.n; ++p)
    for (int k = 0; k < d; ++k) t.x[k * t.n + p] = b.rows[p * d + k];
  t.index = std::move(b.idx);
  t.w.resize(static_cast<std::size_t>(t.n));
#pragma omp parallel for schedule(static) if (t.n > 100000)
  for (std::int64_t p = 0; p < t.n; ++p) t.w[p] = 0.0;
  return t;
}

void split_weight(double w, double *mantissa, double *exponent) {
  int e = 0;
  *mantissa = 2.0 * std::frexp(w, &e);
  *exponent = e - 1;
}

void set_weights(KdTree &t, const double *weights, WeightPart part, bool wide) {
  t.w.resize(static_cast<std::size_t>(t.n));
#pragma omp parallel for schedule(dynamic, 4096) if (t.n > 100000)
  for (std::int64_t p = 0; p < t.n; ++p) {
    const double v = weights ? weights[t.index[p]] : 1.0;
    t.w[p] = part == WeightPart::as_given ? v
             : part == WeightPart::positive ? std::max(v, 0.0)
                                            : std::max(-v, 0.0);
  }
  t.w_mant.clear();
  t.w_exp.clear();
  if (wide) {
    t.w_mant.resize(t.w.size());
    t.w_exp.resize(t.w.size());
    for (std::size_t p = 0; p < t.w.size(); ++p) split_weight(t.w[p], &t.w_mant[p], &t.w_exp[p]);
  }
  // Node sums bottom-up: children are numbered after their parents.
  for (std::int64_t i = static_cast<std::int64_t>(t.nodes.size()) - 1; i >= 0; --i) {
    KdTree::Node &nd = t.nodes[i];
    if (nd.left < 0) {
      double s = 0.0;
      for (std::int64_t p = nd.begin; p < nd.end; ++p) s += t.w[p];
      nd.wsum = s;
    } else {
      nd.wsum = t.nodes[nd.left].wsum + t.nodes[nd.right].wsum;
    }
  }
}

bool add_float_copy(KdTree &t, const double *factor) {
  const int d = t.d;
  t.xf.resize(t.x.size());
  t.wf.resize(t.w.size());
  t.leaf_wmax.assign(t.nodes.size(), 0.0);
  t.leaf_wmin.assign(t.nodes.size(), 0.0);
  t.leaf_radius.assign(t.nodes.size(), 0.0);
  const std::int64_t count = static_cast<std::int64_t>(t.nodes.size());
  bool finite = true;
#pragma omp parallel for schedule(guided) if (t.n > 100000) reduction(&& : finite)
  for (std::int64_t i = 0; i < count; ++i) {
    const KdTree::Node &nd = t.nodes[i];
    if (nd.left >= 0) continue;
    double wmax = 0.0, wmin = 0.0;
    for (std::int64_t p = nd.begin; p < nd.end; ++p) {
      wmax = std::max(wmax, t.w[p]);
      if (t.w[p] > 0.0 && (wmin == 0.0 || t.w[p] < wmin)) wmin = t.w[p];
    }
    t.leaf_wmax[i] = wmax;
    t.leaf_wmin[i] = wmin;
    for (std::int64_t p = nd.begin; p < nd.end; ++p)
      t.wf[p] = wmax > 0.0 ? static_cast<float>(t.w[p] / wmax) : 0.0f;
    double r2max = 0.0;
    for (std::int64_t p = nd.begin; p < nd.end; ++p) {
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) {
        const double v = (t.x[k * t.n + p] - t.centre(i, k)) * factor[k];
        r2 += v * v;
        t.xf[k * t.n + p] = t.w[p] > 0.0 ? static_cast<float>(v) : kFloatAway;
      }
      r2max = std::max(r2max, r2);
    }
    t.leaf_radius[i] = std::sqrt(r2max);
    finite = finite && std::isfinite(r2max);
  }
  // Group boxes where leaf points lie in cells (build_kd_tree, five and more dimensions): the
  // float kernel skips a group whose box is beyond its reach without forming its distances.
  t.group_at.clear();
  t.group_lo.clear();
  t.group_hi.clear();
  if (d >= 5 && d <= 64 && finite) {
    t.group_at.assign(t.nodes.size(), -1);
    std::int64_t at = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      const KdTree::Node &nd = t.nodes[i];
      if (nd.left >= 0 || nd.end - nd.begin > kGroupedRun) continue;
      t.group_at[i] = at;
      const std::int64_t groups = (nd.end - nd.begin + 15) / 16;
      at += (groups + (groups + 15) / 16) * d;
    }
    t.group_lo.resize(static_cast<std::size_t>(at));
    t.group_hi.resize(static_cast<std::size_t>(at));
#pragma omp parallel for schedule(guided) if (t.n > 100000)
    for (std::int64_t i = 0; i < count; ++i) {
      if (t.group_at[i] < 0) continue;
      const KdTree::Node &nd = t.nodes[i];
      const std::int64_t groups = (nd.end - nd.begin + 15) / 16;
      for (std::int64_t g = 0; g < groups; ++g) {
        const std::int64_t b = nd.begin + 16 * g, e = std::min(b + 16, nd.end);
        for (int k = 0; k < d; ++k) {
          float lo = t.xf[k * t.n + b], hi = lo;
          for (std::int64_t p = b + 1; p < e; ++p) {
            lo = std::min(lo, t.xf[k * t.n + p]);
            hi = std::max(hi, t.xf[k * t.n + p]);
          }
          t.group_lo[t.group_at[i] + k * groups + g] = lo;
          t.group_hi[t.group_at[i] + k * groups + g] = hi;
        }
      }
      // Each run of 16 groups: the box of their boxes.
      const std::int64_t runs = (groups + 15) / 16;
      float *rlo = &t.group_lo[t.group_at[i] + groups * d];
      float *rhi = &t.group_hi[t.group_at[i] + groups * d];
      for (int k = 0; k < d; ++k)
        for (std::int64_t r = 0; r < runs; ++r) {
          const float *glo = &t.group_lo[t.group_at[i] + k * groups];
          const float *ghi = &t.group_hi[t.group_at[i] + k * groups];
          float lo = glo[16 * r], hi = ghi[16 * r];
          for (std::int64_t g = 16 * r + 1; g < std::min(groups, 16 * r + 16); ++g) {
            lo = std::min(lo, glo[g]);
            hi = std::max(hi, ghi[g]);
          }
          rlo[k * runs + r] = lo;
          rhi[k * runs + r] = hi;
        }
    }
  }
  return finite;
}

}  // namespace fgtcore
