// line_lattice.h - the one-dimensional Gauss transform on a regular lattice without sorting:
// sources spread onto lattice nodes, the lattice convolved with the kernel's taps, the result
// interpolated at the targets; every target's error bounded and the targets whose bound is too
// loose summed another way.
#pragma once

#include <cstdint>

namespace fgtcore {

// The same contract as line_sweep (line_sweep.h) for non-negative weights: out[j] = sum_i w[i]
// exp(-((y[j] - x[i]) / h)^2) for j < m within max(eps * out_j's sum, 1e-300), never negative;
// non-finite coordinates contribute 0 (a target with one gets 0); bits independent of the thread
// count; out[] written in the last step only. Returns false, out[] untouched, where it leaves the
// call to another method: a negative or non-finite weight, weights so large that the lattice's
// sums could overflow, eps below the finest lattice's reach or not below 1, 1/h overflowing,
// 2^31 points or more, sources spread over more lattice nodes than pays, or where its fallback
// for the targets the lattice does not serve (the sweep on those targets) declines.
bool line_lattice(std::int64_t n, const double *x, const double *w, std::int64_t m,
                  const double *y, double h, double eps, double *out);

// What the last call on this thread did (for benchmarks and tests): the targets that took the
// fallback, whether the sweep served them, and seconds per phase.
struct LineLatticeReport {
  std::int64_t fallback_targets = 0;
  bool fallback_sweep = false;
  double weights = 0.0, spread = 0.0, convolve = 0.0, certificate = 0.0, interpolate = 0.0,
         fallback = 0.0, total = 0.0;
};
const LineLatticeReport &line_lattice_last_report();

}  // namespace fgtcore
