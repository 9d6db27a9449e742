// plan_once.h - one transform over the caller's own sources, for the one-shot entry point.
#pragma once

#include <cstdint>

// What fgt_plan_create (default options), fgt_plan_execute and fgt_plan_destroy compute
// together, and what they refuse (with the weights checked before the sources' coordinates),
// without the plan's copy of the sources: they are read during the call only.
int fgt_transform_once(int d, std::int64_t n, const double *sources, const double *bandwidths,
                       double eps, const double *weights, std::int64_t m, const double *targets,
                       double *out);
