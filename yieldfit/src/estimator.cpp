// estimator.cpp - the estimator's run from checked input to fit result (the bootstrap: bootstrap.cpp).
#include "estimator.h"

#include <cmath>
#include <cstring>
#include <new>

#include "fgt.h"
#include "stats.h"

namespace yieldfit {

Run::Run(Setup &setup)
    : nref(setup.counts.nref),
      m(setup.counts.m),
      d(setup.counts.d),
      ref(std::move(setup.ref)),
      data(std::move(setup.data)),
      signal(static_cast<std::size_t>(setup.counts.m), 0.0),
      jacobian(static_cast<std::size_t>(setup.counts.m), 0.0),
      background(static_cast<std::size_t>(setup.counts.m), 0.0) {
  std::memcpy(bandwidths, setup.bandwidths, sizeof bandwidths);
}

void prepare_densities(Run &run, const Setup &setup) {
  stats::dsignal(run.m, run.d, setup.means, setup.widths, setup.lower, setup.upper, run.data.data(),
                 run.signal.data());
  stats::transform(run.nref, run.m, run.d, setup.lower, setup.upper, run.ref.data(), run.data.data(),
                   run.jacobian.data());
  for (int i = 0; i < run.m; ++i) run.signal[i] = run.signal[i] * run.jacobian[i];
}

void automatic_bandwidths(Run &run) {
  Laps laps(run.times);
  stats::nrd(run.nref, run.d, run.bandwidths, run.ref.data());
  laps.lap(&StageTimes::nrd);
}

double scaled_bandwidths(int d, const double *bandwidths, double *scaled) {
  double norm = std::pow(3.141593, -d * 0.5);
  for (int k = 0; k < d; ++k) {
    scaled[k] = bandwidths[k] * 1.4142135623730951;
    norm = norm / scaled[k];
  }
  return norm;
}

void densities_from_sums(int m, int nref, double norm, double *sums) {
  for (int i = 0; i < m; ++i) {
    const double s = sums[i];
    sums[i] = (s == 0.0) ? 0.0005 : (norm * s) / nref;
  }
}

void check_transform(int code) {
  if (code == FGT_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
  if (code != FGT_OK) throw TransformFailure{code};
}

void reference_sums(Run &run, const double *scaled, const double *weights, std::int64_t m, const double *targets,
                    double *out) {
  if (!run.plan) {
    fgt_plan plan = nullptr;
    check_transform(fgt_plan_create(run.d, run.nref, run.ref.data(), scaled, run.tolerance, nullptr, &plan));
    run.plan.reset(plan);
  } else {
    check_transform(fgt_plan_set_bandwidths(run.plan.get(), scaled));
  }
  check_transform(fgt_plan_execute(run.plan.get(), weights, m, targets, out));
}

void evaluation_pass(Run &run) {
  Laps laps(run.times);
  double scaled[kMaxDim];
  const double norm = scaled_bandwidths(run.d, run.bandwidths, scaled);
  laps.lap(&StageTimes::other);

  reference_sums(run, scaled, nullptr, run.m, run.data.data(), run.background.data());
  laps.lap(&StageTimes::transform);

  densities_from_sums(run.m, run.nref, norm, run.background.data());
  run.fit[0] = 0.1;
  stats::findmle(run.m, run.fit, run.background.data(), run.signal.data());
  laps.lap(&StageTimes::fit);
}

int unspread_dimension(int d, const double *bandwidths) {
  for (int k = 0; k < d; ++k)
    if (!(bandwidths[k] > 0.0) || !std::isfinite(bandwidths[k])) return k;
  return -1;
}

bool yield_unbounded(int m, const double *background, const double *signal) {
  double score = 0.0;
  for (int i = 0; i < m; ++i) {
    const double b = background[i], s = signal[i];
    if (s < b) return false;
    score += (s - b) / b;
  }
  return m > 0 && score > 0.0;
}

}  // namespace yieldfit
