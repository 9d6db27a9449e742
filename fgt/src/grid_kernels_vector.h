// grid_kernels_vector.h - the vector loops of the grid's expansions (moments, translation along
// one axis, evaluation), written once over a vector type and included by grid_kernels.cpp once
// per instruction set: before each inclusion GK_TARGET names the target attribute and GK_VEC
// the vector type (width W, loads, stores, fused multiply-add), inside a namespace of its own.
//
// The additions take the steps the rounding bound counts: the moments sum their sources in
// order, one chain per entry; a translation sums over j first (one chain per input and entry)
// and then over the inputs in the given order; the evaluation is Horner's scheme, axis after
// axis. Lanes never mix: every lane is one entry or one target.
// Not guarded: included only by grid_kernels.cpp, once per target.

using V = GK_VEC;
using R = V::R;
constexpr int W = V::W;

// Vectors for n entries.
constexpr int vectors(int n) { return (n + W - 1) / W; }

// out[r][c] (+)= sum_i rows[i][r] cols[i][c] for r < nrows, c < ncols, i < n (added to out
// unless `fresh`, where out is written without being read): rows[i] holds
// ROWS * ceil(nrows / ROWS) readable entries (those beyond nrows are computed and dropped),
// cols[i] NV * W (NV * W >= ncols); out has rows of ncols. Each entry one chain over i.
template <int NV, int ROWS>
GK_TARGET void outer_sums(double *out, bool fresh, int nrows, int ncols, const double *rows,
                          int rstride, const double *cols, int cstride, int n) {
  const int tail = ncols - (NV - 1) * W;  // entries of the last vector, 1 .. W
  for (int r0 = 0; r0 < nrows; r0 += ROWS) {
    const int nr = nrows - r0 < ROWS ? nrows - r0 : ROWS;
    R acc[ROWS][NV];
    #pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r)
      #pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) {
        double *o = out + (r0 + r) * ncols + v * W;
        acc[r][v] = fresh || r >= nr ? V::zero() : v + 1 < NV ? V::load(o) : V::load_n(o, tail);
      }
    for (int i = 0; i < n; ++i) {
      R c[NV];
      #pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) c[v] = V::load(cols + i * cstride + v * W);
      const double *ri = rows + i * rstride + r0;
      #pragma GCC unroll 16
      for (int r = 0; r < ROWS; ++r) {
        const R s = V::bcast(ri[r]);
        #pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) acc[r][v] = V::fma(s, c[v], acc[r][v]);
      }
    }
    for (int r = 0; r < nr; ++r)
      #pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) {
        double *o = out + (r0 + r) * ncols + v * W;
        if (v + 1 < NV) V::store(o, acc[r][v]);
        else V::store_n(o, acc[r][v], tail);
      }
  }
}

// Sources taken at a time: their powers stay in the first-level cache.
constexpr int kMomentChunk = 64;

// p[j] = x^j for j < len (len a multiple of 8, at least 8): the first eight by products of
// depth three, then eight at a time times x^8 (a short chain of dependent multiplications; each
// power still carries at most j - 1 roundings). The powers stay in registers until stored (a
// vector load of freshly stored scalars would stall).
GK_TARGET inline void powers(double x, int len, double *p) {
  const double x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
  double q[8] = {1.0, x, x2, x2 * x, x4, x4 * x, x4 * x2, x4 * (x2 * x)};
  for (int j = 0; j < len; j += 8) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      p[j + k] = q[k];
      q[k] *= x8;
    }
  }
}

// Rows of the outer sums per pass: ROWS NV accumulators, NV columns and a broadcast in
// registers, at most eight rows.
constexpr int moment_rows(int nv) {
  return (V::kRegisters - 1 - nv) / nv < 1   ? 1
         : (V::kRegisters - 1 - nv) / nv > 8 ? 8
                                             : (V::kRegisters - 1 - nv) / nv;
}

template <int NV>
GK_TARGET void moments_vec(int d, const double *s, const double *w, std::int64_t n, int M,
                           double *mu) {
  constexpr int ROWS = moment_rows(NV);
  constexpr int S = NV * W;  // padded length of the columns' powers
  constexpr int RP = (kGridMaxMoments + ROWS - 1) / ROWS * ROWS;  // rows, padded
  constexpr int L = (S > RP ? S : RP) + 8;
  alignas(64) double pw[3][kMomentChunk * L];
  alignas(64) double rows[kMomentChunk * RP];
  double e[kMomentChunk];
  // Entries read: the rows up to a multiple of ROWS, the columns up to S; the powers' rows
  // len apart.
  const int nr = (M + ROWS - 1) / ROWS * ROWS;
  const int len = ((nr > S ? nr : S) + 7) / 8 * 8;
  if (n <= 0) {
    const std::int64_t size = d == 2 ? M * M : M * M * M;
    for (std::int64_t k = 0; k < size; ++k) mu[k] = 0.0;
    return;
  }
  // The first pass writes the sums, the others add to them.
  for (std::int64_t i0 = 0; i0 < n; i0 += kMomentChunk) {
    const int cnt = n - i0 < kMomentChunk ? static_cast<int>(n - i0) : kMomentChunk;
    for (int g = 0; g < cnt; ++g) {
      const double *si = s + (i0 + g) * d;
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) {
        r2 += si[k] * si[k];
        powers(si[k], len, pw[k] + g * len);
      }
      e[g] = w[i0 + g] * std::exp(-r2);
    }
    if (d == 2) {
      for (int g = 0; g < cnt; ++g)
        for (int j = 0; j < nr; ++j) rows[g * nr + j] = e[g] * pw[0][g * len + j];
      outer_sums<NV, ROWS>(mu, i0 == 0, M, M, rows, nr, pw[1], len, cnt);
    } else {
      for (int j0 = 0; j0 < M; ++j0) {
        for (int g = 0; g < cnt; ++g) {
          const double c = e[g] * pw[0][g * len + j0];
          for (int j = 0; j < nr; ++j) rows[g * nr + j] = c * pw[1][g * len + j];
        }
        outer_sums<NV, ROWS>(mu + j0 * M * M, i0 == 0, M, M, rows, nr, pw[2], len, cnt);
      }
    }
  }
}

GK_TARGET void moments(int d, const double *s, const double *w, std::int64_t n, int M,
                       double *mu) {
  switch (vectors(M)) {
    case 1: return moments_vec<1>(d, s, w, n, M, mu);
    case 2: return moments_vec<2>(d, s, w, n, M, mu);
    case 3: return moments_vec<3>(d, s, w, n, M, mu);
    case 4: return moments_vec<4>(d, s, w, n, M, mu);
    case 5: return moments_vec<5>(d, s, w, n, M, mu);
    case 6: return moments_vec<6>(d, s, w, n, M, mu);
    case 7: return moments_vec<7>(d, s, w, n, M, mu);
    case 8: return moments_vec<8>(d, s, w, n, M, mu);
    case 9: return moments_vec<9>(d, s, w, n, M, mu);
    default: return moments_vec<10>(d, s, w, n, M, mu);
  }
}

// Rows x0 .. x0 + B of the translation's output (grid_translate in grid_expansion.h) from one
// input, the P entries of a row in NV vectors: the sum over j in registers, then stored (the
// first input) or added to the row.
template <int NV, int B>
GK_TARGET void translate_block(const AxisInput &in, bool first, int P, std::int64_t X,
                               std::int64_t x0, double *out) {
  const int tail = P - (NV - 1) * W;
  const bool full = tail == W;
  R part[B][NV];
  #pragma GCC unroll 16
  for (int b = 0; b < B; ++b)
    #pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) part[b][v] = V::zero();
  const double *T = in.T;
  const double *src = in.data + x0;
  for (int j = 0; j < in.mj; ++j) {
    R t[NV];
    #pragma GCC unroll 16
    for (int v = 0; v < NV; ++v)
      t[v] = v + 1 < NV || full ? V::load(T + j * P + v * W) : V::load_n(T + j * P + v * W, tail);
    const double *sj = src + j * X;
    // The rows of the next block (the rows, X apart, are too many streams for the hardware).
    __builtin_prefetch(sj + B);
    if (B > 8) __builtin_prefetch(sj + B + 8);
    #pragma GCC unroll 16
    for (int b = 0; b < B; ++b) {
      const R sv = V::bcast(sj[b]);
      #pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) part[b][v] = V::fma(sv, t[v], part[b][v]);
    }
  }
  #pragma GCC unroll 16
  for (int b = 0; b < B; ++b)
    #pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
      double *o = out + (x0 + b) * P + v * W;
      if (v + 1 < NV || full) V::store(o, first ? part[b][v] : V::add(V::load(o), part[b][v]));
      else V::store_n(o, first ? part[b][v] : V::add(V::load_n(o, tail), part[b][v]), tail);
    }
}

// One input into every row of the output, B rows at a time (the output, a few thousand
// doubles, stays in the first-level cache while the input streams past once).
template <int NV, int B>
GK_TARGET void translate_input(const AxisInput &in, bool first, int P, std::int64_t X,
                               double *out) {
  std::int64_t x0 = 0;
  for (; x0 + B <= X; x0 += B) translate_block<NV, B>(in, first, P, X, x0, out);
  // The last rows in blocks of 8, 4, 2 and 1.
  if (B > 8 && x0 + 8 <= X) {
    translate_block<NV, (B > 8 ? 8 : 1)>(in, first, P, X, x0, out);
    x0 += 8;
  }
  if (B > 4 && x0 + 4 <= X) {
    translate_block<NV, (B > 4 ? 4 : 1)>(in, first, P, X, x0, out);
    x0 += 4;
  }
  if (B > 2 && x0 + 2 <= X) {
    translate_block<NV, (B > 2 ? 2 : 1)>(in, first, P, X, x0, out);
    x0 += 2;
  }
  for (; x0 < X; ++x0) translate_block<NV, 1>(in, first, P, X, x0, out);
}

template <int NV, int B>
GK_TARGET void translate_rows(const AxisInput *in, int count, int P, std::int64_t X,
                              double *out) {
  for (int c = 0; c < count; ++c) translate_input<NV, B>(in[c], c == 0, P, X, out);
}

// Registers: B NV sums, NV columns of T and a broadcast; at most 16 rows.
constexpr int translate_rows_per_block(int nv) {
  return (V::kRegisters - 2 - nv) / nv < 1    ? 1
         : (V::kRegisters - 2 - nv) / nv > 16 ? 16
                                              : (V::kRegisters - 2 - nv) / nv;
}

GK_TARGET void translate(const AxisInput *in, int count, int P, std::int64_t X, double *out) {
  if (count == 0) {
    for (std::int64_t k = 0; k < X * P; ++k) out[k] = 0.0;
    return;
  }
  switch (vectors(P)) {
    case 1: return translate_rows<1, translate_rows_per_block(1)>(in, count, P, X, out);
    case 2: return translate_rows<2, translate_rows_per_block(2)>(in, count, P, X, out);
    case 3: return translate_rows<3, translate_rows_per_block(3)>(in, count, P, X, out);
    case 4: return translate_rows<4, translate_rows_per_block(4)>(in, count, P, X, out);
    default: return translate_rows<5, translate_rows_per_block(5)>(in, count, P, X, out);
  }
}

// W targets per pass, Horner's scheme on every lane; exp(-|t|^2) from the library's exp.
GK_TARGET void evaluate(int d, const double *A, int P, const double *t, std::int64_t count,
                        double *out) {
  alignas(64) double tc[3][W];
  alignas(64) double val[W];
  for (std::int64_t j0 = 0; j0 < count; j0 += W) {
    const int nt = count - j0 < W ? static_cast<int>(count - j0) : W;
    for (int k = 0; k < d; ++k)
      for (int l = 0; l < W; ++l) tc[k][l] = l < nt ? t[(j0 + l) * d + k] : 0.0;
    R v = V::zero();
    if (d == 2) {
      const R t0 = V::load(tc[0]), t1 = V::load(tc[1]);
      for (int n0 = P - 1; n0 >= 0; --n0) {
        const double *row = A + n0 * P;
        R u = V::bcast(row[P - 1]);
        for (int n1 = P - 2; n1 >= 0; --n1) u = V::fma(u, t1, V::bcast(row[n1]));
        v = V::fma(v, t0, u);
      }
    } else {
      const R t0 = V::load(tc[0]), t1 = V::load(tc[1]), t2 = V::load(tc[2]);
      for (int n0 = P - 1; n0 >= 0; --n0) {
        R u = V::zero();
        for (int n1 = P - 1; n1 >= 0; --n1) {
          const double *row = A + (n0 * P + n1) * P;
          R z = V::bcast(row[P - 1]);
          for (int n2 = P - 2; n2 >= 0; --n2) z = V::fma(z, t2, V::bcast(row[n2]));
          u = V::fma(u, t1, z);
        }
        v = V::fma(v, t0, u);
      }
    }
    V::store(val, v);
    for (int l = 0; l < nt; ++l) {
      const double *tj = t + (j0 + l) * d;
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) r2 += tj[k] * tj[k];
      out[j0 + l] = std::exp(-r2) * val[l];
    }
  }
}
