// line_sweep.cpp - the one-dimensional sweep: sources and targets sorted into boxes once; for
// each target box, the source boxes it needs (widening until a lower bound of its targets' sums
// covers what is left out), each pair summed by expansion or directly; weights of mixed sign as
// two transforms of non-negative weights.
//
// Error budget for a target with sum g, tolerance eps (non-negative weights):
//   - each included pair's truncation and rounding within kSeriesShare * eps of the pair's own
//     contribution (line_expansion.h), so at most kSeriesShare * eps * g in all;
//   - the source boxes left out, on either side, weigh W_out and lie at least d_out away, so
//     they add at most W_out e^(-d_out^2); left and right each stay within half of
//     max(kDropShare * eps * LB, floor), where LB = sum over the included boxes of
//     W_S e^(-dmax(S, T)^2) is a lower bound of every target's sum in the box.
// kSeriesShare + kDropShare = 1/2 and floor = 0.5e-300 give |error| <= max(eps g, 1e-300); for
// mixed signs each of the two transforms has floor 0.25e-300, so the difference stays within
// max(eps sum |w| K, 1e-300).
#include "line_sweep.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "direct_kernel.h"
#include "line_expansion.h"
#include "line_sort.h"

namespace fgtcore {

namespace {

constexpr double kSeriesShare = 0.3, kDropShare = 0.2;

// Box widths in bandwidths: narrower boxes need fewer terms per point but more box pairs. On the
// estimator's workload at eps = 0.01 (one thread, N = M = 10^6 and 10^7) every combination of
// 0.15, 0.25 and 0.4 for either side ran within 15 % of the others (the sort dominates); 0.25
// for both was among the fastest.
constexpr double kSourceWidth = 0.25, kTargetWidth = 0.25;

// Below this many points (sources plus targets) one thread does the work: waking the others
// costs more.
constexpr std::int64_t kThreadedPoints = 100000;

// Directly summed pairs the sweep takes on: per point, and in all (small calls). Beyond, a
// method that subdivides boxes is cheaper (the sweep's own work is a few tens of pairs' worth
// per point).
constexpr double kMaxDirectPerPoint = 64.0, kDirectAllowance = 4e6;

// Estimated cost of one directly summed pair in units of one translation multiply-add.
constexpr double kDirectPairCost = 4.0;

// The source side of one transform: sources (finite coordinates, positive weights) in boxes.
struct SourceBoxes {
  LineBoxes sorted;            // coordinates box after box, boxes, weights as payload
  std::vector<double> centre;  // raw units
  std::vector<double> radius;  // bandwidth units
  std::vector<double> wmax, log_wmax, log_w;  // largest weight, its log, log of the box's weight
  std::vector<long double> left, right;       // weight of the boxes before b / from b on
};

// Points of one kind: n finite coordinates between lo and hi, and their weights (sources).
struct Points {
  const double *v = nullptr, *w = nullptr;
  std::int64_t n = 0;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  void add_range(double x) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
};

// Where sort_into_boxes takes the points of one kind.
SortInput sort_input(const Points &pts, double width, bool ranks) {
  return SortInput{pts.v, pts.n, pts.lo, pts.hi, width, pts.w, ranks};
}

SourceBoxes source_boxes(LineBoxes sorted, double inv_h) {
  SourceBoxes s;
  const std::int64_t n = static_cast<std::int64_t>(sorted.value.size());
  s.sorted = std::move(sorted);
  const std::int64_t nb = s.sorted.boxes();
  s.centre.resize(nb);
  s.radius.resize(nb);
  s.wmax.resize(nb);
  s.log_wmax.resize(nb);
  s.log_w.resize(nb);
  std::vector<long double> wsum(nb);
  const double *ws = s.sorted.payload.data();
#pragma omp parallel for schedule(dynamic, 16) if (n > kThreadedPoints)
  for (std::int64_t b = 0; b < nb; ++b) {
    const std::int64_t i0 = s.sorted.start[b], i1 = s.sorted.start[b + 1];
    double big = 0.0, sum = 0.0;
    for (std::int64_t i = i0; i < i1; ++i) {
      big = std::max(big, ws[i]);
      sum += ws[i];
    }
    long double lsum = sum;
    if (!std::isfinite(sum)) {  // weights near the overflow threshold: sum in long double
      lsum = 0.0L;
      for (std::int64_t i = i0; i < i1; ++i) lsum += ws[i];
    }
    const double lo = s.sorted.lo[b], hi = s.sorted.hi[b];
    const double c = lo + 0.5 * (hi - lo);
    s.centre[b] = c;
    // A margin for the rounding of the offsets computed later.
    s.radius[b] = std::max(hi - c, c - lo) * inv_h * (1.0 + 1e-12);
    s.wmax[b] = big;
    s.log_wmax[b] = std::log(big);
    s.log_w[b] = static_cast<double>(std::log(lsum));
    wsum[b] = lsum;
  }
  s.left.resize(nb + 1);
  s.right.resize(nb + 1);
  s.left[0] = 0.0L;
  for (std::int64_t b = 0; b < nb; ++b) s.left[b + 1] = s.left[b] + wsum[b];
  s.right[nb] = 0.0L;
  for (std::int64_t b = nb - 1; b >= 0; --b) s.right[b] = s.right[b + 1] + wsum[b];
  return s;
}

struct TargetBoxes {
  LineBoxes sorted;
  std::vector<double> centre, radius;
};

TargetBoxes target_boxes(LineBoxes sorted, double inv_h) {
  TargetBoxes t;
  t.sorted = std::move(sorted);
  const std::int64_t nb = t.sorted.boxes();
  t.centre.resize(nb);
  t.radius.resize(nb);
  for (std::int64_t b = 0; b < nb; ++b) {
    const double lo = t.sorted.lo[b], hi = t.sorted.hi[b];
    const double c = lo + 0.5 * (hi - lo);
    t.centre[b] = c;
    t.radius[b] = std::max(hi - c, c - lo) * inv_h * (1.0 + 1e-12);
  }
  return t;
}

// One source box as seen from one target box.
struct Pair {
  std::int64_t box;
  double D;     // target centre minus source centre, bandwidth units
  int p, q;     // expansion terms; p == 0: summed directly
};

double log_add(double a, double b) {
  if (a < b) std::swap(a, b);
  if (b == -std::numeric_limits<double>::infinity()) return a;
  return a + std::log1p(std::exp(b - a));
}

// The source boxes target box tb needs, in order, each with its way of summation.
std::vector<Pair> pairs_of(const SourceBoxes &s, const TargetBoxes &t, std::int64_t tb,
                           double inv_h, double eps, double floor) {
  const std::int64_t nb = s.sorted.boxes();
  const double b = t.centre[tb], rT = t.radius[tb];
  const std::int64_t nT = t.sorted.start[tb + 1] - t.sorted.start[tb];
  auto dist = [&](std::int64_t k) { return std::fabs((b - s.centre[k]) * inv_h); };
  auto dmin = [&](std::int64_t k) { return std::max(0.0, dist(k) - s.radius[k] - rT); };
  // Farthest pair of points, rounded up so that e^(-dmax^2) stays a lower bound.
  auto dmax = [&](std::int64_t k) { return (dist(k) + s.radius[k] + rT) * (1.0 + 1e-12); };
  std::int64_t lo = std::lower_bound(s.centre.begin(), s.centre.end(), b) - s.centre.begin();
  std::int64_t hi = lo;
  double log_lb = -std::numeric_limits<double>::infinity();
  const double log_floor = std::log(floor), log_drop = std::log(kDropShare * eps);
  for (;;) {
    // Each side may leave out half the allowance.
    const double allowed = std::max(log_drop + log_lb, log_floor) - std::log(2.0);
    auto left_ok = [&] {
      if (lo == 0) return true;
      const double d = dmin(lo - 1);
      return static_cast<double>(std::log(s.left[lo])) - d * d <= allowed;
    };
    auto right_ok = [&] {
      if (hi == nb) return true;
      const double d = dmin(hi);
      return static_cast<double>(std::log(s.right[hi])) - d * d <= allowed;
    };
    const bool lok = left_ok(), rok = right_ok();
    if (lok && rok) break;
    if (!lok) {
      --lo;
      const double d = dmax(lo);
      log_lb = log_add(log_lb, s.log_w[lo] - d * d);
    }
    if (!rok) {
      const double d = dmax(hi);
      log_lb = log_add(log_lb, s.log_w[hi] - d * d);
      ++hi;
    }
  }
  std::vector<Pair> pairs;
  pairs.reserve(hi - lo);
  for (std::int64_t k = lo; k < hi; ++k) {
    const double D = (b - s.centre[k]) * inv_h;
    const std::int64_t nS = s.sorted.start[k + 1] - s.sorted.start[k];
    const PairOrders o = line_pair_orders(D, s.radius[k], rT, nS, hi - lo, kSeriesShare * eps);
    Pair pr{k, D, o.p, o.q};
    const double expansion_cost = static_cast<double>(o.p) * (o.q + o.p);
    if (o.p == 0 ||
        static_cast<double>(nS) * static_cast<double>(nT) * kDirectPairCost <= expansion_cost)
      pr.p = 0;
    pairs.push_back(pr);
  }
  return pairs;
}

// Largest weight the vector kernel takes: its exponential flushes below e^-745, and what a
// weight up to 1e10 times that can lose stays far below the 1e-300 allowance.
constexpr double kKernelWeightLimit = 1e10;

// Targets per call of the vector kernel.
constexpr std::int64_t kDirectRun = 64;

// w_i e^(-d^2) with the product formed in logarithms where e^(-d^2) alone would underflow.
inline double weighted_kernel(double w, double d2) {
  if (d2 <= 700.0) return w * std::exp(-d2);
  return std::exp(std::log(w) - d2);  // 0 for infinite d2
}

// One transform of non-negative weights, planned: the source boxes and each target box's pairs.
struct Sweep {
  SourceBoxes s;
  std::vector<std::vector<Pair>> pairs;
  double direct_pairs = 0.0;  // source-target pairs summed directly
};

bool threaded_for(const SourceBoxes &s, const TargetBoxes &t) {
  return static_cast<std::int64_t>(s.sorted.value.size() + t.sorted.value.size()) >
         kThreadedPoints;
}

Sweep plan_sweep(SourceBoxes s, const TargetBoxes &t, double inv_h, double eps, double floor) {
  Sweep sw;
  sw.s = std::move(s);
  const std::int64_t ntb = t.sorted.boxes();
  sw.pairs.resize(ntb);
  double direct = 0.0;
#pragma omp parallel for schedule(dynamic, 8) reduction(+ : direct) if (threaded_for(sw.s, t))
  for (std::int64_t tb = 0; tb < ntb; ++tb) {
    sw.pairs[tb] = pairs_of(sw.s, t, tb, inv_h, eps, floor);
    const double nT = static_cast<double>(t.sorted.start[tb + 1] - t.sorted.start[tb]);
    for (const Pair &pr : sw.pairs[tb])
      if (pr.p == 0)
        direct += nT * static_cast<double>(sw.s.sorted.start[pr.box + 1] - sw.s.sorted.start[pr.box]);
  }
  sw.direct_pairs = direct;
  return sw;
}

// res[p] (sorted target order) = the planned transform at the targets of t.
void run_sweep(const Sweep &sw, const TargetBoxes &t, double inv_h, double *res) {
  const SourceBoxes &s = sw.s;
  const auto &pairs = sw.pairs;
  const std::int64_t ntb = t.sorted.boxes(), nsb = s.sorted.boxes();
  const bool threaded = threaded_for(s, t);
  // Moments each source box needs: p + q - 1 for its widest expansion.
  std::vector<int> need(nsb, 0);
  for (const auto &list : pairs)
    for (const Pair &pr : list)
      if (pr.p > 0) need[pr.box] = std::max(need[pr.box], pr.p + pr.q - 1);
  std::vector<std::int64_t> offset(nsb + 1, 0);
  for (std::int64_t k = 0; k < nsb; ++k) offset[k + 1] = offset[k] + need[k];
  std::vector<double> mu(offset[nsb]);
#pragma omp parallel for schedule(dynamic, 4) if (threaded)
  for (std::int64_t k = 0; k < nsb; ++k) {
    if (need[k] == 0) continue;
    const std::int64_t i0 = s.sorted.start[k], i1 = s.sorted.start[k + 1];
    line_moments(s.sorted.value.data() + i0, s.sorted.payload.data() + i0, i1 - i0, s.centre[k], inv_h,
                 1.0 / s.wmax[k], need[k], mu.data() + offset[k]);
  }
#pragma omp parallel for schedule(dynamic, 4) if (threaded)
  for (std::int64_t tb = 0; tb < ntb; ++tb) {
    const std::int64_t j0 = t.sorted.start[tb], j1 = t.sorted.start[tb + 1];
    const double *y = t.sorted.value.data() + j0;
    double *r = res + j0;
    const double b = t.centre[tb];
    // The expansions: one polynomial in t, scaled by e^L so that its coefficients stay in range
    // whatever the weights and distances.
    int p = 0;
    double L = -std::numeric_limits<double>::infinity();
    for (const Pair &pr : pairs[tb])
      if (pr.p > 0) {
        p = std::max(p, pr.p);
        L = std::max(L, s.log_w[pr.box] - pr.D * pr.D);
      }
    double A[kLineMaxOrder] = {};
    const bool scaled = p > 0 && std::fabs(L) <= 600.0;
    if (p > 0) {
      for (const Pair &pr : pairs[tb])
        if (pr.p > 0)
          line_translate(mu.data() + offset[pr.box], pr.D, pr.p, pr.q,
                         std::exp(s.log_wmax[pr.box] - pr.D * pr.D - L), A);
      if (scaled) {
        const double scale = std::exp(L);
        for (int k = 0; k < p; ++k) A[k] *= scale;
      }
    }
    // Runs of targets: each run's coordinates are read (polynomial, then the directly summed
    // pairs in order) before its sums are written, so res may be the targets' own array.
    for (std::int64_t j = 0; j < j1 - j0; j += kDirectRun) {
      const std::int64_t cnt = std::min<std::int64_t>(kDirectRun, j1 - j0 - j);
      const double *yr = y + j;
      double acc[kDirectRun];
      if (scaled) {
        line_evaluate(A, p, yr, cnt, b, inv_h, acc);
      } else if (p > 0) {
        for (std::int64_t k = 0; k < cnt; ++k) {
          const double u = (yr[k] - b) * inv_h;
          double v = A[p - 1];
          for (int i = p - 2; i >= 0; --i) v = v * u + A[i];
          acc[k] = std::exp(L - u * u) * v;
        }
      } else {
        std::fill(acc, acc + cnt, 0.0);
      }
      for (const Pair &pr : pairs[tb]) {
        if (pr.p > 0) continue;
        const std::int64_t i0 = s.sorted.start[pr.box], i1 = s.sorted.start[pr.box + 1];
        const double *x = s.sorted.value.data(), *w = s.sorted.payload.data();
        if (s.wmax[pr.box] <= kKernelWeightLimit) {
          // The vector kernel.
          double part[kDirectRun];
          const Units units{&inv_h, nullptr};
          direct_run(1, units, SourceRun{x, 0, w, i0, i1}, TargetSet{yr, 1, 1, cnt}, part);
          for (std::int64_t k = 0; k < cnt; ++k) acc[k] += part[k];
          continue;
        }
        for (std::int64_t k = 0; k < cnt; ++k) {
          double sum = 0.0;
          for (std::int64_t i = i0; i < i1; ++i) {
            const double d = (yr[k] - x[i]) * inv_h;
            sum += weighted_kernel(w[i], d * d);
          }
          acc[k] += sum;
        }
      }
      std::copy(acc, acc + cnt, r + j);
    }
  }
}

}  // namespace

bool line_sweep(std::int64_t n, const double *x, const double *w, std::int64_t m, const double *y,
                double h, double eps, double *out) {
  if (m <= 0) return true;
  const double inv_h = 1.0 / h;
  constexpr std::int64_t kMaxPoints = std::int64_t{1} << 31;
  if (n >= kMaxPoints || m >= kMaxPoints) return false;  // beyond the sort's 32-bit indices
  if (!(eps > 0.0 && eps < 1.0) || !std::isfinite(inv_h) || !(inv_h > 0.0)) return false;
  // Targets with finite coordinates (the others get the limit 0); sources with finite
  // coordinates and non-zero weights, split by sign. Copies only where some are left out or the
  // signs are mixed. One pass over both counts them, finds their ranges and checks the weights.
  std::int64_t finite_y = 0, finite_pos = 0, negative = 0, bad_weights = 0;
  double ylo = std::numeric_limits<double>::infinity(), yhi = -ylo, xlo = ylo, xhi = yhi;
#pragma omp parallel if (n + m > kThreadedPoints)
  {
#pragma omp for reduction(+ : finite_y) reduction(min : ylo) reduction(max : yhi) nowait
    for (std::int64_t j = 0; j < m; ++j)
      if (std::isfinite(y[j])) {
        ++finite_y;
        ylo = std::min(ylo, y[j]);
        yhi = std::max(yhi, y[j]);
      }
#pragma omp for reduction(+ : finite_pos, negative, bad_weights) reduction(min : xlo) \
    reduction(max : xhi)
    for (std::int64_t i = 0; i < n; ++i) {
      const double wi = w != nullptr ? w[i] : 1.0;
      negative += wi < 0.0 ? 1 : 0;
      bad_weights += std::isfinite(wi) ? 0 : 1;
      if (std::isfinite(x[i]) && wi > 0.0) {
        ++finite_pos;
        xlo = std::min(xlo, x[i]);
        xhi = std::max(xhi, x[i]);
      }
    }
  }
  if (bad_weights > 0) return false;
  if (finite_y == 0) {
    for (std::int64_t j = 0; j < m; ++j) out[j] = 0.0;
    return true;
  }
  std::vector<double> ty;
  std::vector<std::int64_t> tid;  // empty: every target kept, in order
  Points tp{y, nullptr, m, ylo, yhi};
  if (finite_y < m) {
    for (std::int64_t j = 0; j < m; ++j)
      if (std::isfinite(y[j])) {
        ty.push_back(y[j]);
        tid.push_back(j);
      }
    tp.v = ty.data();
    tp.n = finite_y;
  }
  std::vector<double> ones, xp, wp, xn, wn;
  Points sp{x, w, n, xlo, xhi}, sn;
  if (w == nullptr && finite_pos == n) {
    ones.assign(n, 1.0);
    sp.w = ones.data();
  } else if (finite_pos < n) {
    for (std::int64_t i = 0; i < n; ++i) {
      const double wi = w != nullptr ? w[i] : 1.0;
      if (!std::isfinite(x[i]) || wi == 0.0) continue;
      if (wi > 0.0) {
        xp.push_back(x[i]);
        wp.push_back(wi);
      } else {
        xn.push_back(x[i]);
        wn.push_back(-wi);
        sn.add_range(x[i]);
      }
    }
    sp.v = xp.data();
    sp.w = wp.data();
    sp.n = static_cast<std::int64_t>(xp.size());
    sn.v = xn.data();
    sn.w = wn.data();
    sn.n = static_cast<std::int64_t>(xn.size());
  }
  const std::int64_t np = sp.n;
  // Targets and sources of positive weight sorted in one team of threads; those of negative
  // weight (mixed signs) on their own.
  const SortInput inputs[2] = {sort_input(tp, kTargetWidth, true),
                               sort_input(sp, kSourceWidth, false)};
  LineBoxes sorted[2];
  sort_into_boxes(inputs, np > 0 ? 2 : 1, inv_h, sorted);
  TargetBoxes t = target_boxes(std::move(sorted[0]), inv_h);
  const std::int64_t mt = finite_y;
  const bool mixed = negative > 0 && np > 0;
  const double floor = mixed ? 0.25e-300 : 0.5e-300;
  std::vector<Sweep> sweeps;
  if (np > 0)
    sweeps.push_back(plan_sweep(source_boxes(std::move(sorted[1]), inv_h), t, inv_h, eps, floor));
  if (sn.n > 0) {
    const SortInput in = sort_input(sn, kSourceWidth, false);
    LineBoxes negative_sorted;
    sort_into_boxes(&in, 1, inv_h, &negative_sorted);
    sweeps.push_back(
        plan_sweep(source_boxes(std::move(negative_sorted), inv_h), t, inv_h, eps, floor));
  }
  double direct = 0.0;
  for (const Sweep &sw : sweeps) direct += sw.direct_pairs;
  // Pairs no expansion serves (dense clusters far apart, where the expansions' rounding would
  // exceed the budget) are left to a method that subdivides.
  if (direct > kMaxDirectPerPoint * static_cast<double>(n + m) + kDirectAllowance) return false;
  if (sweeps.empty()) {  // no source with a finite coordinate and a non-zero weight
    std::fill(out, out + m, 0.0);
    return true;
  }
  // The last transform's sums take the place of the sorted targets (run_sweep reads each run
  // of targets before it writes its sums); the first of two (the positive weights when the
  // signs are mixed) needs its own array.
  double *last = t.sorted.value.data();
  WorkArray<double> first;
  if (np > 0 && sn.n > 0) {
    first.resize(mt);
    run_sweep(sweeps.front(), t, inv_h, first.data());
  }
  run_sweep(sweeps.back(), t, inv_h, last);
  // Back to the caller's order by gathering (each thread writes its own stretch of out[]):
  // positive weights minus negative ones.
  const std::uint32_t *rank = t.sorted.rank.data();
  const double *pos = np == 0 ? nullptr : first.empty() ? last : first.data();
  const double *neg = sn.n == 0 ? nullptr : last;
  auto sum_at = [pos, neg](std::uint32_t p) {
    return neg == nullptr ? pos[p] : (pos == nullptr ? 0.0 : pos[p]) - neg[p];
  };
  if (tid.empty()) {
#pragma omp parallel for schedule(static) if (mt > kThreadedPoints)
    for (std::int64_t j = 0; j < mt; ++j) out[j] = sum_at(rank[j]);
  } else {
    for (std::int64_t j = 0; j < m; ++j) out[j] = 0.0;
    for (std::int64_t k = 0; k < mt; ++k) out[tid[k]] = sum_at(rank[k]);
  }
  return true;
}

}  // namespace fgtcore
