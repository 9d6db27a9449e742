// cost_model.cpp - the engine's step costs, measured with the benchmark's calibration run
// (fgt_bench --calibrate: kernel runs of 32 sources over blocks of 64 targets, expansions of the
// largest order, a tree over 10^6 points) and the crossover sizes measured by timing both
// methods on the estimator's workload for N = M from 100 to 10^4, single thread.
#include "cost_model.h"

namespace fgtcore {

CostModel cost_model(int d) {
  CostModel c;
  // Measured: double kernel 2.1, 3.1, 3.7, 4.5, 4.9, 5.5 ns and float kernel 0.74, 1.04, 0.85,
  // 1.0, 1.7, 2.1 ns per pair for d = 1, 2, 3, 5, 8, 10; expansion terms 0.5 to 0.6 ns;
  // tree building 12.5, 16, 27 ns per point and level for d = 1, 3, 10.
  c.pair = (1.7 + 0.4 * d) * 1e-9;
  c.pair_float = (0.55 + 0.15 * d) * 1e-9;
  c.term = 0.5e-9;
  c.build = (11.0 + 1.6 * d) * 1e-9;
  // Measured break-even N * M of direct and tree: about 5e4 (d = 1), 1e5 (2), 3e5 (3),
  // 3e6 (5) and 1e8 (10); interpolated between.
  static const double crossover[11] = {0, 5e4, 1e5, 3e5, 1e6, 3e6, 6e6, 1.2e7, 2.5e7, 5e7, 1e8};
  c.crossover = d <= 10 ? crossover[d] : 1e8;
  return c;
}

}  // namespace fgtcore
