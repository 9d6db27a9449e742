/* plan_example.c - the Gauss transform through a plan, checked against the sum done by hand.
 *
 * Makes a plan over 20000 sources in two dimensions with one bandwidth per dimension, executes it
 * at 1000 targets, then changes the bandwidths and executes again with new weights; each time
 * every result must lie within the tolerance of the direct sum this program computes itself.
 * Exit status 0 when they do, 1 otherwise (or when a call fails, with its message).
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fgt.h>

enum { D = 2, N = 20000, M = 1000 };

/* Reproducible points in [0, 1) without depending on the C library's rand(). */
static double next_uniform(unsigned long *state) {
  *state = (*state * 1103515245UL + 12345UL) % 2147483648UL;
  return (double)*state / 2147483648.0;
}

/* g_j = sum_i w_i exp(-sum_k (y_jk - x_ik)^2 / h_k^2), every pair. */
static double direct_sum(const double *x, const double *w, const double *y, const double *h) {
  double g = 0.0;
  int i, k;
  for (i = 0; i < N; ++i) {
    double d2 = 0.0;
    for (k = 0; k < D; ++k) {
      const double t = (y[k] - x[i * D + k]) / h[k];
      d2 += t * t;
    }
    g += w[i] * exp(-d2);
  }
  return g;
}

/* The largest error of out relative to the direct sums. */
static double worst_error(const double *x, const double *w, const double *y, const double *h,
                          const double *out) {
  double worst = 0.0;
  int j;
  for (j = 0; j < M; ++j) {
    const double g = direct_sum(x, w, y + j * D, h);
    const double e = fabs(out[j] - g) / g;
    if (e > worst) worst = e;
  }
  return worst;
}

int main(void) {
  static double x[N * D], y[M * D], w[N], out[M];
  const double h1[D] = {0.05, 0.1}, h2[D] = {0.2, 0.15};
  const double eps = 1e-3;
  unsigned long seed = 7;
  fgt_plan plan = NULL;
  double e1, e2;
  int i, status;

  for (i = 0; i < N * D; ++i) x[i] = next_uniform(&seed);
  for (i = 0; i < M * D; ++i) y[i] = next_uniform(&seed);

  /* Sources and bandwidths once; NULL options take the defaults. */
  status = fgt_plan_create(D, N, x, h1, eps, NULL, &plan);
  if (status != FGT_OK) {
    fprintf(stderr, "fgt_plan_create: %s\n", fgt_error_string(status));
    return 1;
  }

  /* NULL weights: every weight 1. */
  for (i = 0; i < N; ++i) w[i] = 1.0;
  status = fgt_plan_execute(plan, NULL, M, y, out);
  if (status == FGT_OK) {
    e1 = worst_error(x, w, y, h1, out);
    /* New bandwidths and weights for the same sources. */
    for (i = 0; i < N; ++i) w[i] = 0.5 + x[i * D];
    status = fgt_plan_set_bandwidths(plan, h2);
    if (status == FGT_OK) status = fgt_plan_execute(plan, w, M, y, out);
  }
  fgt_plan_destroy(plan);
  if (status != FGT_OK) {
    fprintf(stderr, "fgt: %s\n", fgt_error_string(status));
    return 1;
  }
  e2 = worst_error(x, w, y, h2, out);

  printf("fgt %s: largest relative errors %.2e and %.2e (tolerance %.0e)\n", fgt_version(), e1, e2,
         eps);
  return e1 <= eps && e2 <= eps ? 0 : 1;
}
