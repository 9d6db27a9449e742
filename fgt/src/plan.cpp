// plan.cpp - the plan interface: argument checks, then the engine's prepared sources. No
// exception leaves these functions.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine.h"
#include "fgt.h"
#include "plan_once.h"

struct fgt_plan_s {
  std::unique_ptr<fgtcore::Sources> sources;
  fgt_opts opts{};
};

namespace {

// Whether rows of d doubles, `rows` of them, fit in one array (their byte count in a ptrdiff_t).
bool fits_in_memory(int d, std::int64_t rows) {
  const std::int64_t most = PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(double));
  return rows <= most / d;
}

// Runs f and turns what it throws into a return code: the only exit of the library's C++ code.
template <class F>
int guarded(F &&f) {
  try {
    f();
    return FGT_OK;
  } catch (const std::bad_alloc &) {
    return FGT_ERR_OUT_OF_MEMORY;
  } catch (const std::length_error &) {  // a size beyond what a container can hold
    return FGT_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return FGT_ERR_INTERNAL;
  }
}

int check_bandwidths(int d, const double *h) {
  if (h == nullptr) return FGT_ERR_NULL_POINTER;
  for (int k = 0; k < d; ++k)
    if (!(h[k] > 0.0) || std::isinf(h[k])) return FGT_ERR_BANDWIDTH;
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

// The checks of an execute, then the transform; `x`, when not null, the sources, checked with
// the execute's own inputs (the one-shot call).
int execute_checked(fgtcore::Sources &sources, int threads, const double *x, const double *weights,
                    int64_t m, const double *targets, double *out) {
  if (m < 0) return FGT_ERR_COUNT;
  if (m > 0 && (targets == nullptr || out == nullptr)) return FGT_ERR_NULL_POINTER;
  if (!fits_in_memory(sources.dimension(), m)) return FGT_ERR_OUT_OF_MEMORY;
  // The checks run on the call's threads too: a plan limited to one thread wakes no others.
  const ThreadLimit limit(threads);
  const fgtcore::Refusal refused = fgtcore::refused_inputs(
      sources.dimension(), sources.count(), weights, x, m, targets);
  if (refused.weights) return FGT_ERR_WEIGHT;
  if (refused.coordinates) return FGT_ERR_COORDINATE;
  if (m == 0) return FGT_OK;
  return guarded([&] {
    // A failure on the way (memory) leaves out[] as it was.
    sources.execute_all_or_nothing(weights, m, targets, out);
  });
}

}  // namespace

int fgt_transform_once(int d, int64_t n, const double *sources, const double *bandwidths,
                       double eps, const double *weights, int64_t m, const double *targets,
                       double *out) {
  // The checks of fgt_plan_create with default options, then those of fgt_plan_execute.
  if (d < 1) return FGT_ERR_DIMENSION;
  if (n < 0) return FGT_ERR_COUNT;
  if (n > 0 && sources == nullptr) return FGT_ERR_NULL_POINTER;
  if (const int bad = check_bandwidths(d, bandwidths); bad != FGT_OK) return bad;
  if (std::isnan(eps) || !(eps < 1.0)) return FGT_ERR_TOLERANCE;
  if (!fits_in_memory(d, n)) return FGT_ERR_OUT_OF_MEMORY;
  int status = FGT_OK;
  const int failed = guarded([&] {
    // The caller's sources are read during this call only: no copy of them.
    fgtcore::Sources s = fgtcore::Sources::view(d, n, sources, bandwidths, eps, fgtcore::Options{});
    status = execute_checked(s, 0, sources, weights, m, targets, out);
  });
  return failed != FGT_OK ? failed : status;
}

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
  if (!fits_in_memory(d, n)) return FGT_ERR_OUT_OF_MEMORY;
  int refused = FGT_OK;
  const int status = guarded([&] {
    const ThreadLimit limit(o.threads);
    std::unique_ptr<fgt_plan_s> p(new fgt_plan_s);
    const fgtcore::Options eo{engine_method(o.method),
                              fgtcore::TreeShape{o.source_leaf, o.target_leaf}};
    p->sources.reset(new fgtcore::Sources(d, n, sources, bandwidths, eps, eo));
    // Checked once the copy exists, so that sizes beyond memory fail before anything is read.
    if (!fgtcore::coordinates_acceptable(d, n, sources)) {
      refused = FGT_ERR_COORDINATE;
      return;
    }
    p->opts = o;
    *plan = p.release();
  });
  return status != FGT_OK ? status : refused;
}

int fgt_plan_set_bandwidths(fgt_plan plan, const double *bandwidths) {
  if (plan == nullptr) return FGT_ERR_NULL_POINTER;
  if (const int bad = check_bandwidths(plan->sources->dimension(), bandwidths); bad != FGT_OK)
    return bad;
  return guarded([&] { plan->sources->set_bandwidths(bandwidths); });
}

int fgt_plan_execute(fgt_plan plan, const double *weights, int64_t m, const double *targets,
                     double *out) {
  if (plan == nullptr) return FGT_ERR_NULL_POINTER;
  return execute_checked(*plan->sources, plan->opts.threads, nullptr, weights, m, targets, out);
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
    case FGT_ERR_WEIGHT:
      return "a weight is infinite or NaN, or the weights' absolute values sum beyond 2^1023";
    case FGT_ERR_COORDINATE:
      return "a finite coordinate is 2^1022 (about 4.5e307) or more in magnitude";
    default:
      return "unknown error code";
  }
}

const char *fgt_version(void) { return FGT_VERSION_STRING; }

}  // extern "C"
