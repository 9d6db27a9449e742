// lattice_kernels.cpp - the lattice's convolutions: one loop per shape written once over a
// vector type (a portable one-lane type, AVX2 with FMA, AVX-512) and chosen at run time.
#include "lattice_kernels.h"

#include <algorithm>

#include "simd_double.h"
#include "simd_exp.h"

namespace fgtcore {

namespace {

// Builds the row and line loops three times by including one unguarded header inside three
// namespaces, which keep its repeated aliases and function names apart. The two public convolution
// calls pick a build on every call and forward their arguments unchanged. The three-dimensional
// stencil pair exists for AVX-512 alone and is handed out as a table of function pointers, so
// callers need their own loops for when it is null.
struct Scalar {
  using R = double;
  // The included loops test for a width of 1 to give their tail entries a plain multiply and add,
  // matching fma below, instead of __builtin_fma.
  static constexpr int W = 1;
  static R zero() { return 0.0; }
  static R load(const double *p) { return *p; }
  static void store(double *p, R v) { *p = v; }
  static R bcast(double x) { return x; }
  static R fma(R a, R b, R c) { return c + a * b; }
};

#define LK_TARGET
#define LK_VEC Scalar
namespace lattice_portable {
#include "lattice_kernels_vector.h"
}
#undef LK_TARGET
#undef LK_VEC

#if defined(FGT_X86_64)
using simd::Vec256;
#define LK_TARGET FGT_AVX2
#define LK_VEC Vec256
namespace lattice_avx2 {
#include "lattice_kernels_vector.h"
}
#undef LK_TARGET
#undef LK_VEC

using simd::Vec512;
#define LK_TARGET FGT_AVX512
#define LK_VEC Vec512
namespace lattice_avx512 {
#include "lattice_kernels_vector.h"
}
#undef LK_TARGET
#undef LK_VEC

// One stencil row of up to 8 nodes per instruction (masked to P lanes: nothing beyond the row
// is read or written).
FGT_AVX512 void spread3_avx512(double *lattice, std::int64_t s0, std::int64_t s1,
                               std::int64_t base, int a_lo, int a_hi, int P, const double *L,
                               double w) {
  // P = 6 gives 0x3F, six active lanes; P = 8 gives 0xFF. A larger P would not fit the mask.
  const __mmask8 mask = static_cast<__mmask8>((1u << P) - 1u);
  const __m512d l2 = _mm512_loadu_pd(L + 16);
  // The range lets a caller restrict writes to its own planes: a stencil starting at plane 6 with
  // P = 6, in a slab of planes 8 to 11, gets a from 2 to 5.
  for (int a = a_lo; a < a_hi; ++a) {
    const double wa = w * L[a];
    double *plane = lattice + base + a * s0;
    for (int b = 0; b < P; ++b) {
      double *row = plane + b * s1;
      const __m512d v = _mm512_maskz_loadu_pd(mask, row);
      _mm512_mask_storeu_pd(row, mask, _mm512_fmadd_pd(_mm512_set1_pd(wa * L[8 + b]), l2, v));
    }
  }
}

FGT_AVX512 double interpolate3_avx512(const double *field, std::int64_t s0, std::int64_t s1,
                                      std::int64_t base, int P, const double *L) {
  const __mmask8 mask = static_cast<__mmask8>((1u << P) - 1u);
  // Lane c gathers the sum over a and b for node c, so the third axis's weights are applied just
  // once, after the loops.
  __m512d acc = _mm512_setzero_pd();
  for (int a = 0; a < P; ++a) {
    const double *plane = field + base + a * s0;
    for (int b = 0; b < P; ++b)
      acc = _mm512_fmadd_pd(_mm512_set1_pd(L[a] * L[8 + b]),
                            _mm512_maskz_loadu_pd(mask, plane + b * s1), acc);
  }
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, _mm512_mul_pd(acc, _mm512_loadu_pd(L + 16)));
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

const LatticeStencil3 kStencil3Avx512{spread3_avx512, interpolate3_avx512};
#endif

}  // namespace

const LatticeStencil3 *lattice_stencil3() {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return &kStencil3Avx512;
#endif
  return nullptr;
}

// Input and output may be the same array when first >= T and the strides match, since rows are
// written in increasing order and later ones read nothing already overwritten.
void lattice_convolve_rows(const double *in, std::int64_t in_stride, std::int64_t rows,
                           double *out, std::int64_t out_stride, std::int64_t count,
                           std::int64_t first, const double *k, int T, std::int64_t len) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512())
    return lattice_avx512::rows(in, in_stride, rows, out, out_stride, count, first, k, T, len);
  if (cpu_has_avx2_fma())
    return lattice_avx2::rows(in, in_stride, rows, out, out_stride, count, first, k, T, len);
#endif
  lattice_portable::rows(in, in_stride, rows, out, out_stride, count, first, k, T, len);
}

// With size 10, T = 3, first = 0 and count 10, entries 3 to 6 use all taps; the others clip theirs
// at the ends.
void lattice_convolve_line(const double *in, std::int64_t size, double *out, std::int64_t count,
                           std::int64_t first, const double *k, int T) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return lattice_avx512::line(in, size, out, count, first, k, T);
  if (cpu_has_avx2_fma()) return lattice_avx2::line(in, size, out, count, first, k, T);
#endif
  lattice_portable::line(in, size, out, count, first, k, T);
}

}  // namespace fgtcore
