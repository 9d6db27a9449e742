// fgt.cpp - the one-shot entry point, kept for existing callers: the results of a plan made,
// executed once and destroyed, with the one bandwidth repeated for every dimension (without the
// plan's copy of the sources).
#include "fgt.h"
#include "plan_once.h"

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" int fgt(int d, int N, int M, int /*reserved_a*/, const double *sources, double h,
                   const double *weights, const double *targets, double eps, double *out,
                   int /*reserved_b*/, int /*reserved_c*/, int /*reserved_d*/, int /*flag*/) {
  // The checks of the plan calls, and this call's own: weights are required here.
  if (d < 1 || N < 0 || M < 0) return FGT_BAD_ARGUMENT;
  if (!(h > 0.0) || std::isinf(h) || std::isnan(eps) || !(eps < 1.0)) return FGT_BAD_ARGUMENT;
  if (M > 0 && (out == nullptr || targets == nullptr)) return FGT_BAD_ARGUMENT;
  if (N > 0 && (sources == nullptr || weights == nullptr)) return FGT_BAD_ARGUMENT;
  if (M == 0) return FGT_OK;
  try {
    const std::vector<double> bandwidths(static_cast<std::size_t>(d), h);
    const int status =
        fgt_transform_once(d, N, sources, bandwidths.data(), eps, weights, M, targets, out);
    return status == FGT_OK ? FGT_OK : FGT_BAD_ARGUMENT;
  } catch (...) {  // the bandwidths' vector could not be had
    return FGT_BAD_ARGUMENT;
  }
}
