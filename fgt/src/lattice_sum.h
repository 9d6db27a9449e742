// lattice_sum.h - the Gauss transform on an interpolated lattice for the dense region of a call
// in two to four dimensions: sources spread onto a regular lattice by Lagrange interpolation,
// the kernel applied by one convolution per axis, the field interpolated at the targets, and a
// per-target certificate from tabulated one-dimensional error bounds. Targets outside the
// lattice or whose certificate fails are handed back to the caller.
#pragma once

#include <cstdint>
#include <vector>

namespace fgtcore {

struct LatticeCall {
  int d;
  std::int64_t n, m;
  const double *x;  // sources, n rows of d (raw coordinates)
  const double *w;  // n weights (not null)
  const double *y;  // targets, m rows of d
  const double *h;  // d bandwidths
  double eps;
  bool forced;      // run wherever the inputs allow, even where the cost model says it does not
                    // pay (and up to the largest lattice whatever the call's size)
};

// On success (true): out[j] is set for every target the lattice certifies, within the library's
// guarantee (|out_j - g_j| <= eps g_j, out_j >= 0), and `rest` lists in increasing order the
// others (outside the lattice's box, with a non-finite coordinate, or not certified), whose
// out[j] is left as it was. Returns false, with out[] and rest untouched, where it declines: d
// outside 2 .. 4, a weight negative or non-finite or (when not 0) outside [1e-200, 1e200], some
// 1/h_k overflowing, eps outside (0, 1) or below what its finest lattice serves, and (unless
// forced) where the cost model finds no box of targets worth the lattice. Bits do not depend on
// the thread count.
bool lattice_sum(const LatticeCall &c, double *out, std::vector<std::int64_t> &rest);

// Where the time of the last lattice_sum went (seconds) and what it served; for the
// benchmark's probes. Not for concurrent use.
struct LatticeProfile {
  double choose = 0, spread = 0, convolve = 0, certify = 0, interpolate = 0;
  std::int64_t nodes = 0, in_box = 0, certified = 0;
};
LatticeProfile lattice_last_profile();

}  // namespace fgtcore
