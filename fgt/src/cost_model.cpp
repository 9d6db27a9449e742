// cost_model.cpp - the engine's step costs, measured with the benchmark's calibration run
// (fgt_bench --calibrate: kernel runs of 32 sources over blocks of 64 targets, expansions of the
// largest order, a tree over 10^6 points) and the crossover sizes measured by timing both
// methods on the estimator's workload for N = M from 100 to 10^4, single thread.
#include "cost_model.h"

#include "simd_exp.h"

namespace fgtcore {

CostModel cost_model(int d) {
  CostModel c;
  // Measured: double kernel 2.1, 3.1, 3.7, 4.5, 4.9, 5.5 ns and float kernel 0.74, 1.04, 0.85,
  // 1.0, 1.7, 2.1 ns per pair for d = 1, 2, 3, 5, 8, 10; expansion terms 0.5 to 0.6 ns.
  // (Tree building, 12.5 to 27 ns per point and level, enters through the crossover.)
  c.pair = (1.7 + 0.4 * d) * 1e-9;
  c.pair_scaled = (1.7 + 0.55 * d) * 1e-9;
  c.pair_float = (0.55 + 0.15 * d) * 1e-9;
  c.term = 0.5e-9;
  if (cpu_has_avx512()) {
    // The AVX-512 kernels (fgt_bench --calibrate on the same machine, AMD EPYC): double kernel
    // 0.60, 0.69, 0.80, 0.99, 1.19, 1.23 ns and float kernel (four targets per pass) 0.36, 0.39,
    // 0.31, 0.35, 0.40, 0.44 ns per pair for d = 1, 2, 3, 5, 8, 10; the exact sum over 10^5 to 3 10^6 sources
    // (fgt_bench --exact) 0.64 to 0.81 ns for d = 2, 3, 5. The other steps are unchanged.
    c.pair = (0.55 + 0.075 * d) * 1e-9;
    c.pair_scaled = (0.55 + 0.1 * d) * 1e-9;
    c.pair_float = (0.30 + 0.015 * d) * 1e-9;
  }
  // Traversal steps (fgt_bench --calibrate): taking a node and bounding one target.
  c.visit = 40e-9;
  c.bound = (2.0 + 0.5 * d) * 1e-9;
  c.build = (12.5 + 1.5 * d) * 1e-9;
  // The exact sum as a whole, for comparisons with absolute costs such as the trees'
  // construction (fgt_bench --calibrate after far pairs stopped costing more than near ones:
  // 1.11, 1.29, 1.43, 1.52, 1.75, 1.74 ns for d = 1, 2, 3, 5, 8, 10). The traversal's own
  // decisions and its hand-over compare costs of the model above with each other, whose
  // ratios match measured times (within about 10 % on the shapes of fgt_bench --shapes).
  c.exact_pair = (cpu_has_avx512() ? 0.62 + 0.025 * d : 1.05 + 0.07 * d) * 1e-9;
  // Measured break-even N * M of direct and tree (both single-threaded, N = M = 100, 300,
  // 1000, ... on the estimator's workload): the tree wins from N = M = 300 on in every
  // dimension, the direct sum at 100 in one and ten dimensions, a draw at 100 in three.
  static const double crossover[11] = {0, 3e4, 1.5e4, 1e4, 1.5e4, 2e4, 2e4, 2.5e4, 2.5e4, 3e4, 3e4};
  // Beyond ten dimensions unmeasured: the direct sum unless the call is large.
  c.crossover = d <= 10 ? crossover[d] : 1e8;
  return c;
}

}  // namespace fgtcore
