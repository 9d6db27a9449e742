// estimator.h - the estimator's run: densities, the evaluation pass (the bootstrap: bootstrap.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "estimator_setup.h"
#include "fgt.h"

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

struct PlanDeleter {
  void operator()(fgt_plan plan) const { fgt_plan_destroy(plan); }
};
using Plan = std::unique_ptr<fgt_plan_s, PlanDeleter>;

// The run's buffers, created once from the counts.
struct Run {
  int nref = 0, m = 0, d = 0;
  double bandwidths[kMaxDim] = {};  // logit units
  std::vector<double> ref;          // raw, then logit coordinates
  std::vector<double> data;
  std::vector<double> signal;       // signal density x Jacobian per event
  std::vector<double> jacobian;
  std::vector<double> background;   // transform sums, then densities
  double fit[3] = {};               // estimate, its error, likelihood-ratio statistic
  double tolerance = 0.01;          // of the Gauss transform
  Plan plan;                        // the reference rows' transform, made by the evaluation pass
  StageTimes *times = nullptr;      // where to add stage timings; none when null

  // Takes the samples over from setup (its vectors are left empty); the rest is copied.
  explicit Run(Setup &setup);
};

// Signal densities in raw coordinates, the logit transform of both samples, and the Jacobian
// product. Leaves both samples in logit coordinates.
void prepare_densities(Run &run, const Setup &setup);

// Bandwidths from the reference rows by the normal-reference rule.
void automatic_bandwidths(Run &run);

// The first of the d bandwidths that is not a positive finite number (the reference rows do
// not spread in it), or -1 when every one is.
int unspread_dimension(int d, const double *bandwidths);
inline int unspread_dimension(const Run &run) { return unspread_dimension(run.d, run.bandwidths); }

// The scaled bandwidths, h_k x 1.4142135623730951, into scaled[0 .. d-1], and the kernel
// normalisation 3.141593^(-d/2) / prod_k scaled[k] that goes with them (returned).
double scaled_bandwidths(int d, const double *bandwidths, double *scaled);

// Transform sums into background densities, in place: a sum of 0 becomes the floor 0.0005,
// any other (kernel normalisation x sum) / nref.
void densities_from_sums(int m, int nref, double norm, double *sums);

// Throws for a transform call that did not succeed: std::bad_alloc when memory ran out, a
// TransformFailure otherwise.
struct TransformFailure {
  int code;  // the library's return code
};
void check_transform(int code);

// out[j] = sum_i weights[i] exp(-sum_k (targets_jk - ref_ik)^2 / scaled[k]^2) for the m targets,
// through run.plan: made on the first call (with run.tolerance), given the scaled bandwidths on
// later ones. Weights null: every weight 1. Throws as check_transform.
void reference_sums(Run &run, const double *scaled, const double *weights, std::int64_t m, const double *targets,
                    double *out);

// The Gauss transform of the reference rows at the data rows with the scaled bandwidths, the background densities from its sums, and the fit of the
// signal fraction from 0.1. The samples and the bandwidths are not changed.
void evaluation_pass(Run &run);

// True when no event's signal density is below its background density while the score at zero
// is positive: the likelihood then grows without limit and the yield has no estimate.
bool yield_unbounded(int m, const double *background, const double *signal);
inline bool yield_unbounded(const Run &run) {
  return yield_unbounded(run.m, run.background.data(), run.signal.data());
}

}  // namespace yieldfit
