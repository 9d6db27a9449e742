// workload.h - the estimator's kind of sample: points in a box, logit transformed and divided
// per dimension by sqrt(2) times the normal-reference bandwidth of the reference sample.
#pragma once

#include <cstdint>
#include <vector>

struct Workload {
  int d;
  std::int64_t n, m;
  std::vector<double> sources, targets, weights;
};

// Reference sample of n points (the sources) and data sample of m points (the targets), each a
// mix of a Gaussian peak and a flat background inside the unit box.
Workload make_workload(int d, std::int64_t n, std::int64_t m, std::uint64_t seed);
// The same steps on the side-by-side benchmark's estimator law: per point, with probability 0.3
// a Gaussian peak (mean 0.6, sd 0.05, redrawn until inside the box) on every coordinate, else a
// Beta(1.5, 3) background per coordinate (the same law as there, not the same bits).
Workload make_peak_workload(int d, std::int64_t n, std::int64_t m, std::uint64_t seed);
