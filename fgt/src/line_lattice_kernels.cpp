// line_lattice_kernels.cpp - the lattice's point loops, written once as inline bodies over blocks
// of points (loops the compiler vectorises) and compiled twice: for AVX-512 and portable.
#include "line_lattice_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "simd_exp.h"

#if defined(__GNUC__)
#define FGT_INLINE inline __attribute__((always_inline))
#else
#define FGT_INLINE inline
#endif

namespace fgtcore {

namespace {

constexpr int kBlock = 64;

// floor(v) for |v| < 2^62 without a library call: truncation, one less where that rounded up.
FGT_INLINE std::int64_t floor_index(double v) {
  const std::int64_t c = static_cast<std::int64_t>(v);
  return c - (static_cast<double>(c) > v ? 1 : 0);
}

// Finite: x - x is 0 (NaN for infinities and NaN).
FGT_INLINE bool finite(double x) { return x - x == 0.0; }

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
      const double xi = x[i + k], wi = w != nullptr ? w[i + k] : 1.0;
      const bool wf = finite(wi);
      const bool ok = finite(xi) && wi > 0.0;
      bad[k] += (wi < 0.0 || !wf) ? 1.0 : 0.0;
      used[k] += ok ? 1.0 : 0.0;
      const double xl = ok ? xi : inf, xh = ok ? xi : -inf;
      lo[k] = xl < lo[k] ? xl : lo[k];
      hi[k] = xh > hi[k] ? xh : hi[k];
      const double wv = wf ? wi : 0.0;
      wm[k] = wv > wm[k] ? wv : wm[k];
    }
  SourceRange r{inf, -inf, 0.0, 0, 0};
  for (; i < i1; ++i) {
    const double xi = x[i], wi = w != nullptr ? w[i] : 1.0;
    const bool wf = finite(wi), ok = finite(xi) && wi > 0.0;
    r.bad += (wi < 0.0 || !wf) ? 1 : 0;
    r.used += ok ? 1 : 0;
    if (ok) {
      r.lo = std::min(r.lo, xi);
      r.hi = std::max(r.hi, xi);
    }
    if (wf) r.wmax = std::max(r.wmax, wi);
  }
  for (int k = 0; k < L; ++k) {
    r.lo = std::min(r.lo, lo[k]);
    r.hi = std::max(r.hi, hi[k]);
    r.wmax = std::max(r.wmax, wm[k]);
    r.used += static_cast<std::int64_t>(used[k]);
    r.bad += static_cast<std::int64_t>(bad[k]);
  }
  return r;
}

// L_i(f) for nodes lo .. lo + NQ - 1 at kBlock fractions: prefix and suffix products.
template <int NQ>
FGT_INLINE void weights_block(const double *f, int cnt, int lo, const double *inv_den,
                              double (*L)[kBlock]) {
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

template <int NQ>
FGT_INLINE void spread_body(const LatticeGeometry &g, const double *x, const double *w,
                            std::int64_t i0, std::int64_t i1, double *P, double *W,
                            std::uint32_t *C) {
  double f[kBlock], ww[kBlock], L[NQ][kBlock];
  std::int64_t c[kBlock];
  for (std::int64_t b0 = i0; b0 < i1; b0 += kBlock) {
    const int cnt = static_cast<int>(std::min<std::int64_t>(kBlock, i1 - b0));
    for (int k = 0; k < cnt; ++k) {
      const double xi = x[b0 + k], wi = w != nullptr ? w[b0 + k] : 1.0;
      const bool valid = finite(xi) && wi > 0.0;
      const double v = ((valid ? xi : g.xlo) - g.xlo) * g.inv_h * g.inv_D;  // >= 0
      const std::int64_t cell = static_cast<std::int64_t>(v);
      c[k] = cell;
      f[k] = v - static_cast<double>(cell);
      ww[k] = valid ? wi : 0.0;
    }
    weights_block<NQ>(f, cnt, g.lo, g.inv_den, L);
    for (int i = 0; i < NQ; ++i)
      for (int k = 0; k < cnt; ++k) L[i][k] *= ww[k];
    for (int k = 0; k < cnt; ++k) {
      double *p = P + c[k] + g.T;
      for (int i = 0; i < NQ; ++i) p[i] += L[i][k];
      W[c[k]] += ww[k];
      C[c[k]] += ww[k] > 0.0 ? 1u : 0u;
    }
  }
}

template <int NQ>
FGT_INLINE std::int64_t interpolate_body(const LatticeGeometry &g, const double *F,
                                         const double *err, double factor, const double *y,
                                         std::int64_t j0, std::int64_t j1, double *res,
                                         std::int64_t *failing) {
  const double vmin = -static_cast<double>(g.T), vend = static_cast<double>(g.cmax + g.T + 1);
  double f[kBlock], L[NQ][kBlock], s[kBlock], e[kBlock];
  std::int64_t c[kBlock];
  bool fin[kBlock], in[kBlock];
  std::int64_t nf = 0;
  for (std::int64_t b0 = j0; b0 < j1; b0 += kBlock) {
    const int cnt = static_cast<int>(std::min<std::int64_t>(kBlock, j1 - b0));
    for (int k = 0; k < cnt; ++k) {
      const double yj = y[b0 + k];
      fin[k] = finite(yj);
      const double v0 = ((fin[k] ? yj : g.xlo) - g.xlo) * g.inv_h * g.inv_D;
      in[k] = v0 >= vmin && v0 < vend;
      const double v = in[k] ? v0 : 0.0;
      c[k] = floor_index(v);
      f[k] = v - static_cast<double>(c[k]);
    }
    weights_block<NQ>(f, cnt, g.lo, g.inv_den, L);
    for (int k = 0; k < cnt; ++k) {
      const double *p = F + c[k] + g.T;
      double sum = 0.0;
      for (int i = 0; i < NQ; ++i) sum += L[i][k] * p[i];
      s[k] = sum;
      e[k] = err[c[k] + g.T];
    }
    for (int k = 0; k < cnt; ++k) {
      const bool ok = fin[k] && in[k] && (e[k] <= factor * (s[k] - e[k]) || e[k] <= 0.9e-300);
      res[b0 + k] = ok ? std::max(s[k], 0.0) : 0.0;
      failing[nf] = b0 + k;
      nf += fin[k] && !ok ? 1 : 0;
    }
  }
  return nf;
}

SourceRange range_portable(const double *x, const double *w, std::int64_t i0, std::int64_t i1) {
  return range_body(x, w, i0, i1);
}

void spread_portable(const LatticeGeometry &g, const double *x, const double *w, std::int64_t i0,
                     std::int64_t i1, double *P, double *W, std::uint32_t *C) {
  if (g.q == 5)
    spread_body<6>(g, x, w, i0, i1, P, W, C);
  else
    spread_body<10>(g, x, w, i0, i1, P, W, C);
}

std::int64_t interpolate_portable(const LatticeGeometry &g, const double *F, const double *err,
                                  double factor, const double *y, std::int64_t j0,
                                  std::int64_t j1, double *res, std::int64_t *failing) {
  if (g.q == 5) return interpolate_body<6>(g, F, err, factor, y, j0, j1, res, failing);
  return interpolate_body<10>(g, F, err, factor, y, j0, j1, res, failing);
}

#if defined(FGT_X86_64)
FGT_AVX512 SourceRange range_avx512(const double *x, const double *w, std::int64_t i0,
                                    std::int64_t i1) {
  return range_body(x, w, i0, i1);
}

FGT_AVX512 void spread_avx512(const LatticeGeometry &g, const double *x, const double *w,
                              std::int64_t i0, std::int64_t i1, double *P, double *W,
                              std::uint32_t *C) {
  if (g.q == 5)
    spread_body<6>(g, x, w, i0, i1, P, W, C);
  else
    spread_body<10>(g, x, w, i0, i1, P, W, C);
}

FGT_AVX512 std::int64_t interpolate_avx512(const LatticeGeometry &g, const double *F,
                                           const double *err, double factor, const double *y,
                                           std::int64_t j0, std::int64_t j1, double *res,
                                           std::int64_t *failing) {
  if (g.q == 5) return interpolate_body<6>(g, F, err, factor, y, j0, j1, res, failing);
  return interpolate_body<10>(g, F, err, factor, y, j0, j1, res, failing);
}
#endif

}  // namespace

SourceRange lattice_source_range(const double *x, const double *w, std::int64_t i0,
                                 std::int64_t i1) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return range_avx512(x, w, i0, i1);
#endif
  return range_portable(x, w, i0, i1);
}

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

std::int64_t lattice_interpolate(const LatticeGeometry &g, const double *F, const double *err,
                                 double factor, const double *y, std::int64_t j0, std::int64_t j1,
                                 double *res, std::int64_t *failing) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return interpolate_avx512(g, F, err, factor, y, j0, j1, res, failing);
#endif
  return interpolate_portable(g, F, err, factor, y, j0, j1, res, failing);
}

}  // namespace fgtcore
