// engine.h - the transform behind the entry point: chooses a method per call and runs it.
#pragma once

#include <cstdint>

namespace fgtcore {

enum class Method {
  automatic,      // chosen by the cost model
  direct,         // every pair (exact)
  tree,           // kd-trees with pruning and, in low dimensions, series expansions
  tree_no_series  // kd-trees with pruning only
};

const char *method_name(Method m);

struct Call {
  int d;
  std::int64_t n, m;
  const double *x;  // sources, n rows of d
  double h;
  const double *w;
  const double *y;  // targets, m rows of d
  double eps;
  double *out;
};

// Leaf sizes of the trees; 0 picks the measured sizes for the dimension.
struct TreeShape {
  int source_leaf = 0, target_leaf = 0;
};

// Runs the transform with the given method (automatic: the cost model's choice) and returns
// the method that ran. Arguments are assumed valid (checked by the entry point). `shape` lets
// tests build deep trees on small inputs.
Method transform(const Call &c, Method method = Method::automatic, TreeShape shape = {});

// The method the cost model picks for a call, without running it.
Method choose_method(const Call &c);

}  // namespace fgtcore
