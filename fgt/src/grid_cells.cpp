// grid_cells.cpp - binning points into the grid's cells: a stable radix sort of their keys
// whose buckets are gathered while in cache, and the cells' tables.
#include "grid_cells.h"

#include <cmath>

#include <omp.h>

namespace fgtcore::gridcells {

namespace {

// Stable radix sort of (key, index) by the low `bits` bits of the key, 11 bits per digit. A
// stable sort has one result, so splitting the work into fixed blocks for the threads changes
// nothing in it. Keys of more than one digit are first scattered by their top digit over the
// whole array; each of those buckets is then sorted by the remaining bits on its own, in cache
// (two passes over the whole array at N = 10^6, 22 bits, cost 3.9 ms on 15 threads, 2.8 times
// less than on one: the second pass's scattered writes are memory-bound).
// With key_of given, the keys are made by key_of(i) in the first pass's counting (key is
// written then) and the indices are 0, 1, ... (idx is not read). With on_range given, it is
// called on the threads for ranges [p0, p1) that partition [0, n), each once its part of the
// result is final (a bucket while it is still in cache).
template <class KeyOf = std::nullptr_t, class OnRange = std::nullptr_t>
void sort_keys(ThreadedWorkArray<std::uint64_t> &key, ThreadedWorkArray<std::uint32_t> &idx, int bits,
               KeyOf key_of = nullptr, OnRange on_range = nullptr) {
  constexpr bool ranges = !std::is_same_v<OnRange, std::nullptr_t>;
  constexpr bool made = !std::is_same_v<KeyOf, std::nullptr_t>;
  const std::int64_t n = static_cast<std::int64_t>(key.size());
  constexpr int kDigit = 11;
  constexpr std::int64_t kBins = std::int64_t{1} << kDigit;
  // Below this many keys, the passes over the whole array (the expansions' stages sort 10^4 to
  // 3 10^4 cells: 0.4 ms each by top buckets, most holding a few keys).
  constexpr std::int64_t kSmallSort = 65536;
  // Blocks of at least 16384 keys (fewer make the counting dominate), at most 64.
  const std::int64_t kBlocks = std::clamp<std::int64_t>(n / 16384, 1, 64);
  const bool threaded = n > kThreadedPoints;
  ThreadedWorkArray<std::uint64_t> k2(static_cast<std::size_t>(n));
  ThreadedWorkArray<std::uint32_t> i2(static_cast<std::size_t>(n));
  std::vector<std::int64_t> count(static_cast<std::size_t>(kBins * kBlocks));
  const std::int64_t step = (n + kBlocks - 1) / kBlocks;
  std::vector<std::int64_t> digit(static_cast<std::size_t>(kBins + 1));
  // One stable pass over the whole array by the digit at `shift` (width `width`), from (key, idx)
  // into (k2, i2); digit[v] is then the first position of digit value v.
  auto pass = [&](int shift, int width) {
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    const std::int64_t bins = std::int64_t{1} << width;
#pragma omp parallel for schedule(static) if (threaded)
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      std::int64_t *c = count.data() + b * kBins;
      std::fill(c, c + bins, 0);
      for (std::int64_t i = b * step; i < std::min(n, (b + 1) * step); ++i) {
        if constexpr (made) key[i] = key_of(i);
        ++c[(key[i] >> shift) & mask];
      }
    }
    // Offsets: digit after digit, block after block within a digit (the digits' totals and
    // the blocks' offsets within a digit on the threads, digit by digit).
#pragma omp parallel for schedule(static) if (threaded)
    for (std::int64_t v = 0; v < bins; ++v) {
      std::int64_t sum = 0;
      for (std::int64_t b = 0; b < kBlocks; ++b) sum += count[b * kBins + v];
      digit[v] = sum;
    }
    std::int64_t run = 0;
    for (std::int64_t v = 0; v < bins; ++v) {
      const std::int64_t c = digit[v];
      digit[v] = run;
      run += c;
    }
    digit[bins] = run;
#pragma omp parallel for schedule(static) if (threaded)
    for (std::int64_t v = 0; v < bins; ++v) {
      std::int64_t at = digit[v];
      for (std::int64_t b = 0; b < kBlocks; ++b) {
        const std::int64_t c = count[b * kBins + v];
        count[b * kBins + v] = at;
        at += c;
      }
    }
#pragma omp parallel for schedule(static) if (threaded)
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      std::int64_t *c = count.data() + b * kBins;
      for (std::int64_t i = b * step; i < std::min(n, (b + 1) * step); ++i) {
        const std::int64_t at = c[(key[i] >> shift) & mask]++;
        k2[at] = key[i];
        if constexpr (made) i2[at] = static_cast<std::uint32_t>(i);
        else i2[at] = idx[i];
      }
    }
  };
  if (n < kSmallSort && !ranges && !made) {
    // Few keys: digit after digit over the whole array (the buckets would hold a few each).
    for (int shift = 0; shift < std::max(bits, 1); shift += kDigit) {
      pass(shift, std::min(kDigit, std::max(bits, 1) - shift));
      key.swap(k2);
      idx.swap(i2);
    }
    return;
  }
  if (bits <= kDigit) {
    pass(0, std::max(bits, 1));
    key.swap(k2);
    idx.swap(i2);
    if constexpr (ranges) {
#pragma omp parallel for schedule(static) if (threaded)
      for (std::int64_t b = 0; b < kBlocks; ++b) on_range(b * step, std::min(n, (b + 1) * step));
    }
    return;
  }
  const int top = kDigit;
  const int low = bits - top;
  pass(low, top);
  // Each bucket of the top digit, now in (k2, i2), sorted by its low bits back into (key, idx):
  // digit after digit from the lowest, between the bucket's place in the two arrays and a
  // buffer (short buckets by insertion).
#pragma omp parallel if (threaded)
  {
    std::vector<std::uint64_t> kb;
    std::vector<std::uint32_t> ib;
    std::vector<std::int64_t> c(static_cast<std::size_t>(kBins));
#pragma omp for schedule(dynamic, 16)
    for (std::int64_t v = 0; v < (std::int64_t{1} << top); ++v) {
      const std::int64_t b0 = digit[v], len = digit[v + 1] - b0;
      std::uint64_t *ka = k2.data() + b0, *kt = key.data() + b0;
      std::uint32_t *ia = i2.data() + b0, *it = idx.data() + b0;
      if (len <= 32) {
        for (std::int64_t i = 0; i < len; ++i) {
          const std::uint64_t k = ka[i];
          const std::uint64_t lk = k & ((std::uint64_t{1} << low) - 1);
          const std::uint32_t x = ia[i];
          std::int64_t j = i;
          while (j > 0 && (kt[j - 1] & ((std::uint64_t{1} << low) - 1)) > lk) {
            kt[j] = kt[j - 1];
            it[j] = it[j - 1];
            --j;
          }
          kt[j] = k;
          it[j] = x;
        }
        if constexpr (ranges) on_range(b0, b0 + len);
        continue;
      }
      kb.resize(static_cast<std::size_t>(len));
      ib.resize(static_cast<std::size_t>(len));
      // The passes alternate between the bucket in (k2, i2) and the buffer, the last landing in
      // (key, idx).
      const int passes = (low + kDigit - 1) / kDigit;
      std::uint64_t *src_k = ka;
      std::uint32_t *src_i = ia;
      for (int q = 0; q < passes; ++q) {
        const int shift = q * kDigit, width = std::min(kDigit, low - shift);
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        const std::int64_t bins = std::int64_t{1} << width;
        const bool last = q + 1 == passes;
        std::uint64_t *dst_k = last ? kt : (src_k == kb.data() ? ka : kb.data());
        std::uint32_t *dst_i = last ? it : (src_i == ib.data() ? ia : ib.data());
        std::fill(c.begin(), c.begin() + bins, 0);
        for (std::int64_t i = 0; i < len; ++i) ++c[(src_k[i] >> shift) & mask];
        std::int64_t run = 0;
        for (std::int64_t u = 0; u < bins; ++u) {
          const std::int64_t cu = c[u];
          c[u] = run;
          run += cu;
        }
        for (std::int64_t i = 0; i < len; ++i) {
          const std::int64_t at = c[(src_k[i] >> shift) & mask]++;
          dst_k[at] = src_k[i];
          dst_i[at] = src_i[i];
        }
        src_k = dst_k;
        src_i = dst_i;
      }
      if constexpr (ranges) on_range(b0, b0 + len);
    }
  }
}

}  // namespace

void radix_sort(ThreadedWorkArray<std::uint64_t> &key, ThreadedWorkArray<std::uint32_t> &idx, int bits) {
  sort_keys(key, idx, bits);
}

// Bins n points; weights are kept where `weights` (sources), original indices where `ids`
// (targets: orig[i], or i where orig is null); where xs is given, the coordinates are also
// written there axis after axis (n per axis).
Cells bin_points(const Grid &g, const Points &pts, std::int64_t n, bool weights, bool ids,
                 const std::int64_t *orig, double *xs) {
  const int d = g.d;
  const double *w = weights ? pts.w : nullptr;
  ThreadedWorkArray<std::uint64_t> key(static_cast<std::size_t>(n));
  ThreadedWorkArray<std::uint32_t> idx(static_cast<std::size_t>(n));
  // The keys are made in the sort's first pass.
  auto key_of = [&](std::int64_t i) {
    std::int64_t c[3] = {0, 0, 0};
    for (int a = 0; a < d; ++a)
      c[a] = static_cast<std::int64_t>(std::floor(pts.at(i, d, a) / g.w)) - g.lo[a];
    return g.key(c);
  };
  Cells cells;
  cells.u.resize(static_cast<std::size_t>(n * d));
  if (weights) cells.w.resize(static_cast<std::size_t>(n));
  if (ids) cells.id.resize(static_cast<std::size_t>(n));
  // The points in sorted order, range by range as the sort finishes them. The reads are
  // scattered over the points: fetched a few dozen ahead.
  auto gather = [&](std::int64_t p0, std::int64_t p1) {
    constexpr std::int64_t kAhead = 32;
    for (std::int64_t p = p0; p < p1; ++p) {
      if (p + kAhead < p1) {
        const std::int64_t ahead = idx[p + kAhead];
        __builtin_prefetch(pts.x + ahead * d);
        if (w != nullptr) __builtin_prefetch(w + ahead);
      }
      const std::int64_t i = idx[p];
      for (int a = 0; a < d; ++a) cells.u[p * d + a] = pts.at(i, d, a);
      if (xs != nullptr)
        for (int a = 0; a < d; ++a) xs[a * n + p] = cells.u[p * d + a];
      if (weights) cells.w[p] = w != nullptr ? w[i] : 1.0;
      if (ids) cells.id[p] = orig != nullptr ? orig[i] : i;
    }
  };
  sort_keys(key, idx, top_bits(g), key_of, gather);
  // The cells' first points: counted per block, then written per block at its offset.
  const bool threaded = n > kThreadedPoints;
  const std::int64_t blocks = threaded ? 64 : 1, step = (n + blocks - 1) / blocks;
  std::vector<std::int64_t> firsts(static_cast<std::size_t>(blocks + 1), 0);
#pragma omp parallel for schedule(static) if (threaded)
  for (std::int64_t b = 0; b < blocks; ++b) {
    std::int64_t c = 0;
    for (std::int64_t p = b * step; p < std::min(n, (b + 1) * step); ++p)
      c += (p == 0 || key[p] != key[p - 1]) ? 1 : 0;
    firsts[b + 1] = c;
  }
  for (std::int64_t b = 0; b < blocks; ++b) firsts[b + 1] += firsts[b];
  cells.key.resize(static_cast<std::size_t>(firsts[blocks]));
  cells.start.resize(static_cast<std::size_t>(firsts[blocks] + 1));
#pragma omp parallel for schedule(static) if (threaded)
  for (std::int64_t b = 0; b < blocks; ++b) {
    std::int64_t at = firsts[b];
    for (std::int64_t p = b * step; p < std::min(n, (b + 1) * step); ++p)
      if (p == 0 || key[p] != key[p - 1]) {
        cells.key[at] = key[p];
        cells.start[at] = p;
        ++at;
      }
  }
  cells.start.back() = n;
  // The dense table, where the grid stays small against the points.
  const std::uint64_t all = g.stride[0] * static_cast<std::uint64_t>(g.span[0]);
  if (all <= static_cast<std::uint64_t>(4 * n) + 65536) {
    cells.dense.assign(static_cast<std::size_t>(all), -1);
#pragma omp parallel for schedule(static) if (threaded)
    for (std::int64_t c = 0; c < cells.count(); ++c)
      cells.dense[cells.key[c]] = static_cast<std::int32_t>(c);
  }
  // The row table, where it stays small against the points.
  cells.row_span = static_cast<std::uint64_t>(g.span[d - 1]);
  const std::uint64_t rows = g.stride[0] * static_cast<std::uint64_t>(g.span[0]) / cells.row_span;
  if (rows <= std::max<std::uint64_t>(static_cast<std::uint64_t>(4 * n), 1 << 16)) {
    // Row r's first cell is the first cell whose row is r or later: each cell fills the rows
    // after its predecessor's up to its own.
    cells.row_first.resize(static_cast<std::size_t>(rows + 1));
    const std::int64_t nc = cells.count();
    const std::uint64_t span = cells.row_span;
#pragma omp parallel for schedule(static) if (threaded)
    for (std::int64_t c = 0; c < nc; ++c) {
      const std::uint64_t from = c == 0 ? 0 : cells.key[c - 1] / span + 1;
      for (std::uint64_t r = from; r <= cells.key[c] / span; ++r) cells.row_first[r] = c;
    }
    for (std::uint64_t r = nc == 0 ? 0 : cells.key[nc - 1] / span + 1; r <= rows; ++r)
      cells.row_first[r] = nc;
  }
  return cells;
}

// The offsets of a cell's points from its centre, row after row.
void offsets(const Grid &g, const Cells &c, std::int64_t cell, double *s) {
  std::int64_t k[3] = {0, 0, 0};
  g.coords(c.key[cell], k);
  const int d = g.d;
  double centre[3];
  for (int a = 0; a < d; ++a) centre[a] = (static_cast<double>(k[a] + g.lo[a]) + 0.5) * g.w;
  for (std::int64_t p = c.start[cell]; p < c.start[cell + 1]; ++p)
    for (int a = 0; a < d; ++a) s[(p - c.start[cell]) * d + a] = c.u[p * d + a] - centre[a];
}

}  // namespace fgtcore::gridcells
