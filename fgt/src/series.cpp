// series.cpp - monomial tables, the error bound, coefficients and evaluation (vectorised over
// eight sources or targets at a time; compiled twice, for AVX2 and FMA and for the baseline).
#include "series.h"

#include <array>
#include <cmath>

#include "simd_exp.h"

namespace fgtcore {

namespace {

// Highest order per dimension: beyond it the terms outnumber the points a node can usefully hold.
constexpr int kMaxOrder[5] = {0, 48, 20, 12, 8};
// Sizes the offset arrays, the exponent vectors and the table list. Raising it also needs a new
// kMaxOrder entry, longer four-element initialisers, and a kMaxSeriesTerms large enough for the
// stack buffers.
constexpr int kMaxDim = 4;
// exp8_avx2 handles exactly eight values as two halves of four, so this width cannot change on its
// own.
constexpr int kLanes = 8;

// Builds the monomials degree by degree, each as a monomial of the previous degree times one
// variable. A parent's index is therefore always below its child's, which lets the loops below
// fill their values in one forward pass.
MonomialTable make_table(int d) {
  MonomialTable t;
  t.d = d;
  t.max_order = kMaxOrder[d];
  std::vector<std::array<int, kMaxDim>> expo;
  // lead[u] is the highest variable present in monomial u (0 for the constant).
  std::vector<int> lead;
  t.parent.push_back(0);
  t.var.push_back(0);
  t.factor.push_back(1.0);
  expo.push_back({0, 0, 0, 0});
  lead.push_back(0);
  t.terms.push_back(0);
  t.terms.push_back(1);
  std::size_t prev_begin = 0, prev_end = 1;
  for (int deg = 1; deg < t.max_order; ++deg) {
    for (int k = 0; k < d; ++k)
      for (std::size_t u = prev_begin; u < prev_end; ++u) {
        // Multiplying only by variables not below the leading one forms each monomial once: xy
        // comes from x times y, never from y times x. For d = 2 this gives degree 2 as x^2, xy,
        // y^2, the order the Horner indexing in evaluate_body relies on.
        if (lead[u] > k) continue;
        auto e = expo[u];
        e[k] += 1;
        t.parent.push_back(static_cast<int>(u));
        t.var.push_back(k);
        // Extends 2^|a| / a! by one step: x has 2, so x^2 gets 2 * 2 / 2 = 2 and xy gets 2 * 2 / 1
        // = 4.
        t.factor.push_back(t.factor[u] * 2.0 / e[k]);
        expo.push_back(e);
        lead.push_back(k);
      }
    prev_begin = prev_end;
    prev_end = expo.size();
    t.terms.push_back(static_cast<int>(prev_end));
  }
  return t;
}

// Always inlined, so the one body is compiled with the instruction set of each wrapper that calls
// it.
template <typename Exp>
[[gnu::always_inline]] inline void coefficients_body(const MonomialTable &tab, const SourceRun &src,
                                                     const double *c, const double *f, int from,
                                                     int to, double *coef, Exp exp_fn) {
  // Terms [from, to) are summed; the lower ones are formed only as parents. Each term's value
  // does not depend on the range it was computed in.
  const int d = tab.d, nt = to;
  double m[kMaxSeriesTerms * kLanes];
  // One partial sum per term and lane; the lanes are added together only after the last source.
  std::vector<double> acc(static_cast<std::size_t>(nt) * kLanes, 0.0);
  for (std::int64_t i0 = src.begin; i0 < src.end; i0 += kLanes) {
    double dx[kMaxDim][kLanes], e[kLanes], r2[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      const bool live = i0 + l < src.end;
      r2[l] = 0.0;
      for (int k = 0; k < d; ++k) {
        // Lanes past the end of the run read no source; their zero offsets and, below, zero weight
        // make them add nothing.
        dx[k][l] = live ? (src.x[k * src.stride + i0 + l] - c[k]) * f[k] : 0.0;
        r2[l] += dx[k][l] * dx[k][l];
      }
    }
    exp_fn(r2, e);  // e[l] = exp(-r2[l]), eight lanes at once
    for (int l = 0; l < kLanes; ++l) e[l] = i0 + l < src.end ? src.w[i0 + l] * e[l] : 0.0;
    // The constant monomial starts as w exp(-r2) rather than 1, so every term derived from it
    // already carries the weight and the Gaussian.
    for (int l = 0; l < kLanes; ++l) m[l] = e[l];
    // Term 0 has no parent to be formed from, so both loops below start at 1 and it is accumulated
    // here.
    if (from == 0)
      for (int l = 0; l < kLanes; ++l) acc[l] += e[l];
    // Terms below the range are needed as parents but not accumulated, so their entries in coef
    // stay untouched.
    for (int t = 1; t < from; ++t) {
      const double *mp = m + static_cast<std::size_t>(tab.parent[t]) * kLanes;
      const double *xv = dx[tab.var[t]];
      double *mt = m + static_cast<std::size_t>(t) * kLanes;
      for (int l = 0; l < kLanes; ++l) mt[l] = mp[l] * xv[l];
    }
    for (int t = from > 1 ? from : 1; t < nt; ++t) {
      const double *mp = m + static_cast<std::size_t>(tab.parent[t]) * kLanes;
      const double *xv = dx[tab.var[t]];
      double *mt = m + static_cast<std::size_t>(t) * kLanes;
      double *at = acc.data() + static_cast<std::size_t>(t) * kLanes;
      for (int l = 0; l < kLanes; ++l) {
        mt[l] = mp[l] * xv[l];
        at[l] += mt[l];
      }
    }
  }
  for (int t = from; t < nt; ++t) {
    double s = 0.0;
    for (int l = 0; l < kLanes; ++l) s += acc[static_cast<std::size_t>(t) * kLanes + l];
    // Overwrites rather than adds, so a node's whole source run has to go through one call.
    coef[t] = s * tab.factor[t];
  }
}

// Sums the polynomial in the target's offsets, then multiplies by exp(-|y - c|^2). Whole orders in
// one or two dimensions take the Horner path; other cases build the monomials from their parents.
template <typename Exp>
[[gnu::always_inline]] inline void evaluate_body(const MonomialTable &tab, int nt,
                                                 const double *coef, const double *c,
                                                 const double *f, const TargetSet &tgt,
                                                 double *out, Exp exp_fn) {
  const int d = tab.d;
  double mono_buf[kMaxSeriesTerms * kLanes];
  double *const mono = mono_buf;
  // With d = 2 the counts run 0, 1, 3, 6: nt = 6 gives order 3 and Horner applies, while nt = 5
  // also stops at order 3 but fails the equality test and takes the general path.
  int order = 0;  // the order whose term count is nt
  while (order < tab.max_order && tab.terms[order] < nt) ++order;
  for (std::int64_t t0 = 0; t0 < tgt.count; t0 += kLanes) {
    double dy[kMaxDim][kLanes], r2[kLanes], sum[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      const bool live = t0 + l < tgt.count;
      r2[l] = 0.0;
      for (int k = 0; k < d; ++k) {
        // The two steps let targets be stored point by point or coordinate by coordinate.
        dy[k][l] = live ? (tgt.y[(t0 + l) * tgt.step_t + k * tgt.step_k] - c[k]) * f[k] : 0.0;
        r2[l] += dy[k][l] * dy[k][l];
      }
      mono[l] = 1.0;
      sum[l] = coef[0];
    }
    if (d <= 2 && tab.terms[order] == nt) {
      // Nested Horner: one multiply-add per coefficient. Degree n holds x^n, x^(n-1) y, ...,
      // y^n in that order, so (a, b) sits at terms[a + b] + b.
      for (int l = 0; l < kLanes; ++l) sum[l] = 0.0;
      // For d = 2 and order 3, a = 2 reads coef[3]; a = 1 reads coef[4], then coef[1]; a = 0 reads
      // coef[5], coef[2], coef[0].
      for (int a = order - 1; a >= 0; --a) {
        double inner[kLanes];
        for (int l = 0; l < kLanes; ++l) inner[l] = 0.0;
        if (d == 2)
          for (int b = order - 1 - a; b >= 0; --b) {
            const double cab = coef[tab.terms[a + b] + b];
            for (int l = 0; l < kLanes; ++l) inner[l] = inner[l] * dy[1][l] + cab;
          }
        else
          for (int l = 0; l < kLanes; ++l) inner[l] = coef[a];
        for (int l = 0; l < kLanes; ++l) sum[l] = sum[l] * dy[0][l] + inner[l];
      }
    } else {
      for (int t = 1; t < nt; ++t) {
        const double *mp = mono + static_cast<std::size_t>(tab.parent[t]) * kLanes;
        const double *yv = dy[tab.var[t]];
        double *mt = mono + static_cast<std::size_t>(t) * kLanes;
        const double ct = coef[t];
        for (int l = 0; l < kLanes; ++l) {
          mt[l] = mp[l] * yv[l];
          sum[l] += ct * mt[l];
        }
      }
    }
    double ex[kLanes];
    exp_fn(r2, ex);
    // Results replace what out held, and the padding lanes of the last block are not written.
    for (int l = 0; l < kLanes && t0 + l < tgt.count; ++l) out[t0 + l] = sum[l] * ex[l];
  }
}

void exp8_scalar(const double *r2, double *ex) {
  for (int l = 0; l < kLanes; ++l) ex[l] = exp_neg(-r2[l]);
}

#if defined(FGT_X86_64)
FGT_AVX2 void exp8_avx2(const double *r2, double *ex) {
  const __m256d z = _mm256_setzero_pd();
  _mm256_storeu_pd(ex, exp_neg_pd(_mm256_sub_pd(z, _mm256_loadu_pd(r2))));
  _mm256_storeu_pd(ex + 4, exp_neg_pd(_mm256_sub_pd(z, _mm256_loadu_pd(r2 + 4))));
}
#endif

void coefficients_scalar(const MonomialTable &tab, const SourceRun &src, const double *c,
                         const double *f, int from, int to, double *coef) {
  coefficients_body(tab, src, c, f, from, to, coef, exp8_scalar);
}

#if defined(FGT_X86_64)
FGT_AVX2 void coefficients_avx2(const MonomialTable &tab, const SourceRun &src, const double *c,
                                const double *f, int from, int to, double *coef) {
  coefficients_body(tab, src, c, f, from, to, coef, exp8_avx2);
}
#endif

void evaluate_scalar(const MonomialTable &tab, int nt, const double *coef, const double *c,
                     const double *f, const TargetSet &tgt, double *out) {
  evaluate_body(tab, nt, coef, c, f, tgt, out, exp8_scalar);
}

#if defined(FGT_X86_64)
FGT_AVX2 void evaluate_avx2(const MonomialTable &tab, int nt, const double *coef, const double *c,
                            const double *f, const TargetSet &tgt, double *out) {
  evaluate_body(tab, nt, coef, c, f, tgt, out, exp8_avx2);
}
#endif

}  // namespace

const MonomialTable *monomial_table(int d) {
  // Built once, on the first call; the returned pointers stay valid for the rest of the program.
  // Entry 0 is left empty and never handed out.
  static const std::array<MonomialTable, kMaxDim + 1> tables = [] {
    std::array<MonomialTable, kMaxDim + 1> a;
    for (int k = 1; k <= kMaxDim; ++k) a[k] = make_table(k);
    return a;
  }();
  return d >= 1 && d <= kMaxDim ? &tables[d] : nullptr;
}

// The rounding part grows as e^(2s) because terms may reach e^s while the exact value they add up
// to may be as small as e^-s.
double series_error_bound(double s, int p, std::int64_t n, int terms) {
  double q = 1.0;  // s^p / p!
  for (int k = 1; k <= p; ++k) q *= s / k;
  const double trunc = q * std::exp(s);
  const double round = (static_cast<double>(n) + terms + 16.0) * 2.3e-16 * std::exp(2.0 * s);
  return trunc + round;
}

// Evaluates the same bound as series_error_bound, updating s^p / p! from one order to the next;
// the two formulas must stay in step. For s = 1, eps_rel = 1e-6 and few sources, order 9 gives
// 7.5e-6 and order 10 gives 7.5e-7, so 10 is returned, or 0 for d = 4, whose table stops at 8.
int series_order(const MonomialTable &tab, double s, std::int64_t n, double eps_rel) {
  // The negated comparison also turns away NaN. At s = 40 the factor e^(2s) is about 5.5e34, so
  // rounding alone rules out every order for a tolerance below 1.
  if (!(s >= 0.0) || s > 40.0) return 0;
  const double es = std::exp(s);
  const double round = (static_cast<double>(n) + 16.0) * 2.3e-16 * es * es;
  double q = 1.0;
  for (int p = 1; p <= tab.max_order; ++p) {
    q *= s / p;
    const double bound = q * es + round + tab.terms[p] * 2.3e-16 * es * es;
    if (bound <= eps_rel) return p;
  }
  return 0;
}

void series_coefficients(const MonomialTable &tab, const SourceRun &src, const double *centre,
                         const double *factor, double *coef, int from_order, int to_order) {
  const double ones[kMaxDim] = {1.0, 1.0, 1.0, 1.0};
  const double *f = factor ? factor : ones;
  if (to_order < 0) to_order = tab.max_order;
  // Orders index the terms list, so both must lie between 0 and max_order. For d = 2, orders 2 to
  // 3 mean terms 3 to 5, the monomials of degree 2.
  const int from = tab.terms[from_order], to = tab.terms[to_order];
  if (from >= to) return;
#if defined(FGT_X86_64)
  // The AVX2 build may only be entered after this check, since a CPU without these instructions
  // would fault on it.
  if (cpu_has_avx2_fma()) {
    coefficients_avx2(tab, src, centre, f, from, to, coef);
    return;
  }
#endif
  coefficients_scalar(tab, src, centre, f, from, to, coef);
}

void series_evaluate(const MonomialTable &tab, int terms, const double *coef, const double *centre,
                     const double *factor, const TargetSet &tgt, double *out) {
  const double ones[kMaxDim] = {1.0, 1.0, 1.0, 1.0};
  const double *f = factor ? factor : ones;
#if defined(FGT_X86_64)
  if (cpu_has_avx2_fma()) {
    evaluate_avx2(tab, terms, coef, centre, f, tgt, out);
    return;
  }
#endif
  evaluate_scalar(tab, terms, coef, centre, f, tgt, out);
}

}  // namespace fgtcore
