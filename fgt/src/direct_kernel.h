// direct_kernel.h - the exact Gaussian sum of a run of sources at a few targets, the inner loop
// of every engine. Vectorised with AVX2 and FMA where the CPU has them, portable otherwise.
#pragma once

#include <cstdint>

namespace fgtcore {

// A run of sources in coordinate-major layout: coordinate k of source i at x[k * stride + i],
// its weight at w[i]. With wexp, the weight is w[i] * 2^wexp[i] (w[i] the mantissa, wexp[i] an
// integer-valued double): weights so large that w exp(-d2) is representable where exp(-d2)
// underflows.
struct SourceRun {
  const double *x;
  std::int64_t stride;
  const double *w;
  std::int64_t begin, end;
  const double *wexp = nullptr;
};

// Targets with coordinate k of target t at y[t * step_t + k * step_k].
struct TargetSet {
  const double *y;
  std::int64_t step_t, step_k;
  std::int64_t count;
};

// How coordinate differences become kernel units in dimension k: (y_k - x_k) * pre[k] *
// factor[k]. factor null: the coordinates are in kernel units already (no product). pre is
// null unless some 1/h_k overflows: then pre[k] is a power of two that keeps both factors
// finite (pre[k] * factor[k] = 1/h_k).
struct Units {
  const double *factor = nullptr;
  const double *pre = nullptr;
};

// out[t] = sum over the run of w_i * exp(-sum_k ((y_tk - x_ik) in kernel units)^2), t <
// targets.count. The difference is taken before scaling, so coinciding points give exactly 1
// at any scale and coordinates far from the origin lose nothing. Each target's sum runs over
// the sources in a fixed order (four interleaved partial sums combined in a fixed order), so
// the result does not depend on threads or on other targets. Pairs whose squared distance is
// infinite or NaN contribute 0; far pairs cost what near pairs cost.
void direct_run(int d, const Units &u, const SourceRun &src, const TargetSet &tgt, double *out);

// The same with the portable scalar loop (std::exp), whatever the CPU.
void direct_run_scalar(int d, const Units &u, const SourceRun &src, const TargetSet &tgt,
                       double *out);

// Whether direct_run uses the vector path on this CPU.
bool direct_run_is_vectorised();

}  // namespace fgtcore

namespace fgtcore {

// out[i] = exp(-d2[i]) for i < n (0 for infinite or NaN d2), vectorised where the CPU allows.
void exp_of_negated(const double *d2, double *out, std::int64_t n);

}  // namespace fgtcore

namespace fgtcore {

// Sources in single precision: coordinates relative to a centre (coordinate k of source i at
// x[k * stride + i]) and weights w[i] in [0, 1]. Optionally (glo and ghi not null) the box of
// each group of 16 consecutive sources of the run, G = ceil((end - begin) / 16) of them: lowest
// and highest coordinate k of group g at glo[k * G + g] and ghi[k * G + g]; then those of each
// run of 16 groups, R = ceil(G / 16) of them: coordinate k of run r at glo[G * d + k * R + r].
struct FloatRun {
  const float *x;
  std::int64_t stride;
  const float *w;
  std::int64_t begin, end;
  const float *glo = nullptr, *ghi = nullptr;
};

// Longest run the float kernel takes.
constexpr std::int64_t kMaxFloatRun = 4096;

// For runs of at most kMaxFloatRun sources: the sum over the run of w_i * exp(-|y_t - x_i|^2)
// equals sum[t] * exp(-offset[t]), where offset[t] is the smallest squared distance of the run to
// target t and sum[t] is evaluated in single precision (eight sources per instruction), so the
// largest term is 1 and only terms below e^-87 of it are dropped. Targets are given relative to
// the same centre as the sources (coordinate k of target t at y[k * step_k + t]). Terms more
// than e^-reach below the largest are dropped as well (reach 87.3 or more: none beyond those),
// whole groups of sources at once where all are. With group boxes the AVX-512 path skips a
// group without forming its distances where its box shows every term beyond reach (the same
// result: the box bounds the float distances as they are rounded). Needs AVX2 and FMA: check
// cpu_has_avx2_fma().
// With cut (not null), terms whose float squared distance exceeds cut[t] are dropped too (the
// caller accounts for them), and the group boxes also skip groups wholly beyond cut[t]; a
// target with no term left gets sum 0 and offset above cut[t].
void direct_run_float(int d, const FloatRun &src, const float *y, std::int64_t step_k,
                      std::int64_t nt, float reach, double *sum, double *offset,
                      const float *cut = nullptr);

}  // namespace fgtcore
