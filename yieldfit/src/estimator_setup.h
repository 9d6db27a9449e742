// estimator_setup.h - the estimator's "setup.dat": read, checked, and held for the run.
#pragma once

#include <cstdint>
#include <vector>

#include "setupio.h"

namespace yieldfit {

// The five counts that open the file.
struct Counts {
  int nref = 0;   // reference rows
  int m = 0;      // data rows (events)
  int d = 0;      // coordinates per row, 1 to 10
  int b = 0;      // bootstrap replicates; 0 or less: no bootstrap
  int seed = 0;   // seed of the pseudo-random generator
};

// Everything the file holds, in raw coordinates as read.
struct Setup {
  Counts counts;
  double lower[setupio::kMaxDimension] = {};
  double upper[setupio::kMaxDimension] = {};
  double bandwidths[setupio::kMaxDimension] = {};
  double means[setupio::kMaxDimension] = {};
  double widths[setupio::kMaxDimension] = {};
  std::vector<double> ref;   // nref x d
  std::vector<double> data;  // m x d

  // A first bandwidth comparing equal to zero (0 or -0) asks for automatic bandwidths.
  bool automatic_bandwidths() const { return bandwidths[0] == 0.0; }
  // The normal-reference rule runs on the reference rows when bandwidths are automatic and in
  // every bootstrap replicate.
  bool needs_nrd() const { return automatic_bandwidths() || counts.b > 0; }
};

// Reads and checks the five counts. Throws setupio::InputError on a missing or malformed count,
// a negative count, or a dimension outside 1 to 10.
Counts read_counts(setupio::SetupReader &in);

// Reads and checks the rest of the file after the counts: the five dimension vectors and both
// samples. Throws setupio::InputError on anything that could only give a meaningless estimate.
Setup read_setup_body(setupio::SetupReader &in, const Counts &counts);

}  // namespace yieldfit
