// grid_expansion.h - the expansions of the grid method (two and three dimensions): per axis the
// one-dimensional pair bound of line_expansion.h, the tensor moments of a source cell, the
// translation into a target cell's polynomial applied axis after axis, its evaluation.
//
// In kernel units the Gaussian factorises over the axes,
//
//   exp(-|y - x|^2) = prod_k exp(-D_k^2) exp(-t_k^2) exp(-s_k^2) exp(2 D_k s_k) exp(2 t_k (s_k - D_k))
//
// (source offsets s = x - a from the source cell's centre a, target offsets t = y - b, D = b - a),
// and each axis is expanded as on the line: exp(2 D s) by q terms in s, exp(2 t (s - D)) by p
// terms in t. Each axis' factor is then within relative rho_k = rho_p(aL) + rho_q(aM) (1 + rho_p(aL))
// of its exact value (|T_p(z)| <= (1 + rho_p) e^z) for every source, so the product of the d factors is within
// prod_k (1 + rho_k) - 1 of the exact term: relative to the pair's own contribution, as the weights
// are non-negative. The moments mu[j_0 .. j_(d-1)] = sum_i w_i exp(-|s_i|^2) prod_k s_ik^(j_k) of a
// source cell carry everything a target cell needs; the translation is one small matrix per axis
// (its entries depend on D_k and the orders only), applied to the tensor one axis at a time.
// Rounding is bounded relative to the sum of the absolute values of all products, which exceeds
// the exact value by at most prod_k e^(2 (aM_k + aL_k)) (the `spread`). The loops themselves
// are in grid_kernels.cpp.
#pragma once

#include <cstdint>

namespace fgtcore {

// Most terms per axis of either polynomial.
constexpr int kGridMaxOrder = 20;
constexpr int kGridMaxMoments = 2 * kGridMaxOrder - 1;

struct AxisOrders {
  int p = 0, q = 0;     // terms in t and in s; p == 0: no orders up to kGridMaxOrder meet the budget
  double rho = 0.0;     // the bound rho_p(aL) + rho_q(aM) (1 + rho_p(aL)) the orders reach
  double spread = 1.0;  // e^(2 (aM + aL)): absolute values of the products over the exact value
};

// The orders with rho < budget and the fewest multiply-adds p (p + q - 1) of a translation, for
// centres |D| apart and half-widths r on both sides.
AxisOrders grid_axis_orders(double D, double r, double budget);

// The translation along one axis as a matrix: T[j * P + n] for j < M, n < P, such that the
// coefficient of t^n is sum_j T[j][n] mu_j, with exp(-D^2) included; zero for n >= p and for
// j >= p + q - 1 (M >= p + q - 1, P >= p). Each row j holds the P coefficients one moment
// feeds, side by side (the vector loops take them as one or a few vectors).
void grid_axis_matrix(double D, int p, int q, int P, int M, double *T);

// mu[sum_k j_k M^(d-1-k)] = sum_i w_i exp(-|s_i|^2) prod_k s_ik^(j_k) for j_k < M, over n
// sources with offsets s (row after row, d per source). d is 2 or 3.
void grid_moments(int d, const double *s, const double *w, std::int64_t n, int M, double *mu);

// One input of a translation along an axis: its tensor, the matrix of its offset
// (grid_axis_matrix) and the moments of the axis that matrix takes (p + q - 1).
struct AxisInput {
  const double *data;
  const double *T;
  int mj;
};

// out[x][n] = sum_c sum_(j < mj_c) T_c[j][n] in_c[j][x] for x < X, n < P: each input a tensor
// whose first index j is the axis translated (rows of X entries, the other indices), the
// output that tensor with j moved to the end as n. The sum over j is taken first per input,
// then the inputs are added in the given order. Applied to the moments [j_0][j_1]..[j_(d-1)]
// axis after axis, the indices turn round and the last stage leaves [n_0]..[n_(d-1)].
void grid_translate(const AxisInput *in, int count, int P, std::int64_t X, double *out);

// out[j] = exp(-|t_j|^2) sum_n A[n] prod_k t_jk^(n_k) for count targets with offsets t (row after
// row, d per target); A has P^d entries, index sum_k n_k P^(d-1-k). d is 2 or 3.
void grid_evaluate(int d, const double *A, int P, const double *t, std::int64_t count,
                   double *out);

}  // namespace fgtcore
