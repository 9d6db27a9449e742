// plan.cpp - the plan interface: argument checks, the plan's own copy of sources and
// bandwidths, and executes through the engine. No exception leaves these functions.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "engine.h"
#include "fgt.h"

struct fgt_plan_s {
  int d = 0;
  std::int64_t n = 0;
  std::vector<double> sources;     // the caller's sources, row after row
  std::vector<double> bandwidths;  // d of them
  double eps = 0.0;
  fgt_opts opts{};
  // Working buffers, kept between executes: sources and targets divided by the bandwidths.
  std::vector<double> scaled_sources, scaled_targets, ones;
  bool scaled_current = false;  // scaled_sources matches the bandwidths
};

namespace {

int check_bandwidths(int d, const double *h) {
  if (h == nullptr) return FGT_ERR_NULL_POINTER;
  for (int k = 0; k < d; ++k)
    if (!(h[k] > 0.0)) return FGT_ERR_BANDWIDTH;
  return FGT_OK;
}

int check_opts(const fgt_opts &o) {
  if (o.method < FGT_METHOD_AUTO || o.method > FGT_METHOD_TREE_PRUNE) return FGT_ERR_OPTIONS;
  if (o.threads < 0 || o.source_leaf < 0 || o.target_leaf < 0) return FGT_ERR_OPTIONS;
  return FGT_OK;
}

fgtcore::Method engine_method(int m) {
  switch (m) {
    case FGT_METHOD_DIRECT:
      return fgtcore::Method::direct;
    case FGT_METHOD_TREE:
      return fgtcore::Method::tree;
    case FGT_METHOD_TREE_PRUNE:
      return fgtcore::Method::tree_no_series;
    default:
      return fgtcore::Method::automatic;
  }
}

// Divides coordinate k of every row by h[k] (a division, not a product with the reciprocal, so
// the scaled values are those a caller dividing by hand would pass).
void divide_rows(int d, std::int64_t rows, const double *in, const double *h, double *out) {
  for (std::int64_t i = 0; i < rows; ++i)
    for (int k = 0; k < d; ++k) out[i * d + k] = in[i * d + k] / h[k];
}

// Sets the OpenMP thread count for the lifetime of the object, when asked to.
class ThreadLimit {
 public:
  explicit ThreadLimit(int threads) : saved_(threads > 0 ? omp_get_max_threads() : 0) {
    if (threads > 0) omp_set_num_threads(threads);
  }
  ~ThreadLimit() {
    if (saved_ > 0) omp_set_num_threads(saved_);
  }
  ThreadLimit(const ThreadLimit &) = delete;
  ThreadLimit &operator=(const ThreadLimit &) = delete;

 private:
  int saved_;
};

}  // namespace

extern "C" {

void fgt_default_opts(fgt_opts *opts) {
  if (opts == nullptr) return;
  opts->method = FGT_METHOD_AUTO;
  opts->threads = 0;
  opts->source_leaf = 0;
  opts->target_leaf = 0;
}

int fgt_plan_create(int d, int64_t n, const double *sources, const double *bandwidths, double eps,
                    const fgt_opts *opts, fgt_plan *plan) {
  if (plan == nullptr) return FGT_ERR_NULL_POINTER;
  *plan = nullptr;
  if (d < 1) return FGT_ERR_DIMENSION;
  if (n < 0) return FGT_ERR_COUNT;
  if (n > 0 && sources == nullptr) return FGT_ERR_NULL_POINTER;
  if (const int bad = check_bandwidths(d, bandwidths); bad != FGT_OK) return bad;
  if (std::isnan(eps) || !(eps < 1.0)) return FGT_ERR_TOLERANCE;
  fgt_opts o;
  fgt_default_opts(&o);
  if (opts != nullptr) o = *opts;
  if (const int bad = check_opts(o); bad != FGT_OK) return bad;
  try {
    fgt_plan p = new fgt_plan_s;
    p->d = d;
    p->n = n;
    p->sources.assign(sources, sources + static_cast<std::size_t>(n) * d);
    p->bandwidths.assign(bandwidths, bandwidths + d);
    p->eps = eps;
    p->opts = o;
    *plan = p;
    return FGT_OK;
  } catch (const std::bad_alloc &) {
    return FGT_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return FGT_ERR_INTERNAL;
  }
}

int fgt_plan_set_bandwidths(fgt_plan plan, const double *bandwidths) {
  if (plan == nullptr) return FGT_ERR_NULL_POINTER;
  if (const int bad = check_bandwidths(plan->d, bandwidths); bad != FGT_OK) return bad;
  for (int k = 0; k < plan->d; ++k) {
    if (plan->bandwidths[k] != bandwidths[k]) plan->scaled_current = false;
    plan->bandwidths[k] = bandwidths[k];
  }
  return FGT_OK;
}

int fgt_plan_execute(fgt_plan plan, const double *weights, int64_t m, const double *targets,
                     double *out) {
  if (plan == nullptr) return FGT_ERR_NULL_POINTER;
  if (m < 0) return FGT_ERR_COUNT;
  if (m > 0 && (targets == nullptr || out == nullptr)) return FGT_ERR_NULL_POINTER;
  try {
    const int d = plan->d;
    const std::int64_t n = plan->n;
    const double *h = plan->bandwidths.data();
    if (!plan->scaled_current) {
      plan->scaled_sources.resize(plan->sources.size());
      divide_rows(d, n, plan->sources.data(), h, plan->scaled_sources.data());
      plan->scaled_current = true;
    }
    plan->scaled_targets.resize(static_cast<std::size_t>(m) * d);
    divide_rows(d, m, targets, h, plan->scaled_targets.data());
    const double *w = weights;
    if (w == nullptr && n > 0) {
      plan->ones.assign(static_cast<std::size_t>(n), 1.0);
      w = plan->ones.data();
    }
    const ThreadLimit limit(plan->opts.threads);
    const fgtcore::Call call{d,   n,  m, plan->scaled_sources.data(), 1.0, w,
                             plan->scaled_targets.data(), plan->eps, out};
    fgtcore::transform(call, engine_method(plan->opts.method),
                       fgtcore::TreeShape{plan->opts.source_leaf, plan->opts.target_leaf});
    return FGT_OK;
  } catch (const std::bad_alloc &) {
    return FGT_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return FGT_ERR_INTERNAL;
  }
}

void fgt_plan_destroy(fgt_plan plan) { delete plan; }

const char *fgt_error_string(int code) {
  switch (code) {
    case FGT_OK:
      return "no error";
    case FGT_BAD_ARGUMENT:
      return "an argument was refused";
    case FGT_ERR_DIMENSION:
      return "the dimension must be at least 1";
    case FGT_ERR_COUNT:
      return "a point count must not be negative";
    case FGT_ERR_BANDWIDTH:
      return "every bandwidth must be a positive number";
    case FGT_ERR_TOLERANCE:
      return "the tolerance must be a number below 1";
    case FGT_ERR_NULL_POINTER:
      return "a pointer needed for a non-empty input or output is null";
    case FGT_ERR_OPTIONS:
      return "an option is outside its range";
    case FGT_ERR_OUT_OF_MEMORY:
      return "out of memory";
    case FGT_ERR_INTERNAL:
      return "internal error in the transform library";
    default:
      return "unknown error code";
  }
}

const char *fgt_version(void) { return FGT_VERSION_STRING; }

}  // extern "C"
