// failing_fgt.cpp - a stand-in for libfgt.so whose plan calls fail, for checking that the
// programs report a failed transform instead of printing numbers. Loaded in place of the real
// library through LD_LIBRARY_PATH. FAILING_FGT_CODE is the code returned (default
// FGT_ERR_INTERNAL); FAILING_FGT_CALL=execute lets create succeed and execute fail.
#include <cstdlib>
#include <cstring>

#include "fgt.h"

namespace {

int failure_code() {
  const char *code = std::getenv("FAILING_FGT_CODE");
  return code != nullptr ? std::atoi(code) : FGT_ERR_INTERNAL;
}

bool fails_at(const char *call) {
  const char *at = std::getenv("FAILING_FGT_CALL");
  return std::strcmp(at != nullptr ? at : "create", call) == 0;
}

int the_plan;  // what a "successful" create hands out

}  // namespace

extern "C" {

void fgt_default_opts(fgt_opts *opts) { std::memset(opts, 0, sizeof *opts); }

int fgt_plan_create(int, int64_t, const double *, const double *, double, const fgt_opts *,
                    fgt_plan *plan) {
  *plan = nullptr;
  if (fails_at("create")) return failure_code();
  *plan = reinterpret_cast<fgt_plan>(&the_plan);
  return FGT_OK;
}

int fgt_plan_set_bandwidths(fgt_plan, const double *) { return failure_code(); }

int fgt_plan_execute(fgt_plan, const double *, int64_t, const double *, double *) {
  return failure_code();
}

void fgt_plan_destroy(fgt_plan) {}

const char *fgt_error_string(int code) {
  return code == FGT_ERR_INTERNAL ? "stand-in internal failure" : "stand-in failure";
}

const char *fgt_version(void) { return "0.0.0"; }

int fgt(int, int, int, int, const double *, double, const double *, const double *, double,
        double *, int, int, int, int) {
  return FGT_BAD_ARGUMENT;
}

}  // extern "C"
