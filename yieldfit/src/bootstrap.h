// bootstrap.h - the bootstrap error: replicates of both samples resampled with replacement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "estimator.h"
#include "rand_stream.h"

namespace yieldfit {

// A bootstrap replicate without a meaningful estimate: its resampled reference rows do not
// spread in some dimension (bandwidth 0), or its fit has no finite estimate. The bootstrap
// error cannot be formed then.
struct ReplicateFailure {
  int replicate;       // 0-based
  std::string reason;  // for people, e.g. "the resampled reference rows do not spread in ..."
};

// The estimates of b replicates, each resampling both samples with the runtime's rand()
// (reference rows first, then data rows, one draw per row in row order), with bandwidths by
// the normal-reference rule from its resampled reference rows and an evaluation pass on the
// resampled samples. Needs the run after its evaluation pass (both samples in logit
// coordinates, run.plan made) and nref >= 2.
//
// A resample is the original rows with integer multiplicities, and it is computed as such: the
// reference rows are the sources of run.plan with their multiplicities as weights, the
// bandwidths come from the multiplicities (stats::nrd_of_resample), and the transform is
// evaluated once at each distinct data row drawn, its sums then gathered to the resampled
// data rows. Each estimate is that of the resampled samples up to the transform's tolerance;
// memory does not grow with b. run's samples, bandwidths, densities and fit are not changed.
// progress(r) is called after replicate r (0-based) when given. Throws ReplicateFailure.
std::vector<double> replicate_estimates(Run &run, int b, const std::function<void(int)> &progress = {});

// Replicates first .. first + count - 1 of a bootstrap alone, as replicate_estimates computes
// them, with the draws taken from `draws`, which stands at replicate first's first draw (null:
// the runtime's rand(), which then must). Replicate r of the bootstrap draws numbers
// r (nref + m) .. (r + 1) (nref + m) - 1 of the sequence. progress(r) and ReplicateFailure
// carry the replicate's place in the whole bootstrap.
std::vector<double> replicate_estimates(Run &run, int first, int count, RandStream *draws,
                                        const std::function<void(int)> &progress = {});

// The spread of b replicate estimates (replicate_spread of replicate_estimates).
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
