// Maximum-likelihood signal fraction of a two-component mixture by damped Newton passes.
#include <cmath>
#include <cstdint>
#include <limits>

#include "stats.h"

namespace stats {

void findmle(int n, double *fit, const double *background, const double *signal) {
  if (n <= 0) {
    fit[0] = fit[1] = fit[2] = 0.0;
    return;
  }

  // Score at zero, and whether any event has less signal than background density. Without
  // such an event the score stays positive at every fraction and the likelihood has no maximum.
  double score = 0.0;
  bool bounded = false;
  for (std::int64_t i = 0; i < n; ++i) {
    score += (signal[i] - background[i]) / background[i];
    if (signal[i] < background[i]) bounded = true;
  }
  if (!(score > 0)) {
    fit[0] = fit[1] = fit[2] = 0.0;
    return;
  }
  if (!bounded) {
    // No estimate exists: the passes would climb until the sums overflow into NaN, so that
    // answer is given at once.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    fit[0] = fit[1] = fit[2] = nan;
    return;
  }

  // A negative start would make the halving below reject every candidate forever.
  double a = fit[0] < 0 ? 0.0 : fit[0];
  double next, d2;
  for (;;) {
    double d1 = 0.0;
    d2 = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      const double w = (signal[i] - background[i]) / ((1 - a) * background[i] + a * signal[i]);
      d1 += w;
      d2 -= w * w;
    }
    // Half the Newton step first, halved again while the candidate falls below zero.
    double f = 1.0;
    do {
      f *= 0.5;
      next = a - f * d1 / d2;
    } while (next < 0);
    if (!(std::fabs(next - a) > 1e-7)) break;
    a = next;
  }

  double l0 = 0.0, l1 = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    l0 += std::log(background[i]);
    l1 += std::log((1 - next) * background[i] + next * signal[i]);
  }
  fit[0] = n * next;
  fit[1] = n / std::sqrt(-d2);
  fit[2] = 2 * (l1 - l0);
}

}  // namespace stats
