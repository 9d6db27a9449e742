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

}  // namespace fgtcore
