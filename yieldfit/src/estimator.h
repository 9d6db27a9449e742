// estimator.h - the estimator's run: densities, the evaluation pass, the bootstrap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "estimator_setup.h"

namespace yieldfit {

// Seconds spent in each stage, accumulated when a Run is given somewhere to put them.
struct StageTimes {
  double nrd = 0, transform = 0, fit = 0, resample = 0, other = 0;
};

// The run's buffers, created once from the counts and reused by every replicate. Each holds one
// kind of value throughout: the samples are in logit coordinates from construction on (the
// transform's scaling by the bandwidths is the plan's own), the bandwidths in logit units.
struct Run {
  int nref = 0, m = 0, d = 0;
  double bandwidths[setupio::kMaxDimension] = {};  // logit units: the file's, or nrd's
  std::vector<double> ref;         // reference rows, logit coordinates (a replicate's resample)
  std::vector<double> data;        // data rows, logit coordinates (likewise)
  std::vector<double> signal;      // signal density x Jacobian per event
  std::vector<double> jacobian;    // Jacobian of the logit transform per event
  std::vector<double> sums;        // the Gauss transform's sum per event
  std::vector<double> background;  // background density per event
  double fit[3] = {};              // estimate, its error, likelihood-ratio statistic
  StageTimes *times = nullptr;     // where to add stage timings; none when null

  // Takes the samples over from setup (its vectors are left empty), gives every event its
  // signal density in raw coordinates and maps both samples to logit coordinates, multiplying
  // each signal density by its event's Jacobian. The rest is copied.
  explicit Run(Setup &setup);
};

// Bandwidths from the reference rows by the normal-reference rule.
void automatic_bandwidths(Run &run);

// The first dimension whose bandwidth is not a positive finite number (the reference rows do
// not spread in it), or -1 when every one is.
int unspread_dimension(const Run &run);

// Scaled bandwidths (sqrt 2 times the bandwidths) and the kernel normalisation, the Gauss
// transform of the reference rows at the data rows through a plan with the scaled bandwidths,
// the background densities from its sums, and the fit of the signal fraction from 0.1.
void evaluation_pass(Run &run);

// True when no event's signal density is below its background density while the score at zero
// is positive: the likelihood then grows without limit and the yield has no estimate.
bool yield_unbounded(const Run &run);

// A bootstrap replicate without a meaningful estimate: its resampled reference rows do not
// spread in some dimension (bandwidth 0), or its fit has no finite estimate. The bootstrap
// error cannot be formed then.
struct ReplicateFailure {
  int replicate;       // 0-based
  std::string reason;  // for people, e.g. "the resampled reference rows do not spread in ..."
};

// The bootstrap: b replicates resampling both samples with the runtime's rand(), each with
// fresh bandwidths and an evaluation pass; returns the spread of the replicate estimates.
// progress(r) is called after replicate r (0-based) when given. Throws ReplicateFailure.
double bootstrap_error(Run &run, int b, const std::function<void(int)> &progress = {});

// The index of a resampled row: floor(count * u / 2^31), exact in 64 bits, for a draw u of rand().
inline std::int64_t resample_index(std::int64_t count, int u) {
  return (count * static_cast<std::int64_t>(u)) >> 31;
}

// Sample standard deviation of the replicate estimates from the two running sums. Identical
// estimates give exactly 0, and a variance that rounding pushed below zero is taken as the zero
// it stands for. NaN for b = 1 (one replicate has no spread).
double replicate_spread(const double *estimates, int b);

}  // namespace yieldfit
