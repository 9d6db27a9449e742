// lattice_tables.h - the one-dimensional error tables of the interpolated lattice: for a target
// in one lattice cell and a source a given number of cells away, bounds on the kernel, on its
// lattice approximation and on their difference, sup over every position in the two cells.
#pragma once

#include <vector>

namespace fgtcore {

// One lattice: nodes D kernel units apart, Lagrange interpolation of odd degree q on the q + 1
// nodes around a point's cell (from (q - 1) / 2 nodes before the cell's left node to (q + 1) / 2
// after it), the kernel exp(-(a D)^2) between nodes a apart, cut beyond `taps` nodes.
struct LatticeConfig {
  int q;
  double spacing;  // D, a power of two (kernel units over D are then exact)
  int taps;        // the kernel's half width in nodes: k[a] for |a| <= taps
};

// The tables for offsets o = 0 .. size() - 1 between the target's cell and the source's cell
// (symmetric in o): with K1 = exp(-(t - s)^2) and b(t, s) the lattice's value,
//   kernel[o]    >= sup max(K1, |b|)
//   error[o]     >= sup |K1 - b|
//   magnitude[o] >= max(kernel[o] + error[o], sup sum_a sum_b |L_a(t)| |L_b(s)| k[a - b])
// sampled on a fine grid of positions in each pair of cells, with a margin from bounds of the
// second derivatives and a safety factor. Beyond `reach` (taps + q) b is 0 and the kernel alone
// counts: kernel = error = exp(-((o - 1) D)^2).
struct LatticeTables {
  LatticeConfig config;
  int reach = 0;  // taps + q: offsets beyond have b = 0
  std::vector<double> k;  // k[a] = exp(-(a D)^2), a = 0 .. taps
  std::vector<double> kernel, error, magnitude;
  double lebesgue = 0.0;  // sup over [0, 1] of sum_a |L_a|
};

// The lattices the transform uses, from the coarsest: index 0 .. lattice_config_count() - 1.
int lattice_config_count();
LatticeConfig lattice_config(int index);

// The tables of a lattice, computed at first use (a few milliseconds) and kept.
const LatticeTables &lattice_tables(int index);

// The Lagrange weights of the q + 1 nodes around a point at fraction tau in [0, 1] of its cell:
// L_j = prod_{i != j} (tau - r_i) / (r_j - r_i), r_i = i - (q - 1) / 2, from prefix and suffix
// products of the differences (about 3q + 1 rounding steps each).
template <int Q>
inline void lattice_weights_q(double tau, double *L) {
  constexpr int P = Q + 1, lo = -(Q - 1) / 2;
  constexpr auto inverse = [](int j) {
    double f = 1.0;
    for (int i = 2; i <= j; ++i) f *= i;
    for (int i = 2; i <= Q - j; ++i) f *= i;
    return ((Q - j) % 2 ? -1.0 : 1.0) / f;
  };
  double dd[P], pre[P], suf[P];
  for (int i = 0; i < P; ++i) dd[i] = tau - (lo + i);
  pre[0] = 1.0;
  for (int i = 1; i < P; ++i) pre[i] = pre[i - 1] * dd[i - 1];
  suf[P - 1] = 1.0;
  for (int i = P - 2; i >= 0; --i) suf[i] = suf[i + 1] * dd[i + 1];
  for (int j = 0; j < P; ++j) L[j] = pre[j] * suf[j] * inverse(j);
}
void lattice_weights(int q, double tau, double *L);

// b(t, s) for a target at fraction tau of its cell and a source at fraction sigma of the cell
// o cells before it (for the tests).
double lattice_pair(const LatticeTables &t, int o, double tau, double sigma);

}  // namespace fgtcore
