/*
 * fgt.h - the Gauss transform: Gaussian sums of many weighted sources at many targets.
 *
 *   g_j = sum_i w_i * exp( - sum_k (y_jk - x_ik)^2 / h_k^2 ),   j = 0 .. M-1
 *
 * with x the N sources and y the M targets, both point matrices of d coordinates per point
 * stored row after row (point i, coordinate k at index i*d + k), and one bandwidth h_k per
 * dimension.
 *
 * Two ways in:
 *   - the plan (fgt_plan_create, fgt_plan_execute, ..., fgt_plan_destroy): sources and
 *     bandwidths once, then any number of executes with new weights, new targets and, between
 *     them, new bandwidths; the plan keeps what it built from the sources (its tree, made at the
 *     first execute that needs one) from one execute to the next; new bandwidths rescale it, and
 *     only bandwidths whose ratios between dimensions change by a factor of two or more make it
 *     be rebuilt. What an execute returns never depends on what the plan did before;
 *   - fgt(), the one-shot call with one bandwidth for all dimensions: the compatibility form,
 *     kept for existing callers (a plan made, executed once and destroyed).
 * C++ callers may use fgt_plan.hpp, a class over the plan that throws instead of returning codes.
 *
 * What a caller may rely on, for every execute of a plan and every call of fgt():
 *   - Every output entry is set; nothing is added to what out[] held, so out[] may hold anything
 *     on entry (NaN included).
 *   - sources, weights, targets and bandwidths are read only and come back unchanged. A plan
 *     keeps its own copy of what it needs: the caller may change or free `sources` and
 *     `bandwidths` as soon as the call that took them has returned.
 *   - The output bits depend on the arguments alone (for a plan: its sources, its current
 *     bandwidths, its tolerance and options, and the execute's weights and targets): the same
 *     on every run and for any number of threads (on the same machine: the vector code paths,
 *     AVX-512, AVX2 and portable, chosen at run time from what the CPU has, round differently;
 *     the environment variable FGT_VECTOR=avx2 or FGT_VECTOR=portable, read once, caps the
 *     choice, e.g. to compare with a machine that lacks AVX-512).
 *   - Accuracy, for a tolerance eps in (0, 1):
 *       * non-negative weights: |out_j - g_j| <= eps * g_j for every target j, relative to that
 *         target's own sum; where eps * g_j is below 1e-300 an absolute error of 1e-300 is
 *         allowed. An output is never negative and never NaN for finite inputs.
 *       * weights of mixed sign: |out_j - g_j| <= eps * sum_i |w_i| * exp(-sum_k ...)
 *         (plus the same 1e-300 allowance).
 *     A tolerance of 0, or below 1e-12, gives the direct sum: every pair evaluated in double
 *     precision, exact up to rounding (a few units in the last place per term). So does any
 *     call small enough that every pair costs only a few milliseconds on one thread (N * M up to
 *     about a million pairs), whatever the tolerance.
 *   - Any d >= 1, N >= 0, M >= 0 and finite bandwidths h_k > 0, however small or large (where
 *     1/h_k overflows, below about 5.6e-309, the sum is exact, pair by pair, at the speed of
 *     any other exact sum). Infinite coordinates contribute their limit, 0, and never crash; so
 *     do NaN coordinates. The accuracy holds wherever the points lie: coordinates far from the
 *     origin compared with the bandwidth (|x| / h of 1e14 and more) lose nothing, as every
 *     difference is formed before it is divided by h.
 *   - Weights of any size and spread (zeros among them): w_i exp(-r^2) counts wherever it is
 *     representable, also where exp(-r^2) alone underflows (w up to 1e300 with r^2 up to about
 *     1500), on every method.
 *   - Overflow and non-finite values, each with one result on every path: an infinite or NaN
 *     weight, or weights whose absolute values sum beyond 2^1023, are refused (FGT_ERR_WEIGHT;
 *     below that no sum can overflow, so every output is finite); a finite coordinate of
 *     magnitude 2^1022 or more is refused (FGT_ERR_COORDINATE; below that no difference
 *     overflows); an infinite or NaN bandwidth is refused (FGT_ERR_BANDWIDTH). fgt() refuses the
 *     same with FGT_BAD_ARGUMENT.
 *   - Extra memory is O((N + M) * d).
 *
 * Threads: the work is spread over the OpenMP threads of the caller's setting
 * (omp_set_num_threads or OMP_NUM_THREADS), or over opts.threads of them; small calls run on
 * the calling thread alone. The results do not depend on the number.
 *
 * Concurrency: the calls on one plan must not overlap (an execute included: a plan keeps
 * working state of its own). Different plans are independent and may be used from different
 * threads at the same time; fgt(), fgt_default_opts(), fgt_error_string() and fgt_version()
 * may be called from any thread at any time.
 *
 * Errors: every call that can fail returns FGT_OK or one of the codes below, and a failing call
 * writes nothing to out[] and leaves the plan as it was. No C++ exception leaves the library.
 */
#ifndef FGT_H
#define FGT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FGT_API __attribute__((visibility("default")))
#else
#define FGT_API
#endif

/* The library's version, and the project's: these three lines are its one source (the build
 * reads them). fgt_version() gives the same as a string, FGT_VERSION_STRING ("1.0.0"). */
#define FGT_VERSION_MAJOR 1
#define FGT_VERSION_MINOR 0
#define FGT_VERSION_PATCH 0
#define FGT_VERSION_TEXT_(x) #x
#define FGT_VERSION_TEXT(x) FGT_VERSION_TEXT_(x)
#define FGT_VERSION_STRING                                                   \
  FGT_VERSION_TEXT(FGT_VERSION_MAJOR) "." FGT_VERSION_TEXT(FGT_VERSION_MINOR) "." \
  FGT_VERSION_TEXT(FGT_VERSION_PATCH)

/* Return codes, one per cause. fgt() itself returns only FGT_OK or FGT_BAD_ARGUMENT. */
enum fgt_status {
  FGT_OK = 0,
  FGT_BAD_ARGUMENT = 1,       /* fgt(): any failure (the one-shot call has this code only) */
  FGT_ERR_DIMENSION = 2,      /* d below 1 */
  FGT_ERR_COUNT = 3,          /* a source or target count below 0 */
  FGT_ERR_BANDWIDTH = 4,      /* a bandwidth that is not a positive finite number (0, negative,
                                 NaN, infinite) */
  FGT_ERR_TOLERANCE = 5,      /* eps NaN or not below 1 */
  FGT_ERR_NULL_POINTER = 6,   /* a pointer needed for a non-empty input or output is null */
  FGT_ERR_OPTIONS = 7,        /* an option outside its range */
  FGT_ERR_OUT_OF_MEMORY = 8,  /* memory could not be had (or a count asks for more than any
                                 array can hold); nothing was changed */
  FGT_ERR_INTERNAL = 9,       /* an unexpected failure inside the library (a bug: please report) */
  FGT_ERR_WEIGHT = 10,        /* a weight infinite or NaN, or sum |w_i| beyond 2^1023 (a sum could
                                 overflow) */
  FGT_ERR_COORDINATE = 11     /* a finite coordinate of magnitude 2^1022 (~4.5e307) or more (a
                                 difference of two coordinates could overflow) */
};

/* How a plan sums. */
enum fgt_method {
  FGT_METHOD_AUTO = 0,       /* chosen per call from the sizes, the dimension and the tolerance;
                                on one thread never much slower than the exact sum (about 1.1
                                times at worst): a traversal whose first sample of targets costs
                                more hands the rest over to the exact sum */
  FGT_METHOD_DIRECT = 1,     /* every pair, exact up to rounding */
  FGT_METHOD_TREE = 2,       /* trees with pruning and, in low dimensions, series expansions */
  FGT_METHOD_TREE_PRUNE = 3  /* trees with pruning only */
};

/* Options of a plan. Fill with fgt_default_opts, then change what you need. */
typedef struct fgt_opts {
  int method;      /* an fgt_method; default FGT_METHOD_AUTO */
  int threads;     /* 0 (default): the caller's OpenMP setting; n > 0: at most n threads */
  int source_leaf; /* points per leaf of the source tree; 0 (default): measured size for d */
  int target_leaf; /* points per leaf of the target tree; 0 (default): measured size for d */
} fgt_opts;

typedef struct fgt_plan_s *fgt_plan;

/* The defaults: automatic method, the caller's threads, measured leaf sizes. */
FGT_API void fgt_default_opts(fgt_opts *opts);

/* Makes a plan for n sources of d coordinates (n * d doubles, row after row) with d bandwidths
 * and the tolerance eps (as for fgt()). opts may be NULL for the defaults. On success *plan
 * holds the new plan; on failure *plan is set to NULL (when plan itself is not NULL). */
FGT_API int fgt_plan_create(int d, int64_t n, const double *sources, const double *bandwidths,
                            double eps, const fgt_opts *opts, fgt_plan *plan);

/* Replaces the plan's d bandwidths; later executes use them. */
FGT_API int fgt_plan_set_bandwidths(fgt_plan plan, const double *bandwidths);

/* out[j] = g_j for the m targets (m * d doubles, row after row) with the given n weights (NULL:
 * every weight 1; zeros allowed). */
FGT_API int fgt_plan_execute(fgt_plan plan, const double *weights, int64_t m,
                             const double *targets, double *out);

/* Frees the plan and everything it holds. NULL is accepted and does nothing. */
FGT_API void fgt_plan_destroy(fgt_plan plan);

/* A short English text for a return code (never NULL; unknown codes get a text too). */
FGT_API const char *fgt_error_string(int code);

/* The library's version, FGT_VERSION_STRING of the build. */
FGT_API const char *fgt_version(void);

/*
 * The compatibility form, kept for existing callers: the same transform with one bandwidth h for
 * every dimension, counts as int, weights required (for N > 0). It makes a plan, executes it once
 * and destroys it, so it gives the results of such a plan; a caller with many transforms over
 * the same sources saves the set-up by keeping a plan. The fourth argument, the three integers
 * after the output and the flag select nothing. Returns FGT_OK, or FGT_BAD_ARGUMENT when d < 1,
 * N < 0, M < 0, h is not a positive finite number, eps is NaN or not below 1, a pointer needed
 * for a non-empty input or output is null, a weight or a coordinate is refused as by the plan,
 * or memory runs out; nothing is written to out[] then.
 */
FGT_API int fgt(int d, int N, int M, int reserved_a, const double *sources, double h,
                const double *weights, const double *targets, double eps, double *out,
                int reserved_b, int reserved_c, int reserved_d, int flag);

#ifdef __cplusplus
}
#endif

#endif /* FGT_H */
