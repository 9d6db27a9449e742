// lattice_sum.cpp - the interpolated lattice: the box of targets it serves (from a coarse
// histogram and a cost model), the spread of the sources, the convolutions, the interpolation
// at the targets and the certificate that decides which targets it keeps.
#include "lattice_sum.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "lattice_kernels.h"
#include "lattice_tables.h"
#include "work_memory.h"

namespace fgtcore {

namespace {

constexpr double kU = 0x1p-53;  // unit roundoff
// (The lattice's arrays, 4 to 130 MB filled by all threads, and the points' keys and orders are
// ThreadedWorkArrays: on huge pages from 4 MiB on, work_memory.h. On small pages their first
// touch by 15 threads made the certificate's sums, the sorts and the spread scale 3 to 6 times.)
// Share of the tolerance the certificate may spend (the rest covers what the bound rounds).
constexpr double kShare = 0.9;
// The certificate's cells: this many lattice cells per axis (its bound takes sups over wider
// offsets, so it is looser, but its convolutions cost 2^-d as much).
constexpr int kCertFactor = 2;
// Histogram cubes of 2 kernel units per axis, in a window of this many cubes per axis around the
// targets' median (the box is chosen inside it). In three dimensions the largest lattice spans
// about 25 cubes, so 48 leave it room on either side of the median; 64 cost 0.01 s more on
// 15 threads for the same box (fgt_bench's workload, 10^6).
constexpr int kWindow[5] = {0, 0, 256, 48, 20};
// Lattices beyond this many nodes decline (memory: two arrays of this size at most): 16 per
// coordinate of the points, within 2^22 (32 MB) and 2^24 (128 MB), so that the extra memory stays
// O((N + M) d) beyond a constant; 2^24 when forced (the tests' small calls in four dimensions,
// whose smallest lattice has 63^4 nodes).
double max_nodes(std::int64_t n, std::int64_t m, int d, bool forced) {
  return forced ? 0x1p24 : std::clamp(16.0 * static_cast<double>(n + m) * d, 0x1p22, 0x1p24);
}

// The cost model (seconds, one thread, AMD EPYC with AVX-512). The tree: about 2 us per target in
// sparse regions, plus 0.15 ns per source within reach (4 kernel units) (the tree on fgt_bench's
// workload, d = 3, N = M = 10^6: 1.15e10 float pairs at 0.15 ns, the rest of its time spread
// over its targets; after the lattice it took 0.49 s for the 333413 targets outside the box).
// The lattice, on the same call (192^3 target cells): 0.072 ns per tap of every convolution
// output (0.087 s for 1.2e9 taps), about 1 ns per stencil node of every source spread and target
// interpolated, sorts included (0.166 s for 767458 sources, 0.15 s for 666589 targets, 216
// nodes each), 1 ns per node for zeroing and first touch.
constexpr double kTreeTarget = 2e-6, kTreePair = 0.15e-9;
constexpr double kLatticeTap = 0.072e-9, kLatticeStencil = 1.0e-9, kLatticeNode = 1e-9;
// Volume of the ball of radius 4 over the cube of side 10 (the cubes summed for it).
constexpr double kBallShare[5] = {0, 0, 0.503, 0.268, 0.126};

LatticeProfile last_profile;

double now() { return omp_get_wtime(); }

// A d-dimensional table of prefix sums over the window, for sums over boxes of cubes.
struct Prefix {
  int d = 0, side = 0;  // side = window + 1
  std::vector<double> s;
  std::int64_t index(const int *c) const {
    std::int64_t i = 0;
    for (int k = 0; k < d; ++k) i = i * side + c[k];
    return i;
  }
  // From counts over the window (window^d, row after row).
  // On one thread: a few milliseconds, less than what a parallel step costs on a loaded machine
  // (each waits for every thread to get a core).
  void build(int dim, int window, const std::vector<double> &counts) {
    d = dim;
    side = window + 1;
    std::int64_t total = 1;
    for (int k = 0; k < d; ++k) total *= side;
    s.assign(static_cast<std::size_t>(total), 0.0);
    // s[c + 1] = counts[c], row after row of the last axis.
    const std::int64_t rows = static_cast<std::int64_t>(counts.size()) / window;
    for (std::int64_t r = 0; r < rows; ++r) {
      std::int64_t rest = r, at = 0, scale = side;
      for (int k = d - 2; k >= 0; --k) {
        at += (rest % window + 1) * scale;
        rest /= window;
        scale *= side;
      }
      const double *from = counts.data() + r * window;
      double *to = s.data() + at + 1;
      for (int c = 0; c < window; ++c) to[c] = from[c];
    }
    // Running sums along each axis.
    std::int64_t stride = 1;
    for (int k = d - 1; k >= 0; --k) {
      const std::int64_t block = stride * side;
      for (std::int64_t b0 = 0; b0 < total; b0 += block)
        for (std::int64_t a = 1; a < side; ++a) {
          double *row = s.data() + b0 + a * stride;
          const double *prev = row - stride;
          for (std::int64_t i = 0; i < stride; ++i) row[i] += prev[i];
        }
      stride = block;
    }
  }
  // Sum over cubes lo .. hi - 1 (clipped to the window).
  double sum(const int *lo, const int *hi) const {
    int a[4], b[4];
    for (int k = 0; k < d; ++k) {
      a[k] = std::clamp(lo[k], 0, side - 1);
      b[k] = std::clamp(hi[k], 0, side - 1);
      if (b[k] <= a[k]) return 0.0;
    }
    double total = 0.0;
    for (int corner = 0; corner < (1 << d); ++corner) {
      int c[4], sign = 1;
      for (int k = 0; k < d; ++k) {
        const bool low = (corner >> k) & 1;
        c[k] = low ? a[k] : b[k];
        if (low) sign = -sign;
      }
      total += sign * s[index(c)];
    }
    return total;
  }
};

// Counts of the keys (those >= 0) per bucket, as first[b + 1] - first[b] (first: buckets + 1
// prefix sums), and where order is not null the stable order of the i by bucket (order resized
// to the count): by chunks of the keys on all threads, the same for any thread count. Two
// parallel steps; the sums over the chunks on one thread (on a loaded machine each parallel
// step costs more than they do: it waits for every thread to get a core).
void count_by_bucket(const std::int64_t *key, std::int64_t n, std::int64_t buckets,
                     std::vector<std::int64_t> &first, ThreadedWorkArray<std::int64_t> *order) {
  const std::int64_t chunks =
      n < 100000 ? 1 : std::min<std::int64_t>(omp_get_max_threads(), buckets > 4096 ? 8 : 64);
  const std::int64_t step = (n + chunks - 1) / chunks;
  ThreadedWorkArray<std::int64_t> cnt(static_cast<std::size_t>(chunks * buckets));
#pragma omp parallel for schedule(static, 1) if (chunks > 1)
  for (std::int64_t ch = 0; ch < chunks; ++ch) {
    std::int64_t *row = cnt.data() + ch * buckets;
    for (std::int64_t b = 0; b < buckets; ++b) row[b] = 0;
    for (std::int64_t i = ch * step, e = std::min(n, i + step); i < e; ++i)
      if (key[i] >= 0) ++row[key[i]];
  }
  first.assign(static_cast<std::size_t>(buckets + 1), 0);
  for (std::int64_t ch = 0; ch < chunks; ++ch) {
    const std::int64_t *row = cnt.data() + ch * buckets;
    for (std::int64_t b = 0; b < buckets; ++b) first[b + 1] += row[b];
  }
  for (std::int64_t b = 0; b < buckets; ++b) first[b + 1] += first[b];
  if (order == nullptr) return;
  order->resize(static_cast<std::size_t>(first[buckets]));
  // cnt becomes each chunk's next position per bucket.
  std::vector<std::int64_t> pos(first.begin(), first.end() - 1);
  for (std::int64_t ch = 0; ch < chunks; ++ch) {
    std::int64_t *row = cnt.data() + ch * buckets;
    for (std::int64_t b = 0; b < buckets; ++b) {
      const std::int64_t c = row[b];
      row[b] = pos[b];
      pos[b] += c;
    }
  }
  std::int64_t *out = order->data();
#pragma omp parallel for schedule(static, 1) if (chunks > 1)
  for (std::int64_t ch = 0; ch < chunks; ++ch) {
    std::int64_t *row = cnt.data() + ch * buckets;
    for (std::int64_t i = ch * step, e = std::min(n, i + step); i < e; ++i)
      if (key[i] >= 0) out[row[key[i]]++] = i;
  }
}

// Shape of a lattice over a box of target cells of nt[k] cells per axis.
struct Shape {
  int d;
  std::int64_t nt[4], S[4], Tn[4];
  double nodes() const {
    double v = 1;
    for (int k = 0; k < d; ++k) v *= static_cast<double>(S[k]);
    return v;
  }
  // Convolution outputs times taps: stage k turns axis k from S to Tn.
  double taps(int T) const {
    double total = 0;
    for (int k = 0; k < d; ++k) {
      double v = 1;
      for (int i = 0; i < d; ++i) v *= static_cast<double>(i <= k ? Tn[i] : S[i]);
      total += v;
    }
    return total * (2 * T + 1);
  }
};

Shape make_shape(int d, const std::int64_t *nt, const LatticeTables &t) {
  Shape s{d, {}, {}, {}};
  for (int k = 0; k < d; ++k) {
    s.nt[k] = nt[k];
    s.S[k] = nt[k] + 2 * t.reach + t.config.q;
    s.Tn[k] = nt[k] + t.config.q;
  }
  return s;
}

// The separable convolution of `a` (dims cur[0..d)) with taps k[0..T] along every axis, axis k
// keeping count[k] outputs from first[k] on; returns the result in `a` (b: scratch). Where a2
// is not null, a2 (the same dims) with the taps k2 as well, in the same parallel steps.
void convolve_all(int d, std::int64_t *cur, const std::int64_t *count, const std::int64_t *first,
                  const double *k, int T, ThreadedWorkArray<double> &a,
                  ThreadedWorkArray<double> &b, const double *k2 = nullptr,
                  ThreadedWorkArray<double> *a2 = nullptr, ThreadedWorkArray<double> *b2 = nullptr) {
  const int arrays = a2 != nullptr ? 2 : 1;
  for (int axis = 0; axis < d; ++axis) {
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= cur[i];
    for (int i = axis + 1; i < d; ++i) inner *= cur[i];
    const std::int64_t rows = cur[axis], n_out = count[axis], f = first[axis];
    b.resize(static_cast<std::size_t>(outer * n_out * inner));
    if (a2 != nullptr) b2->resize(b.size());
    const double *in[2] = {a.data(), a2 != nullptr ? a2->data() : nullptr};
    double *out[2] = {b.data(), b2 != nullptr ? b2->data() : nullptr};
    const double *taps[2] = {k, k2};
    const bool threaded = arrays * outer * n_out * inner * (2 * T + 1) > 2000000;
    if (axis + 1 < d) {
      constexpr std::int64_t kChunk = 256;
      const std::int64_t chunks = (inner + kChunk - 1) / kChunk, tasks = outer * chunks;
#pragma omp parallel for schedule(dynamic, 1) if (threaded)
      for (std::int64_t task = 0; task < arrays * tasks; ++task) {
        const int which = static_cast<int>(task / tasks);
        const std::int64_t t = task % tasks, o = t / chunks, c0 = (t % chunks) * kChunk;
        const std::int64_t len = std::min(kChunk, inner - c0);
        lattice_convolve_rows(in[which] + o * rows * inner + c0, inner, rows,
                              out[which] + o * n_out * inner + c0, inner, n_out, f, taps[which], T,
                              len);
      }
    } else {
#pragma omp parallel for schedule(dynamic, 16) if (threaded)
      for (std::int64_t task = 0; task < arrays * outer; ++task) {
        const int which = static_cast<int>(task / outer);
        const std::int64_t o = task % outer;
        lattice_convolve_line(in[which] + o * rows, rows, out[which] + o * n_out, n_out, f,
                              taps[which], T);
      }
    }
    cur[axis] = n_out;
    std::swap(a, b);
    if (a2 != nullptr) std::swap(*a2, *b2);
  }
}

// The same in place, for first[k] >= T on every axis (each output row then reads only rows at
// or after its own, all still unchanged when the rows are taken in increasing order): the array
// keeps its dims S, the result in its first count[k] rows of every axis.
void convolve_in_place(int d, const std::int64_t *S, const std::int64_t *count,
                       const std::int64_t *first, const double *k, int T, double *a) {
  for (int axis = 0; axis < d; ++axis) {
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= count[i];
    for (int i = axis + 1; i < d; ++i) inner *= S[i];
    const std::int64_t rows = S[axis], n_out = count[axis], f = first[axis];
    const bool threaded = outer * n_out * inner * (2 * T + 1) > 2000000;
    // Plane o of the outer axes (their first count[i] rows) starts at offset(o).
    auto offset = [&](std::int64_t o) {
      std::int64_t off = 0, scale = rows * inner;
      for (int i = axis - 1; i >= 0; --i) {
        off += (o % count[i]) * scale;
        o /= count[i];
        scale *= S[i];
      }
      return off;
    };
    if (axis + 1 < d) {
      constexpr std::int64_t kChunk = 256;
      const std::int64_t chunks = (inner + kChunk - 1) / kChunk;
#pragma omp parallel for schedule(dynamic, 1) if (threaded)
      for (std::int64_t task = 0; task < outer * chunks; ++task) {
        const std::int64_t o = task / chunks, c0 = (task % chunks) * kChunk;
        const std::int64_t len = std::min(kChunk, inner - c0);
        double *plane = a + offset(o) + c0;
        lattice_convolve_rows(plane, inner, rows, plane, inner, n_out, f, k, T, len);
      }
    } else {
#pragma omp parallel for schedule(dynamic, 16) if (threaded)
      for (std::int64_t o = 0; o < outer; ++o) {
        double *line = a + offset(o);
        lattice_convolve_line(line, rows, line, n_out, f, k, T);
      }
    }
  }
}

// Spread of the sorted sources onto the lattice and interpolation at the targets, for D axes
// and Q + 1 nodes per axis.
template <int D, int Q>
struct Stencil {
  static constexpr int P = Q + 1;
  // Sources by slabs of planes along axis 0: a slab takes every source whose stencil reaches it
  // and writes its own planes only, so every node sums its sources in their sorted order, for
  // any number of threads.
  static void spread(const std::int64_t *S, const std::int32_t *cell, const double *tau,
                     const double *w, const std::int64_t *first_of_plane, double *lattice) {
    const LatticeStencil3 *vec = D == 3 ? lattice_stencil3() : nullptr;
    std::int64_t stride[D];
    stride[D - 1] = 1;
    for (int k = D - 2; k >= 0; --k) stride[k] = stride[k + 1] * S[k + 1];
    constexpr std::int64_t kSlab = 4;
    const std::int64_t slabs = (S[0] + kSlab - 1) / kSlab;
    const bool threaded = first_of_plane[S[0]] > 20000;
#pragma omp parallel for schedule(dynamic, 1) if (threaded)
    for (std::int64_t s = 0; s < slabs; ++s) {
      const std::int64_t p0 = s * kSlab, p1 = std::min(S[0], p0 + kSlab);
      const std::int64_t from = first_of_plane[std::max<std::int64_t>(0, p0 - Q)],
                         to = first_of_plane[p1];
      for (std::int64_t i = from; i < to; ++i) {
        const std::int64_t c0 = cell[i * D];
        if (vec != nullptr) {
          alignas(64) double L8[3][8] = {};
          for (int k = 0; k < 3; ++k) lattice_weights_q<Q>(tau[i * D + k], L8[k]);
          const int a_lo = static_cast<int>(std::max<std::int64_t>(0, p0 - c0));
          const int a_hi = static_cast<int>(std::min<std::int64_t>(P, p1 - c0));
          const std::int64_t base =
              c0 * stride[0] + cell[i * D + 1] * stride[1] + cell[i * D + D - 1];
          vec->spread3(lattice, stride[0], stride[1], base, a_lo, a_hi, P, L8[0], w[i]);
          continue;
        }
        double L[D][P];
        for (int k = 0; k < D; ++k) lattice_weights_q<Q>(tau[i * D + k], L[k]);
        for (int a = 0; a < P; ++a) {
          const std::int64_t plane = c0 + a;
          if (plane < p0 || plane >= p1) continue;
          const double wa = w[i] * L[0][a];
          std::int64_t base = plane * stride[0];
          if constexpr (D == 2) {
            double *row = lattice + base + cell[i * D + 1];
            for (int b = 0; b < P; ++b) row[b] += wa * L[1][b];
          } else if constexpr (D == 3) {
            base += cell[i * D + 1] * stride[1] + cell[i * D + 2];
            for (int b = 0; b < P; ++b) {
              const double wb = wa * L[1][b];
              double *row = lattice + base + b * stride[1];
              for (int c = 0; c < P; ++c) row[c] += wb * L[2][c];
            }
          } else {
            base += cell[i * D + 1] * stride[1] + cell[i * D + 2] * stride[2] + cell[i * D + 3];
            for (int b = 0; b < P; ++b)
              for (int c = 0; c < P; ++c) {
                const double wc = wa * L[1][b] * L[2][c];
                double *row = lattice + base + b * stride[1] + c * stride[2];
                for (int e = 0; e < P; ++e) row[e] += wc * L[3][e];
              }
          }
        }
      }
    }
  }
  // The field at one target: its cells (first stencil node) and fractions; field has dims S.
  static double interpolate(const std::int64_t *Tn, const std::int64_t *cell, const double *tau,
                            const double *field) {
    std::int64_t stride[D];
    stride[D - 1] = 1;
    for (int k = D - 2; k >= 0; --k) stride[k] = stride[k + 1] * Tn[k + 1];
    std::int64_t base = 0;
    for (int k = 0; k < D; ++k) base += cell[k] * stride[k];
    if constexpr (D == 3) {
      const LatticeStencil3 *vec = lattice_stencil3();
      if (vec != nullptr) {
        alignas(64) double L8[3][8] = {};
        for (int k = 0; k < 3; ++k) lattice_weights_q<Q>(tau[k], L8[k]);
        return vec->interpolate3(field, stride[0], stride[1], base, P, L8[0]);
      }
    }
    double L[D][P];
    for (int k = 0; k < D; ++k) lattice_weights_q<Q>(tau[k], L[k]);
    double total = 0.0;
    for (int a = 0; a < P; ++a) {
      double sa = 0.0;
      if constexpr (D == 2) {
        const double *row = field + base + a * stride[0];
        for (int b = 0; b < P; ++b) sa += L[1][b] * row[b];
      } else if constexpr (D == 3) {
        for (int b = 0; b < P; ++b) {
          const double *row = field + base + a * stride[0] + b * stride[1];
          double sb = 0.0;
          for (int c = 0; c < P; ++c) sb += L[2][c] * row[c];
          sa += L[1][b] * sb;
        }
      } else {
        for (int b = 0; b < P; ++b) {
          double sb = 0.0;
          for (int c = 0; c < P; ++c) {
            const double *row = field + base + a * stride[0] + b * stride[1] + c * stride[2];
            double sc = 0.0;
            for (int e = 0; e < P; ++e) sc += L[3][e] * row[e];
            sb += L[2][c] * sc;
          }
          sa += L[1][b] * sb;
        }
      }
      total += L[0][a] * sa;
    }
    return total;
  }
};

using SpreadFn = void (*)(const std::int64_t *, const std::int32_t *, const double *,
                          const double *, const std::int64_t *, double *);
using InterpFn = double (*)(const std::int64_t *, const std::int64_t *, const double *,
                            const double *);

template <int Q>
void pick(int d, SpreadFn &s, InterpFn &f) {
  if (d == 2) s = Stencil<2, Q>::spread, f = Stencil<2, Q>::interpolate;
  if (d == 3) s = Stencil<3, Q>::spread, f = Stencil<3, Q>::interpolate;
  if (d == 4) s = Stencil<4, Q>::spread, f = Stencil<4, Q>::interpolate;
}

}  // namespace

LatticeProfile lattice_last_profile() { return last_profile; }

bool lattice_sum(const LatticeCall &c, double *out, std::vector<std::int64_t> &rest) {
  const int d = c.d;
  if (d < 2 || d > 4 || c.n <= 0 || c.m <= 0) return false;
  if (!(c.eps > 0.0 && c.eps < 1.0)) return false;
  if (c.n >= (std::int64_t{1} << 31) || c.m >= (std::int64_t{1} << 31)) return false;
  double f[4];
  for (int k = 0; k < d; ++k) {
    f[k] = 1.0 / c.h[k];
    if (!std::isfinite(f[k]) || !(f[k] > 0.0)) return false;
  }
  double t0 = now();
  LatticeProfile prof;
  // The weights: non-negative, finite, and (where not 0) within [1e-200, 1e200], so that no
  // product of a weight with the interpolation weights and taps overflows or loses its digits.
  // The weights' total in fixed blocks added in block order: the same for any thread count.
  constexpr std::int64_t kBlocks = 64;
  double part[kBlocks] = {};
  std::int64_t bad = 0;
  {
    const std::int64_t step = (c.n + kBlocks - 1) / kBlocks;
#pragma omp parallel for schedule(static) reduction(+ : bad) if (c.n > 100000)
    for (std::int64_t blk = 0; blk < kBlocks; ++blk) {
      const std::int64_t lo = std::min(c.n, blk * step), hi = std::min(c.n, lo + step);
      double sum = 0.0;
      std::int64_t count = 0;
      for (std::int64_t i = lo; i < hi; ++i) {
        const double v = c.w[i];
        count += !(v >= 0.0) || v > 1e200 || (v != 0.0 && v < 1e-200) ? 1 : 0;
        sum += v;
      }
      part[blk] = sum;
      bad += count;
    }
  }
  double wall = 0.0;
  for (std::int64_t blk = 0; blk < kBlocks; ++blk) wall += part[blk];
  if (bad) return false;
  // The coarsest lattice whose error at offset 0, over every axis, keeps well within the budget.
  int config = -1;
  for (int i = 0; i < lattice_config_count() && config < 0; ++i) {
    const LatticeTables &t = lattice_tables(i);
    if (d * t.error[0] <= 0.25 * c.eps) config = i;
  }
  if (config < 0) return false;
  const LatticeTables &tab = lattice_tables(config);
  const int q = tab.config.q, T = tab.config.taps, reach = tab.reach;
  const double D = tab.config.spacing, inv_spacing = 1.0 / D;
  const int cube = static_cast<int>(std::lround(2.0 * inv_spacing));  // cells per 2 units
  const double kMaxNodes = max_nodes(c.n, c.m, d, c.forced);
  // The reference point: the median of up to 4096 targets per axis (every stride-th).
  // The histograms' window: centred there, as wide as the sample's spread needs (plus two cubes
  // on each side), at most kWindow[d] cubes per axis (targets beyond are left to the tree).
  double ref[4];
  int window = 4;
  {
    const std::int64_t stride = std::max<std::int64_t>(1, c.m / 4096);
    std::vector<double> v;
    for (int k = 0; k < d; ++k) {
      v.clear();
      for (std::int64_t j = 0; j < c.m; j += stride)
        if (std::isfinite(c.y[j * d + k])) v.push_back(c.y[j * d + k]);
      if (v.empty()) return false;
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      ref[k] = v[v.size() / 2];
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      const double spread = std::max(ref[k] - *lo, *hi - ref[k]) * f[k];  // kernel units
      const double cubes = std::ceil(std::min(spread, 1e6) / 2.0) + 2.0;
      window = std::max(window, static_cast<int>(std::min(2.0 * cubes, 1e6)));
    }
    window = std::min(window, kWindow[d]);
  }
  // Lattice coordinates (cells of D kernel units from the reference); false where non-finite or
  // too far for the lattice's integer cells.
  auto lattice_point = [&](const double *p, double *u) {
    bool ok = true;
    for (int k = 0; k < d; ++k) {
      u[k] = (p[k] - ref[k]) * f[k] * inv_spacing;
      ok = ok && std::fabs(u[k]) < 0x1p40;  // false for NaN
    }
    return ok;
  };
  // Histograms of targets and sources over the window of cubes.
  std::int64_t wcells = 1;
  for (int k = 0; k < d; ++k) wcells *= window;
  std::vector<double> tcount(static_cast<std::size_t>(wcells), 0.0), scount(tcount.size(), 0.0);
  auto cube_index = [&](const double *u) -> std::int64_t {
    std::int64_t idx = 0;
    for (int k = 0; k < d; ++k) {
      const double cb = std::floor(u[k] / cube) + window / 2;
      if (!(cb >= 0 && cb < window)) return -1;
      idx = idx * window + static_cast<std::int64_t>(cb);
    }
    return idx;
  };
  {
    // Each point's cube by all threads, the counts (exact integers) by one.
    ThreadedWorkArray<std::int64_t> idx(static_cast<std::size_t>(std::max(c.n, c.m)));
#pragma omp parallel for schedule(static) if (c.m > 50000)
    for (std::int64_t j = 0; j < c.m; ++j) {
      double u[4];
      idx[j] = lattice_point(c.y + j * d, u) ? cube_index(u) : -1;
    }
    std::vector<std::int64_t> first;
    count_by_bucket(idx.data(), c.m, wcells, first, nullptr);
    for (std::int64_t b = 0; b < wcells; ++b) tcount[b] = static_cast<double>(first[b + 1] - first[b]);
#pragma omp parallel for schedule(static) if (c.n > 50000)
    for (std::int64_t i = 0; i < c.n; ++i) {
      double u[4];
      idx[i] = c.w[i] != 0.0 && lattice_point(c.x + i * d, u) ? cube_index(u) : -1;
    }
    count_by_bucket(idx.data(), c.n, wcells, first, nullptr);
    for (std::int64_t b = 0; b < wcells; ++b) scount[b] = static_cast<double>(first[b + 1] - first[b]);
  }
  Prefix tp, sp, cp;
  tp.build(d, window, tcount);
  sp.build(d, window, scount);
  // The tree's cost per cube: its targets times (a constant plus the sources within reach).
  std::vector<double> tree(tcount.size(), 0.0);
  int best_cube[4] = {};
  double best_cost = -1.0;
#pragma omp parallel for schedule(static) if (wcells > 50000)
  for (std::int64_t i = 0; i < wcells; ++i) {
    if (tcount[i] == 0.0) continue;
    int lo[4], hi[4];
    std::int64_t r = i;
    for (int k = d - 1; k >= 0; --k) {
      const int ck = static_cast<int>(r % window);
      r /= window;
      lo[k] = ck - 2;
      hi[k] = ck + 3;
    }
    const double near = sp.sum(lo, hi) * kBallShare[d];
    tree[i] = tcount[i] * (kTreeTarget + kTreePair * near);
  }
  for (std::int64_t i = 0; i < wcells; ++i)
    if (tcount[i] > 0.0 && tree[i] > best_cost) {
      best_cost = tree[i];
      std::int64_t r = i;
      for (int k = d - 1; k >= 0; --k) {
        best_cube[k] = static_cast<int>(r % window);
        r /= window;
      }
    }
  if (best_cost < 0.0) return false;
  cp.build(d, window, tree);
  const int margin = (reach + cube - 1) / cube;  // cubes of sources around the box
  auto lattice_cost = [&](const int *lo, const int *hi, Shape *shape) {
    std::int64_t nt[4];
    int slo[4], shi[4];
    for (int k = 0; k < d; ++k) {
      nt[k] = static_cast<std::int64_t>(hi[k] - lo[k]) * cube;
      slo[k] = lo[k] - margin;
      shi[k] = hi[k] + margin;
    }
    const Shape s = make_shape(d, nt, tab);
    if (shape) *shape = s;
    const double stencil = std::pow(static_cast<double>(q + 1), d);
    const double points = sp.sum(slo, shi) + tp.sum(lo, hi);
    return kLatticeTap * s.taps(T) * (1.0 + 2.0 / std::pow(kCertFactor, d)) +
           kLatticeNode * s.nodes() + kLatticeStencil * stencil * points;
  };
  // Grow a box from the costliest cube, one layer of cubes on the side that gains most, and keep
  // the best box seen.
  int lo[4], hi[4], blo[4], bhi[4];
  for (int k = 0; k < d; ++k) {
    lo[k] = blo[k] = best_cube[k];
    hi[k] = bhi[k] = best_cube[k] + 1;
  }
  double best_net = cp.sum(lo, hi) - lattice_cost(lo, hi, nullptr), best_saved = cp.sum(lo, hi);
  for (;;) {
    double step_net = -1e300;
    int step_side = -1;
    for (int side = 0; side < 2 * d; ++side) {
      const int k = side / 2;
      int a[4], b[4];
      std::copy(lo, lo + d, a);
      std::copy(hi, hi + d, b);
      if (side % 2 == 0) {
        if (a[k] == 0) continue;
        --a[k];
      } else {
        if (b[k] == window) continue;
        ++b[k];
      }
      Shape s;
      const double cost = lattice_cost(a, b, &s);
      if (s.nodes() > kMaxNodes) continue;
      const double net = cp.sum(a, b) - cost;
      if (net > step_net) {
        step_net = net;
        step_side = side;
      }
    }
    if (step_side < 0) break;
    if (step_side % 2 == 0) --lo[step_side / 2];
    else ++hi[step_side / 2];
    if (step_net > best_net) {
      best_net = step_net;
      best_saved = cp.sum(lo, hi);
      std::copy(lo, lo + d, blo);
      std::copy(hi, hi + d, bhi);
    }
  }
  if (c.forced && best_net <= 0.0) {
    // Forced: the box of every target in the window, where the lattice stays within its cap.
    for (int k = 0; k < d; ++k) {
      lo[k] = window;
      hi[k] = 0;
    }
    for (std::int64_t i = 0; i < wcells; ++i) {
      if (tcount[i] == 0.0) continue;
      std::int64_t r = i;
      for (int k = d - 1; k >= 0; --k) {
        const int ck = static_cast<int>(r % window);
        r /= window;
        lo[k] = std::min(lo[k], ck);
        hi[k] = std::max(hi[k], ck + 1);
      }
    }
    Shape s;
    lattice_cost(lo, hi, &s);
    if (s.nodes() <= kMaxNodes) {
      std::copy(lo, lo + d, blo);
      std::copy(hi, hi + d, bhi);
    }
  } else if (!c.forced && !(best_net > 0.3 * best_saved)) {
    return false;  // the lattice would not pay (the model's constants are rough: a margin)
  }
  Shape shape;
  lattice_cost(blo, bhi, &shape);
  if (shape.nodes() > kMaxNodes) return false;
  // Target cells [tlo, tlo + nt) per axis (global cell indices); lattice node 0 of axis k is the
  // first stencil node of source cell tlo - reach.
  std::int64_t tlo[4];
  for (int k = 0; k < d; ++k) tlo[k] = static_cast<std::int64_t>(blo[k] - window / 2) * cube;
  prof.choose = now() - t0;
  t0 = now();

  // --- sources in the lattice's source box, sorted (stably) by their cells along axes 0 and 1
  // (the spread then runs along the lattice's rows: a source's stencil shares most of its cache
  // lines with the previous one's) ---
  const std::int64_t rows1 = shape.nt[1] + 2 * reach;  // source cells along axis 1
  ThreadedWorkArray<std::int64_t> key(static_cast<std::size_t>(c.n));
  const bool threaded_n = c.n > 50000;
#pragma omp parallel for schedule(static) if (threaded_n)
  for (std::int64_t i = 0; i < c.n; ++i) {
    double u[4];
    std::int64_t kk = -1;
    if (c.w[i] != 0.0 && lattice_point(c.x + i * d, u)) {
      bool in = true;
      std::int64_t c01[2] = {0, 0};
      for (int k = 0; k < d; ++k) {
        const std::int64_t cl = static_cast<std::int64_t>(std::floor(u[k])) - tlo[k] + reach;
        in = in && cl >= 0 && cl < shape.nt[k] + 2 * reach;
        if (k < 2) c01[k] = cl;
      }
      if (in) kk = c01[0] * rows1 + c01[1];
    }
    key[i] = kk;
  }
  const std::int64_t planes = shape.S[0], source_planes = shape.nt[0] + 2 * reach;
  std::vector<std::int64_t> first_of_key;
  ThreadedWorkArray<std::int64_t> order;
  count_by_bucket(key.data(), c.n, source_planes * rows1, first_of_key, &order);
  const std::int64_t n_in = first_of_key.back();
  std::vector<std::int64_t> first_of_plane(static_cast<std::size_t>(planes + 1), n_in);
  for (std::int64_t p = 0; p < source_planes; ++p) first_of_plane[p] = first_of_key[p * rows1];
  ThreadedWorkArray<std::int32_t> scell(static_cast<std::size_t>(n_in * d));
  ThreadedWorkArray<double> stau(static_cast<std::size_t>(n_in * d)), sw(static_cast<std::size_t>(n_in));
#pragma omp parallel for schedule(static) if (n_in > 50000)
  for (std::int64_t p = 0; p < n_in; ++p) {
    const std::int64_t i = order[p];
    double u[4];
    lattice_point(c.x + i * d, u);
    for (int k = 0; k < d; ++k) {
      const double fl = std::floor(u[k]);
      scell[p * d + k] = static_cast<std::int32_t>(static_cast<std::int64_t>(fl) - tlo[k] + reach);
      stau[p * d + k] = u[k] - fl;
    }
    sw[p] = c.w[i];
  }
  // --- spread ---
  SpreadFn spread = nullptr;
  InterpFn interp = nullptr;
  if (q == 5) pick<5>(d, spread, interp);
  else pick<7>(d, spread, interp);
  const std::int64_t total = static_cast<std::int64_t>(shape.nodes());
  ThreadedWorkArray<double> a(static_cast<std::size_t>(total));
#pragma omp parallel for schedule(static) if (total > 100000)
  for (std::int64_t i = 0; i < total; ++i) a[i] = 0.0;
  spread(shape.S, scell.data(), stau.data(), sw.data(), first_of_plane.data(), a.data());
  prof.spread = now() - t0;
  t0 = now();
  // --- convolutions: axis k from S[k] nodes to the Tn[k] target nodes (reach further on) ---
  {
    std::int64_t first[4];
    for (int k = 0; k < d; ++k) first[k] = reach;  // reach >= T: in place
    convolve_in_place(d, shape.S, shape.Tn, first, tab.k.data(), T, a.data());
  }
  prof.convolve = now() - t0;
  t0 = now();
  // --- the certificate's sums on coarse cells: PU with the tables U, PC with C ---
  const int F = kCertFactor;
  const int Oc = (reach + F - 1) / F;
  // Coarse tables: over the fine offsets a coarse offset spans, the largest kernel bound C and
  // the largest error bound E; U = C + E. Beyond the fine tables b = 0: C = E = sup K1.
  std::vector<double> Uc(Oc + 1), Cc(Oc + 1);
  double ratio = 0.0;  // max over offsets of magnitude / kernel, for the rounding term
  for (int o = 0; o <= reach; ++o) ratio = std::max(ratio, tab.magnitude[o] / tab.kernel[o]);
  {
    auto fine = [&](int o, bool error) {
      o = o < 0 ? -o : o;
      if (o <= reach) return error ? tab.error[o] : tab.kernel[o];
      const double v = (o - 1) * D;
      return std::exp(-v * v);
    };
    for (int oc = 0; oc <= Oc; ++oc) {
      double e = 0.0, cc = 0.0;
      for (int j = -(F - 1); j <= F - 1; ++j) {
        e = std::max(e, fine(oc * F + j, true));
        cc = std::max(cc, fine(oc * F + j, false));
      }
      Uc[oc] = cc + e;
      Cc[oc] = cc;
    }
  }
  std::int64_t Sc[4], Tc[4], ct0[4];
  std::int64_t ctotal = 1;
  for (int k = 0; k < d; ++k) {
    Sc[k] = (shape.nt[k] + 2 * reach + F - 1) / F;
    ct0[k] = reach / F;
    Tc[k] = (reach + shape.nt[k] - 1) / F - ct0[k] + 1;
    ctotal *= Sc[k];
  }
  ThreadedWorkArray<double> wu(static_cast<std::size_t>(ctotal)), wc(wu.size()), scratch,
      scratch_c;
  {
    // By coarse planes along axis 0 (their sources are consecutive in the sorted order); each
    // plane zeroed, summed and copied by one thread, in one parallel step.
    std::int64_t plane_size = 1;
    for (int k = 1; k < d; ++k) plane_size *= Sc[k];
#pragma omp parallel for schedule(dynamic, 1) if (n_in > 50000 || ctotal > 100000)
    for (std::int64_t pc = 0; pc < Sc[0]; ++pc) {
      double *plane = wu.data() + pc * plane_size;
      for (std::int64_t i = 0; i < plane_size; ++i) plane[i] = 0.0;
      const std::int64_t from = first_of_plane[std::min(planes, pc * F)],
                         to = first_of_plane[std::min(planes, pc * F + F)];
      for (std::int64_t p = from; p < to; ++p) {
        std::int64_t idx = 0;
        for (int k = 1; k < d; ++k) idx = idx * Sc[k] + scell[p * d + k] / F;
        plane[idx] += sw[p];
      }
      std::copy(plane, plane + plane_size, wc.data() + pc * plane_size);
    }
  }
  {
    std::int64_t cur[4];
    std::copy(Sc, Sc + d, cur);
    convolve_all(d, cur, Tc, ct0, Uc.data(), Oc, wu, scratch, Cc.data(), &wc, &scratch_c);
  }
  prof.certify = now() - t0;
  t0 = now();
  // Rounding: every lattice value is a sum of products w L...L k...k L...L formed in at most
  // `depth` rounding steps (the spread's sums over sources, the taps of d convolutions, the
  // interpolation's sums, the products and the Lagrange weights' own steps), so its error is at
  // most depth * u times the sum of the products' magnitudes: per axis at most `ratio` times the
  // kernel bound C, so in all at most ratio^d * PC. The certificate's sums are exact up to their
  // own depth.
  const double depth = static_cast<double>(n_in) + d * (2.0 * T + 2.0) +
                       std::pow(q + 1.0, d) + 2.0 * d * (3.0 * q + 4.0) + 16.0;
  const double gamma = 1.01 * depth * kU * std::pow(ratio, d);
  const double gamma_c = 1.01 * (static_cast<double>(n_in) + d * (2.0 * Oc + 2.0) + 8.0) * kU;
  // Coordinates: a lattice position is off by at most 4 u times its magnitude (cells), which
  // changes a kernel value within the tables' reach by a factor within exp(+-rel).
  double pmax = 0.0;
  for (int k = 0; k < d; ++k)
    pmax = std::max({pmax, std::fabs(static_cast<double>(tlo[k] - reach)),
                     std::fabs(static_cast<double>(tlo[k] + shape.nt[k] + reach))});
  const double delta = 2.0 * 4.0 * kU * (pmax + 1.0) * D;  // kernel units, both ends of a pair
  const double vmax = (reach + 1.0) * D;
  const double rel_coord = std::expm1(d * (2.0 * vmax * delta + delta * delta));
  // Sources beyond the tables' reach (outside the source box or beyond the convolution's cut
  // on some axis): b = 0 and each term at most w exp(-(reach D)^2).
  const double far = wall * std::exp(-(reach * D) * (reach * D));
  const double budget = kShare * c.eps / (1.0 + c.eps);
  // --- interpolation and the certificate, per target: the targets in the box sorted by their
  // cells along axes 0 and 1, for the field's cache lines ---
  const double *field = a.data(), *PU = wu.data(), *PC = wc.data();
  std::vector<unsigned char> kept(static_cast<std::size_t>(c.m), 0);
  std::int64_t certified = 0;
  ThreadedWorkArray<std::int64_t> tkey(static_cast<std::size_t>(c.m));
#pragma omp parallel for schedule(static) if (c.m > 50000)
  for (std::int64_t j = 0; j < c.m; ++j) {
    double u[4];
    std::int64_t kk = -1;
    if (lattice_point(c.y + j * d, u)) {
      bool in = true;
      std::int64_t c01[2] = {0, 0};
      for (int k = 0; k < d; ++k) {
        const std::int64_t cl = static_cast<std::int64_t>(std::floor(u[k])) - tlo[k];
        in = in && cl >= 0 && cl < shape.nt[k];
        if (k < 2) c01[k] = cl;
      }
      if (in) kk = c01[0] * shape.nt[1] + c01[1];
    }
    tkey[j] = kk;
  }
  std::vector<std::int64_t> first_of_tkey;
  ThreadedWorkArray<std::int64_t> torder;
  count_by_bucket(tkey.data(), c.m, shape.nt[0] * shape.nt[1], first_of_tkey, &torder);
  const std::int64_t in_box = first_of_tkey.back();
#pragma omp parallel for schedule(static) if (in_box > 20000) reduction(+ : certified)
  for (std::int64_t p = 0; p < in_box; ++p) {
    const std::int64_t j = torder[p];
    double u[4];
    lattice_point(c.y + j * d, u);
    std::int64_t cell[4], cidx = 0;
    double tau[4];
    for (int k = 0; k < d; ++k) {
      const double fl = std::floor(u[k]);
      cell[k] = static_cast<std::int64_t>(fl) - tlo[k];
      tau[k] = u[k] - fl;
      cidx = cidx * Tc[k] + ((cell[k] + reach) / F - ct0[k]);
    }
    const double v = std::max(0.0, interp(shape.S, cell, tau, field));
    const double pu = PU[cidx], pc = PC[cidx];
    const double err = (pu - pc) + (4.0 * gamma_c + 2.0 * kU + gamma + rel_coord) * pu + far +
                       1e-300;
    if (err <= budget * (v - err)) {
      out[j] = v;
      kept[j] = 1;
      ++certified;
    }
  }
  prof.interpolate = now() - t0;
  prof.nodes = total;
  prof.in_box = in_box;
  prof.certified = certified;
  last_profile = prof;
  rest.clear();
  for (std::int64_t j = 0; j < c.m; ++j)
    if (!kept[j]) rest.push_back(j);
  return true;
}

}  // namespace fgtcore
