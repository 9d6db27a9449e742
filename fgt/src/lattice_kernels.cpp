// lattice_kernels.cpp - the lattice's convolutions: one loop per shape written once over a
// vector type (a portable one-lane type, AVX2 with FMA, AVX-512) and chosen at run time.
#include "lattice_kernels.h"

#include <algorithm>

#include "simd_exp.h"

namespace fgtcore {

namespace {

struct Scalar {
  using R = double;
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
struct Vec256 {
  using R = __m256d;
  static constexpr int W = 4;
  FGT_AVX2 static R zero() { return _mm256_setzero_pd(); }
  FGT_AVX2 static R load(const double *p) { return _mm256_loadu_pd(p); }
  FGT_AVX2 static void store(double *p, R v) { _mm256_storeu_pd(p, v); }
  FGT_AVX2 static R bcast(double x) { return _mm256_set1_pd(x); }
  FGT_AVX2 static R fma(R a, R b, R c) { return _mm256_fmadd_pd(a, b, c); }
};
#define LK_TARGET FGT_AVX2
#define LK_VEC Vec256
namespace lattice_avx2 {
#include "lattice_kernels_vector.h"
}
#undef LK_TARGET
#undef LK_VEC

struct Vec512 {
  using R = __m512d;
  static constexpr int W = 8;
  FGT_AVX512 static R zero() { return _mm512_setzero_pd(); }
  FGT_AVX512 static R load(const double *p) { return _mm512_loadu_pd(p); }
  FGT_AVX512 static void store(double *p, R v) { _mm512_storeu_pd(p, v); }
  FGT_AVX512 static R bcast(double x) { return _mm512_set1_pd(x); }
  FGT_AVX512 static R fma(R a, R b, R c) { return _mm512_fmadd_pd(a, b, c); }
};
#define LK_TARGET FGT_AVX512
#define LK_VEC Vec512
namespace lattice_avx512 {
#include "lattice_kernels_vector.h"
}
#undef LK_TARGET
#undef LK_VEC
#endif

}  // namespace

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

void lattice_convolve_line(const double *in, std::int64_t size, double *out, std::int64_t count,
                           std::int64_t first, const double *k, int T) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return lattice_avx512::line(in, size, out, count, first, k, T);
  if (cpu_has_avx2_fma()) return lattice_avx2::line(in, size, out, count, first, k, T);
#endif
  lattice_portable::line(in, size, out, count, first, k, T);
}

}  // namespace fgtcore
