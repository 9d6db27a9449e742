// Logit map of bounded coordinates onto the real line, with the Jacobian dx/dt of every data row.
#include <cmath>
#include <cstdint>

#include "stats.h"

namespace stats {

namespace {

double logit(double x, double lo, double hi) { return std::log((x - lo) / (hi - x)); }

}  // namespace

void transform(int nref, int ndata, int d, const double *lower, const double *upper, double *ref,
               double *data, double *jacobian) {
  for (std::int64_t i = 0; i < nref; ++i) {
    double *row = ref + i * d;
    for (int k = 0; k < d; ++k) row[k] = logit(row[k], lower[k], upper[k]);
  }

  // The Jacobian goes through t and e^t (not the algebraically equal (x-lo)(hi-x)/(hi-lo)), so
  // a coordinate on a bound gives 0 (lower) or NaN (upper).
  for (std::int64_t j = 0; j < ndata; ++j) {
    double *row = data + j * d;
    double jac = 1.0;
    for (int k = 0; k < d; ++k) {
      row[k] = logit(row[k], lower[k], upper[k]);
      const double e = std::exp(row[k]);
      jac = ((upper[k] - lower[k]) * jac * e) / ((1 + e) * (1 + e));
    }
    jacobian[j] = jac;
  }
}

}  // namespace stats
