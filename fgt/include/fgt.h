/*
 * fgt.h - the Gauss transform: Gaussian sums of many weighted sources at many targets.
 *
 *   g_j = sum_i w_i * exp( -|| y_j - x_i ||^2 / h^2 ),   j = 0 .. M-1
 *
 * with x the N sources and y the M targets, both point matrices of d coordinates per point
 * stored row after row (point i, coordinate k at index i*d + k).
 *
 * What a caller may rely on:
 *   - Every output entry is set; nothing is added to what out[] held, so out[] may hold anything
 *     on entry (NaN included).
 *   - sources, weights and targets are read only and come back unchanged.
 *   - The output bits depend on the arguments of the call alone: the same on every run and for
 *     any number of threads (on the same machine: the vectorised and the portable code paths,
 *     chosen by the CPU, round differently).
 *   - Accuracy, for a tolerance eps in (0, 1):
 *       * non-negative weights: |out_j - g_j| <= eps * g_j for every target j, relative to that
 *         target's own sum; where eps * g_j is below 1e-300 an absolute error of 1e-300 is
 *         allowed. An output is never negative and never NaN for finite inputs.
 *       * weights of mixed sign: |out_j - g_j| <= eps * sum_i |w_i| * exp(-||y_j - x_i||^2/h^2)
 *         (plus the same 1e-300 allowance).
 *     A tolerance of 0 or below, or below 1e-12, gives the direct sum: every pair evaluated in
 *     double precision, exact up to rounding (a few units in the last place per term). So does
 *     any call small enough that every pair costs only a few milliseconds on one thread
 *     (N * M up to about a million pairs), whatever the tolerance.
 *   - Any d >= 1, N >= 0, M >= 0 and h > 0. Infinite coordinates contribute their limit, 0, and
 *     never crash; so do NaN coordinates.
 *   - Extra memory is O((N + M) * d).
 *
 * The work is spread over the OpenMP threads of the caller's setting (omp_set_num_threads or
 * OMP_NUM_THREADS); small calls run on the calling thread alone.
 *
 * Return value: FGT_OK, or FGT_BAD_ARGUMENT when d < 1, N < 0, M < 0, h is not a positive
 * number, eps is NaN or not below 1, or a pointer needed for a non-empty input is null. On
 * FGT_BAD_ARGUMENT nothing is written.
 *
 * The fourth argument, the three integers after the output and the flag are accepted for
 * compatibility with existing callers and select nothing.
 */
#ifndef FGT_H
#define FGT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FGT_API __attribute__((visibility("default")))
#else
#define FGT_API
#endif

enum { FGT_OK = 0, FGT_BAD_ARGUMENT = 1 };

FGT_API int fgt(int d, int N, int M, int reserved_a, const double *sources, double h,
                const double *weights, const double *targets, double eps, double *out,
                int reserved_b, int reserved_c, int reserved_d, int flag);

#ifdef __cplusplus
}
#endif

#endif /* FGT_H */
