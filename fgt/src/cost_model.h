// cost_model.h - measured costs of the engine's steps, used to choose a method per call and,
// inside the tree method, what to do with each pair of nodes.
#pragma once

#include <cstdint>

namespace fgtcore {

struct CostModel {
  double pair;       // one source at one target with the vector direct kernel, seconds
  double term;       // one expansion term at one target
  double visit;      // one node pair examined by the traversal
  double build;      // one point placed in a tree (per level)
};

// The costs for dimension d on this machine class (single thread).
CostModel cost_model(int d);

}  // namespace fgtcore
