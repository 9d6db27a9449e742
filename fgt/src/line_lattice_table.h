// line_lattice_table.h - the one-dimensional lattice's settings per tolerance and its bounds
// per cell offset: the kernel's taps, the interpolation error E and the rounding weight A.
#pragma once

#include <vector>

namespace fgtcore {

// One lattice: nodes every D kernel units (a power of two, so that cell indices and fractions
// come out exact), Lagrange interpolation of degree q (q + 1 nodes, q odd) on both sides, the
// kernel k[p] = exp(-(p D)^2) kept for |p| <= taps.
//
// A point at u kernel units lies in cell c = floor(u / D) at the fraction f = u / D - c; its
// nodes are c + lo .. c + lo + q (lo = -(q - 1) / 2), weighted by the Lagrange polynomials L_i(f).
// For a target in cell a (fraction tau) and a source in cell a - o (fraction sigma), the lattice
// gives  b = sum_i sum_j L_i(tau) L_j(sigma) k[o + i - j]  instead of K = exp(-((o + tau - sigma)
// D)^2). For |o| <= reach (and by symmetry for -o):
//   E[|o|] >= sup over tau, sigma in [0, 1] of |K - b|               (interpolation and cut),
//   A[|o|] >= sup of sum_i sum_j |L_i(tau)| |L_j(sigma)| k[o + i - j]  (what rounding scales),
//   C[|o|] >= sup of K                                                 (C has reach + 2 entries).
struct LineLatticeTable {
  int q = 0, lo = 0;
  double D = 0.0;
  int taps = 0;
  int reach = 0;        // offsets the certificate covers; beyond, every source counts C[reach + 1]
  double eps_min = 0.0;  // the smallest tolerance this lattice serves
  double lambda = 0.0;   // >= sup_f sum_i |L_i(f)|
  std::vector<double> k;  // 2 taps + 1 values, k[taps + p] = exp(-(p D)^2)
  std::vector<double> E, A, C;
  std::vector<double> inv_denominator;  // 1 / prod_{m != i} (i - m), i = lo .. lo + q
};

// The lattice for tolerance eps: the coarsest that serves it, or null below the smallest
// tolerance any serves. Built at first use (a few milliseconds) and kept.
const LineLatticeTable *line_lattice_table(double eps);

// All lattices, coarsest first (for tests).
int line_lattice_table_count();
const LineLatticeTable &line_lattice_table_at(int index);

// L_i(f) for i = lo .. lo + q into L[0 .. q], the way the lattice computes them (prefix and
// suffix products).
void line_lattice_weights(const LineLatticeTable &t, double f, double *L);

}  // namespace fgtcore
