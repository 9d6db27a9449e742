// wide_terms.cpp - graded monomial tables of any dimension, cluster moments and the degree-by-
// degree evaluation with its bound (vector loops of eight lanes, compiled for AVX-512, for AVX2
// and FMA and for the baseline, chosen at run time).
#include "wide_terms.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "direct_kernel.h"
#include "simd_exp.h"

namespace fgtcore {

namespace {

constexpr int L = kWideLanes;

WideTable make_table(int d) {
  WideTable t;
  t.d = d;
  std::vector<int> lead{0};
  std::vector<std::array<int, kMaxWideDim>> expo(1);
  expo[0].fill(0);
  t.parent.push_back(0);
  t.var.push_back(0);
  t.factor.push_back(1.0);
  t.first = {0, 1};
  int begin = 0, end = 1;
  for (int deg = 1; deg <= 40; ++deg) {
    // Degree deg: each monomial of degree deg - 1 times each variable from its leading one on.
    std::size_t count = 0;
    for (int k = 0; k < d; ++k)
      for (int u = begin; u < end; ++u) count += lead[u] <= k;
    if (static_cast<std::size_t>(end) + count > static_cast<std::size_t>(kMaxWideTerms)) break;
    for (int k = 0; k < d; ++k)
      for (int u = begin; u < end; ++u) {
        if (lead[u] > k) continue;
        auto e = expo[u];
        e[k] += 1;
        t.parent.push_back(u);
        t.var.push_back(k);
        t.factor.push_back(t.factor[u] * 2.0 / e[k]);
        expo.push_back(e);
        lead.push_back(k);
      }
    begin = end;
    end = static_cast<int>(expo.size());
    t.first.push_back(end);
    t.max_degree = deg;
  }
  return t;
}

// The helpers below pass vectors by value but are always inlined into functions of one target:
// no call crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight lanes as one vector value (one AVX-512 register, two AVX2 ones, four SSE2 ones,
// whatever the function's target).
typedef double v8d __attribute__((vector_size(64)));

// Loads and stores through an unaligned vector type of doubles (not a byte copy): the compiler
// then knows they cannot change the integers of the tables and the walk.
typedef double v8d_unaligned __attribute__((vector_size(64), aligned(8)));
[[gnu::always_inline]] inline v8d load8(const double *p) {
  return *reinterpret_cast<const v8d_unaligned *>(p);
}
[[gnu::always_inline]] inline void store8(double *p, v8d v) {
  *reinterpret_cast<v8d_unaligned *>(p) = v;
}

// The monomial tree walked depth first for the moments: a node's value over a pass of sources
// is its parent's (the level above on a short stack) times one coordinate, so no array of all
// monomials per source is kept, and the nodes just above the leaves keep their values in
// registers for all their leaves (most of the terms). Built per call from the table: nodes of
// index below `to` only (a child's index is always above its parent's).
struct MomentWalk {
  struct Node {
    int t, depth, var, leaf_begin, leaf_end;
  };
  struct Leaf {
    int t, var;
  };
  std::vector<Node> nodes;  // preorder, the root first; leaves excluded
  std::vector<Leaf> leaves;
  int depth = 0;  // the deepest level held on the stack
};

MomentWalk make_walk(const WideTable &tab, int from, int to) {
  MomentWalk w;
  int top = 0;
  while (top < tab.max_degree && tab.first[top + 1] < to) ++top;  // deepest degree needed
  std::vector<std::vector<int>> children(static_cast<std::size_t>(to));
  for (int t = 1; t < to; ++t) children[tab.parent[t]].push_back(t);
  // Iterative preorder: a node of degree top - 1 lists its children as leaves.
  std::vector<std::pair<int, int>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [t, deg] = stack.back();
    stack.pop_back();
    MomentWalk::Node node{t, deg, tab.var[t], 0, 0};
    node.leaf_begin = static_cast<int>(w.leaves.size());
    if (deg + 1 >= top) {
      for (int u : children[t])
        if (children[u].empty() && u >= from) w.leaves.push_back({u, tab.var[u]});
    }
    node.leaf_end = static_cast<int>(w.leaves.size());
    w.nodes.push_back(node);
    w.depth = std::max(w.depth, deg);
    const std::vector<int> &ch = children[t];
    for (auto it = ch.rbegin(); it != ch.rend(); ++it)
      if (!children[*it].empty() || deg + 1 < top) stack.push_back({*it, deg + 1});
  }
  return w;
}

// Products kept as rounded products: an empty statement that takes the value in registers, so
// that the compiler cannot fuse the product into the sum that follows (FMA). Every monomial is
// then rounded the same way whether it is a leaf of the walk or not, and the sums do not depend
// on the range of terms asked for. Without FMA (the baseline) nothing is fused.
[[gnu::always_inline]] inline void keep_plain(v8d &) {}
#if defined(FGT_X86_64)
typedef double v4d __attribute__((vector_size(32)));
FGT_AVX2 __attribute__((always_inline)) inline void keep_avx2(v8d &x) {
  v4d lo = __builtin_shufflevector(x, x, 0, 1, 2, 3),
      hi = __builtin_shufflevector(x, x, 4, 5, 6, 7);
  asm("" : "+x"(lo), "+x"(hi));
  x = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
FGT_AVX512 __attribute__((always_inline)) inline void keep_avx512(v8d &x) { asm("" : "+v"(x)); }
#endif

template <typename Exp, typename Keep>
[[gnu::always_inline]] inline void moments_body(const WideTable &tab, const WideSources &src,
                                                int from, int to, double *out, double *,
                                                double *acc, Exp exp_fn, Keep keep) {
  // Sixty-four sources per pass, eight vectors of eight, into one vector of sums per monomial:
  // the sums, the largest array, pass through the cache once per sixty-four sources.
  constexpr int V = 8, G = V * L;
  const int d = tab.d;
  const MomentWalk walk = make_walk(tab, from, to);
  for (int q = 0; q < to * L; ++q) acc[q] = 0.0;
  std::vector<double> level(static_cast<std::size_t>(walk.depth + 1) * G);  // unaligned
  v8d xs[kMaxWideDim * V];
  auto fold = [](const v8d *v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
  };
  for (std::int64_t i0 = 0; i0 < src.count; i0 += G) {
    double dx[kMaxWideDim * G], r2[G], e[G], m[G];
    for (int l = 0; l < G; ++l) {
      const bool live = i0 + l < src.count;
      const std::int64_t i = src.index[live ? i0 + l : i0];
      r2[l] = 0.0;
      for (int k = 0; k < d; ++k) {
        const double v = live ? (src.x[i * d + k] - src.centre[k]) * src.factor[k] : 0.0;
        dx[k * G + l] = v;
        r2[l] += v * v;
      }
    }
    for (int v = 0; v < V; ++v) exp_fn(r2 + v * L, e + v * L);
    for (int l = 0; l < G; ++l) {
      const bool live = i0 + l < src.count;
      m[l] = live ? src.w[src.index[i0 + l]] * e[l] : 0.0;
    }
    for (int k = 0; k < d; ++k)
      for (int v = 0; v < V; ++v) xs[k * V + v] = load8(dx + k * G + v * L);
    for (const MomentWalk::Node &node : walk.nodes) {
      v8d p[V];
      if (node.depth == 0) {
        for (int v = 0; v < V; ++v) p[v] = load8(m + v * L);
      } else {
        const double *up = level.data() + (node.depth - 1) * G;
        const v8d *xv = xs + node.var * V;
        for (int v = 0; v < V; ++v) {
          p[v] = load8(up + v * L) * xv[v];
          keep(p[v]);
        }
      }
      // The deepest nodes have leaves only: their values stay in registers.
      if (node.depth < walk.depth)
        for (int v = 0; v < V; ++v) store8(level.data() + node.depth * G + v * L, p[v]);
      if (node.t >= from) store8(acc + node.t * L, load8(acc + node.t * L) + fold(p));
      for (int f = node.leaf_begin; f < node.leaf_end; ++f) {
        const MomentWalk::Leaf leaf = walk.leaves[f];
        const v8d *xv = xs + leaf.var * V;
        v8d c[V];
        for (int v = 0; v < V; ++v) {
          c[v] = p[v] * xv[v];
          keep(c[v]);
        }
        store8(acc + leaf.t * L, load8(acc + leaf.t * L) + fold(c));
      }
    }
  }
  for (int t = from; t < to; ++t) {
    double s = 0.0;
    for (int l = 0; l < L; ++l) s += acc[t * L + l];
    out[t] = s;
  }
}

template <typename Lambda>
[[gnu::always_inline]] inline int evaluate_body(const WideTable &tab, int max_degree,
                                                const double *coef, const double *dy,
                                                const double *ed2, const double *spread,
                                                const double *allow, double gain,
                                                const double *gain_base, double *sum, bool *ok,
                                                double *bound, double *mono, Lambda lambda) {
  const int *par = tab.parent.data(), *var = tab.var.data();
  v8d s, one;
  for (int l = 0; l < L; ++l) {
    s[l] = coef[0];
    one[l] = 1.0;
  }
  store8(mono, one);
  for (int l = 0; l < L; ++l) {
    ok[l] = false;
    bound[l] = 0.0;
  }
  double h[L];    // the last even degree's part
  double low[L];  // the sum through the last odd degree: a lower bound (see wide_terms.h)
  int even = 0;
  int n = 1;
  for (; n <= max_degree; ++n) {
    // Four partial sums over the degree's terms (t mod 4), added in a fixed order: shorter
    // dependency chains, the same bits for every target.
    v8d a0 = {}, a1 = {}, a2 = {}, a3 = {};
    const int b = tab.first[n], e = tab.first[n + 1];
    int t = b;
    for (; t + 4 <= e; t += 4) {
      const v8d m0 = load8(mono + par[t] * L) * load8(dy + var[t] * L);
      const v8d m1 = load8(mono + par[t + 1] * L) * load8(dy + var[t + 1] * L);
      const v8d m2 = load8(mono + par[t + 2] * L) * load8(dy + var[t + 2] * L);
      const v8d m3 = load8(mono + par[t + 3] * L) * load8(dy + var[t + 3] * L);
      store8(mono + t * L, m0);
      store8(mono + (t + 1) * L, m1);
      store8(mono + (t + 2) * L, m2);
      store8(mono + (t + 3) * L, m3);
      a0 += coef[t] * m0;
      a1 += coef[t + 1] * m1;
      a2 += coef[t + 2] * m2;
      a3 += coef[t + 3] * m3;
    }
    for (; t < e; ++t) {
      const v8d m0 = load8(mono + par[t] * L) * load8(dy + var[t] * L);
      store8(mono + t * L, m0);
      a0 += coef[t] * m0;
    }
    const v8d hv = (a0 + a1) + (a2 + a3);
    s += hv;
    if (n % 2 == 1) store8(low, s);
    // The bound after degree n from the last even degree p <= n (see wide_terms.h).
    if (n % 2 == 0) {
      store8(h, hv);
      even = n;
    }
    if (even > 0) {
      const int skip = n - even;
      bool all = true;
      for (int l = 0; l < L; ++l) {
        if (!ok[l]) {
          // The series' first term bounds it from below: most lanes that fail are told so
          // without the rest.
          const double base = ed2[l] * std::max(h[l], 0.0);
          double first = spread[l] / (even + 1);
          if (skip) first *= spread[l] / (even + 2);
          const double more = gain * ed2[l] * low[l] - gain_base[l];
          const double allowed = more > 0.0 ? allow[l] + more : allow[l];
          if (!(base * first <= allowed)) {
            all = false;
            continue;
          }
          const double bnd = base * lambda(even, spread[l], skip);
          if (bnd <= allowed) {
            ok[l] = true;
            bound[l] = allowed - bnd;
          }
        }
        all = all && ok[l];
      }
      if (all) break;
    }
  }
  store8(sum, s * load8(ed2));
  return std::min(n, max_degree);
}

void exp8_plain(const double *r2, double *e) {
  for (int l = 0; l < L; ++l) e[l] = std::exp(-r2[l]);
}

void moments_plain(const WideTable &tab, const WideSources &src, int from, int to, double *out,
                   double *m, double *acc) {
  moments_body(tab, src, from, to, out, m, acc, exp8_plain, keep_plain);
}

int evaluate_plain(const WideTable &tab, int max_degree, const double *coef, const double *dy,
                   const double *ed2, const double *spread, const double *allow, double gain,
                   const double *gain_base, double *sum, bool *ok, double *bound, double *mono) {
  return evaluate_body(tab, max_degree, coef, dy, ed2, spread, allow, gain, gain_base, sum, ok,
                       bound, mono, wide_lambda);
}

#if defined(FGT_X86_64)
FGT_AVX2 void exp8_avx2(const double *r2, double *e) {
  const __m256d z = _mm256_setzero_pd();
  _mm256_storeu_pd(e, exp_neg_pd(_mm256_sub_pd(z, _mm256_loadu_pd(r2))));
  _mm256_storeu_pd(e + 4, exp_neg_pd(_mm256_sub_pd(z, _mm256_loadu_pd(r2 + 4))));
}

FGT_AVX2 void moments_avx2(const WideTable &tab, const WideSources &src, int from, int to,
                           double *out, double *m, double *acc) {
  moments_body(tab, src, from, to, out, m, acc, exp8_avx2, keep_avx2);
}

FGT_AVX2 int evaluate_avx2(const WideTable &tab, int max_degree, const double *coef,
                           const double *dy, const double *ed2, const double *spread,
                           const double *allow, double gain, const double *gain_base, double *sum,
                           bool *ok, double *bound, double *mono) {
  return evaluate_body(tab, max_degree, coef, dy, ed2, spread, allow, gain, gain_base, sum, ok,
                       bound, mono, wide_lambda);
}

FGT_AVX512 void moments_avx512(const WideTable &tab, const WideSources &src, int from, int to,
                               double *out, double *m, double *acc) {
  moments_body(tab, src, from, to, out, m, acc, exp8_avx2,
               keep_avx512);  // the exponentials are few
}

FGT_AVX512 int evaluate_avx512(const WideTable &tab, int max_degree, const double *coef,
                               const double *dy, const double *ed2, const double *spread,
                               const double *allow, double gain, const double *gain_base,
                               double *sum, bool *ok, double *bound, double *mono) {
  return evaluate_body(tab, max_degree, coef, dy, ed2, spread, allow, gain, gain_base, sum, ok,
                       bound, mono, wide_lambda);
}
#endif

}  // namespace

const WideTable &wide_table(int d) {
  static std::array<std::unique_ptr<WideTable>, kMaxWideDim + 1> tables;
  static std::once_flag once[kMaxWideDim + 1];
  std::call_once(once[d], [d] { tables[d].reset(new WideTable(make_table(d))); });
  return *tables[d];
}

double wide_lambda(int p, double t, int skip) {
  if (!(t > 0.0)) return 0.0;
  // sum over k > skip of t^k / ((p+1)...(p+k)): the first term, then ratios of at most
  // t / (p + skip + 2).
  double first = 1.0;
  for (int k = 1; k <= skip + 1; ++k) first *= t / (p + k);
  const double q = t / (p + skip + 2);
  if (q <= 0.5) return first / (1.0 - q);
  // Term by term until the ratio of the next terms falls to a half: the rest is then at most
  // the last term.
  double term = first, total = first;
  for (int k = skip + 2; k < 4000 && std::isfinite(total); ++k) {
    term *= t / (p + k);
    total += term;
    if (t <= 0.5 * (p + k + 1)) return (total + term) * (1.0 + 1e-14);
  }
  return std::numeric_limits<double>::infinity();
}

void wide_moments(const WideTable &tab, const WideSources &src, int from, int to, double *acc) {
  std::vector<double> lanes(static_cast<std::size_t>(to) * L);
  double *m = nullptr;  // no scratch of monomials: the walk keeps a short stack
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return moments_avx512(tab, src, from, to, acc, m, lanes.data());
  if (cpu_has_avx2_fma()) return moments_avx2(tab, src, from, to, acc, m, lanes.data());
#endif
  moments_plain(tab, src, from, to, acc, m, lanes.data());
}

int wide_evaluate(const WideTable &tab, int max_degree, const double *coef, const double *dy,
                  const double *ed2, const double *spread, const double *allow, double gain,
                  const double *gain_base, double *sum, bool *ok, double *bound, double *mono) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512())
    return evaluate_avx512(tab, max_degree, coef, dy, ed2, spread, allow, gain, gain_base, sum, ok,
                           bound, mono);
  if (cpu_has_avx2_fma())
    return evaluate_avx2(tab, max_degree, coef, dy, ed2, spread, allow, gain, gain_base, sum, ok,
                         bound, mono);
#endif
  return evaluate_plain(tab, max_degree, coef, dy, ed2, spread, allow, gain, gain_base, sum, ok,
                        bound, mono);
}

}  // namespace fgtcore
