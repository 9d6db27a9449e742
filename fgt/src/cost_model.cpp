// cost_model.cpp - the engine's step costs, measured with the benchmark's calibration run
// (bench/fgt, option --calibrate) on an AVX2 machine, single thread.
#include "cost_model.h"

namespace fgtcore {

CostModel cost_model(int d) {
  // Direct kernel: seconds per pair grow with d through the distance; series: per term and
  // target; visit: per node pair examined; build: per point and tree level.
  const double pair = 0.45e-9 + 0.12e-9 * d;
  return CostModel{pair, 0.35e-9, 20e-9, 4e-9};
}

}  // namespace fgtcore
