// estimator.h - the estimator's run: densities, the evaluation pass (the bootstrap: bootstrap.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "estimator_setup.h"
#include "fgt_plan.hpp"

namespace yieldfit {

// Seconds spent in each stage, accumulated when a Run is given somewhere to put them.
struct StageTimes {
  double nrd = 0, transform = 0, fit = 0, resample = 0, other = 0;
};

// Adds the seconds since the last lap to one stage of the times, when there are times to keep.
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

// The run's buffers, created once from the counts. Each holds one kind of value throughout: the
// samples are in logit coordinates from construction on (the transform's scaling by the
// bandwidths is the plan's own), the bandwidths in logit units.
struct Run {
  int nref = 0, m = 0, d = 0;
  double bandwidths[setupio::kMaxDimension] = {};  // logit units: the file's, or nrd's
  std::vector<double> ref;         // reference rows, logit coordinates
  std::vector<double> data;        // data rows, logit coordinates
  std::vector<double> signal;      // signal density x Jacobian per event
  std::vector<double> jacobian;    // Jacobian of the logit transform per event
  std::vector<double> sums;        // the Gauss transform's sum per event
  std::vector<double> background;  // background density per event
  double fit[3] = {};              // estimate, its error, likelihood-ratio statistic
  double tolerance = 0.01;         // of the Gauss transform
  std::unique_ptr<fgt_cxx::Plan> plan;  // the reference rows' transform, made on first use
  StageTimes *times = nullptr;     // where to add stage timings; none when null

  // Takes the samples over from setup (its vectors are left empty), gives every event its
  // signal density in raw coordinates and maps both samples to logit coordinates, multiplying
  // each signal density by its event's Jacobian. The rest is copied.
  explicit Run(Setup &setup);
};

// Bandwidths from the reference rows by the normal-reference rule.
void automatic_bandwidths(Run &run);

// The first of the d bandwidths that is not a positive finite number (the reference rows do
// not spread in it), or -1 when every one is.
int unspread_dimension(int d, const double *bandwidths);
inline int unspread_dimension(const Run &run) { return unspread_dimension(run.d, run.bandwidths); }

// The kernel's bandwidths: sqrt 2 (the double nearest it) times each bandwidth, into
// scaled[0 .. d-1], so that the transform's exp(-(x/s)^2) is the normal kernel
// exp(-x^2 / (2 h^2)); returns the kernel normalisation 3.141593^(-d/2) / prod_k scaled[k].
double scaled_bandwidths(int d, const double *bandwidths, double *scaled);

// Background densities from transform sums: a sum of 0 gives the floor 0.0005, any other
// (kernel normalisation x sum) / nref.
void densities_from_sums(std::int64_t count, int nref, double norm, const double *sums, double *densities);

// out[j] = sum_i weights[i] exp(-sum_k (targets_jk - ref_ik)^2 / scaled[k]^2) for the m targets,
// through run.plan: made on the first call (with run.tolerance), given the scaled bandwidths on
// later ones. Weights null: every weight 1. Throws as fgt_cxx::Plan.
void reference_sums(Run &run, const double *scaled, const double *weights, std::int64_t m, const double *targets,
                    double *out);

// Scaled bandwidths and the kernel normalisation, the Gauss transform of the reference rows at
// the data rows (reference_sums), the background densities from its sums, and the fit of the
// signal fraction from 0.1.
void evaluation_pass(Run &run);

// True when no event's signal density is below its background density while the score at zero
// is positive: the likelihood then grows without limit and the yield has no estimate.
bool yield_unbounded(int m, const double *background, const double *signal);
inline bool yield_unbounded(const Run &run) {
  return yield_unbounded(run.m, run.background.data(), run.signal.data());
}

}  // namespace yieldfit
