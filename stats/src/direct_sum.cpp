// Exact Gaussian sum of every source at every target, added into the caller's output.
#include <cmath>
#include <cstdint>

#include "stats.h"

namespace stats {

void dnp(int nsrc, int ntgt, int d, const double *src, const double *tgt, double *out) {
  if (nsrc <= 0 || ntgt <= 0) return;
  const int dims = d > 0 ? d : 0;

  // Targets are independent and may run on any thread; within a target the sources are added
  // one by one in source order, so the bits match the sequential loop for any thread count.
  // Small problems stay on the calling thread.
  const bool spread = static_cast<std::int64_t>(nsrc) * ntgt * (dims + 1) >= (1 << 16);
#pragma omp parallel for schedule(static) if (spread)
  for (std::int64_t i = 0; i < ntgt; ++i) {
    const double *y = tgt + i * dims;
    double acc = out[i];
    for (std::int64_t j = 0; j < nsrc; ++j) {
      const double *x = src + j * dims;
      double dist = 0.0;
      for (int k = 0; k < dims; ++k) {
        const double diff = x[k] - y[k];
        dist += diff * diff;
      }
      acc = acc + std::exp(-dist);
    }
    out[i] = acc;
  }
}

}  // namespace stats
