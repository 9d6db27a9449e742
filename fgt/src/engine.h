// engine.h - the transform behind the entry point: chooses a method per call and runs it.
#pragma once

#include <cstdint>

namespace fgtcore {

enum class Method {
  automatic,      // chosen by the cost model
  direct,         // every pair (exact)
  tree,           // kd-trees with pruning and, in low dimensions, series expansions
  tree_no_series,  // kd-trees with pruning only
  line,            // one dimension: sorted boxes and expansions (line_sweep.h)
  wide,            // large bandwidths: clusters with per-target series degrees (wide_sum.h)
  grid,            // two and three dimensions: a sparse grid of cells and expansions (grid_sum.h)
  line_lattice,    // one dimension: a lattice, spread, convolved and interpolated (line_lattice.h)
  lattice          // two to four dimensions: an interpolated lattice over the dense region, the
                   // tree for the targets it does not certify (lattice_sum.h)
};

const char *method_name(Method m);

struct Call {
  int d;
  std::int64_t n, m;
  const double *x;  // sources, n rows of d
  double h;         // the bandwidth of every dimension, unless bandwidths is set
  const double *w;
  const double *y;  // targets, m rows of d
  double eps;
  double *out;
  const double *bandwidths = nullptr;  // d bandwidths, one per dimension
};

// Inputs the transform refuses, checked by the entry points: a weight that is infinite or NaN,
// or weights whose absolute values sum beyond kLargestWeightSum (then some sum could overflow);
// a finite coordinate of magnitude kLargestCoordinate or more (then a difference could).
constexpr double kLargestWeightSum = 0x1p1023;
constexpr double kLargestCoordinate = 0x1p1022;
struct Refusal {
  bool weights = false, coordinates = false;
};
// The n weights w (null: all 1) and the coordinates of x (n rows of d; null: not checked) and of
// y (m rows of d), checked together on the caller's threads when they are many.
Refusal refused_inputs(int d, std::int64_t n, const double *w, const double *x, std::int64_t m,
                       const double *y);
bool coordinates_acceptable(int d, std::int64_t n, const double *pts);

// to[i] = from[i] for i < count, on the caller's threads when the array is large (the pages of a
// fresh `to` are then first touched by several threads, not one).
void parallel_copy(const double *from, std::int64_t count, double *to);
void parallel_zero(std::int64_t count, double *to);

// Leaf sizes of the trees; 0 picks the measured sizes for the dimension.
struct TreeShape {
  int source_leaf = 0, target_leaf = 0;
};

// Runs the transform with the given method (automatic: the cost model's choice) and returns
// the method that ran. Arguments are assumed valid (checked by the entry point). `shape` lets
// tests build deep trees on small inputs.
Method transform(const Call &c, Method method = Method::automatic, TreeShape shape = {});

// The method the cost model picks for a call, without running it. A call given to the tree
// method this way still hands over to the exact sum when a sample of its targets shows the
// traversal costing more.
Method choose_method(const Call &c);

// How a prepared source set sums: the method (automatic: the cost model's choice per execute)
// and the trees' leaf sizes.
struct Options {
  Method method = Method::automatic;
  TreeShape shape{};
};

// Sources prepared for many transforms with one bandwidth per dimension: the engine's own copy
// of them and their tree, built at the first execute that needs it and kept from then on. The
// tree holds raw coordinates; new bandwidths only rescale what is derived from it, unless they
// change the ratios between dimensions by a power of two or more, which the tree's splits follow
// (then it is rebuilt). What an execute returns depends on the sources, the current bandwidths,
// the tolerance, the options and its own arguments only, never on earlier calls. Constructors and
// members may throw std::bad_alloc; a member that throws leaves the object as it was.
class Sources {
 public:
  // n sources of d coordinates (row after row), d bandwidths, tolerance eps; arguments are
  // assumed valid (checked by the caller).
  Sources(int d, std::int64_t n, const double *x, const double *h, double eps, Options opts);
  // The same over the caller's sources without a copy: they must outlive the object.
  static Sources view(int d, std::int64_t n, const double *x, const double *h, double eps,
                      Options opts);
  Sources(Sources &&other) noexcept;
  ~Sources();
  Sources(const Sources &) = delete;
  Sources &operator=(const Sources &) = delete;

  int dimension() const;
  std::int64_t count() const;

  // Replaces the d bandwidths for later executes.
  void set_bandwidths(const double *h);

  // out[j] = sum_i w_i exp(-sum_k (y_jk - x_ik)^2 / h_k^2) for the m targets y (row after row);
  // w null means every weight 1. Returns the method that ran.
  Method execute(const double *w, std::int64_t m, const double *y, double *out);
  // The same, but out[] is written only by an execute that returns: one that throws leaves it
  // as it was.
  Method execute_all_or_nothing(const double *w, std::int64_t m, const double *y, double *out);

 private:
  struct State;
  explicit Sources(State *state) : state_(state) {}
  State *state_;
};

}  // namespace fgtcore
