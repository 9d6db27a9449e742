// line_lattice_kernels.h - the one-dimensional lattice's loops over points: the sources' range,
// the spread onto the lattice and the interpolation at the targets; AVX-512 or portable code
// chosen at run time (the same operations in the same order on either path).
#pragma once

#include <cstdint>

namespace fgtcore {

// Lattice cells D wide from xlo: a point at x lies at v = (x - xlo) * inv_h * inv_D cells (in this
// order of operations everywhere), in cell floor(v); its nodes are floor(v) + lo + i, i <= q, at
// array index floor(v) + T + i. Source cells 0 .. cmax; targets are interpolated at v in
// [-T, cmax + T + 1/2].
struct LatticeGeometry {
  double xlo = 0.0, inv_h = 0.0, inv_D = 0.0;
  std::int64_t cmax = 0;
  int T = 0, lo = 0, q = 0;
  const double *inv_den = nullptr;  // q + 1 Lagrange denominators' reciprocals
};

// Range of the sources i0 .. i1 with finite coordinates and positive weights (w null: all 1),
// their count, the count of weights negative or not finite, and the largest finite weight.
struct SourceRange {
  double lo, hi, wmax;
  std::int64_t used, bad;
};
SourceRange lattice_source_range(const double *x, const double *w, std::int64_t i0,
                                 std::int64_t i1);

// Adds the sources i0 .. i1 (those with finite coordinates and positive weights) to the node
// sums P, the cell weights W and the cell counts C, in source order.
void lattice_spread(const LatticeGeometry &g, const double *x, const double *w, std::int64_t i0,
                    std::int64_t i1, double *P, double *W, std::uint32_t *C);

// For targets j0 .. j1: res[j] = the interpolated field F at y[j] (clamped at 0) where the bound
// err[cell + T] passes err <= factor * (res - err) or err <= 0.9e-300; 0 for non-finite targets.
// The others (outside the lattice or failing the bound) are appended to failing[] (indices j)
// and their res[j] is 0; returns how many.
std::int64_t lattice_interpolate(const LatticeGeometry &g, const double *F, const double *err,
                                 double factor, const double *y, std::int64_t j0, std::int64_t j1,
                                 double *res, std::int64_t *failing);

}  // namespace fgtcore
