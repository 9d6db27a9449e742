// wide_sum.cpp - clusters, their coefficients, the per-target budget and the passes of raised
// degrees (see wide_sum.h).
#include "wide_sum.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "cost_model.h"
#include "direct.h"
#include "wide_terms.h"

namespace fgtcore {

namespace {

constexpr int L = kWideLanes;
constexpr std::int64_t kChunk = 4096;  // sources per task of the moments (fixed: same bits)
// Most clusters: a target visits every cluster it cannot leave out, so beyond a few dozen (a
// handful from seven dimensions on, where each cluster needs thousands of terms) the tree is
// the better method. Measured on the unit cube, N = M = 10^5: d = 3, h = 0.5 takes 21 clusters,
// d = 5, h = 0.5 57; d = 3, h = 0.2 would take 153 and d = 5, h = 0.2 thousands.
int most_clusters(int d) { return d <= 6 ? 64 : 8; }

// Costs on one thread, AMD EPYC with AVX-512 (fgt_bench --classical, d = 5 and 10): one term
// at one target, one term formed at one source.
constexpr double kTermSeconds = 0.2e-9;
constexpr double kMomentSeconds = 0.12e-9;
// A cluster at one target: its offsets, bounds and exponentials (d = 3, 153 clusters).
constexpr double kVisitSeconds = 25e-9;

// Share of the budget eps * J the clusters left out may take, and the share of all of it (what
// they leave goes to the series); the rest is a margin for the roundings not bounded one by
// one (the lower bound, the exponentials, the sum over clusters).
constexpr double kCutShare = 0.1, kTotalShare = 0.95;

struct Cluster {
  std::vector<double> centre;       // raw
  double radius = 0.0;              // kernel units
  std::vector<double> half;         // the bounding box's half widths, kernel units
  double weight = 0.0;              // sum of weights
  double log_weight = 0.0;          // its logarithm
  std::int64_t begin = 0, end = 0;  // range of the sorted source index
  std::vector<double> coef;
  int degree = -1;  // coefficients valid up to this degree
};

struct Context {
  const WideCall &c;
  const WideTable &tab;
  std::vector<Cluster> clusters;
  std::vector<std::int64_t> order;  // sources by cluster
};

double kernel_dist2(int d, const double *a, const double *b, const double *f) {
  double s = 0.0;
  for (int k = 0; k < d; ++k) {
    const double v = (a[k] - b[k]) * f[k];
    s += v * v;
  }
  return s;
}

// Sources in a ball of this radius (kernel units) about their box's middle are summed as one
// cluster, its series taken to high degrees: a target then evaluates one series, where
// clusters of the usual radius make it evaluate dozens. Measured on the unit cube, N = M =
// 10^5, one thread, AMD EPYC with AVX-512 (the box's half-diagonal in kernel units in
// brackets): d = 3, h = 0.5 (1.7) 0.144 s with 21 clusters, 0.018 s with one; h = 0.3 (2.9)
// 1.46 s by the tree, 0.17 s; d = 5, h = 0.5 (2.2) 1.18 s with 57 clusters, 0.20 s; h = 0.4
// (2.8) 3.46 s by the tree, 0.82 s. Wider boxes (d = 3, h = 0.25: 3.5; d = 5, h = 0.35: 3.2)
// need degrees no table holds: the one cluster declines, after 0.13 s and 0.57 s; so does
// d = 4, h = 0.36 (2.8), after 0.09 s, where h = 0.4 (2.5) takes 0.18 s against the tree's
// 2.9 s. From seven dimensions on the tables stop at degree 8: 1.8 as for several clusters.
double one_cluster_radius(int d) { return d <= 3 ? 3.0 : d == 4 ? 2.6 : d <= 6 ? 2.8 : 1.8; }

// The half-diagonal of the sources' box in kernel units, slightly enlarged, where it is within
// one_cluster_radius(d); else 0.
double one_cluster(const WideCall &c) {
  const int d = c.d;
  double r2 = 0.0;
  for (int k = 0; k < d; ++k) {
    double lo = c.x[k], hi = c.x[k];
    for (std::int64_t i = 1; i < c.n; ++i) {
      lo = std::min(lo, c.x[i * d + k]);
      hi = std::max(hi, c.x[i * d + k]);
    }
    const double half = 0.5 * (hi - lo) * c.factor[k];
    r2 += half * half;
  }
  const double r = std::sqrt(r2) * (1.0 + 1e-9);
  return r <= one_cluster_radius(d) ? r : 0.0;
}

// Whether farthest-point clustering of every stride-th source (about 4096 of them; a quick test
// before the clustering of all) reaches the radius within most_clusters(d) centres.
bool few_clusters_suffice(const WideCall &c, double target_radius) {
  const int d = c.d;
  const std::int64_t stride = std::max<std::int64_t>(1, c.n / 4096);
  const std::int64_t ns = (c.n + stride - 1) / stride;
  std::vector<double> dist2(static_cast<std::size_t>(ns), std::numeric_limits<double>::infinity());
  std::int64_t next = 0;
  for (int k = 0; k < most_clusters(d); ++k) {
    const double *ck = c.x + next * stride * d;
    std::int64_t far = 0;
    for (std::int64_t i = 0; i < ns; ++i) {
      dist2[i] = std::min(dist2[i], kernel_dist2(d, c.x + i * stride * d, ck, c.factor));
      if (dist2[i] > dist2[far]) far = i;
    }
    // Radius from a source centre, twice what a box centre would give at worst.
    if (!(dist2[far] > 4.0 * target_radius * target_radius)) return true;
    next = far;
  }
  return false;
}

// Farthest-point clustering: the first centre in the middle of the sources' bounding box, then
// centres added one at a time at the source farthest from all centres so far, until every
// source lies within `target_radius` (kernel units) of its centre or most_clusters(d) are
// taken. Then each cluster is centred on its bounding box. Returns whether the radius was
// reached.
bool make_clusters(Context &ctx, double target_radius) {
  const WideCall &c = ctx.c;
  const int d = c.d;
  const std::int64_t n = c.n;
  std::vector<double> dist2(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
  std::vector<int> label(static_cast<std::size_t>(n), 0);
  std::vector<double> centres(c.x, c.x + d);  // coordinates of centre k at k * d
  for (std::int64_t i = 1; i < n; ++i)
    for (int k = 0; k < d; ++k) {
      centres[k] = std::min(centres[k], c.x[i * d + k]);
    }
  {
    std::vector<double> hi(c.x, c.x + d);
    for (std::int64_t i = 1; i < n; ++i)
      for (int k = 0; k < d; ++k) hi[k] = std::max(hi[k], c.x[i * d + k]);
    for (int k = 0; k < d; ++k) centres[k] += 0.5 * (hi[k] - centres[k]);
  }
  const int most =
      static_cast<int>(std::min<std::int64_t>(most_clusters(d), std::max<std::int64_t>(1, n / 64)));
  bool reached = false;
  for (;;) {
    const int k = static_cast<int>(centres.size() / d) - 1;
    const double *ck = centres.data() + k * d;
#pragma omp parallel for schedule(static) if (n > 20000)
    for (std::int64_t i = 0; i < n; ++i) {
      const double v = kernel_dist2(d, c.x + i * d, ck, c.factor);
      if (v < dist2[i]) {
        dist2[i] = v;
        label[i] = k;
      }
    }
    std::int64_t far = 0;
    for (std::int64_t i = 1; i < n; ++i)
      if (dist2[i] > dist2[far]) far = i;
    reached = !(dist2[far] > target_radius * target_radius);
    if (reached || k + 1 >= most) break;
    centres.insert(centres.end(), c.x + far * d, c.x + far * d + d);
  }
  const int kc = static_cast<int>(centres.size() / d);
  ctx.clusters.assign(static_cast<std::size_t>(kc), Cluster{});
  std::vector<std::int64_t> count(static_cast<std::size_t>(kc) + 1, 0);
  for (std::int64_t i = 0; i < n; ++i) ++count[label[i] + 1];
  for (int k = 0; k < kc; ++k) count[k + 1] += count[k];
  ctx.order.resize(static_cast<std::size_t>(n));
  std::vector<std::int64_t> fill(count.begin(), count.end() - 1);
  for (std::int64_t i = 0; i < n; ++i) ctx.order[fill[label[i]]++] = i;
  for (int k = 0; k < kc; ++k) {
    Cluster &cl = ctx.clusters[k];
    cl.begin = count[k];
    cl.end = count[k + 1];
    if (cl.begin == cl.end) continue;  // the first centre may hold no source
    const double *p0 = c.x + ctx.order[cl.begin] * d;
    std::vector<double> lo(p0, p0 + d), hi = lo;
    for (std::int64_t q = cl.begin; q < cl.end; ++q) {
      const double *p = c.x + ctx.order[q] * d;
      for (int j = 0; j < d; ++j) {
        lo[j] = std::min(lo[j], p[j]);
        hi[j] = std::max(hi[j], p[j]);
      }
      cl.weight += c.w[ctx.order[q]];
    }
    const double lw = std::log(cl.weight);
    cl.log_weight = lw + std::fabs(lw) * 0x1p-48 + 1e-15;  // rounded up
    cl.centre.resize(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j) cl.centre[j] = lo[j] + 0.5 * (hi[j] - lo[j]);
    double r2 = 0.0;
    for (std::int64_t q = cl.begin; q < cl.end; ++q)
      r2 = std::max(r2, kernel_dist2(d, c.x + ctx.order[q] * d, cl.centre.data(), c.factor));
    cl.radius = std::sqrt(r2) * (1.0 + 1e-12);
    cl.half.resize(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j) cl.half[j] = 0.5 * (hi[j] - lo[j]) * c.factor[j] * (1.0 + 1e-12);
  }
  ctx.clusters.erase(std::remove_if(ctx.clusters.begin(), ctx.clusters.end(),
                                    [](const Cluster &cl) { return cl.begin == cl.end; }),
                     ctx.clusters.end());
  return reached;
}

// Brings every cluster's coefficients up to `degree`, in fixed chunks of sources added in
// chunk order (the same values for any number of threads).
void extend_coefficients(Context &ctx, int degree) {
  const WideTable &tab = ctx.tab;
  struct Task {
    int cluster;
    std::int64_t begin, end;
  };
  std::vector<Task> tasks;
  for (int k = 0; k < static_cast<int>(ctx.clusters.size()); ++k) {
    const Cluster &cl = ctx.clusters[k];
    if (cl.degree >= degree) continue;
    for (std::int64_t b = cl.begin; b < cl.end; b += kChunk)
      tasks.push_back({k, b, std::min(cl.end, b + kChunk)});
  }
  if (tasks.empty()) return;
  const int to = tab.terms(degree);
  std::vector<double> part(tasks.size() * static_cast<std::size_t>(to));
  std::atomic<bool> failed{false};
  const std::int64_t nt = static_cast<std::int64_t>(tasks.size());
  double work = 0.0;
  for (const Task &t : tasks) work += static_cast<double>(t.end - t.begin) * to;
#pragma omp parallel for schedule(dynamic, 1) if (nt > 1 && work > 2e6)
  for (std::int64_t q = 0; q < nt; ++q) {
    const Task &t = tasks[q];
    const Cluster &cl = ctx.clusters[t.cluster];
    const int from = tab.terms(cl.degree);  // degree -1: terms(-1) = first[0] = 0
    const WideSources src{
        ctx.c.d,         ctx.c.x,          ctx.c.w,     ctx.order.data() + t.begin,
        t.end - t.begin, cl.centre.data(), ctx.c.factor};
    try {
      wide_moments(tab, src, from, to, part.data() + q * to);
    } catch (const std::bad_alloc &) {
      failed.store(true);
    }
  }
  if (failed.load()) throw std::bad_alloc();
  // Tasks of one cluster are adjacent: their parts are added in task order.
  for (std::int64_t q0 = 0, q1 = 0; q0 < nt; q0 = q1) {
    Cluster &cl = ctx.clusters[tasks[q0].cluster];
    while (q1 < nt && tasks[q1].cluster == tasks[q0].cluster) ++q1;
    const int from = tab.terms(cl.degree);
    cl.coef.resize(static_cast<std::size_t>(to), 0.0);
    for (int t = from; t < to; ++t) {
      double s = 0.0;
      for (std::int64_t e = q0; e < q1; ++e) s += part[e * to + t];
      cl.coef[t] = s * tab.factor[t];
    }
    cl.degree = degree;
  }
}

// One block of up to L targets (indices tg) at the clusters' current degrees, at most `cap`.
// res[l] the sums; failed[l] set when lane l's bound was not met; returns terms times lanes.
// Per lane, with E = eps J: clusters by increasing largest contribution U are left out while
// their U add up to at most kCutShare E; the others, by decreasing U, share what is left of
// kTotalShare E in proportion to U, and what a cluster's bound leaves of its share passes on
// to the next.
double evaluate_block(const Context &ctx, int cap, const std::int64_t *tg, int nt, double *res,
                      bool *failed, std::vector<double> &mono, std::vector<double> &scratch) {
  const WideCall &c = ctx.c;
  const int d = c.d;
  const int kc = static_cast<int>(ctx.clusters.size());
  double yb[kMaxWideDim][L];
  for (int l = 0; l < L; ++l) {
    const double *p = c.y + tg[l < nt ? l : nt - 1] * d;
    for (int k = 0; k < d; ++k) yb[k][l] = p[k];
  }
  // Per lane: the offsets dy from the centre, |dy|^2, the squared distance to the cluster's box
  // (box2) and the bound T of |t_i| = 2 |dy.(x_i - c)|, the smaller of the ball's 2 |dy| r and
  // the box's 2 sum_k |dy_k| half_k.
  double dy[kMaxWideDim * L], d2[L], box2[L], spread[L];
  auto offsets = [&](const Cluster &cl) {
    double reach[L];
    for (int l = 0; l < L; ++l) d2[l] = box2[l] = reach[l] = 0.0;
    for (int k = 0; k < d; ++k)
      for (int l = 0; l < L; ++l) {
        const double v = (yb[k][l] - cl.centre[k]) * c.factor[k];
        dy[k * L + l] = v;
        d2[l] += v * v;
        const double out = std::max(std::fabs(v) - cl.half[k], 0.0);
        box2[l] += out * out;
        reach[l] += std::fabs(v) * cl.half[k];
      }
    for (int l = 0; l < L; ++l)
      spread[l] = 2.0 * std::min(std::sqrt(d2[l]) * cl.radius, reach[l]) * (1.0 + 1e-12);
  };
  // Per cluster and lane the largest contribution U = W exp(-(|y - c| - r)_+^2); the lower
  // bound J (Jensen) summed over clusters.
  scratch.resize(static_cast<std::size_t>(kc) * L * 2);
  double *upper = scratch.data(), *jensen = upper + kc * L;
  std::vector<std::pair<double, int>> rank(static_cast<std::size_t>(kc));
  double lower[L] = {};
  for (int q = 0; q < kc; ++q) {
    const Cluster &cl = ctx.clusters[q];
    const double a = cl.coef[0];
    double most = 0.0;
    if (a > 0.0) {
      offsets(cl);
      // J = a exp(2 dy.mu - |dy|^2) = a exp(|mu|^2) exp(-|dy - mu|^2), mu the a-weighted mean
      // offset: exponentials of non-positive arguments only, eight lanes at a time.
      double mu[kMaxWideDim], mu2 = 0.0;
      for (int k = 0; k < d; ++k) {
        mu[k] = cl.coef[1 + k] / (2.0 * a);
        mu2 += mu[k] * mu[k];
      }
      const double jscale = a * std::exp(mu2);
      double arg[3 * L], val[3 * L];
      for (int l = 0; l < L; ++l) {
        double r2 = 0.0;
        for (int k = 0; k < d; ++k) {
          const double v = dy[k * L + l] - mu[k];
          r2 += v * v;
        }
        arg[l] = r2;
        // The nearer of ball and box bounds the kernel from above. W exp(-gap^2) as
        // exp(-(gap^2 - ln W)) where that is below W (no underflow of exp(-gap^2) alone).
        const double gap = std::max(std::sqrt(d2[l]) - cl.radius, 0.0);
        const double gap2 = std::max(gap * gap, box2[l] * (1.0 - 1e-12));
        arg[L + l] = std::max(gap2 - cl.log_weight, 0.0);
        arg[2 * L + l] = gap2;
      }
      exp_of_negated(arg, val, 3 * L);
      for (int l = 0; l < L; ++l) {
        jensen[q * L + l] = jscale * val[l] * (1.0 - 1e-12);
        lower[l] += jscale * val[l];
        upper[q * L + l] =
            arg[2 * L + l] >= cl.log_weight ? val[L + l] : cl.weight * val[2 * L + l];
        most = std::max(most, upper[q * L + l]);
      }
    } else {
      for (int l = 0; l < L; ++l) upper[q * L + l] = jensen[q * L + l] = 0.0;
    }
    rank[q] = {most, q};
  }
  std::sort(rank.begin(), rank.end());  // increasing U, ties by index: a fixed order
  double budget[L], cut_left[L], series_total[L] = {}, acc[L] = {}, carry[L] = {};
  for (int l = 0; l < L; ++l) {
    budget[l] = std::max(c.eps * lower[l] * (1.0 - 1e-12), 0.5e-300);
    cut_left[l] = kCutShare * budget[l];
    failed[l] = false;
  }
  // Which lanes may leave each cluster out (bit l of can_cut[q]).
  std::vector<unsigned> can_cut(static_cast<std::size_t>(kc), 0u);
  for (const auto &rq : rank) {
    const int q = rq.second;
    for (int l = 0; l < L; ++l) {
      const double u = upper[q * L + l];
      if (u <= cut_left[l]) {
        cut_left[l] -= u;
        can_cut[q] |= 1u << l;
      } else {
        series_total[l] += u;
      }
    }
  }
  double series_budget[L];
  for (int l = 0; l < L; ++l)
    series_budget[l] = (kTotalShare - kCutShare) * budget[l] + cut_left[l];
  const unsigned all_lanes = (1u << nt) - 1u;
  double term_lanes = 0.0;
  const double rounding_per_term = 2.3e-16;
  for (int r = kc - 1; r >= 0; --r) {
    const int q = rank[r].second;
    const Cluster &cl = ctx.clusters[q];
    if ((can_cut[q] & all_lanes) == all_lanes || !(cl.coef[0] > 0.0)) continue;
    offsets(cl);
    double ed2[L], allow[L], round[L], sum[L], spare[L], gain_base[L];
    bool ok[L];
    const int top = std::min(cap, cl.degree);
    const double gamma =
        (static_cast<double>(cl.end - cl.begin) + 2.0 * ctx.tab.terms(top) + 64.0) *
        rounding_per_term;
    // exp(-|dy|^2), and exp(T - |dy|^2) = exp(r^2) exp(-(|dy|^2 - T + r^2)) (T <= 2 |dy| r, so
    // the argument is not positive) for the rounding bound 2 gamma a exp(-|dy|^2) exp(T).
    const double r2 = cl.radius * cl.radius;
    double arg[2 * L], val[2 * L];
    for (int l = 0; l < L; ++l) {
      arg[l] = d2[l];
      arg[L + l] = std::max(d2[l] - spread[l] + r2, 0.0);
    }
    exp_of_negated(arg, val, 2 * L);
    const double round_scale = 2.0 * gamma * cl.coef[0] * std::exp(r2) * (1.0 + 1e-12);
    for (int l = 0; l < L; ++l) {
      ed2[l] = val[l];
      round[l] = round_scale * val[L + l];
      const bool cut = (can_cut[q] >> l) & 1u;
      const double share = cut || !(series_total[l] > 0.0)
                               ? 0.0
                               : series_budget[l] * (upper[q * L + l] / series_total[l]);
      allow[l] = share + carry[l] - round[l];
      // exp(-|y - c|^2) near underflow (the series' factors exp(t_i) then make up for what it
      // lost), NaN or overflow: never met, the lane leaves the cluster out or fails.
      if (!(allow[l] >= 0.0) || !(d2[l] <= 650.0) || !(spread[l] <= 650.0)) allow[l] = -1.0;
      carry[l] += share;
    }
    // A series' odd truncation above the cluster's Jensen bound raises the target's lower bound
    // by the difference (less the rounding): the cluster may spend that much more.
    const double gain = kTotalShare * c.eps;
    for (int l = 0; l < L; ++l)
      gain_base[l] = allow[l] >= 0.0 ? gain * (jensen[q * L + l] + round[l])
                                     : std::numeric_limits<double>::infinity();
    const int degree = wide_evaluate(ctx.tab, top, cl.coef.data(), dy, ed2, spread, allow, gain,
                                     gain_base, sum, ok, spare, mono.data());
    term_lanes += static_cast<double>(ctx.tab.terms(degree)) * L;
    for (int l = 0; l < L; ++l) {
      if (ok[l]) {
        acc[l] += sum[l];
        carry[l] = spare[l];
      } else if (!((can_cut[q] >> l) & 1u)) {
        failed[l] = true;
      }
    }
  }
  for (int l = 0; l < nt; ++l) res[l] = std::max(acc[l], 0.0);
  return term_lanes;
}

}  // namespace

bool wide_one_cluster(int d, std::int64_t n, const double *x, const double *factor, double radius) {
  if (d < 2 || d > kMaxWideDim || n <= 0) return false;
  for (int k = 0; k < d; ++k)
    if (!(std::isfinite(factor[k]) && factor[k] > 0.0)) return false;
  const WideCall c{d, n, 0, x, nullptr, nullptr, factor, 0.0, nullptr};
  const double r = one_cluster(c);
  return r > 0.0 && r <= radius;
}

bool wide_sum(const WideCall &c, bool may_decline, double budget_seconds, WideStats *stats) {
  const int d = c.d;
  if (d < 2 || d > kMaxWideDim || c.n <= 0 || c.m <= 0 || !(c.eps >= 1e-12 && c.eps < 1.0))
    return false;
  double wsum = 0.0, wmin = std::numeric_limits<double>::infinity();
  for (std::int64_t i = 0; i < c.n; ++i) {
    const double v = c.w[i];
    if (!(v >= 0.0) || !std::isfinite(v)) return false;
    wsum += v;
    if (v > 0.0) wmin = std::min(wmin, v);
  }
  if (!(wsum > 0.0) || wsum > kWideWeights) return false;
  bool finite = true;
  const std::int64_t nx = c.n * d, ny = c.m * d;
#pragma omp parallel for schedule(static) reduction(&& : finite) if (nx > (1 << 18))
  for (std::int64_t i = 0; i < nx; ++i) finite = finite && std::isfinite(c.x[i]);
#pragma omp parallel for schedule(static) reduction(&& : finite) if (ny > (1 << 18))
  for (std::int64_t i = 0; i < ny; ++i) finite = finite && std::isfinite(c.y[i]);
  for (int k = 0; k < d; ++k) finite = finite && std::isfinite(c.factor[k]) && c.factor[k] > 0.0;
  if (!finite) return false;

  Context ctx{c, wide_table(d), {}, {}};
  // Cluster radius in kernel units: a source term's series needs degree ~ e T where T grows
  // with the radius; about one kernel unit balances few clusters against low degrees. Sources
  // whose box fits in a ball of one_cluster_radius(d) form one cluster instead.
  const double radius = std::max(d <= 3 ? 0.9 : d <= 6 ? 1.2 : 1.8, one_cluster(c));
  if (may_decline && !few_clusters_suffice(c, radius)) return false;
  if (!make_clusters(ctx, radius) && may_decline) return false;
  for (const Cluster &cl : ctx.clusters) {
    // The coefficients' terms w exp(-|x - c|^2) must stay far from underflow.
    if (cl.radius * cl.radius > 600.0 || wmin * std::exp(-cl.radius * cl.radius) < 1e-280)
      return false;
  }
  const WideTable &tab = ctx.tab;
  const int cap_max = tab.max_degree;
  int cap = 2;
  // The first degree: a few hundred terms (a thousand from six dimensions on, where degree four
  // is the least that serves); higher ones only when targets ask for them.
  const int first_terms = d >= 6 ? 1100 : 500;
  while (cap + 1 <= cap_max && tab.terms(cap + 1) <= first_terms) ++cap;
  extend_coefficients(ctx, cap);

  // Targets in blocks of L, ordered by their nearest cluster so that a block's targets need
  // similar degrees and leave out the same clusters, and within a cluster by shells of their
  // distance to its centre: a block evaluates until its last lane is served, and the degree a
  // target needs grows with that distance. Measured (classical, N = M = 10^5, one thread, AMD
  // EPYC with AVX-512): d = 5, h = 0.5 (one cluster) 0.135 s in the clusters' order alone,
  // 0.122 s in shells; d = 10, h = 1 0.109 s, 0.080 s.
  const int kc = static_cast<int>(ctx.clusters.size());
  std::vector<std::int64_t> torder(static_cast<std::size_t>(c.m));
  {
    constexpr int kShells = 40;
    constexpr double kShellWidth = 0.1;  // kernel units; the last shell holds all beyond 3.9
    std::vector<int> bucket(static_cast<std::size_t>(c.m), 0);
#pragma omp parallel for schedule(static) if (c.m * kc > 100000)
    for (std::int64_t j = 0; j < c.m; ++j) {
      double best = std::numeric_limits<double>::infinity();
      int near = 0;
      for (int k = 0; k < kc; ++k) {
        const double v = kernel_dist2(d, c.y + j * d, ctx.clusters[k].centre.data(), c.factor);
        if (v < best) {
          best = v;
          near = k;
        }
      }
      const double shell = std::sqrt(best) / kShellWidth;
      bucket[j] = near * kShells + (shell < kShells - 1 ? static_cast<int>(shell) : kShells - 1);
    }
    const int nb = kc * kShells;
    std::vector<std::int64_t> count(static_cast<std::size_t>(nb) + 1, 0);
    for (std::int64_t j = 0; j < c.m; ++j) ++count[bucket[j] + 1];
    for (int k = 0; k < nb; ++k) count[k + 1] += count[k];
    for (std::int64_t j = 0; j < c.m; ++j) torder[count[bucket[j]]++] = j;
  }
  const std::int64_t nblocks = (c.m + L - 1) / L;
  std::vector<double> res(static_cast<std::size_t>(c.m));
  std::vector<char> lane_failed(static_cast<std::size_t>(c.m), 0);
  std::vector<double> block_lanes(static_cast<std::size_t>(nblocks), 0.0);  // of the last run

  // Runs the listed blocks at degree cap; returns terms times lanes and lists the blocks with
  // a failed lane.
  auto run = [&](const std::vector<std::int64_t> &blocks, std::vector<std::int64_t> &again) {
    const std::int64_t nb = static_cast<std::int64_t>(blocks.size());
    std::vector<char> bad(static_cast<std::size_t>(nb), 0);
    std::atomic<bool> oom{false};
    double lanes = 0.0;
    const bool threaded = nb > 8 && static_cast<double>(nb) * L * tab.terms(cap) * kc > 2e6;
#pragma omp parallel if (threaded) reduction(+ : lanes)
    {
      std::vector<double> mono, scratch;
      try {
        mono.resize(static_cast<std::size_t>(tab.terms(cap)) * L);
      } catch (const std::bad_alloc &) {
        oom.store(true);
      }
#pragma omp for schedule(dynamic, 8)
      for (std::int64_t q = 0; q < nb; ++q) {
        if (oom.load(std::memory_order_relaxed)) continue;
        const std::int64_t b0 = blocks[q] * L;
        const int nt = static_cast<int>(std::min<std::int64_t>(L, c.m - b0));
        bool f[L];
        block_lanes[blocks[q]] =
            evaluate_block(ctx, cap, torder.data() + b0, nt, res.data() + b0, f, mono, scratch);
        lanes += block_lanes[blocks[q]];
        for (int l = 0; l < nt; ++l) {
          lane_failed[b0 + l] = f[l];
          bad[q] = bad[q] || f[l];
        }
      }
    }
    if (oom.load()) throw std::bad_alloc();
    again.clear();
    for (std::int64_t q = 0; q < nb; ++q)
      if (bad[q]) again.push_back(blocks[q]);
    return lanes;
  };

  const CostModel cost = cost_model(d);
  double spent = static_cast<double>(c.n) * tab.terms(cap) * kMomentSeconds;
  double term_lanes = 0.0;
  auto failed_in = [&](const std::vector<std::int64_t> &blocks) {
    std::int64_t count = 0;
    for (std::int64_t b : blocks)
      for (std::int64_t q = b * L; q < std::min(c.m, b * L + L); ++q) count += lane_failed[q];
    return count;
  };
  // Runs the blocks, raising the degree while the failed targets (times `scale`) would cost more
  // by the exact sum than the higher degree's coefficients; returns the blocks still failing.
  auto settle = [&](std::vector<std::int64_t> blocks, double scale) {
    std::vector<std::int64_t> again;
    for (;;) {
      term_lanes += run(blocks, again);
      if (again.empty()) return again;
      // A sample already past the budget stops here (the caller declines).
      if (scale > 1.0 && spent + scale * term_lanes * kTermSeconds > budget_seconds) return again;
      const double failed = scale * static_cast<double>(failed_in(again));
      // Up two degrees, or four where half of the blocks' targets failed: each extension forms
      // the lower monomials again and runs the failed blocks again from the start, and a bound
      // improves only at even degrees. Measured (classical, N = M = 10^5, one thread, AMD EPYC
      // with AVX-512): d = 5, h = 0.5 took 0.185 s going 6, 8, 10, 11, 12 (83 %, 36 %, 4 %, 1 %
      // of the targets failing), 0.15 s going 6, 8, 10, 12 and 0.136 s going 6, 10, 12; at
      // d = 10, h = 1 going 4, 5, 6 costs half as much again as going 4, 6.
      const double ran = static_cast<double>(blocks.size()) * L * scale;
      // A step the failed targets would not pay for is shortened, down to one degree.
      const auto dearer = [&](int degree) {
        return static_cast<double>(c.n) * tab.terms(degree) * kMomentSeconds >
               failed * static_cast<double>(c.n) * cost.exact_pair;
      };
      int next = std::min(cap + (failed > 0.5 * ran ? 4 : 2), cap_max);
      while (next > cap + 1 && dearer(next)) --next;
      if (next == cap || dearer(next)) return again;
      // A sample whose coefficients alone exceed the budget stops here (the caller declines).
      if (spent + static_cast<double>(c.n) * tab.terms(next) * kMomentSeconds > budget_seconds)
        return again;
      cap = next;
      extend_coefficients(ctx, cap);
      spent += static_cast<double>(c.n) * tab.terms(cap) * kMomentSeconds;
      blocks.swap(again);
    }
  };
  std::vector<std::int64_t> pending, sample;
  constexpr std::int64_t kStride = 16;
  if (may_decline && nblocks >= 4 * kStride) {
    for (std::int64_t b = 0; b < nblocks; ++b) (b % kStride == 0 ? sample : pending).push_back(b);
    // The rest projected from the sample: its terms, and its failed targets summed exactly.
    const std::vector<std::int64_t> left = settle(sample, static_cast<double>(kStride));
    const double share = static_cast<double>(nblocks) / static_cast<double>(sample.size());
    // The rest runs at the degree the sample settled on: its blocks' last runs tell the cost.
    double sample_lanes = 0.0;
    for (std::int64_t b : sample) sample_lanes += block_lanes[b];
    const double projected =
        spent + static_cast<double>(c.m) * kc * kVisitSeconds +
        share * (sample_lanes * kTermSeconds +
                 static_cast<double>(failed_in(left)) * static_cast<double>(c.n) * cost.exact_pair);
    if (projected > budget_seconds) return false;
    pending.insert(pending.end(), left.begin(), left.end());
    std::sort(pending.begin(), pending.end());
  } else {
    pending.resize(static_cast<std::size_t>(nblocks));
    for (std::int64_t b = 0; b < nblocks; ++b) pending[b] = b;
  }
  const std::vector<std::int64_t> again = settle(pending, 1.0);
  // Targets no degree served: the exact sum.
  std::vector<std::int64_t> exact;
  for (std::int64_t b : again)
    for (std::int64_t q = b * L; q < std::min(c.m, b * L + L); ++q)
      if (lane_failed[q]) exact.push_back(q);
  if (!exact.empty()) {
    const std::int64_t ne = static_cast<std::int64_t>(exact.size());
    std::vector<double> rows(static_cast<std::size_t>(ne) * d), sums(static_cast<std::size_t>(ne));
    for (std::int64_t q = 0; q < ne; ++q)
      for (int k = 0; k < d; ++k) rows[q * d + k] = c.y[torder[exact[q]] * d + k];
    direct_sum(d, c.n, ne, c.x, Units{c.factor, nullptr}, c.w, rows.data(), sums.data());
    for (std::int64_t q = 0; q < ne; ++q) res[exact[q]] = sums[q];
  }
  for (std::int64_t q = 0; q < c.m; ++q) c.out[torder[q]] = res[q];
  if (stats) {
    stats->clusters = kc;
    stats->max_degree = cap;
    stats->exact = static_cast<std::int64_t>(exact.size());
    stats->term_lanes = term_lanes;
  }
  return true;
}

}  // namespace fgtcore
