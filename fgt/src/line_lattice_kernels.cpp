// line_lattice_kernels.cpp - the lattice's point loops, written once as inline bodies over blocks
// of points (loops the compiler vectorises) and compiled twice: for AVX-512 and portable.
#include "line_lattice_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "simd_exp.h"

#if defined(__GNUC__)
// Forced inlining makes each body take on the instruction set of the function it lands in. A body
// left as an ordinary call would keep the file's default instruction set, even when reached from
// an AVX-512 function.
#define FGT_INLINE inline __attribute__((always_inline))
#else
#define FGT_INLINE inline
#endif

namespace fgtcore {

namespace {

// Points per block, the size of the scratch arrays on the stack. The last block of a range may
// hold fewer, so loops over points run to cnt.
constexpr int kBlock = 64;

// Finite: x - x is 0 (NaN for infinities and NaN).
FGT_INLINE bool finite(double x) { return x - x == 0.0; }

// Eight independent lanes keep the iterations of the inner loop free of dependences. Minima,
// maxima and counts are exact, so splitting them over lanes does not change the result.
template <bool HasW>
FGT_INLINE SourceRange range_body(const double *x, const double *w, std::int64_t i0,
                                  std::int64_t i1) {
  constexpr int L = 8;
  const double inf = std::numeric_limits<double>::infinity();
  double lo[L], hi[L], wm[L], used[L], bad[L];
  for (int k = 0; k < L; ++k) {
    lo[k] = inf;
    hi[k] = -inf;
    wm[k] = 0.0;
    used[k] = 0.0;
    bad[k] = 0.0;
  }
  std::int64_t i = i0;
  for (; i + L <= i1; i += L)
    for (int k = 0; k < L; ++k) {
      const double xi = x[i + k], wi = HasW ? w[i + k] : 1.0;
      const bool wf = finite(wi);
      const bool ok = finite(xi) & (wi > 0.0);
      // A negative or non-finite weight is bad whatever its coordinate. An infinite weight at a
      // finite coordinate counts as both used and bad, and line_lattice gives up on bad before it
      // looks at used.
      bad[k] += ((wi < 0.0) | !wf) ? 1.0 : 0.0;
      used[k] += ok ? 1.0 : 0.0;
      // An unusable source offers +inf to the minimum and -inf to the maximum, which changes
      // neither and needs no branch.
      const double xl = ok ? xi : inf, xh = ok ? xi : -inf;
      lo[k] = xl < lo[k] ? xl : lo[k];
      hi[k] = xh > hi[k] ? xh : hi[k];
      const double wv = wf ? wi : 0.0;
      wm[k] = wv > wm[k] ? wv : wm[k];
    }
  // The fewer than eight sources left over. With no usable source the range stays at +inf and
  // -inf, so the caller must test used before it forms hi - lo.
  SourceRange r{inf, -inf, 0.0, 0, 0};
  for (; i < i1; ++i) {
    const double xi = x[i], wi = HasW ? w[i] : 1.0;
    const bool wf = finite(wi), ok = finite(xi) && wi > 0.0;
    r.bad += (wi < 0.0 || !wf) ? 1 : 0;
    r.used += ok ? 1 : 0;
    if (ok) {
      r.lo = std::min(r.lo, xi);
      r.hi = std::max(r.hi, xi);
    }
    if (wf) r.wmax = std::max(r.wmax, wi);
  }
  // The lanes count in whole doubles, exact at these sizes, so the conversion loses nothing.
  for (int k = 0; k < L; ++k) {
    r.lo = std::min(r.lo, lo[k]);
    r.hi = std::max(r.hi, hi[k]);
    r.wmax = std::max(r.wmax, wm[k]);
    r.used += static_cast<std::int64_t>(used[k]);
    r.bad += static_cast<std::int64_t>(bad[k]);
  }
  return r;
}

FGT_INLINE SourceRange range_any(const double *x, const double *w, std::int64_t i0,
                                 std::int64_t i1) {
  return w != nullptr ? range_body<true>(x, w, i0, i1) : range_body<false>(x, w, i0, i1);
}

// L_i(f) for nodes lo .. lo + NQ - 1 at kBlock fractions: prefix and suffix products.
template <int NQ>
FGT_INLINE void weights_block(const double *f, int cnt, int lo, const double *inv_den,
                              double (*L)[kBlock]) {
  // Node i gets the product of the other nodes' differences without dividing by d[i], which is 0
  // when f sits on a node. With NQ = 4, L[1] = d[0] * (d[2] * d[3]) * inv_den[1].
  for (int k = 0; k < cnt; ++k) {
    double d[NQ], pre[NQ + 1], suf[NQ + 1];
    for (int i = 0; i < NQ; ++i) d[i] = f[k] - static_cast<double>(lo + i);
    pre[0] = 1.0;
    for (int i = 0; i < NQ; ++i) pre[i + 1] = pre[i] * d[i];
    suf[NQ] = 1.0;
    for (int i = NQ - 1; i >= 0; --i) suf[i] = suf[i + 1] * d[i];
    for (int i = 0; i < NQ; ++i) L[i][k] = pre[i] * suf[i + 1] * inv_den[i];
  }
}

// Four doubles as one vector of the compiler's (four-wide operations where the function it is
// inlined into is compiled for AVX2 or AVX-512).
typedef double Vec4 __attribute__((vector_size(32)));

// Sources k .. k + 3 of a block (weight i of source k + j at L[i][k + j], four weights each)
// added to their node sums with one four-wide addition per source, source after source: the
// same additions, in the same order, as the scalar loop.
FGT_INLINE void scatter4(const double (*L)[kBlock], int k, const std::int32_t *c, const double *ww,
                         int T, double *P, double *W, std::uint32_t *C) {
  // One source must be stored before the next is loaded: two sources in the same or in nearby
  // cells share nodes, and loading both first would lose one addition.
  for (int j = 0; j < 4; ++j) {
    const int kj = k + j;
    const Vec4 add = {L[0][kj], L[1][kj], L[2][kj], L[3][kj]};
    double *p = P + c[kj] + T;
    Vec4 sum;
    // memcpy because p can start at any node and need not have the alignment of a Vec4.
    std::memcpy(&sum, p, sizeof sum);
    sum += add;
    std::memcpy(p, &sum, sizeof sum);
    W[c[kj]] += ww[kj];
    C[c[kj]] += ww[kj] > 0.0 ? 1u : 0u;
  }
}

// Each block goes through three steps: cells and fractions, node weights, then additions in source
// order. Cell c adds to P[c + T] up to P[c + T + NQ - 1]; the entries below T stay as they were,
// room for targets left of the sources.
template <int NQ, bool HasW, bool Vec>
FGT_INLINE void spread_body(const LatticeGeometry &g, const double *x, const double *w,
                            std::int64_t i0, std::int64_t i1, double *P, double *W,
                            std::uint32_t *C) {
  double f[kBlock], ww[kBlock], L[NQ][kBlock];
  std::int32_t c[kBlock];
  const double xlo = g.xlo, inv_h = g.inv_h, inv_D = g.inv_D;
  for (std::int64_t b0 = i0; b0 < i1; b0 += kBlock) {
    const int cnt = static_cast<int>(std::min<std::int64_t>(kBlock, i1 - b0));
    const double *xb = x + b0;
    const double *wb = HasW ? w + b0 : nullptr;
    for (int k = 0; k < cnt; ++k) {
      const double xi = xb[k], wi = HasW ? wb[k] : 1.0;
      const double zero = xi - xi;  // 0 for finite coordinates, NaN otherwise
      const bool valid = (zero == 0.0) & (wi > 0.0);
      // A skipped source becomes weight 0 at xlo, so it adds zeros to cell 0. Its own coordinate
      // could be NaN or lie outside the lattice, and would give an invalid index.
      const double xv = valid ? xi : xlo;
      const double wv = valid ? wi : 0.0;
      const double v = (xv - xlo) * inv_h * inv_D;  // >= 0, < 2^22
      // Truncation is floor here since v >= 0: v = 5.75 gives cell 5 and fraction 0.75.
      // line_lattice uses the same expression for cmax and for the cells of its fallback; a
      // different order of operations could round a source into another cell than the one counted
      // here.
      const std::int32_t cell = static_cast<std::int32_t>(v);
      c[k] = cell;
      f[k] = v - static_cast<double>(cell);
      ww[k] = wv;
    }
    weights_block<NQ>(f, cnt, g.lo, g.inv_den, L);
    for (int i = 0; i < NQ; ++i)
      for (int k = 0; k < cnt; ++k) L[i][k] *= ww[k];
    // k carries over to the scalar loop: of 10 sources, scatter4 takes 8 and the loop the last 2.
    int k = 0;
    if constexpr (Vec && NQ == 4)
      for (; k + 4 <= cnt; k += 4) scatter4(L, k, c, ww, g.T, P, W, C);
    for (; k < cnt; ++k) {
      double *p = P + c[k] + g.T;
      for (int i = 0; i < NQ; ++i) p[i] += L[i][k];
      W[c[k]] += ww[k];
      // Counts positive weights only, the same test by which the fallback in line_lattice collects
      // sources into slots sized from these counts.
      C[c[k]] += ww[k] > 0.0 ? 1u : 0u;
    }
  }
}

template <int NQ, bool Vec = false>
FGT_INLINE void spread_any(const LatticeGeometry &g, const double *x, const double *w,
                           std::int64_t i0, std::int64_t i1, double *P, double *W,
                           std::uint32_t *C) {
  if (w != nullptr)
    spread_body<NQ, true, Vec>(g, x, w, i0, i1, P, W, C);
  else
    spread_body<NQ, false, Vec>(g, x, w, i0, i1, P, W, C);
}

// Writes res[j] for j in [j0, j1) and returns how many indices it put in failing, in ascending
// order from failing[0]. failing needs room for j1 - j0 entries.
template <int NQ>
FGT_INLINE std::int64_t interpolate_body(const LatticeGeometry &g, const double *F,
                                         const double *err, double factor, const double *y,
                                         std::int64_t j0, std::int64_t j1, double *res,
                                         std::int64_t *failing) {
  // Cells -T to cmax + T have entries in err and full sets of nodes in F. The extra 0.5 keeps a
  // clamped v inside the last cell; targets beyond that cell's middle go to the fallback.
  const double vmin = -static_cast<double>(g.T), vlast = static_cast<double>(g.cmax + g.T) + 0.5;
  double f[kBlock], L[NQ][kBlock], s[kBlock], e[kBlock];
  std::int32_t c[kBlock];
  double fin[kBlock], in[kBlock];  // 1 or 0
  int out_of[kBlock];
  std::int64_t nf = 0;
  const double xlo = g.xlo, inv_h = g.inv_h, inv_D = g.inv_D;
  const double *FT = F + g.T, *errT = err + g.T;
  for (std::int64_t b0 = j0; b0 < j1; b0 += kBlock) {
    const int cnt = static_cast<int>(std::min<std::int64_t>(kBlock, j1 - b0));
    const double *yb = y + b0;
    for (int k = 0; k < cnt; ++k) {
      const double yj = yb[k];
      const double zero = yj - yj;  // 0 for finite coordinates, NaN otherwise
      const double yv = zero == 0.0 ? yj : xlo;
      const double v0 = (yv - xlo) * inv_h * inv_D;
      // Inside the lattice where clamping to [vmin, vlast] leaves it (min and max, not a
      // conjunction of tests, so that the loop vectorises).
      const double v = std::min(std::max(v0, vmin), vlast);
      // floor(v): truncation, one less where that rounded up.
      const std::int32_t t = static_cast<std::int32_t>(v);
      // For v = -2.25, t is -2, which exceeds v, so the cell is -3 and the fraction 0.75.
      const double td = static_cast<double>(t);
      const double cd = td > v ? td - 1.0 : td;
      c[k] = static_cast<std::int32_t>(cd);
      f[k] = v - cd;
      fin[k] = zero == 0.0 ? 1.0 : 0.0;
      // A v0 that clamping changed, even an infinite one, marks the target as outside; its sum is
      // still computed from valid entries but not accepted.
      in[k] = v == v0 ? 1.0 : 0.0;
    }
    weights_block<NQ>(f, cnt, g.lo, g.inv_den, L);
    // Per target: its q + 1 consecutive nodes (vector gathers cost more than these loads).
    for (int k = 0; k < cnt; ++k) {
      const double *p = FT + c[k];
      double sum = 0.0;
      for (int i = 0; i < NQ; ++i) sum += L[i][k] * p[i];
      s[k] = sum;
      e[k] = errT[c[k]];
    }
    // Accepted: the sum; else 0 and, for finite targets, listed (a second loop, rarely run).
    int failed = 0;
    for (int k = 0; k < cnt; ++k) {
      // With eps = 1e-6 the factor is about 9e-7: an error bound of 5e-7 passes for a sum of 1
      // (bound 9e-7) but fails for a sum of 0.5 (4.5e-7).
      const double bound = factor * (s[k] - e[k]);
      const double inside = in[k] * fin[k];
      // The second test accepts an error bound below the absolute tolerance of 1e-300, even where
      // the sum is 0.
      const double accepted = e[k] <= bound ? inside : e[k] <= 0.9e-300 ? inside : 0.0;
      // Node weights can be negative, so a tiny sum may come out below 0. The exact sum is not
      // negative, so raising it to 0 brings it no further from the exact value.
      const double kept = std::max(s[k], 0.0);
      res[b0 + k] = accepted != 0.0 ? kept : 0.0;
      // A non-finite target has fin and accepted both 0, so it keeps its result 0 and is not
      // listed.
      const int bad = fin[k] != accepted ? 1 : 0;  // finite, not accepted
      out_of[k] = bad;
      failed += bad;
    }
    if (failed > 0)
      for (int k = 0; k < cnt; ++k)
        if (out_of[k]) failing[nf++] = b0 + k;
  }
  return nf;
}

// The lattices' degrees (line_lattice_table.cpp): q = 3 (four nodes per point) and q = 9 (ten).
SourceRange range_portable(const double *x, const double *w, std::int64_t i0, std::int64_t i1) {
  return range_any(x, w, i0, i1);
}

void spread_portable(const LatticeGeometry &g, const double *x, const double *w, std::int64_t i0,
                     std::int64_t i1, double *P, double *W, std::uint32_t *C) {
  // The node count is fixed at compile time. Every degree but 3 is treated as 9, so another degree
  // needs its own branch here, in the interpolation and in both AVX-512 versions.
  if (g.q == 3)
    spread_any<4>(g, x, w, i0, i1, P, W, C);
  else
    spread_any<10>(g, x, w, i0, i1, P, W, C);
}

std::int64_t interpolate_portable(const LatticeGeometry &g, const double *F, const double *err,
                                  double factor, const double *y, std::int64_t j0,
                                  std::int64_t j1, double *res, std::int64_t *failing) {
  if (g.q == 3) return interpolate_body<4>(g, F, err, factor, y, j0, j1, res, failing);
  return interpolate_body<10>(g, F, err, factor, y, j0, j1, res, failing);
}

#if defined(FGT_X86_64)
FGT_AVX512 SourceRange range_avx512(const double *x, const double *w, std::int64_t i0,
                                    std::int64_t i1) {
  return range_any(x, w, i0, i1);
}

FGT_AVX512 void spread_avx512(const LatticeGeometry &g, const double *x, const double *w,
                              std::int64_t i0, std::int64_t i1, double *P, double *W,
                              std::uint32_t *C) {
  // Only four nodes fill one Vec4 exactly; ten nodes use the scalar additions.
  if (g.q == 3)
    spread_any<4, true>(g, x, w, i0, i1, P, W, C);
  else
    spread_any<10>(g, x, w, i0, i1, P, W, C);
}

FGT_AVX512 std::int64_t interpolate_avx512(const LatticeGeometry &g, const double *F,
                                           const double *err, double factor, const double *y,
                                           std::int64_t j0, std::int64_t j1, double *res,
                                           std::int64_t *failing) {
  if (g.q == 3) return interpolate_body<4>(g, F, err, factor, y, j0, j1, res, failing);
  return interpolate_body<10>(g, F, err, factor, y, j0, j1, res, failing);
}
#endif

}  // namespace

SourceRange lattice_source_range(const double *x, const double *w, std::int64_t i0,
                                 std::int64_t i1) {
#if defined(FGT_X86_64)
  // The processor is asked at run time, so one binary serves machines with and without AVX-512.
  if (cpu_has_avx512()) return range_avx512(x, w, i0, i1);
#endif
  return range_portable(x, w, i0, i1);
}

// Adds to P, W and C without clearing them; the caller zeroes them first and gives each group of
// sources its own arrays.
void lattice_spread(const LatticeGeometry &g, const double *x, const double *w, std::int64_t i0,
                    std::int64_t i1, double *P, double *W, std::uint32_t *C) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) {
    spread_avx512(g, x, w, i0, i1, P, W, C);
    return;
  }
#endif
  spread_portable(g, x, w, i0, i1, P, W, C);
}

// Concurrent calls need disjoint target ranges and separate failing stretches; F and err are only
// read.
std::int64_t lattice_interpolate(const LatticeGeometry &g, const double *F, const double *err,
                                 double factor, const double *y, std::int64_t j0, std::int64_t j1,
                                 double *res, std::int64_t *failing) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return interpolate_avx512(g, F, err, factor, y, j0, j1, res, failing);
#endif
  return interpolate_portable(g, F, err, factor, y, j0, j1, res, failing);
}

}  // namespace fgtcore
