// grid_kernels.cpp - the loops of the grid's expansions: tensor moments, translation along one
// axis, evaluation at the targets; portable, and for AVX2 with FMA and for AVX-512 from one
// source (grid_kernels_vector.h), the widest the CPU has chosen at run time.
#include <cmath>

#include "grid_expansion.h"
#include "simd_double.h"
#include "simd_exp.h"

namespace fgtcore {

namespace {

// The portable loops: no more rounding steps per entry than the bound counts (the moments add
// four sources at a time, each row of the tensor read and written once per four; a
// translation keeps up to sixteen rows of one output coefficient in registers, the sum over j
// first, one input after the other).
void moments_portable(int d, const double *s, const double *w, std::int64_t n, int M, double *mu) {
  constexpr int kGroup = 4;
  double pw[kGroup][3][kGridMaxMoments];
  double e[kGroup];
  const std::int64_t size = d == 2 ? M * M : M * M * M;
  for (std::int64_t k = 0; k < size; ++k) mu[k] = 0.0;
  for (std::int64_t i0 = 0; i0 < n; i0 += kGroup) {
    for (int g = 0; g < kGroup; ++g) {
      const std::int64_t i = i0 + g;
      // Spare slots of the last group: weight 0 at offset 0.
      const double *si = i < n ? s + i * d : nullptr;
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) {
        const double x = si != nullptr ? si[k] : 0.0;
        r2 += x * x;
        double v = 1.0;
        for (int j = 0; j < M; ++j) {
          pw[g][k][j] = v;
          v *= x;
        }
      }
      e[g] = i < n ? w[i] * std::exp(-r2) : 0.0;
    }
    if (d == 2) {
      for (int j0 = 0; j0 < M; ++j0) {
        double c[kGroup];
        for (int g = 0; g < kGroup; ++g) c[g] = e[g] * pw[g][0][j0];
        double *row = mu + j0 * M;
        for (int j1 = 0; j1 < M; ++j1)
          row[j1] += (c[0] * pw[0][1][j1] + c[1] * pw[1][1][j1]) +
                     (c[2] * pw[2][1][j1] + c[3] * pw[3][1][j1]);
      }
    } else {
      for (int j0 = 0; j0 < M; ++j0)
        for (int j1 = 0; j1 < M; ++j1) {
          double c[kGroup];
          for (int g = 0; g < kGroup; ++g) c[g] = e[g] * pw[g][0][j0] * pw[g][1][j1];
          double *row = mu + (j0 * M + j1) * M;
          for (int j2 = 0; j2 < M; ++j2)
            row[j2] += (c[0] * pw[0][2][j2] + c[1] * pw[1][2][j2]) +
                       (c[2] * pw[2][2][j2] + c[3] * pw[3][2][j2]);
        }
    }
  }
}

// Rows x0 .. x0 + B of the output from input c (the first: written, the others: added), for
// the coefficients n < p (beyond, the input's matrix is zero: only the first input writes
// there, zeros).
template <int B>
void translate_rows_portable(const AxisInput &in, bool first, int p, int P, std::int64_t X,
                             std::int64_t x0, double *out) {
  const double *src = in.data + x0;
  for (int k = 0; k < P; ++k) {
    double acc[B] = {};
    if (k < p)
      for (int j = 0; j < in.mj; ++j) {
        const double t = in.T[j * P + k];
        const double *col = src + j * X;
        for (int x = 0; x < B; ++x) acc[x] += t * col[x];
      }
    else if (!first)
      continue;
    double *o = out + x0 * P + k;
    for (int x = 0; x < B; ++x) o[x * P] = first ? acc[x] : o[x * P] + acc[x];
  }
}

void translate_portable(const AxisInput *in, int count, int P, std::int64_t X, double *out) {
  for (int c = 0; c < count; ++c) {
    // The coefficients this input reaches: its matrix's last column with a non-zero entry.
    int p = 0;
    for (int j = 0; j < in[c].mj; ++j)
      for (int k = p; k < P; ++k)
        if (in[c].T[j * P + k] != 0.0) p = k + 1;
    std::int64_t x0 = 0;
    for (; x0 + 16 <= X; x0 += 16) translate_rows_portable<16>(in[c], c == 0, p, P, X, x0, out);
    if (x0 + 8 <= X) {
      translate_rows_portable<8>(in[c], c == 0, p, P, X, x0, out);
      x0 += 8;
    }
    if (x0 + 4 <= X) {
      translate_rows_portable<4>(in[c], c == 0, p, P, X, x0, out);
      x0 += 4;
    }
    for (; x0 < X; ++x0) translate_rows_portable<1>(in[c], c == 0, p, P, X, x0, out);
  }
}

void evaluate_portable(int d, const double *A, int P, const double *t, std::int64_t count,
                       double *out) {
  for (std::int64_t j = 0; j < count; ++j) {
    const double *tj = t + j * d;
    double v = 0.0, r2 = 0.0;
    for (int k = 0; k < d; ++k) r2 += tj[k] * tj[k];
    if (d == 2) {
      for (int n0 = P - 1; n0 >= 0; --n0) {
        const double *row = A + n0 * P;
        double u = row[P - 1];
        for (int n1 = P - 2; n1 >= 0; --n1) u = u * tj[1] + row[n1];
        v = v * tj[0] + u;
      }
    } else {
      for (int n0 = P - 1; n0 >= 0; --n0) {
        double u = 0.0;
        for (int n1 = P - 1; n1 >= 0; --n1) {
          const double *row = A + (n0 * P + n1) * P;
          double z = row[P - 1];
          for (int n2 = P - 2; n2 >= 0; --n2) z = z * tj[2] + row[n2];
          u = u * tj[1] + z;
        }
        v = v * tj[0] + u;
      }
    }
    out[j] = std::exp(-r2) * v;
  }
}

}  // namespace

#if defined(FGT_X86_64)
namespace grid_avx2 {
namespace {
using simd::Vec256;
#define GK_TARGET FGT_AVX2
#define GK_VEC Vec256
#include "grid_kernels_vector.h"
#undef GK_TARGET
#undef GK_VEC
}  // namespace
}  // namespace grid_avx2

namespace grid_avx512 {
namespace {
using simd::Vec512;
#define GK_TARGET FGT_AVX512
#define GK_VEC Vec512
#include "grid_kernels_vector.h"
#undef GK_TARGET
#undef GK_VEC
}  // namespace
}  // namespace grid_avx512
#endif

void grid_moments(int d, const double *s, const double *w, std::int64_t n, int M, double *mu) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return grid_avx512::moments(d, s, w, n, M, mu);
  if (cpu_has_avx2_fma()) return grid_avx2::moments(d, s, w, n, M, mu);
#endif
  moments_portable(d, s, w, n, M, mu);
}

void grid_translate(const AxisInput *in, int count, int P, std::int64_t X, double *out) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return grid_avx512::translate(in, count, P, X, out);
  if (cpu_has_avx2_fma()) return grid_avx2::translate(in, count, P, X, out);
#endif
  translate_portable(in, count, P, X, out);
}

void grid_evaluate(int d, const double *A, int P, const double *t, std::int64_t count,
                   double *out) {
#if defined(FGT_X86_64)
  if (cpu_has_avx512()) return grid_avx512::evaluate(d, A, P, t, count, out);
  if (cpu_has_avx2_fma()) return grid_avx2::evaluate(d, A, P, t, count, out);
#endif
  evaluate_portable(d, A, P, t, count, out);
}

}  // namespace fgtcore
