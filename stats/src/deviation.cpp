// Sample standard deviation by the one-pass formula.
#include <cmath>
#include <cstdint>

#include "stats.h"

namespace stats {

double sd(const double *values, int n) {
  double s1 = 0.0, s2 = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    s1 += values[i];
    s2 += values[i] * values[i];
  }
  // Divisor n - 1; the root is not guarded, so cancellation below zero gives NaN.
  const double v = (s2 - s1 * s1 / n) / (n - 1.0);
  return std::sqrt(v);
}

}  // namespace stats
