// density_setup.h - the "setup.dat" layout of the density tools: source count N, target count M,
// dimension d, one bandwidth per dimension, N source rows, M target rows.
#pragma once

#include <vector>

#include "setupio.h"

namespace setupio {

struct DensitySetup {
  int n = 0;               // sources
  int m = 0;               // targets
  int d = 0;               // coordinates per point
  double h[10] = {};       // bandwidth per dimension, as read
  std::vector<double> sources;  // n x d, as read
  std::vector<double> targets;  // m x d, as read
  std::size_t bandwidths_at = 0;  // reader position before the bandwidths (SetupReader::refuse_number)
};

// Reads and checks the layout. A tool defined for dimensions 1 to max_dim refuses any other;
// every count must be non-negative and N at least 1 (a density over no sources is 0/0), every
// bandwidth a positive finite number, every coordinate finite. Throws InputError.
DensitySetup read_density_setup(SetupReader &in, int max_dim);

// Refuses, at the place of the smallest bandwidth, a setup whose normalisation
// base / prod_k (factor * h_k) - the largest value a tool can write - is beyond single
// precision: the output would hold infinities. Throws InputError.
void refuse_overflowing_normalisation(const SetupReader &in, const DensitySetup &s, double base, double factor);

// Says on standard error that `what` `index + 1` came out as `value`, which single precision
// cannot hold, and that `out` was left as it was; returns the exit status 1.
int report_unwritable_value(const char *program, const char *what, int index, double value, const std::string &out);

}  // namespace setupio
