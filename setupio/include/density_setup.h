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
  double h[kMaxDimension] = {};  // bandwidth per dimension, as read
  std::vector<double> sources;  // n x d, as read
  std::vector<double> targets;  // m x d, as read
};

// Reads and checks the layout. A tool defined for dimensions 1 to max_dim refuses any other;
// every count must be non-negative and N at least 1 (a density over no sources is 0/0), every
// bandwidth a positive finite number, every coordinate finite. Throws InputError.
DensitySetup read_density_setup(SetupReader &in, int max_dim);

}  // namespace setupio
