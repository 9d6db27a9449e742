// lattice_kernels.h - the interpolated lattice's convolution loops, portable, for AVX2 with FMA
// and for AVX-512, the widest the CPU has chosen at run time.
#pragma once

#include <cstdint>

namespace fgtcore {

// Convolution along a strided axis: for i < count,
//   out[i * out_stride + c] = sum_{t = -T .. T} k[|t|] * in[(first + i + t) * in_stride + c]
// for c < len, over the rows first + i + t in [0, rows) only (the others count as 0). Each entry
// one chain over t in increasing order.
void lattice_convolve_rows(const double *in, std::int64_t in_stride, std::int64_t rows,
                           double *out, std::int64_t out_stride, std::int64_t count,
                           std::int64_t first, const double *k, int T, std::int64_t len);

// Convolution along a contiguous line: out[i] = sum_t k[|t|] * in[first + i + t] for i < count,
// over first + i + t in [0, size) only; each entry one chain over t in increasing order.
void lattice_convolve_line(const double *in, std::int64_t size, double *out, std::int64_t count,
                           std::int64_t first, const double *k, int T);

// Three dimensions, P <= 8 nodes per axis, with AVX-512 (null without): spread3 adds
// w L0[a] L1[b] L2[c] to lattice[base + a s0 + b s1 + c] for a in [a_lo, a_hi), b, c < P;
// interpolate3 returns sum over a, b, c < P of L0[a] L1[b] L2[c] field[base + a s0 + b s1 + c].
// L holds three rows of 8 weights (those from P on are 0).
struct LatticeStencil3 {
  void (*spread3)(double *lattice, std::int64_t s0, std::int64_t s1, std::int64_t base, int a_lo,
                  int a_hi, int P, const double *L, double w);
  double (*interpolate3)(const double *field, std::int64_t s0, std::int64_t s1, std::int64_t base,
                         int P, const double *L);
};
const LatticeStencil3 *lattice_stencil3();

}  // namespace fgtcore
