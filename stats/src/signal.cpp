// Truncated-normal signal density: a product of independent normals, scaled by the reciprocal
// of the probability that the untruncated signal falls inside the box.
#include <cstdint>

#include "stats.h"

namespace stats {

void dsignal(int count, int d, const double *means, const double *widths, const double *lower,
             const double *upper, const double *points, double *out) {
  // Box probability, formed once, dimension 0 first.
  double box = 1.0;
  for (int k = 0; k < d; ++k) {
    box = (pnorm(upper[k], means[k], widths[k]) - pnorm(lower[k], means[k], widths[k])) * box;
  }
  if (count <= 0) return;

  // Each value starts at 1/box and takes the densities in dimension order; points are not
  // tested against the box, so a point outside it gets the same formula.
  const double reciprocal = 1.0 / box;
  for (std::int64_t i = 0; i < count; ++i) {
    const double *row = points + i * d;
    double value = reciprocal;
    for (int k = 0; k < d; ++k) value *= dnorm(row[k], means[k], widths[k]);
    out[i] = value;
  }
}

}  // namespace stats
