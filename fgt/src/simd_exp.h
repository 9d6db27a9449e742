// simd_exp.h - vector exponentials for the kernel exp(-d2): four doubles or eight floats per
// instruction with AVX2 and FMA, eight doubles or sixteen floats with AVX-512. Only used by code
// compiled for that target (functions carrying FGT_AVX2 or FGT_AVX512), and called only after the
// CPU has been checked at run time (vector_path()). The vector code exists on x86-64 only
// (FGT_X86_64 defined); elsewhere only the portable paths are built.
#pragma once

#include <cmath>

#if defined(__x86_64__)
#define FGT_X86_64 1
#include <immintrin.h>
#define FGT_AVX2 __attribute__((target("avx2,fma")))
#define FGT_AVX512 __attribute__((target("avx512f,avx2,fma")))
#endif

namespace fgtcore {

// The vector code the kernels use, in increasing order: what the CPU executes, limited by the
// environment variable FGT_VECTOR ("avx2" or "portable", read once) and by limit_vector_path.
enum class VectorPath { portable = 0, avx2 = 1, avx512 = 2 };
VectorPath vector_path();
const char *vector_path_name();  // "portable", "AVX2+FMA" or "AVX-512"

// Caps the vector code at `most` from now on (never above what the CPU has); for tests and
// benchmarks that compare the paths on one machine. Not to be called while a transform runs.
void limit_vector_path(VectorPath most);

// True when the kernels use AVX2 and FMA or more (always false off x86-64).
bool cpu_has_avx2_fma();
// True when the kernels use AVX-512.
bool cpu_has_avx512();

}  // namespace fgtcore

#if defined(FGT_X86_64)
namespace fgtcore {

// exp(x) for x <= 0, four lanes. Arguments below -745.1, -inf and NaN give 0 (the limit the
// kernel needs for infinite or undefined distances). Relative error about 2 ulp, down into the
// subnormal range where the result is rounded to the subnormal grid.
FGT_AVX2 inline __m256d exp_neg_pd(__m256d x) {
  const __m256d lo = _mm256_set1_pd(-745.1);
  const __m256d valid = _mm256_cmp_pd(x, lo, _CMP_GE_OQ);  // false for NaN
  // Lanes out of range (far pairs, NaN) compute exp(0) and are masked to 0 at the end: a
  // clamped argument would make subnormal intermediates, which cost the CPU many cycles, so far
  // pairs would cost more than near ones.
  x = _mm256_and_pd(x, valid);
  x = _mm256_min_pd(x, _mm256_set1_pd(0.0));
  // n = round(x / ln2) by the magic-number trick: t holds n in its low mantissa bits.
  const __m256d magic = _mm256_set1_pd(6755399441055744.0);  // 1.5 * 2^52
  const __m256d t = _mm256_fmadd_pd(x, _mm256_set1_pd(1.4426950408889634), magic);
  const __m256d n = _mm256_sub_pd(t, magic);
  __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(6.93147180369123816490e-01), x);
  r = _mm256_fnmadd_pd(n, _mm256_set1_pd(1.90821492927058770002e-10), r);
  // Taylor polynomial of degree 13 on |r| <= ln2/2: truncation below 1e-17 relative.
  __m256d p = _mm256_set1_pd(1.0 / 6227020800.0);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 479001600.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 39916800.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 3628800.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 362880.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 40320.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 5040.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 720.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 120.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 24.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  // 2^n = 2^(n + 600) * 2^-600: n lies in [-1075, 0], so 2^(n + 600) is normal; its exponent
  // field is the low bits of t plus 600 + 1023, shifted into place.
  const __m256i e =
      _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t), _mm256_set1_epi64x(1623)), 52);
  p = _mm256_mul_pd(_mm256_mul_pd(p, _mm256_castsi256_pd(e)), _mm256_set1_pd(0x1p-600));
  return _mm256_and_pd(p, valid);
}

// The float kernels' exponential: 2^n e^r with |r| <= ln(2) / 2 and e^r from a polynomial of
// degree 5 fitted for the least largest relative error (7.5e-8 before rounding). Over every
// float x in [-87, 0] the relative error is at most 2.03e-7 (checked exhaustively against the
// double exp); the kernels count 2.5e-7. Two multiply-adds fewer than the degree-7 Taylor
// polynomial it replaced: d = 3, N = M = 10^6 of the estimator's workload, one thread (AMD
// EPYC, AVX-512), 3.2-3.3 s -> 2.9 s; d = 5 3.2-3.3 -> 3.1 s.
constexpr float kExpF0 = 1.000000072e+00f, kExpF1 = 9.999996920e-01f, kExpF2 = 4.999889485e-01f,
                kExpF3 = 1.666757473e-01f, kExpF4 = 4.191538198e-02f, kExpF5 = 8.297654792e-03f;

// exp(x) for x in [-87, 0], eight float lanes, relative error below 2.5e-7. The float kernels
// mask every lane whose term they drop (beyond reach, at most e^-87.3 of the largest, or beyond
// a cut) and never pass x > 0, so this one does not check: a lane below -87 gives about e^-87,
// a NaN lane e^-87 as well. The checks were four instructions of the thirty per pair and target
// (d = 3, 10^6, one thread: 3.69 s with them, 3.19 s without, the same bits).
FGT_AVX2 inline __m256 exp_neg_ps(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));  // keeps 2^n below normal (n >= -126)
  const __m256 magic = _mm256_set1_ps(12582912.0f);  // 1.5 * 2^23
  const __m256 tf = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504f), magic);
  const __m256 n = _mm256_sub_ps(tf, magic);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145751953125f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.428606765330187045e-06f), r);
  __m256 p = _mm256_set1_ps(kExpF5);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpF4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpF3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpF2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpF1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpF0));
  // n in [-126, 0]: its low bits in tf plus the bias give a normal 2^n.
  const __m256i e =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_castps_si256(tf), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// exp(x) * 2^e for x <= 0 and integer-valued e (|e| <= 1100): the kernel times a weight's
// power of two, with one rounding at the end, so that w * exp(-d2) with w = m 2^e stays right
// where exp(-d2) alone would underflow. Arguments below -1500, -inf and NaN give 0.
FGT_AVX2 inline __m256d exp_neg_pow2_pd(__m256d x, __m256d e) {
  const __m256d lo = _mm256_set1_pd(-1500.0);
  const __m256d valid = _mm256_cmp_pd(x, lo, _CMP_GE_OQ);
  x = _mm256_and_pd(x, valid);  // out of range: computed at 0, masked at the end
  x = _mm256_min_pd(x, _mm256_set1_pd(0.0));
  const __m256d magic = _mm256_set1_pd(6755399441055744.0);  // 1.5 * 2^52
  const __m256d n = _mm256_sub_pd(_mm256_fmadd_pd(x, _mm256_set1_pd(1.4426950408889634), magic), magic);
  __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(6.93147180369123816490e-01), x);
  r = _mm256_fnmadd_pd(n, _mm256_set1_pd(1.90821492927058770002e-10), r);
  __m256d p = _mm256_set1_pd(1.0 / 6227020800.0);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 479001600.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 39916800.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 3628800.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 362880.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 40320.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 5040.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 720.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 120.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 24.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  // k = n + e in [-1100, 1100] split into two halves, each a normal power of two.
  __m256d k = _mm256_max_pd(_mm256_add_pd(n, e), _mm256_set1_pd(-1100.0));
  const __m256d t1 = _mm256_add_pd(_mm256_mul_pd(k, _mm256_set1_pd(0.5)), magic);
  const __m256d k1 = _mm256_sub_pd(t1, magic);
  const __m256d t2 = _mm256_add_pd(_mm256_sub_pd(k, k1), magic);
  const __m256i bias = _mm256_set1_epi64x(1023);
  const __m256i e1 = _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t1), bias), 52);
  const __m256i e2 = _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t2), bias), 52);
  p = _mm256_mul_pd(_mm256_mul_pd(p, _mm256_castsi256_pd(e1)), _mm256_castsi256_pd(e2));
  return _mm256_and_pd(p, valid);
}

// The AVX-512 counterparts of exp_neg_pd and exp_neg_ps: the same operations lane by lane, so
// the same results, eight doubles or sixteen floats at a time.
FGT_AVX512 inline __m512d exp_neg_pd512(__m512d x) {
  const __mmask8 valid = _mm512_cmp_pd_mask(x, _mm512_set1_pd(-745.1), _CMP_GE_OQ);
  x = _mm512_maskz_mov_pd(valid, x);
  x = _mm512_min_pd(x, _mm512_setzero_pd());
  const __m512d magic = _mm512_set1_pd(6755399441055744.0);  // 1.5 * 2^52
  const __m512d t = _mm512_fmadd_pd(x, _mm512_set1_pd(1.4426950408889634), magic);
  const __m512d n = _mm512_sub_pd(t, magic);
  __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(6.93147180369123816490e-01), x);
  r = _mm512_fnmadd_pd(n, _mm512_set1_pd(1.90821492927058770002e-10), r);
  __m512d p = _mm512_set1_pd(1.0 / 6227020800.0);
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 479001600.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 39916800.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 3628800.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 362880.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 40320.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 5040.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 720.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 120.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 24.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 6.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0.5));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
  const __m512i e =
      _mm512_slli_epi64(_mm512_add_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(1623)), 52);
  p = _mm512_mul_pd(_mm512_mul_pd(p, _mm512_castsi512_pd(e)), _mm512_set1_pd(0x1p-600));
  return _mm512_maskz_mov_pd(valid, p);
}

// The float kernels' exponential in sixteen lanes, as exp_neg_ps (no check: x in [-87, 0], lanes
// the caller drops give finite values); 2^n applied by scalef, exactly as the product did.
FGT_AVX512 inline __m512 exp_neg_ps512(__m512 x) {
  x = _mm512_maskz_max_ps(static_cast<__mmask16>(0xffff), x, _mm512_set1_ps(-87.0f));
  const __m512 magic = _mm512_set1_ps(12582912.0f);  // 1.5 * 2^23
  const __m512 tf = _mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504f), magic);
  const __m512 n = _mm512_sub_ps(tf, magic);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187045e-06f), r);
  __m512 p = _mm512_set1_ps(kExpF5);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpF4));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpF3));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpF2));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpF1));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpF0));
  // Zero-masked forms here and above: GCC warns on the undefined pass-through of the plain ones.
  return _mm512_maskz_scalef_ps(static_cast<__mmask16>(0xffff), p, n);
}

}  // namespace fgtcore
#endif  // FGT_X86_64

namespace fgtcore {

// The scalar counterpart with the same treatment of -inf and NaN.
inline double exp_neg(double x) { return x >= -745.1 ? std::exp(x) : 0.0; }

// exp(x) * 2^e as exp_neg_pow2_pd does it, one lane.
inline double exp_neg_pow2(double x, double e) {
  if (!(x >= -1500.0)) return 0.0;
  if (x > 0.0) x = 0.0;
  const double n = std::nearbyint(x * 1.4426950408889634);
  double r = std::fma(-n, 6.93147180369123816490e-01, x);
  r = std::fma(-n, 1.90821492927058770002e-10, r);
  const double k = std::fmax(n + e, -1100.0);
  return std::ldexp(std::exp(r), static_cast<int>(k));
}

// w * exp(-d2) for any finite w, also where exp(-d2) alone underflows (d2 up to 1500).
inline double weighted_exp(double w, double d2) {
  if (d2 <= 700.0 || w == 0.0) return w * exp_neg(-d2);
  int e = 0;
  const double m = 2.0 * std::frexp(w, &e);
  return m * exp_neg_pow2(-d2, e - 1);
}

}  // namespace fgtcore
