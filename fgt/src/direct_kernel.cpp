// direct_kernel.cpp - the exact pairwise sum: AVX-512 and AVX2 paths chosen at run time, and a
// portable scalar path.
#include "direct_kernel.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simd_exp.h"

// GCC's AVX-512 headers make their "undefined" vectors by self-initialisation, which
// -Wmaybe-uninitialized reports wherever reductions and shifts are inlined; the values are
// always overwritten.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace fgtcore {

namespace {

// The best path the CPU offers, capped by FGT_VECTOR.
VectorPath detected_path() {
  VectorPath best = VectorPath::portable;
#if defined(FGT_X86_64)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    best = VectorPath::avx2;
    if (__builtin_cpu_supports("avx512f")) best = VectorPath::avx512;
  }
#endif
  const char *env = std::getenv("FGT_VECTOR");
  if (env && std::strcmp(env, "avx2") == 0 && best > VectorPath::avx2) best = VectorPath::avx2;
  if (env && std::strcmp(env, "portable") == 0) best = VectorPath::portable;
  return best;
}

// Function-local statics: initialised on first use, whatever the order of static constructors.
VectorPath detected() {
  static const VectorPath path = detected_path();
  return path;
}

std::atomic<int> &path_in_use() {
  static std::atomic<int> path{static_cast<int>(detected())};
  return path;
}

}  // namespace

VectorPath vector_path() {
  return static_cast<VectorPath>(path_in_use().load(std::memory_order_relaxed));
}

void limit_vector_path(VectorPath most) {
  const VectorPath cpu = detected();
  path_in_use().store(static_cast<int>(most < cpu ? most : cpu), std::memory_order_relaxed);
}

const char *vector_path_name() {
  switch (vector_path()) {
    case VectorPath::avx512:
      return "AVX-512";
    case VectorPath::avx2:
      return "AVX2+FMA";
    default:
      return "portable";
  }
}

bool cpu_has_avx2_fma() { return vector_path() >= VectorPath::avx2; }
bool cpu_has_avx512() { return vector_path() == VectorPath::avx512; }

void direct_run_scalar(int d, const Units &u, const SourceRun &src, const TargetSet &tgt,
                       double *out) {
  for (std::int64_t t = 0; t < tgt.count; ++t) {
    const double *yt = tgt.y + t * tgt.step_t;
    double sum = 0.0;
    for (std::int64_t i = src.begin; i < src.end; ++i) {
      double d2 = 0.0;
      for (int k = 0; k < d; ++k) {
        double diff = yt[k * tgt.step_k] - src.x[k * src.stride + i];
        if (u.pre) diff *= u.pre[k];
        if (u.factor) diff *= u.factor[k];
        d2 += diff * diff;
      }
      sum += src.wexp ? src.w[i] * exp_neg_pow2(-d2, src.wexp[i]) : src.w[i] * exp_neg(-d2);
    }
    out[t] = sum;
  }
}

#if defined(FGT_X86_64)
namespace {

FGT_AVX2 inline double hsum(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);  // (v0 + v2, v1 + v3)
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// The coordinates of a block of TB targets, dimension after dimension (coordinates()[k * TB + j]
// for target j), on the stack up to sixteen dimensions; spare slots repeat the block's last target.
template <int TB>
class TargetBlock {
 public:
  explicit TargetBlock(int d) {
    if (d > 16) big_.resize(static_cast<std::size_t>(TB) * d);
  }
  TargetBlock(const TargetBlock &) = delete;
  TargetBlock &operator=(const TargetBlock &) = delete;
  const double *coordinates() const { return big_.empty() ? small_ : big_.data(); }
  // Targets [t0, t0 + tb) of tgt, tb <= TB.
  void load(const TargetSet &tgt, int d, std::int64_t t0, std::int64_t tb) {
    double *yb = big_.empty() ? small_ : big_.data();
    for (int j = 0; j < TB; ++j) {
      const std::int64_t t = t0 + (j < tb ? j : tb - 1);
      for (int k = 0; k < d; ++k) yb[k * TB + j] = tgt.y[t * tgt.step_t + k * tgt.step_k];
    }
  }

 private:
  double small_[TB * 16];
  std::vector<double> big_;
};

// D > 0: dimension fixed at compile time; D == 0: any d. Mode 0: coordinates in kernel units;
// 1: differences times factor[k]; 2: times pre[k], then factor[k]. Wide: weights as mantissa
// and power of two. Four targets at a time share every load of the sources; each target keeps
// its own four-lane sum over the groups of four sources, so its result does not depend on
// which targets share its block.
template <int D, int Mode, bool Wide, int TB = (D > 0 && D <= 3 ? 2 : 4)>
FGT_AVX2 void direct_run_avx2(int d_runtime, const Units &u, const SourceRun &src,
                              const TargetSet &tgt, double *out) {
  const int d = D > 0 ? D : d_runtime;
  TargetBlock<TB> block(d);
  const double *yb = block.coordinates();
  const std::int64_t n = src.end - src.begin;
  const std::int64_t n4 = n / 4 * 4, rem = n - n4;
  const double *x0 = src.x + src.begin;
  const double *w0 = src.w + src.begin;
  const double *e0 = Wide ? src.wexp + src.begin : nullptr;
  const std::int64_t xs = src.stride;
  const __m256i tail_mask =
      _mm256_set_epi64x(rem > 3 ? -1 : 0, rem > 2 ? -1 : 0, rem > 1 ? -1 : 0, rem > 0 ? -1 : 0);
  const __m256d zero = _mm256_setzero_pd();
  for (std::int64_t t0 = 0; t0 < tgt.count; t0 += TB) {
    const std::int64_t tb = tgt.count - t0 < TB ? tgt.count - t0 : TB;
    block.load(tgt, d, t0, tb);
    __m256d acc[TB];
    for (int j = 0; j < TB; ++j) acc[j] = zero;
    auto group = [&](std::int64_t i, bool masked) FGT_AVX2 {
      __m256d d2[TB];
      for (int j = 0; j < TB; ++j) d2[j] = zero;
      for (int k = 0; k < d; ++k) {
        const __m256d xv = masked ? _mm256_maskload_pd(x0 + k * xs + i, tail_mask)
                                  : _mm256_loadu_pd(x0 + k * xs + i);
        for (int j = 0; j < TB; ++j) {
          __m256d df = _mm256_sub_pd(_mm256_broadcast_sd(yb + k * TB + j), xv);
          if (Mode == 2) df = _mm256_mul_pd(df, _mm256_broadcast_sd(u.pre + k));
          if (Mode >= 1) df = _mm256_mul_pd(df, _mm256_broadcast_sd(u.factor + k));
          d2[j] = _mm256_fmadd_pd(df, df, d2[j]);
        }
      }
      const __m256d wv = masked ? _mm256_maskload_pd(w0 + i, tail_mask) : _mm256_loadu_pd(w0 + i);
      if (Wide) {
        const __m256d ev =
            masked ? _mm256_maskload_pd(e0 + i, tail_mask) : _mm256_loadu_pd(e0 + i);
        for (int j = 0; j < TB; ++j)
          acc[j] = _mm256_fmadd_pd(wv, exp_neg_pow2_pd(_mm256_sub_pd(zero, d2[j]), ev), acc[j]);
      } else {
        for (int j = 0; j < TB; ++j)
          acc[j] = _mm256_fmadd_pd(wv, exp_neg_pd(_mm256_sub_pd(zero, d2[j])), acc[j]);
      }
    };
    for (std::int64_t i = 0; i < n4; i += 4) group(i, false);
    if (rem > 0) group(n4, true);
    for (int j = 0; j < tb; ++j) out[t0 + j] = hsum(acc[j]);
  }
}

// The AVX-512 kernel, for coordinates in kernel units (Mode 0) or scaled by factor[k] (Mode 1):
// eight sources per instruction, four targets sharing each load; each target keeps its own
// eight-lane sum over the groups, so its result does not depend on which targets share its
// block (it differs from the AVX2 kernel's by the order of the additions).
template <int D, int Mode, int TB = 4>
FGT_AVX512 void direct_run_avx512(int d_runtime, const Units &u, const SourceRun &src,
                                  const TargetSet &tgt, double *out) {
  const int d = D > 0 ? D : d_runtime;
  TargetBlock<TB> block(d);
  const double *yb = block.coordinates();
  const std::int64_t n = src.end - src.begin;
  const std::int64_t n8 = n / 8 * 8, rem = n - n8;
  const double *x0 = src.x + src.begin;
  const double *w0 = src.w + src.begin;
  const std::int64_t xs = src.stride;
  const __mmask8 tail = static_cast<__mmask8>((1u << rem) - 1u);
  const __m512d zero = _mm512_setzero_pd();
  for (std::int64_t t0 = 0; t0 < tgt.count; t0 += TB) {
    const std::int64_t tb = tgt.count - t0 < TB ? tgt.count - t0 : TB;
    block.load(tgt, d, t0, tb);
    __m512d acc[TB];
    for (int j = 0; j < TB; ++j) acc[j] = zero;
    auto group = [&](std::int64_t i, bool masked) FGT_AVX512 {
      __m512d d2[TB];
      for (int j = 0; j < TB; ++j) d2[j] = zero;
      for (int k = 0; k < d; ++k) {
        const __m512d xv = masked ? _mm512_maskz_loadu_pd(tail, x0 + k * xs + i)
                                  : _mm512_loadu_pd(x0 + k * xs + i);
        for (int j = 0; j < TB; ++j) {
          __m512d df = _mm512_sub_pd(_mm512_set1_pd(yb[k * TB + j]), xv);
          if (Mode >= 1) df = _mm512_mul_pd(df, _mm512_set1_pd(u.factor[k]));
          d2[j] = _mm512_fmadd_pd(df, df, d2[j]);
        }
      }
      const __m512d wv = masked ? _mm512_maskz_loadu_pd(tail, w0 + i) : _mm512_loadu_pd(w0 + i);
      for (int j = 0; j < TB; ++j)
        acc[j] = _mm512_fmadd_pd(wv, exp_neg_pd512(_mm512_sub_pd(zero, d2[j])), acc[j]);
    };
    for (std::int64_t i = 0; i < n8; i += 8) group(i, false);
    if (rem > 0) group(n8, true);
    for (int j = 0; j < tb; ++j) out[t0 + j] = _mm512_reduce_add_pd(acc[j]);
  }
}

}  // namespace
#endif  // FGT_X86_64

bool direct_run_is_vectorised() { return cpu_has_avx2_fma(); }

void direct_run(int d, const Units &u, const SourceRun &src, const TargetSet &tgt, double *out) {
#if defined(FGT_X86_64)
  if (!cpu_has_avx2_fma()) {
    direct_run_scalar(d, u, src, tgt, out);
    return;
  }
  using Kernel = void (*)(int, const Units &, const SourceRun &, const TargetSet &, double *);
  if (cpu_has_avx512() && !src.wexp && !u.pre) {
    // Very large weights and overflowing bandwidths (both rare) stay on the AVX2 kernels.
    static constexpr Kernel scaled[11] = {
        direct_run_avx512<0, 1>, direct_run_avx512<1, 1>, direct_run_avx512<2, 1>,
        direct_run_avx512<3, 1>, direct_run_avx512<4, 1>, direct_run_avx512<5, 1>,
        direct_run_avx512<6, 1>, direct_run_avx512<0, 1>, direct_run_avx512<8, 1>,
        direct_run_avx512<0, 1>, direct_run_avx512<10, 1>};
    static constexpr Kernel plain[11] = {
        direct_run_avx512<0, 0>, direct_run_avx512<1, 0>, direct_run_avx512<2, 0>,
        direct_run_avx512<3, 0>, direct_run_avx512<4, 0>, direct_run_avx512<5, 0>,
        direct_run_avx512<6, 0>, direct_run_avx512<0, 0>, direct_run_avx512<8, 0>,
        direct_run_avx512<0, 0>, direct_run_avx512<10, 0>};
    (u.factor ? scaled : plain)[d >= 1 && d <= 10 ? d : 0](d, u, src, tgt, out);
    return;
  }
  if (src.wexp) {
    // Weights beyond 2^60 in total: rare, one general kernel per way of scaling.
    const Kernel wide = u.pre ? direct_run_avx2<0, 2, true>
                        : u.factor ? direct_run_avx2<0, 1, true>
                                   : direct_run_avx2<0, 0, true>;
    wide(d, u, src, tgt, out);
  } else if (u.pre) {
    direct_run_avx2<0, 2, false>(d, u, src, tgt, out);
  } else if (u.factor) {
    // Kernels unrolled for the dimensions measured to gain from it; 0 is the general one.
    static constexpr Kernel kernels[11] = {
        direct_run_avx2<0, 1, false>, direct_run_avx2<1, 1, false>, direct_run_avx2<2, 1, false>,
        direct_run_avx2<3, 1, false>, direct_run_avx2<4, 1, false>, direct_run_avx2<5, 1, false>,
        direct_run_avx2<0, 1, false>, direct_run_avx2<0, 1, false>, direct_run_avx2<8, 1, false>,
        direct_run_avx2<0, 1, false>, direct_run_avx2<10, 1, false>};
    kernels[d >= 1 && d <= 10 ? d : 0](d, u, src, tgt, out);
  } else {
    static constexpr Kernel kernels[11] = {
        direct_run_avx2<0, 0, false>, direct_run_avx2<1, 0, false>, direct_run_avx2<2, 0, false>,
        direct_run_avx2<3, 0, false>, direct_run_avx2<4, 0, false>, direct_run_avx2<5, 0, false>,
        direct_run_avx2<0, 0, false>, direct_run_avx2<0, 0, false>, direct_run_avx2<8, 0, false>,
        direct_run_avx2<0, 0, false>, direct_run_avx2<10, 0, false>};
    kernels[d >= 1 && d <= 10 ? d : 0](d, u, src, tgt, out);
  }
#else
  direct_run_scalar(d, u, src, tgt, out);
#endif
}

}  // namespace fgtcore

namespace fgtcore {

#if defined(FGT_X86_64)
namespace {

FGT_AVX2 void exp_of_negated_avx2(const double *d2, double *out, std::int64_t n) {
  std::int64_t i = 0;
  const __m256d z = _mm256_setzero_pd();
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(out + i, exp_neg_pd(_mm256_sub_pd(z, _mm256_loadu_pd(d2 + i))));
  for (; i < n; ++i) out[i] = exp_neg(-d2[i]);
}

// Eight at a time: the same values as the AVX2 loop (the same operations lane by lane, the
// same entries left to the scalar tail).
FGT_AVX512 void exp_of_negated_avx512(const double *d2, double *out, std::int64_t n) {
  std::int64_t i = 0;
  const __m512d z = _mm512_setzero_pd();
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_pd(out + i, exp_neg_pd512(_mm512_sub_pd(z, _mm512_loadu_pd(d2 + i))));
  const __m256d z4 = _mm256_setzero_pd();
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(out + i, exp_neg_pd(_mm256_sub_pd(z4, _mm256_loadu_pd(d2 + i))));
  for (; i < n; ++i) out[i] = exp_neg(-d2[i]);
}

}  // namespace
#endif  // FGT_X86_64

void exp_of_negated(const double *d2, double *out, std::int64_t n) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) {
    exp_of_negated_avx512(d2, out, n);
    return;
  }
  if (cpu_has_avx2_fma()) {
    exp_of_negated_avx2(d2, out, n);
    return;
  }
#endif
  for (std::int64_t i = 0; i < n; ++i) out[i] = exp_neg(-d2[i]);
}

}  // namespace fgtcore

namespace fgtcore {

#if defined(FGT_X86_64)
namespace {

FGT_AVX2 inline float hsum_ps(__m256 v) {
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

template <int D>
FGT_AVX2 void direct_run_float_avx2(int d_runtime, const FloatRun &src, const float *y,
                                    std::int64_t step_k, std::int64_t nt, float reach,
                                    double *sum, double *offset, const float *cut) {
  const int d = D > 0 ? D : d_runtime;
  const std::int64_t n = src.end - src.begin, groups = (n + 7) / 8;
  const float *x0 = src.x + src.begin;
  const float *w0 = src.w + src.begin;
  const std::int64_t xs = src.stride;
  alignas(32) int mask_bits[8];
  for (int l = 0; l < 8; ++l) mask_bits[l] = l < n - (groups - 1) * 8 ? -1 : 0;
  const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i *>(mask_bits));
  const __m256 big = _mm256_set1_ps(3.0e38f);
  const __m256 least = _mm256_set1_ps(-reach);
  __m256 d2s[kMaxFloatRun / 8];
  for (std::int64_t t = 0; t < nt; ++t) {
    __m256 lowest = big;
    for (std::int64_t g = 0; g < groups; ++g) {
      const std::int64_t i = g * 8;
      const bool last = g == groups - 1;
      __m256 d2 = _mm256_setzero_ps();
      for (int k = 0; k < d; ++k) {
        const __m256 xv =
            last ? _mm256_maskload_ps(x0 + k * xs + i, tail) : _mm256_loadu_ps(x0 + k * xs + i);
        const __m256 df = _mm256_sub_ps(_mm256_broadcast_ss(y + k * step_k + t), xv);
        d2 = _mm256_fmadd_ps(df, df, d2);
      }
      if (last) d2 = _mm256_blendv_ps(big, d2, _mm256_castsi256_ps(tail));
      d2s[g] = d2;
      lowest = _mm256_min_ps(lowest, d2);
    }
    // Smallest squared distance over all lanes.
    __m128 m4 = _mm_min_ps(_mm256_castps256_ps128(lowest), _mm256_extractf128_ps(lowest, 1));
    m4 = _mm_min_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_min_ss(m4, _mm_shuffle_ps(m4, m4, 1));
    const float off = _mm_cvtss_f32(m4);
    const __m256 offv = _mm256_set1_ps(off);
    const __m256 cutv = _mm256_set1_ps(cut ? cut[t] : 3.0e38f);
    __m256 acc = _mm256_setzero_ps();
    for (std::int64_t g = 0; g < groups; ++g) {
      const std::int64_t i = g * 8;
      const __m256 e = _mm256_sub_ps(offv, d2s[g]);
      const __m256 live = _mm256_and_ps(_mm256_cmp_ps(e, least, _CMP_GE_OQ),
                                        _mm256_cmp_ps(d2s[g], cutv, _CMP_LE_OQ));
      if (_mm256_movemask_ps(live) == 0) continue;  // every term of the group beyond reach
      const __m256 wv =
          g == groups - 1 ? _mm256_maskload_ps(w0 + i, tail) : _mm256_loadu_ps(w0 + i);
      acc = _mm256_fmadd_ps(wv, _mm256_and_ps(exp_neg_ps(e), live), acc);
    }
    sum[t] = hsum_ps(acc);
    offset[t] = off;
  }
}

// Which of sixteen boxes (those of mask m from index `first`; dimension k's bounds at
// lo[k * stride + first], hi[...]) lie within the squared cut cv[j] of one of the TB targets
// tt[j]: the squared gaps as the float kernel rounds them (y - hi above the box, lo - y below).
template <int TB>
FGT_AVX512 inline __mmask16 boxes_within_cuts(int d, const float *lo, const float *hi,
                                              std::int64_t stride, std::int64_t first, __mmask16 m,
                                              const float *y, std::int64_t step_k,
                                              const std::int64_t *tt, const __m512 *cv) {
  __m512 gap[TB];
  for (int j = 0; j < TB; ++j) gap[j] = _mm512_setzero_ps();
  for (int k = 0; k < d; ++k) {
    const __m512 l = _mm512_maskz_loadu_ps(m, lo + k * stride + first);
    const __m512 h = _mm512_maskz_loadu_ps(m, hi + k * stride + first);
    for (int j = 0; j < TB; ++j) {
      const __m512 yv = _mm512_set1_ps(y[k * step_k + tt[j]]);
      const __m512 gk = _mm512_max_ps(_mm512_max_ps(_mm512_sub_ps(yv, h), _mm512_sub_ps(l, yv)),
                                      _mm512_setzero_ps());
      gap[j] = _mm512_fmadd_ps(gk, gk, gap[j]);
    }
  }
  __mmask16 reached = 0;
  for (int j = 0; j < TB; ++j)
    reached = static_cast<__mmask16>(reached | _mm512_cmp_ps_mask(gap[j], cv[j], _CMP_LE_OQ));
  return static_cast<__mmask16>(reached & m);
}

// Appends first + l for each bit l of mask m to list[count ...] (writing 16 entries; the list
// needs 16 spare ones) and returns the new count: one compress and one store, where a loop over
// the bits would take a branch per group that the data decide.
FGT_AVX512 inline std::int64_t list_groups(std::int32_t *list, std::int64_t count, __mmask16 m,
                                           std::int64_t first) {
  const __m512i at =
      _mm512_add_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                       _mm512_set1_epi32(static_cast<int>(first)));
  _mm512_storeu_si512(list + count, _mm512_maskz_compress_epi32(m, at));
  return count + std::popcount(static_cast<unsigned>(m));
}

// The float kernel with AVX-512: sixteen sources per instruction, four targets sharing each
// load of the sources; each target's operations are those it would see alone, in the same
// order, so its result does not depend on the targets beside it (the error bound counts n
// roundings of the sum, whatever the order of the additions).
// Cuts: cut is not null (the group lists and per-target bounds; without, the plain loops).
template <int D, bool Cuts, int TB = 4>
FGT_AVX512 void direct_run_float_avx512(int d_runtime, const FloatRun &src, const float *y,
                                        std::int64_t step_k, std::int64_t nt, float reach,
                                        double *sum, double *offset, const float *cut) {
  const int d = D > 0 ? D : d_runtime;
  const std::int64_t n = src.end - src.begin, groups = (n + 15) / 16;
  const float *x0 = src.x + src.begin;
  const float *w0 = src.w + src.begin;
  const std::int64_t xs = src.stride;
  const std::int64_t last_count = n - (groups - 1) * 16;
  const __mmask16 tail = static_cast<__mmask16>((1u << last_count) - 1u);
  const __m512 big = _mm512_set1_ps(3.0e38f);
  __m512 d2s[TB][kMaxFloatRun / 16];
  // The groups some target of the current four may reach, in order (a list, not flags: the
  // loops below then take no branch that depends on the data).
  // (16 spare entries: list_groups writes whole vectors.)
  alignas(64) std::int32_t reached_groups[kMaxFloatRun / 16 + 16];
  std::int64_t nreached = groups;
  for (std::int64_t g = 0; g < groups; ++g) reached_groups[g] = static_cast<std::int32_t>(g);
  for (std::int64_t t0 = 0; t0 < nt; t0 += TB) {
    const std::int64_t tb = nt - t0 < TB ? nt - t0 : TB;
    std::int64_t tt[TB];
    for (int j = 0; j < TB; ++j) tt[j] = t0 + (j < tb ? j : tb - 1);  // spare slots repeat
    bool cuts = false;
    if constexpr (Cuts)
      for (int j = 0; j < TB; ++j) cuts = cuts || cut[tt[j]] < 3.0e38f;
    if (src.glo && cuts) {
      // The box of a group bounds its points' float distances to a target from below as the
      // kernel rounds them: |fl(y - x)| is at least the rounded gap between y and the box, and
      // the fused squares and sums keep the order. A group whose gap is beyond every target's
      // cut holds only terms the kernel drops; skipping it changes nothing, for each target on
      // its own.
      __m512 cv[TB];
      for (int j = 0; j < TB; ++j) cv[j] = _mm512_set1_ps(cut[tt[j]]);
      // First the runs of 16 groups by their boxes (bounding their groups' boxes): only the
      // groups of runs within some cut are looked at one by one.
      const std::int64_t runs = (groups + 15) / 16;
      // (The runs reached as a list, as the groups below: kMaxFloatRun / 256 runs at most.)
      alignas(64) std::int32_t run_list[kMaxFloatRun / 256 + 16];
      std::int64_t nruns = 0;
      for (std::int64_t r = 0; r < runs; r += 16) {
        const __mmask16 rm = runs - r >= 16 ? static_cast<__mmask16>(0xffff)
                                            : static_cast<__mmask16>((1u << (runs - r)) - 1u);
        nruns = list_groups(run_list, nruns,
                            boxes_within_cuts<TB>(d, src.glo + groups * d,
                                                  src.ghi + groups * d, runs, r, rm, y, step_k,
                                                  tt, cv),
                            r);
      }
      // Then the groups of the runs reached, one by one.
      nreached = 0;
      for (std::int64_t rq = 0; rq < nruns; ++rq) {
        const std::int64_t g = 16 * static_cast<std::int64_t>(run_list[rq]);
        const __mmask16 gm =
            groups - g >= 16 ? static_cast<__mmask16>(0xffff)
                             : static_cast<__mmask16>((1u << (groups - g)) - 1u);
        nreached = list_groups(reached_groups, nreached,
                               boxes_within_cuts<TB>(d, src.glo, src.ghi, groups, g, gm, y,
                                                     step_k, tt, cv),
                               g);
      }
    } else if (nreached != groups) {
      nreached = groups;
      for (std::int64_t g = 0; g < groups; ++g) reached_groups[g] = static_cast<std::int32_t>(g);
    }
    __m512 lowest[TB];
    for (int j = 0; j < TB; ++j) lowest[j] = big;
    for (std::int64_t q = 0; q < nreached; ++q) {
      const std::int64_t g = Cuts ? reached_groups[q] : q;
      const std::int64_t i = g * 16;
      const bool last = g == groups - 1;
      __m512 d2[TB];
      for (int j = 0; j < TB; ++j) d2[j] = _mm512_setzero_ps();
      for (int k = 0; k < d; ++k) {
        const __m512 xv =
            last ? _mm512_maskz_loadu_ps(tail, x0 + k * xs + i) : _mm512_loadu_ps(x0 + k * xs + i);
        for (int j = 0; j < TB; ++j) {
          const __m512 df = _mm512_sub_ps(_mm512_set1_ps(y[k * step_k + tt[j]]), xv);
          d2[j] = _mm512_fmadd_ps(df, df, d2[j]);
        }
      }
      for (int j = 0; j < TB; ++j) {
        if (last) d2[j] = _mm512_mask_blend_ps(tail, big, d2[j]);
        d2s[j][q] = d2[j];
        lowest[j] = _mm512_min_ps(lowest[j], d2[j]);
      }
    }
    float off[TB];
    __m512 offv[TB], acc[TB], least[TB];
    for (int j = 0; j < TB; ++j) {
      off[j] = _mm512_reduce_min_ps(lowest[j]);
      offv[j] = _mm512_set1_ps(off[j]);
      acc[j] = _mm512_setzero_ps();
      // Terms beyond the cut go with those beyond reach: fl(off - d2) < fl(off - cut) only
      // where d2 > cut (some just beyond the cut may stay, which costs no accuracy).
      const float by_cut = Cuts ? off[j] - cut[tt[j]] : -3.0e38f;
      least[j] = _mm512_set1_ps(by_cut > -reach ? by_cut : -reach);
    }
    // The terms of group q (position q of the list) for the TB targets; returns whether one is
    // kept.
    auto terms = [&](std::int64_t q, bool add) FGT_AVX512 {
      const std::int64_t g = Cuts ? reached_groups[q] : q;
      const std::int64_t i = g * 16;
      __m512 e[TB];
      __mmask16 live[TB], any = 0;
      for (int j = 0; j < TB; ++j) {
        e[j] = _mm512_sub_ps(offv[j], d2s[j][q]);
        live[j] = _mm512_cmp_ps_mask(e[j], least[j], _CMP_GE_OQ);
        any = static_cast<__mmask16>(any | live[j]);
      }
      if (!add || any == 0) return any != 0;  // every term beyond reach for every target
      const __m512 wv =
          g == groups - 1 ? _mm512_maskz_loadu_ps(tail, w0 + i) : _mm512_loadu_ps(w0 + i);
      for (int j = 0; j < TB; ++j) {
        const __m512 term = exp_neg_ps512(e[j]);
        acc[j] = _mm512_fmadd_ps(wv, _mm512_maskz_mov_ps(live[j], term), acc[j]);
      }
      return true;
    };
    if constexpr (Cuts) {
      // With cuts about half the groups listed keep a term: the groups that do are listed
      // first, without a branch on the data (a branch taken half the time at random is
      // mispredicted at every other group), then summed in the same order. One thread, AMD
      // EPYC with AVX-512, CPU time against the loop with the branch, alternating runs: this
      // list alone 0.94 times at d = 5, 10^6 of the estimator's workload, 0.92 on the classical
      // cube d = 10, h = 0.2, 10^5; with the groups and runs also listed by list_groups 0.82
      // and 0.85 (d = 10, 10^5 of the estimator's 0.86, the cube d = 5, h = 0.2 0.86). Without
      // cuts (three dimensions) most groups keep terms, the branch is foreseen, and the list
      // was 5 % slower.
      std::int32_t kept[kMaxFloatRun / 16];
      std::int64_t nkept = 0;
      for (std::int64_t q = 0; q < nreached; ++q) {
        kept[nkept] = static_cast<std::int32_t>(q);
        nkept += terms(q, false) ? 1 : 0;
      }
      for (std::int64_t p = 0; p < nkept; ++p) terms(kept[p], true);
    } else {
      for (std::int64_t q = 0; q < nreached; ++q) terms(q, true);
    }
    for (int j = 0; j < tb; ++j) {
      sum[t0 + j] = _mm512_reduce_add_ps(acc[j]);
      offset[t0 + j] = off[j];
    }
  }
}

}  // namespace

void direct_run_float(int d, const FloatRun &src, const float *y, std::int64_t step_k,
                      std::int64_t nt, float reach, double *sum, double *offset,
                      const float *cut) {
  using Kernel = void (*)(int, const FloatRun &, const float *, std::int64_t, std::int64_t, float,
                          double *, double *, const float *);
  if (cpu_has_avx512()) {
    static constexpr Kernel wide[11] = {
        direct_run_float_avx512<0, false>, direct_run_float_avx512<1, false>,
        direct_run_float_avx512<2, false>, direct_run_float_avx512<3, false>,
        direct_run_float_avx512<4, false>, direct_run_float_avx512<5, false>,
        direct_run_float_avx512<6, false>, direct_run_float_avx512<0, false>,
        direct_run_float_avx512<8, false>, direct_run_float_avx512<0, false>,
        direct_run_float_avx512<10, false>};
    // With cuts: the dimensions that take them (five and more) unrolled.
    static constexpr Kernel wide_cut[11] = {
        direct_run_float_avx512<0, true>, direct_run_float_avx512<0, true>,
        direct_run_float_avx512<0, true>, direct_run_float_avx512<0, true>,
        direct_run_float_avx512<0, true>, direct_run_float_avx512<5, true>,
        direct_run_float_avx512<6, true>, direct_run_float_avx512<0, true>,
        direct_run_float_avx512<8, true>, direct_run_float_avx512<0, true>,
        direct_run_float_avx512<10, true>};
    (cut ? wide_cut : wide)[d >= 1 && d <= 10 ? d : 0](d, src, y, step_k, nt, reach, sum, offset,
                                                       cut);
    return;
  }
  static constexpr Kernel kernels[11] = {
      direct_run_float_avx2<0>, direct_run_float_avx2<1>, direct_run_float_avx2<2>, direct_run_float_avx2<3>,
      direct_run_float_avx2<4>, direct_run_float_avx2<5>, direct_run_float_avx2<6>, direct_run_float_avx2<0>,
      direct_run_float_avx2<8>, direct_run_float_avx2<0>, direct_run_float_avx2<10>};
  kernels[d >= 1 && d <= 10 ? d : 0](d, src, y, step_k, nt, reach, sum, offset, cut);
}

#else  // not FGT_X86_64

// Off x86-64 the traversal never takes the float kernel (cpu_has_avx2_fma() is false); this
// portable loop with the same contract only keeps the function defined for every caller.
void direct_run_float(int d, const FloatRun &src, const float *y, std::int64_t step_k,
                      std::int64_t nt, float reach, double *sum, double *offset,
                      const float *cut) {
  std::vector<float> d2(static_cast<std::size_t>(src.end - src.begin));
  for (std::int64_t t = 0; t < nt; ++t) {
    float lowest = 3.0e38f;
    for (std::int64_t i = src.begin; i < src.end; ++i) {
      float q = 0.0f;
      for (int k = 0; k < d; ++k) {
        const float df = y[k * step_k + t] - src.x[k * src.stride + i];
        q += df * df;
      }
      d2[static_cast<std::size_t>(i - src.begin)] = q;
      lowest = q < lowest ? q : lowest;
    }
    float acc = 0.0f;
    for (std::int64_t i = src.begin; i < src.end; ++i) {
      const float e = lowest - d2[static_cast<std::size_t>(i - src.begin)];
      const bool within = !cut || d2[static_cast<std::size_t>(i - src.begin)] <= cut[t];
      acc += src.w[i] * (e >= -87.3f && e >= -reach && within ? std::exp(e) : 0.0f);
    }
    sum[t] = acc;
    offset[t] = lowest;
  }
}

#endif  // FGT_X86_64

}  // namespace fgtcore
