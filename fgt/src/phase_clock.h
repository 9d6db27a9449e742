// phase_clock.h - TEMPORARY instrumentation.
#pragma once
#include <omp.h>
#include <cstdio>
#include <cstdlib>
namespace fgtcore::prof {
inline double g_t[64];
// Only the pointer is stored, so a name must live until dump() prints it.
inline const char *g_n[64];
inline int g_k = 0;
inline double g_last = 0.0;
inline void reset() { g_k = 0; g_last = omp_get_wtime(); }
// Charges to `name` the time since the previous mark or reset(); without a reset() first, the
// first interval counts from clock zero.
inline void mark(const char *name) {
  const double t = omp_get_wtime();
  if (g_k < 64) { g_t[g_k] = t - g_last; g_n[g_k] = name; ++g_k; }
  g_last = t;
}
inline void dump(long n = 0) {
  // Read once, at the first call; later changes to the environment have no effect.
  static const bool on = std::getenv("FGT_PHASES") != nullptr;
  if (!on) return;
  double tot = 0; for (int i = 0; i < g_k; ++i) tot += g_t[i];
  std::fprintf(stderr, "T%2d n %ld total %7.2f ms:", omp_get_max_threads(), n, tot * 1e3);
  for (int i = 0; i < g_k; ++i) std::fprintf(stderr, " %s %.2f", g_n[i], g_t[i] * 1e3);
  std::fprintf(stderr, "\n");
}
}  // namespace fgtcore::prof
