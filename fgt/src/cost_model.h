// cost_model.h - measured costs of the engine's steps, used to choose a method per call and,
// inside the tree method, what to do with each pair of nodes and whether to go on at all.
#pragma once

#include <cstdint>

namespace fgtcore {

struct CostModel {
  double pair;         // one source at one target, double-precision vector kernel, seconds
  double pair_scaled;  // the same with a bandwidth per dimension (one product more)
  double pair_float;   // the same with the float kernel
  double term;         // one expansion term at one target
  double visit;        // one source node taken from a traversal's stack
  double bound;        // one target bounded against a node's box
  double build;        // one point through one level of a tree's construction
  double exact_pair;   // one pair of the exact sum over all sources (what the exact method costs)
  double crossover;    // N * M below which the direct sum beats the tree method
};

// The costs for dimension d (single thread, on the vector path in use; see cost_model.cpp).
CostModel cost_model(int d);

}  // namespace fgtcore
