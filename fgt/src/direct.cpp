// direct.cpp - the exact Gauss transform: sources transposed once, then the pairwise kernel over
// cached chunks of sources and blocks of targets, threads over panels of blocks.
#include "direct.h"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "direct_kernel.h"

namespace fgtcore {

void direct_sum(int d, std::int64_t n, std::int64_t m, const double *x, const Units &u,
                const double *w, const double *y, double *out) {
  // Coordinate-major copy of the sources for the vector kernel.
  std::vector<double> xt(static_cast<std::size_t>(n) * d);
  for (std::int64_t i = 0; i < n; ++i)
    for (int k = 0; k < d; ++k) xt[k * n + i] = x[i * d + k];
  // Very large weights: mantissas and powers of two, for the kernel that keeps w exp(-d2).
  double wabs = 0.0;
  for (std::int64_t i = 0; i < n; ++i) wabs += std::fabs(w[i]);
  std::vector<double> wm, we;
  if (wabs > kWideWeights) {
    wm.resize(static_cast<std::size_t>(n));
    we.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      int e = 0;  // mantissa in [1, 2): every power of two stays within the double range
      wm[i] = 2.0 * std::frexp(w[i], &e);
      we[i] = e - 1;
    }
    w = wm.data();
  }
  const double *wexp = we.empty() ? nullptr : we.data();
  // Targets in blocks of up to 64 (fewer when there are few targets, so that every thread gets
  // some), blocks in panels (the unit of work of a thread, handed out as threads come free, so a
  // thread the system takes away holds up no fixed share), sources in chunks: each chunk passes
  // over every block of a panel while it stays in cache, so the sources are read from memory
  // once per panel rather than once per block, and the cost per pair stays flat as N grows
  // beyond the caches. Each target adds its chunk sums in chunk order: its sum depends neither
  // on its block nor on its panel, so not on the number of threads.
  constexpr std::int64_t max_block = 64, chunk = 2048, max_panel = 16;
  std::int64_t block = max_block;
  const std::int64_t threads = omp_get_max_threads();
  while (block > 4 && (m + block - 1) / block < 8 * threads) block /= 2;
  const std::int64_t blocks = (m + block - 1) / block;
  // Panels of up to 16 blocks, as long as every thread still gets a few.
  std::int64_t panel = max_panel;
  while (panel > 1 && (blocks + panel - 1) / panel < 4 * threads) panel /= 2;
  const std::int64_t panels = (blocks + panel - 1) / panel;
  // Threads only where the work outweighs waking them.
  const bool threaded = static_cast<double>(n) * static_cast<double>(m) * d > 4e6 && panels > 1;
  // The kernel allocates for more than 16 dimensions; an exception may not leave the parallel
  // loop, so a failure is recorded and thrown after it.
  std::atomic<bool> out_of_memory{false};
#pragma omp parallel for schedule(dynamic, 1) if (threaded)
  for (std::int64_t q = 0; q < panels; ++q) {
    const std::int64_t b0 = q * panel, b1 = b0 + panel < blocks ? b0 + panel : blocks;
    const std::int64_t first = b0 * block, last = b1 * block < m ? b1 * block : m;
    for (std::int64_t j = first; j < last; ++j) out[j] = 0.0;
    double part[max_block];
    try {
      for (std::int64_t i0 = 0; i0 < n; i0 += chunk) {
        const SourceRun src{xt.data(), n, w, i0, i0 + chunk < n ? i0 + chunk : n, wexp};
        for (std::int64_t b = b0; b < b1; ++b) {
          const std::int64_t j0 = b * block;
          const std::int64_t cnt = m - j0 < block ? m - j0 : block;
          const TargetSet tgt{y + j0 * d, d, 1, cnt};
          direct_run(d, u, src, tgt, part);
          for (std::int64_t t = 0; t < cnt; ++t) out[j0 + t] += part[t];
        }
      }
    } catch (const std::bad_alloc &) {
      out_of_memory.store(true, std::memory_order_relaxed);
    }
  }
  if (out_of_memory.load()) throw std::bad_alloc();
}

}  // namespace fgtcore
