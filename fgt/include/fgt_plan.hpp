// fgt_plan.hpp - the plan for C++ callers: a class that owns an fgt_plan and throws instead of
// returning codes (std::bad_alloc for FGT_ERR_OUT_OF_MEMORY, fgt_cxx::Error for the others).
// Header only, over the C interface of fgt.h; the exceptions are thrown in the caller's code.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "fgt.h"

namespace fgt_cxx {

// A refused call: the code and its text ("the Gauss transform failed: <fgt_error_string>").
class Error : public std::runtime_error {
 public:
  explicit Error(int code)
      : std::runtime_error(std::string("the Gauss transform failed: ") + fgt_error_string(code)),
        code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Throws for any code but FGT_OK.
inline void check(int code) {
  if (code == FGT_OK) return;
  if (code == FGT_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
  throw Error(code);
}

// See fgt.h for what each call promises.
class Plan {
 public:
  Plan(int d, std::int64_t n, const double *sources, const double *bandwidths, double eps,
       const fgt_opts *opts = nullptr) {
    check(fgt_plan_create(d, n, sources, bandwidths, eps, opts, &plan_));
  }
  ~Plan() { fgt_plan_destroy(plan_); }
  Plan(const Plan &) = delete;
  Plan &operator=(const Plan &) = delete;

  void set_bandwidths(const double *bandwidths) {
    check(fgt_plan_set_bandwidths(plan_, bandwidths));
  }
  // weights null: every weight 1.
  void execute(const double *weights, std::int64_t m, const double *targets, double *out) {
    check(fgt_plan_execute(plan_, weights, m, targets, out));
  }

 private:
  fgt_plan plan_ = nullptr;
};

}  // namespace fgt_cxx
