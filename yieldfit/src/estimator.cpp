// estimator.cpp - the estimator's run from checked input to fit result (the bootstrap: bootstrap.cpp).
#include "estimator.h"

#include <cmath>
#include <cstring>

#include "stats.h"

namespace yieldfit {

// The sample vectors are moved out of setup, so anything that needs its ref or data rows must run
// before this constructor; the bounds, means and widths stay readable.
Run::Run(Setup &setup)
    : nref(setup.counts.nref),
      m(setup.counts.m),
      d(setup.counts.d),
      signal(static_cast<std::size_t>(setup.counts.m), 0.0),
      jacobian(static_cast<std::size_t>(setup.counts.m), 0.0),
      sums(static_cast<std::size_t>(setup.counts.m), 0.0),
      background(static_cast<std::size_t>(setup.counts.m), 0.0) {
  std::memcpy(bandwidths, setup.bandwidths, sizeof bandwidths);
  // The logit transform works in place: the rows taken over from setup are converted before
  // they become the run's samples.
  std::vector<double> ref_rows = std::move(setup.ref), data_rows = std::move(setup.data);
  // Must precede the transform, which overwrites data_rows: the signal density is evaluated at raw
  // coordinates.
  stats::dsignal(m, d, setup.means, setup.widths, setup.lower, setup.upper, data_rows.data(),
                 signal.data());
  stats::transform(nref, m, d, setup.lower, setup.upper, ref_rows.data(), data_rows.data(),
                   jacobian.data());
  ref = std::move(ref_rows);
  data = std::move(data_rows);
  // Change of variables: the Jacobian turns the raw-coordinate density into one per logit unit,
  // comparable with the background.
  for (int i = 0; i < m; ++i) signal[i] = signal[i] * jacobian[i];
}

void automatic_bandwidths(Run &run) {
  Laps laps(run.times);
  stats::nrd(run.nref, run.d, run.bandwidths, run.ref.data());
  laps.lap(&StageTimes::nrd);
}

// For d = 1 and a bandwidth of 0.5, scaled[0] is about 0.7071 and the result 0.5642 / 0.7071,
// about 0.798, the peak of a normal density of width 0.5.
double scaled_bandwidths(int d, const double *bandwidths, double *scaled) {
  double norm = std::pow(3.141593, -d * 0.5);
  for (int k = 0; k < d; ++k) {
    scaled[k] = bandwidths[k] * 1.4142135623730951;
    norm = norm / scaled[k];
  }
  return norm;
}

void densities_from_sums(std::int64_t count, int nref, double norm, const double *sums, double *densities) {
  for (std::int64_t i = 0; i < count; ++i) {
    const double s = sums[i];
    // Only an exactly zero sum takes the floor; a tiny positive one keeps its own, possibly
    // smaller, density.
    densities[i] = (s == 0.0) ? 0.0005 : (norm * s) / nref;
  }
}

void reference_sums(Run &run, const double *scaled, const double *weights, std::int64_t m, const double *targets,
                    double *out) {
  // The tolerance is read only here, so changing it once the plan exists has no effect.
  if (!run.plan)
    run.plan = std::make_unique<fgt_cxx::Plan>(run.d, run.nref, run.ref.data(), scaled, run.tolerance);
  else
    run.plan->set_bandwidths(scaled);
  run.plan->execute(weights, m, targets, out);
}

void evaluation_pass(Run &run) {
  Laps laps(run.times);
  double scaled[setupio::kMaxDimension];
  const double norm = scaled_bandwidths(run.d, run.bandwidths, scaled);
  laps.lap(&StageTimes::other);

  reference_sums(run, scaled, nullptr, run.m, run.data.data(), run.sums.data());
  laps.lap(&StageTimes::transform);

  densities_from_sums(run.m, run.nref, norm, run.sums.data(), run.background.data());
  // The fit starts from fit[0] and leaves the estimate there, so a repeated pass must reset it.
  run.fit[0] = 0.1;
  stats::findmle(run.m, run.fit, run.background.data(), run.signal.data());
  laps.lap(&StageTimes::fit);
}

int unspread_dimension(int d, const double *bandwidths) {
  // The negated comparison also catches NaN.
  for (int k = 0; k < d; ++k)
    if (!(bandwidths[k] > 0.0) || !std::isfinite(bandwidths[k])) return k;
  return -1;
}

bool yield_unbounded(int m, const double *background, const double *signal) {
  double score = 0.0;
  for (int i = 0; i < m; ++i) {
    const double b = background[i], s = signal[i];
    if (s < b) return false;
    // Derivative at f = 0 of ln(f s + (1 - f) b): s = 0.3 and b = 0.1 add 2. If every s equals b,
    // the score stays 0 and the result is false.
    score += (s - b) / b;
  }
  return m > 0 && score > 0.0;
}

}  // namespace yieldfit
