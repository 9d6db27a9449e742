"""The Gaussian kernel density estimator over the transform, with scikit-learn's interface.

Kernel: a product of normal densities with standard deviation sigma_k in dimension k (the
bandwidths, attribute bandwidth_). The density at y is

    f(y) = sum_i w_i prod_k N(y_k; x_ik, sigma_k^2) / sum_i w_i

which is the transform with h_k = sqrt(2) sigma_k times (2 pi)^(-d/2) / prod_k sigma_k / sum w.
"""

import math

import numpy as np

from ._fgt import ERR_BANDWIDTH, ERR_TOLERANCE, Plan, error_string

SQRT2 = 1.4142135623730951
# Below this a transform sum is recomputed in logarithms: the transform's relative guarantee
# ends where eps * g drops under 1e-300, and terms under about 1e-308 lose digits as subnormals.
_TINY_SUM = 1e-280
# Pairs per block of the exact logarithmic sum (32 MiB of doubles).
_LOG_BLOCK = 1 << 22


class NotFittedError(ValueError, AttributeError):
    """score_samples, score or evaluate before fit (a ValueError and an AttributeError, like
    scikit-learn's)."""


def scott(n, d):
    """scikit-learn's 'scott': n^(-1/(d+4)) in every dimension, whatever the data's spread."""
    return n ** (-1.0 / (d + 4))


def silverman(n, d):
    """scikit-learn's 'silverman': (n (d+2) / 4)^(-1/(d+4)) in every dimension."""
    return (n * (d + 2) / 4.0) ** (-1.0 / (d + 4))


def normal_reference(X):
    """The estimator's normal-reference rule per dimension: 1.06 min(sd, IQR / 1.34) n^(-1/5),
    sd with divisor n - 1, the quartiles as yieldfit takes them (sorted column c, i1 = floor(n/4),
    i3 = floor(3n/4), q1 = 0.75 c[i1] + 0.25 c[i1+1], q3 = 0.25 c[i3-1] + 0.75 c[i3])."""
    X = np.asarray(X, dtype=np.float64)
    if X.ndim == 1:
        X = X[:, None]
    n = X.shape[0]
    if n < 2:
        raise ValueError(f"bandwidth 'normal_reference' needs at least 2 points, got {n}")
    sd = X.std(axis=0, ddof=1)
    c = np.sort(X, axis=0)
    i1, i3 = int(n * 0.25), int(n * 0.75)
    q1 = 0.75 * c[i1] + 0.25 * c[i1 + 1]
    q3 = 0.25 * c[i3 - 1] + 0.75 * c[i3]
    r = (q3 - q1) / 1.34
    spread = np.where(r > sd, sd, r)
    return (spread * 1.06) * n ** -0.2


_RULES = {"scott": scott, "silverman": silverman}


def _choose_bandwidths(bandwidth, X):
    n, d = X.shape
    if isinstance(bandwidth, str):
        if bandwidth in _RULES:
            return np.full(d, _RULES[bandwidth](n, d))
        if bandwidth == "normal_reference":
            h = normal_reference(X)
            flat = np.flatnonzero(~(h > 0))
            if flat.size:
                raise ValueError(f"bandwidth 'normal_reference': dimension {flat[0]} has no spread "
                                 f"(bandwidth {h[flat[0]]:g}); give the bandwidths yourself")
            return h
        raise ValueError(f"bandwidth must be 'scott', 'silverman', 'normal_reference', a number or one "
                         f"number per dimension, got '{bandwidth}'")
    h = np.array(bandwidth, dtype=np.float64)
    if h.ndim == 0 or h.shape == (1,):
        return np.full(d, float(h.reshape(-1)[0]))
    if h.shape != (d,):
        raise ValueError(f"bandwidth must be one number or one per dimension ({d}), got shape {h.shape}")
    return h


def _exact_log_sums(Z, log_w, T):
    """log sum_i exp(log_w_i - ||t_j - z_i||^2) for the targets T in scaled coordinates, summed
    exactly in logarithms (largest term factored out), block by block of targets."""
    n, d = Z.shape
    out = np.empty(T.shape[0])
    step = max(1, _LOG_BLOCK // max(1, n))
    with np.errstate(invalid="ignore", over="ignore"):
        for s in range(0, T.shape[0], step):
            t = T[s:s + step]
            a = np.zeros((t.shape[0], n))
            for k in range(d):
                diff = t[:, k:k + 1] - Z[None, :, k]
                a -= diff * diff
            if log_w is not None:
                a += log_w[None, :]
            top = a.max(axis=1) if n else np.full(t.shape[0], -np.inf)
            finite = np.isfinite(top)
            res = np.full(t.shape[0], -np.inf)
            if finite.any():
                af, tf = a[finite], top[finite]
                res[finite] = tf + np.log(np.exp(af - tf[:, None]).sum(axis=1))
            out[s:s + step] = res
    return out


class KernelDensity:
    """Gaussian kernel density estimate with scikit-learn's interface.

    bandwidth: the kernel's standard deviation, in data units, as in scikit-learn: a number (every
        dimension), one number per dimension, or a rule computed at fit from the n points of d
        dimensions: 'scott' n^(-1/(d+4)) and 'silverman' (n (d+2) / 4)^(-1/(d+4)) (scikit-learn's
        rules, the same in every dimension and not scaled by the data's spread, so meant for
        standardised data), or 'normal_reference', 1.06 min(sd, IQR / 1.34) n^(-1/5) per
        dimension (the yieldfit estimator's rule, scaled by each dimension's spread). Rules use
        the point count and ignore sample weights, as scikit-learn's do.
    rtol: every density is within rtol of the exact one, relative to itself (0: exact sums).
    threads: None follows OpenMP's setting (OMP_NUM_THREADS); n > 0 uses at most n threads.

    After fit: bandwidth_, the chosen standard deviations, an array of d (scikit-learn's
    bandwidth_ repeated per dimension; scipy's gaussian_kde with covariance diag(bandwidth_**2)
    gives the same densities); n_features_in_; sum_weight_.
    """

    def __init__(self, bandwidth=1.0, rtol=1e-2, threads=None):
        self.bandwidth = bandwidth
        self.rtol = rtol
        self.threads = threads

    # scikit-learn's parameter protocol, so the estimator fits its model selection tools.
    def get_params(self, deep=True):
        return {"bandwidth": self.bandwidth, "rtol": self.rtol, "threads": self.threads}

    def set_params(self, **params):
        for key, value in params.items():
            if key not in ("bandwidth", "rtol", "threads"):
                raise ValueError(f"KernelDensity has no parameter '{key}'")
            setattr(self, key, value)
        return self

    def __repr__(self):
        return f"KernelDensity(bandwidth={self.bandwidth!r}, rtol={self.rtol!r}, threads={self.threads!r})"

    def fit(self, X, y=None, sample_weight=None):
        """Takes the sample X (n points x d; 1-D: one dimension); y is ignored."""
        rtol = float(self.rtol)
        if not rtol >= 0:
            raise ValueError(f"rtol must be a number >= 0, got {self.rtol!r}")
        if not rtol < 1:
            raise ValueError(f"rtol: {error_string(ERR_TOLERANCE)} (rtol is {rtol:g})")
        X = np.array(X, dtype=np.float64, order="C", ndmin=1)  # the model's own copy
        if X.ndim == 1:
            X = X[:, None]
        if X.ndim != 2:
            raise ValueError(f"X must be a 1-D or 2-D array (points x dimensions), got shape {X.shape}")
        if X.shape[0] == 0 or X.shape[1] == 0:
            raise ValueError(f"X must hold at least one point of at least one dimension, got shape {X.shape}")
        bad = np.argwhere(~np.isfinite(X))
        if bad.size:
            i, k = bad[0]
            raise ValueError(f"X must be finite: X[{i}, {k}] is {X[i, k]}")
        weights = None
        if sample_weight is not None:
            weights = np.array(sample_weight, dtype=np.float64)
            if weights.shape != (X.shape[0],):
                raise ValueError(f"sample_weight must hold one number per point ({X.shape[0]}), "
                                 f"got shape {weights.shape}")
            wrong = np.flatnonzero(~(np.isfinite(weights) & (weights >= 0)))
            if wrong.size:
                raise ValueError(f"sample_weight must be finite and >= 0: sample_weight[{wrong[0]}] is "
                                 f"{weights[wrong[0]]}")
            if not weights.sum() > 0:
                raise ValueError("sample_weight sums to 0")
        sigma = _choose_bandwidths(self.bandwidth, X)
        wrong = np.flatnonzero(~(sigma > 0))
        if wrong.size:  # what the plan would refuse, told in the caller's units
            raise ValueError(f"bandwidth: {error_string(ERR_BANDWIDTH)} (bandwidth_[{wrong[0]}] is "
                             f"{sigma[wrong[0]]:g})")
        h = SQRT2 * sigma
        plan = Plan(X, h, eps=rtol, threads=self.threads)
        d = X.shape[1]
        total = float(weights.sum()) if weights is not None else float(X.shape[0])
        self._plan, self._X, self._weights, self._h = plan, X, weights, h
        self.bandwidth_ = sigma
        self.n_features_in_ = d
        self.sum_weight_ = total
        self._log_norm = -0.5 * d * math.log(2 * math.pi) - float(np.log(sigma).sum()) - math.log(total)
        return self

    def _fitted(self):
        if not hasattr(self, "_plan"):
            raise NotFittedError("this KernelDensity is not fitted yet: call fit(X) first")

    def _sums(self, X):
        self._fitted()
        return self._plan.execute(X, self._weights)

    def _rows(self, X, which):
        """The points of X at the indices which, as rows of d float64 (X was accepted by the plan)."""
        return np.asarray(X, dtype=np.float64).reshape(-1, self.n_features_in_)[which]

    def _exact_log_sums(self, T):
        log_w = None
        if self._weights is not None:
            with np.errstate(divide="ignore"):
                log_w = np.log(self._weights)
        return _exact_log_sums(self._X / self._h, log_w, T / self._h)

    def score_samples(self, X):
        """Log-density at each point of X (n points x d; 1-D: one dimension). Densities too
        small for the transform's guarantee are summed in logarithms, so their logarithms stay
        accurate and finite."""
        return self._log_density(X, self._sums(X))

    def _log_density(self, X, sums):
        with np.errstate(divide="ignore"):
            logs = np.log(sums)
        tiny = np.flatnonzero(sums < _TINY_SUM)
        if tiny.size:
            logs[tiny] = self._exact_log_sums(self._rows(X, tiny))
        return logs + self._log_norm

    def score(self, X, y=None):
        """Total log-density of the points of X."""
        return float(np.sum(self.score_samples(X)))

    def evaluate(self, X):
        """Density at each point of X (like scipy's gaussian_kde.evaluate, but points as rows)."""
        sums = self._sums(X)
        norm = math.exp(self._log_norm)
        if not 1e-290 < norm < 1e290:  # the product could overflow or lose digits: go by logarithms
            return np.exp(self._log_density(X, sums))
        dens = sums * norm
        tiny = np.flatnonzero(sums < _TINY_SUM)
        if tiny.size:
            dens[tiny] = np.exp(self._exact_log_sums(self._rows(X, tiny)) + self._log_norm)
        return dens
