// problem_setup.h - the estimator's setup for a reference problem: its counts, box, bandwidths,
// signal shape and samples (raw coordinates), with b bootstrap replicates and the given seed.
#pragma once

#include "estimator_setup.h"
#include "reference_estimate.h"

namespace reference {

inline yieldfit::Setup setup_of(const Problem &p, int b, int seed) {
  yieldfit::Setup setup;
  setup.counts = {p.nref, p.m, p.d, b, seed};
  for (int k = 0; k < p.d; ++k) {
    setup.lower[k] = p.lower[k];
    setup.upper[k] = p.upper[k];
    setup.bandwidths[k] = p.bw[k];
    setup.means[k] = p.mean[k];
    setup.widths[k] = p.width[k];
  }
  setup.ref = p.ref;
  setup.data = p.data;
  return setup;
}

}  // namespace reference
