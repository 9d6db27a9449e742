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

// Ascending, stable, in-place bubble sort (passes over a shrinking prefix until one exchanges
// nothing). Does nothing for n < 2.
void bubblesort(double *values, int n);

// Normal-reference bandwidths: bandwidths[k] = 1.06 * min(sd, IQR / 1.34) * n^-0.2 per
// dimension, with the quartiles read from the sorted column at fixed weights. Needs n >= 2
// (with fewer points nothing is written). The points are not changed. d <= 0 writes nothing.
void nrd(int n, int d, double *bandwidths, const double *points);

// Maximum-likelihood signal fraction of the mixture (1 - a) * background + a * signal by damped
// Newton passes from the fraction fit[0] (a negative start is taken as 0).
// Writes fit[0] = n * a_hat, fit[1] = n / sqrt(-D2), fit[2] = 2 * (L1 - L0); all three are 0 when
// n <= 0 or the score at zero is not positive. When the likelihood has no maximum (no event's
// signal density below its background density) all three are returned as non-finite values.
void findmle(int n, double *fit, const double *background, const double *signal);

// Exact Gaussian sum, accumulated: out[i] += sum_j exp(-sum_k (src[j,k] - tgt[i,k])^2), each
// target's sum added in source order. Counts <= 0 leave out unchanged; d <= 0 adds the source
// count to every entry.
void dnp(int nsrc, int ntgt, int d, const double *src, const double *tgt, double *out);

}  // namespace stats
