// simd_double.h - the vector types of double lanes the loops written once over a vector type are
// compiled with (grid_kernels_vector.h, lattice_kernels_vector.h): AVX2 with FMA and AVX-512,
// x86-64 only. Their members carry the target attribute, so they are called only from code
// compiled for that target after the CPU has been checked at run time (simd_exp.h).
#pragma once

#include "simd_exp.h"

#if defined(FGT_X86_64)
namespace fgtcore::simd {

struct Vec256 {
  using R = __m256d;
  static constexpr int W = 4, kRegisters = 16;
  FGT_AVX2 static R zero() { return _mm256_setzero_pd(); }
  FGT_AVX2 static R load(const double *p) { return _mm256_loadu_pd(p); }
  FGT_AVX2 static __m256i mask(int n) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  FGT_AVX2 static R load_n(const double *p, int n) { return _mm256_maskload_pd(p, mask(n)); }
  FGT_AVX2 static void store(double *p, R v) { _mm256_storeu_pd(p, v); }
  FGT_AVX2 static void store_n(double *p, R v, int n) { _mm256_maskstore_pd(p, mask(n), v); }
  FGT_AVX2 static R bcast(double x) { return _mm256_set1_pd(x); }
  FGT_AVX2 static R fma(R a, R b, R c) { return _mm256_fmadd_pd(a, b, c); }
  FGT_AVX2 static R add(R a, R b) { return _mm256_add_pd(a, b); }
};

struct Vec512 {
  using R = __m512d;
  static constexpr int W = 8, kRegisters = 32;
  FGT_AVX512 static R zero() { return _mm512_setzero_pd(); }
  FGT_AVX512 static R load(const double *p) { return _mm512_loadu_pd(p); }
  FGT_AVX512 static __mmask8 mask(int n) { return static_cast<__mmask8>((1u << n) - 1u); }
  FGT_AVX512 static R load_n(const double *p, int n) { return _mm512_maskz_loadu_pd(mask(n), p); }
  FGT_AVX512 static void store(double *p, R v) { _mm512_storeu_pd(p, v); }
  FGT_AVX512 static void store_n(double *p, R v, int n) { _mm512_mask_storeu_pd(p, mask(n), v); }
  FGT_AVX512 static R bcast(double x) { return _mm512_set1_pd(x); }
  FGT_AVX512 static R fma(R a, R b, R c) { return _mm512_fmadd_pd(a, b, c); }
  FGT_AVX512 static R add(R a, R b) { return _mm512_add_pd(a, b); }
};

}  // namespace fgtcore::simd
#endif
