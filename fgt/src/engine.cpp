// engine.cpp - method choice, the trees' set-up, weights of mixed sign, results in caller order.
#include "engine.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cost_model.h"
#include "direct.h"
#include "dual_tree.h"
#include "kd_tree.h"
#include "series.h"

namespace fgtcore {

namespace {

// Time one call may spend on the exact sum rather than approximate.
constexpr double kExactBudgetSeconds = 5e-3;

// Leaf sizes measured on the estimator's workload (bench/fgt, N = M = 3e5 to 1e6 for d <= 3,
// 1e5 for d = 5, 3e4 for d = 10): a node visit costs as much as hundreds of pairs in the float
// kernel, so source leaves grow with the dimension (where boxes bound poorly); target blocks
// shrink, as a block's targets need different source nodes in high dimensions.
int source_leaf_size(int d) { return d == 1 ? 32 : d == 2 ? 256 : d <= 9 ? 512 : 1024; }
int target_leaf_size(int d) { return d <= 3 ? 32 : d == 4 ? 16 : 8; }

void tree_sum(const Call &c, bool series, TreeShape shape) {
  const int sleaf = shape.source_leaf > 0 ? shape.source_leaf : source_leaf_size(c.d);
  const int tleaf = shape.target_leaf > 0 ? shape.target_leaf : target_leaf_size(c.d);
  const double scale = 1.0 / c.h;
  bool over_s = false, over_t = false;
  KdTree tgt = build_kd_tree(c.d, c.m, c.y, scale, nullptr, tleaf, &over_t);
  bool mixed = false;
  for (std::int64_t i = 0; i < c.n && !mixed; ++i) mixed = c.w[i] < 0.0;
  std::vector<double> wpos;
  if (mixed) {
    wpos.resize(c.n);
    for (std::int64_t i = 0; i < c.n; ++i) wpos[i] = std::max(c.w[i], 0.0);
  }
  KdTree src = build_kd_tree(c.d, c.n, c.x, scale, mixed ? wpos.data() : c.w, sleaf, &over_s);
  if (over_s || over_t || !std::isfinite(scale)) {
    // Coordinates too large for this bandwidth: only the exact sum takes differences before
    // scaling.
    direct_sum(c.d, c.n, c.m, c.x, c.h, c.w, c.y, c.out);
    return;
  }
  const CostModel cost = cost_model(c.d);
  add_float_copy(src);
  std::vector<double> tree_out(tgt.n);
  // Absolute error the pruning may spend where eps * g is tiny, so that every error stays within
  // max(eps g, 1e-300): 0.5e-300 for one transform, 0.025e-300 for each of the two transforms
  // of mixed signs (their errors add: 0.95 eps G plus twice this).
  const double floor = mixed ? 0.025e-300 : 0.5e-300;
  dual_tree_sum(src, tgt, c.eps, floor, series, cost, tree_out.data());
  if (mixed) {
    // Negative parts as a second transform: the error of the difference stays within
    // eps * sum |w_i| K.
    for (std::int64_t p = 0; p < src.n; ++p) src.w[p] = std::max(-c.w[src.index[p]], 0.0);
    for (std::int64_t i = static_cast<std::int64_t>(src.nodes.size()) - 1; i >= 0; --i) {
      KdTree::Node &nd = src.nodes[i];
      if (nd.left < 0) {
        double s = 0.0;
        for (std::int64_t p = nd.begin; p < nd.end; ++p) s += src.w[p];
        nd.wsum = s;
      } else {
        nd.wsum = src.nodes[nd.left].wsum + src.nodes[nd.right].wsum;
      }
    }
    add_float_copy(src);
    std::vector<double> neg(tgt.n);
    dual_tree_sum(src, tgt, c.eps, floor, series, cost, neg.data());
    for (std::int64_t p = 0; p < tgt.n; ++p) tree_out[p] -= neg[p];
  }
  if (tgt.n < c.m)
    for (std::int64_t j = 0; j < c.m; ++j) c.out[j] = 0.0;  // targets left out of the tree
#pragma omp parallel for schedule(static) if (tgt.n > 100000)
  for (std::int64_t p = 0; p < tgt.n; ++p) c.out[tgt.index[p]] = tree_out[p];
}

}  // namespace

const char *method_name(Method m) {
  switch (m) {
    case Method::automatic:
      return "automatic";
    case Method::direct:
      return "direct";
    case Method::tree:
      return "tree+series";
    case Method::tree_no_series:
      return "tree";
  }
  return "?";
}

Method choose_method(const Call &c) {
  if (!(c.eps >= 1e-12)) return Method::direct;  // below that, rounding would eat the budget
  const CostModel cost = cost_model(c.d);
  const double nm = static_cast<double>(c.n) * static_cast<double>(c.m);
  // Below the measured break-even the trees' set-up and traversal cost more than all pairs.
  if (nm < cost.crossover) return Method::direct;
  // Where every pair costs only a few milliseconds on one thread, the exact sum is worth its
  // price: small problems get sums exact to rounding instead of merely within the tolerance.
  if (nm * cost.pair <= kExactBudgetSeconds) return Method::direct;
  // Expansions exist up to four dimensions; above, the tree prunes and sums.
  return monomial_table(c.d) ? Method::tree : Method::tree_no_series;
}

Method transform(const Call &c, Method method, TreeShape shape) {
  if (method == Method::automatic) method = choose_method(c);
  if (c.m == 0) return method;
  if (c.n == 0) {
    for (std::int64_t j = 0; j < c.m; ++j) c.out[j] = 0.0;
    return method;
  }
  switch (method) {
    case Method::tree:
      tree_sum(c, true, shape);
      break;
    case Method::tree_no_series:
      tree_sum(c, false, shape);
      break;
    default:
      direct_sum(c.d, c.n, c.m, c.x, c.h, c.w, c.y, c.out);
      break;
  }
  return method;
}

// For now a plan keeps its sources and divides them by the bandwidths once per change of
// bandwidths; every execute builds its trees anew.
struct Sources::State {
  int d = 0;
  std::int64_t n = 0;
  std::vector<double> x;  // the caller's sources, row after row
  std::vector<double> h;  // d bandwidths
  double eps = 0.0;
  Options opts;
  std::vector<double> scaled_x;  // x divided by h, valid while scaled_current
  bool scaled_current = false;
  std::vector<double> scaled_y, ones;  // working space of the last execute
};

namespace {

// Divides coordinate k of every row by h[k] (a division, not a product with the reciprocal, so
// the scaled values are those a caller dividing by hand would pass).
void divide_rows(int d, std::int64_t rows, const double *in, const double *h, double *out) {
  for (std::int64_t i = 0; i < rows; ++i)
    for (int k = 0; k < d; ++k) out[i * d + k] = in[i * d + k] / h[k];
}

}  // namespace

Sources::Sources(int d, std::int64_t n, const double *x, const double *h, double eps,
                 Options opts)
    : state_(new State) {
  try {
    state_->d = d;
    state_->n = n;
    state_->x.assign(x, x + static_cast<std::size_t>(n) * d);
    state_->h.assign(h, h + d);
    state_->eps = eps;
    state_->opts = opts;
  } catch (...) {
    delete state_;
    throw;
  }
}

Sources::~Sources() { delete state_; }

int Sources::dimension() const { return state_->d; }
std::int64_t Sources::count() const { return state_->n; }

void Sources::set_bandwidths(const double *h) {
  for (int k = 0; k < state_->d; ++k) {
    if (state_->h[k] != h[k]) state_->scaled_current = false;
    state_->h[k] = h[k];
  }
}

Method Sources::execute(const double *w, std::int64_t m, const double *y, double *out) {
  State &s = *state_;
  if (!s.scaled_current) {
    s.scaled_x.resize(s.x.size());
    divide_rows(s.d, s.n, s.x.data(), s.h.data(), s.scaled_x.data());
    s.scaled_current = true;
  }
  s.scaled_y.resize(static_cast<std::size_t>(m) * s.d);
  divide_rows(s.d, m, y, s.h.data(), s.scaled_y.data());
  if (w == nullptr && s.n > 0) {
    s.ones.assign(static_cast<std::size_t>(s.n), 1.0);
    w = s.ones.data();
  }
  const Call call{s.d, s.n, m, s.scaled_x.data(), 1.0, w, s.scaled_y.data(), s.eps, out};
  return transform(call, s.opts.method, s.opts.shape);
}

}  // namespace fgtcore
