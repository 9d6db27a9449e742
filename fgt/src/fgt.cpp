// fgt.cpp - the C entry point: argument checks, then the engine.
#include "fgt.h"

#include <cmath>
#include <cstdint>

#include "engine.h"

extern "C" int fgt(int d, int N, int M, int /*reserved_a*/, const double *sources, double h,
                   const double *weights, const double *targets, double eps, double *out,
                   int /*reserved_b*/, int /*reserved_c*/, int /*reserved_d*/, int /*flag*/) {
  if (d < 1 || N < 0 || M < 0) return FGT_BAD_ARGUMENT;
  if (!(h > 0.0) || std::isnan(eps) || !(eps < 1.0)) return FGT_BAD_ARGUMENT;
  if (M > 0 && (out == nullptr || targets == nullptr)) return FGT_BAD_ARGUMENT;
  if (N > 0 && (sources == nullptr || weights == nullptr)) return FGT_BAD_ARGUMENT;
  const fgtcore::Call call{d, N, M, sources, h, weights, targets, eps, out};
  fgtcore::transform(call);
  return FGT_OK;
}
