// stats.h - the numeric building blocks of the estimator, and the exact direct Gaussian sum.
//
// Small free functions over signed counts and raw arrays of doubles. Point matrices hold point i,
// coordinate k at index i*d + k. None of them validates its arguments; each one's limits are
// stated beside it, and degenerate arithmetic passes through as IEEE infinities and NaNs.
// Index arithmetic is done in 64 bits, so count * d may exceed 2^31.
#pragma once

namespace stats {

// Normal density at x: exp((d * -0.5 * d) / sigma / sigma) * (0.3989423 / sigma), d = x - mean.
double dnorm(double x, double mean, double sigma);

// Normal distribution function by a three-regime approximation (series for z < 0.5, a
// square-root form for z < 3, an asymptotic tail beyond), evaluated with long double
// intermediates. Not an exact error function: it departs from one by up to about 3e-5 and jumps
// at z = 0.5 and z = 3.
double pnorm(double x, double mean, double sigma);

// Truncated-normal signal density of each of count points (raw coordinates):
// out[i] = (1 / P_box) * prod_k dnorm(points[i,k], means[k], widths[k]), with
// P_box = prod_k (pnorm(upper[k]) - pnorm(lower[k])). Points are not tested against the box.
// count <= 0 leaves out untouched.
void dsignal(int count, int d, const double *means, const double *widths, const double *lower,
             const double *upper, const double *points, double *out);

// Logit map t = log((x - lower) / (upper - x)), in place, of every reference row and every data
// row; jacobian[j] = prod_k (upper - lower) * e^t / (1 + e^t)^2 for every data row j.
void transform(int nref, int ndata, int d, const double *lower, const double *upper, double *ref,
               double *data, double *jacobian);

// Sample standard deviation, one pass: sqrt((S2 - S1^2 / n) / (n - 1)). NaN for n < 2.
double sd(const double *values, int n);

// Normal-reference bandwidths: bandwidths[k] = (m * 1.06) * n^-0.2 per dimension, where m is
// r = (q3 - q1) / 1.34 unless r > sd, then sd. With i1 = floor(n/4), i3 = floor(3n/4) and c the
// sorted column: q1 = 0.75 c[i1] + 0.25 c[i1+1], q3 = 0.25 c[i3-1] + 0.75 c[i3]. The column is
// ordered exactly as passes of an ascending, stable bubble sort would order it (also with NaNs, which those passes
// never move), at O(n log n) cost. Large samples spread the dimensions over OpenMP threads; the
// bits do not depend on the thread count. Needs n >= 2: with fewer points nothing is written and
// nothing is read. The points are not changed. d <= 0 writes nothing.
void nrd(int n, int d, double *bandwidths, const double *points);

// The order of every column, sorted once for nrd_of_resample: order[k * n + r] is the row of
// points whose coordinate k is the r-th smallest, ties in row order (a NaN counts as larger than
// every number). order holds n * d entries; n <= 0 or d <= 0 writes nothing.
void column_order(int n, int d, const double *points, int *order);

// Normal-reference bandwidths of a resample of the n points given by multiplicities: row i taken
// counts[i] >= 0 times, the resample's size N the sum of the counts (the rows' order in the
// resample does not matter). order is the points' column_order. For columns without NaN this is
// nrd of the resampled point matrix: the quartiles are exactly the values its sorted columns
// give (N in place of n in i1, i3 and N^-0.2); the standard deviation comes from the sums of
// counts[i] * x and counts[i] * x^2 over the rows (in fixed blocks of rows), equal to nrd's
// row-order sums up to rounding. O(n) per dimension, no sorting; large samples are spread over OpenMP threads, the bits
// independent of the thread count. N < 2, n <= 0 or d <= 0 writes nothing.
void nrd_of_resample(int n, int d, double *bandwidths, const double *points, const int *order,
                     const int *counts);

// Maximum-likelihood signal fraction of the mixture (1 - a) * background + a * signal by damped
// Newton passes (half step, halved again while below zero; stop once a step is <= 1e-7) from the
// fraction fit[0]. A negative start is taken as 0; a NaN start gives NaN results.
// Writes fit[0] = n * a_hat, fit[1] = n / sqrt(-D2) with D2 of the last pass,
// fit[2] = 2 * (L1 - L0). The fraction is not capped at 1.
// All three are 0 when n <= 0 or the score at zero, sum (s - b) / b, is not positive (NaN too).
// No maximum: when the score at zero is positive but no event has signal < background, the
// likelihood grows without bound and there is no estimate; this is detected before any pass and
// all three entries are set to NaN (the iteration itself would only end once its sums overflow
// into NaN).
void findmle(int n, double *fit, const double *background, const double *signal);

// Exact Gaussian sum, accumulated: out[i] += sum_j exp(-sum_k (src[j,k] - tgt[i,k])^2), each
// target's sum added in source order. Targets may be spread over OpenMP threads; the bits are
// those of the plain sequential loop for any thread count. Counts <= 0 leave out unchanged;
// d <= 0 adds 1 per source to every entry.
void dnp(int nsrc, int ntgt, int d, const double *src, const double *tgt, double *out);

}  // namespace stats
