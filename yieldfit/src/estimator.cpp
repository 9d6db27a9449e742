// estimator.cpp - the estimator's run from checked input to fit result.
#include "estimator.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fgt_plan.hpp"
#include "stats.h"

namespace yieldfit {

namespace {

// Adds the seconds since the last lap to one stage of run.times, when the run keeps times.
class Laps {
 public:
  explicit Laps(StageTimes *t) : t_(t), last_(std::chrono::steady_clock::now()) {}
  void lap(double StageTimes::*stage) {
    if (t_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    t_->*stage += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  StageTimes *t_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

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
  stats::dsignal(m, d, setup.means, setup.widths, setup.lower, setup.upper, data_rows.data(),
                 signal.data());
  stats::transform(nref, m, d, setup.lower, setup.upper, ref_rows.data(), data_rows.data(),
                   jacobian.data());
  ref = std::move(ref_rows);
  data = std::move(data_rows);
  for (int i = 0; i < m; ++i) signal[i] = signal[i] * jacobian[i];
}

void automatic_bandwidths(Run &run) {
  Laps laps(run.times);
  stats::nrd(run.nref, run.d, run.bandwidths, run.ref.data());
  laps.lap(&StageTimes::nrd);
}

namespace {

// The kernel's bandwidths: sqrt 2 (the double nearest it) times each bandwidth, so that the
// transform's exp(-(x/s)^2) is the normal kernel exp(-x^2 / (2 h^2)).
void scaled_bandwidths(const Run &run, double *scaled) {
  for (int k = 0; k < run.d; ++k) scaled[k] = run.bandwidths[k] * 1.4142135623730951;
}

// A copy of rows with every coordinate divided by its column's factor and multiplied by it
// again. The bootstrap has always resampled the logit rows in this form (once the program
// scaled its samples in place and multiplied the scaling back out); the rounding of the round
// trip is kept so that its replicates see the same bits.
std::vector<double> round_tripped(const std::vector<double> &rows, int d, const double *by) {
  std::vector<double> out(rows.size());
  const std::size_t n = rows.size() / static_cast<std::size_t>(d);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < d; ++k) out[i * d + k] = (rows[i * d + k] / by[k]) * by[k];
  return out;
}

}  // namespace

void evaluation_pass(Run &run) {
  Laps laps(run.times);
  const int d = run.d;
  double scaled[setupio::kMaxDimension];
  scaled_bandwidths(run, scaled);
  double norm = std::pow(3.141593, -d * 0.5);
  for (int k = 0; k < d; ++k) norm = norm / scaled[k];
  laps.lap(&StageTimes::other);

  fgt_cxx::Plan plan(d, run.nref, run.ref.data(), scaled, 0.01);
  plan.execute(nullptr, run.m, run.data.data(), run.sums.data());
  laps.lap(&StageTimes::transform);

  for (int i = 0; i < run.m; ++i) {
    const double s = run.sums[i];
    run.background[i] = (s == 0.0) ? 0.0005 : (norm * s) / run.nref;
  }
  run.fit[0] = 0.1;
  stats::findmle(run.m, run.fit, run.background.data(), run.signal.data());
  laps.lap(&StageTimes::fit);
}

int unspread_dimension(const Run &run) {
  for (int k = 0; k < run.d; ++k)
    if (!(run.bandwidths[k] > 0.0) || !std::isfinite(run.bandwidths[k])) return k;
  return -1;
}

bool yield_unbounded(const Run &run) {
  double score = 0.0;
  for (int i = 0; i < run.m; ++i) {
    const double b = run.background[i], s = run.signal[i];
    if (s < b) return false;
    score += (s - b) / b;
  }
  return run.m > 0 && score > 0.0;
}

double replicate_spread(const double *estimates, int b) {
  double s1 = 0.0, s2 = 0.0;
  for (int r = 0; r < b; ++r) {
    s1 += estimates[r];
    s2 += estimates[r] * estimates[r];
  }
  double variance = (s2 - s1 * s1 / b) / (b - 1);
  if (b > 1) {
    // Identical estimates have no spread, but the one-pass formula's rounding can leave a small
    // positive or negative variance for them; and a variance below zero is rounding in any case.
    bool identical = true;
    for (int r = 1; r < b && identical; ++r) identical = estimates[r] == estimates[0];
    if (identical || variance < 0.0) variance = 0.0;
  }
  return std::sqrt(variance);
}

double bootstrap_error(Run &run, int b, const std::function<void(int)> &progress) {
  const int d = run.d;
  const std::size_t nref = static_cast<std::size_t>(run.nref), m = static_cast<std::size_t>(run.m);
  const std::size_t row_bytes = sizeof(double) * static_cast<std::size_t>(d);

  // The run's rows to resample from, and its signal densities.
  double scaled[setupio::kMaxDimension];
  scaled_bandwidths(run, scaled);
  const std::vector<double> saved_ref = round_tripped(run.ref, d, scaled);
  const std::vector<double> saved_data = round_tripped(run.data, d, scaled);
  const std::vector<double> saved_signal(run.signal);
  std::vector<double> estimates(static_cast<std::size_t>(b), 0.0);

  for (int r = 0; r < b; ++r) {
    Laps laps(run.times);
    for (std::size_t i = 0; i < nref; ++i) {
      const std::int64_t j = resample_index(run.nref, std::rand());
      std::memcpy(&run.ref[i * d], &saved_ref[static_cast<std::size_t>(j) * d], row_bytes);
    }
    for (std::size_t i = 0; i < m; ++i) {
      const std::int64_t j = resample_index(run.m, std::rand());
      std::memcpy(&run.data[i * d], &saved_data[static_cast<std::size_t>(j) * d], row_bytes);
      run.signal[i] = saved_signal[static_cast<std::size_t>(j)];
    }
    laps.lap(&StageTimes::resample);
    stats::nrd(run.nref, d, run.bandwidths, run.ref.data());
    laps.lap(&StageTimes::nrd);
    if (const int k = unspread_dimension(run); k >= 0)
      throw ReplicateFailure{r, "the resampled reference rows do not spread in coordinate " + std::to_string(k + 1) +
                                    " (bandwidth " + std::to_string(run.bandwidths[k]) +
                                    "); more distinct reference rows are needed"};
    evaluation_pass(run);
    if (!std::isfinite(run.fit[0]))
      throw ReplicateFailure{r, yield_unbounded(run) ? "the resampled sample's signal yield is unbounded (no event's "
                                                       "signal density is below its background density)"
                                                     : "the fit gave no finite estimate"};
    estimates[static_cast<std::size_t>(r)] = run.fit[0];
    if (progress) progress(r);
  }
  run.fit[1] = replicate_spread(estimates.data(), b);
  return run.fit[1];
}

}  // namespace yieldfit
