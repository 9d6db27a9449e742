"""Workloads of the side-by-side benchmark, all in scaled coordinates (kernel exp(-r^2), h = 1).

estimator   - what the estimator hands the transform: a bounded sample in the unit box (a Gaussian
              peak on a smooth background), mapped by the logit transform, divided per dimension by
              sqrt(2) times the normal-reference bandwidth of the reference sample.
adversarial - tight clusters holding almost every point plus a few far outliers whose sums are
              tiny (down to about 1e-170), the case where a relative tolerance is hardest to keep.

Sources are the reference sample, targets the data sample, N = M. Every workload is a pure function
of (kind, d, n, seed), so two runs see the same points.
"""

import numpy as np

KINDS = ("estimator", "adversarial")

DESCRIPTIONS = {
    "estimator": "bounded sample in [0,1]^d: 30% Gaussian peak (mean 0.6, sd 0.05, truncated to the box) "
                 "on a Beta(1.5, 3) background per coordinate; logit transform t = log((x-lo)/(hi-x)); "
                 "normal-reference bandwidths h_k = 1.06 min(sd, IQR/1.34) n^-0.2 of the reference sample; "
                 "coordinates divided by sqrt(2) h_k",
    "adversarial": "5 tight clusters (sd 0.05 in kernel units, centres uniform in [-20, 20]^d) holding all but "
                   "0.1% of the points; the rest are far outliers 6 to 20 kernel widths from a cluster centre",
}

SQRT2 = 1.4142135623730951


def _open_unit(u):
    """Keeps values strictly inside (0, 1) so the logit stays finite."""
    tiny = np.nextafter(0.0, 1.0)
    return np.clip(u, tiny, np.nextafter(1.0, 0.0))


def _bounded_sample(rng, n, d):
    n_peak = int(round(0.3 * n))
    peak = rng.normal(0.6, 0.05, size=(n_peak, d))
    bad = (peak <= 0.0) | (peak >= 1.0)
    while bad.any():  # truncation to the box by redrawing what fell outside
        peak[bad] = rng.normal(0.6, 0.05, size=int(bad.sum()))
        bad = (peak <= 0.0) | (peak >= 1.0)
    background = _open_unit(rng.beta(1.5, 3.0, size=(n - n_peak, d)))
    x = np.vstack([peak, background])
    rng.shuffle(x, axis=0)
    return x


def logit(x, lo=0.0, hi=1.0):
    return np.log((x - lo) / (hi - x))


def normal_reference_bandwidths(t):
    n = t.shape[0]
    sd = t.std(axis=0, ddof=1)
    q1, q3 = np.percentile(t, [25.0, 75.0], axis=0)
    return 1.06 * np.minimum(sd, (q3 - q1) / 1.34) * float(n) ** -0.2


def _estimator(rng, n, d):
    ref = logit(_bounded_sample(rng, n, d))
    data = logit(_bounded_sample(rng, n, d))
    scale = SQRT2 * normal_reference_bandwidths(ref)
    return np.ascontiguousarray(ref / scale), np.ascontiguousarray(data / scale), np.empty(0, dtype=np.int64)


def _clustered(rng, n, d, centres):
    n_out = max(3, n // 1000)
    which = rng.integers(0, len(centres), size=n)
    x = centres[which] + 0.05 * rng.standard_normal((n, d))
    direction = rng.standard_normal((n_out, d))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    radius = rng.uniform(6.0, 20.0, size=(n_out, 1))
    idx = rng.choice(n, size=n_out, replace=False)
    x[idx] = centres[which[idx]] + radius * direction
    return x, np.sort(idx)


def _adversarial(rng, n, d):
    centres = np.random.default_rng(1000 + d).uniform(-20.0, 20.0, size=(5, d))
    ref, _ = _clustered(rng, n, d, centres)
    data, outliers = _clustered(rng, n, d, centres)
    return np.ascontiguousarray(ref), np.ascontiguousarray(data), outliers


def make(kind, d, n, seed):
    """Returns (sources, targets, notable target indices) for one workload; notable targets (the
    outliers of the adversarial set) are always part of the error sample."""
    rng = np.random.default_rng([seed, KINDS.index(kind), d, n])
    if kind == "estimator":
        return _estimator(rng, n, d)
    return _adversarial(rng, n, d)


def error_sample(m, size, notable, seed):
    """Target indices on which errors are measured: the notable ones (at most a quarter of the
    sample) and the rest drawn uniformly without replacement."""
    if size >= m:
        return np.arange(m)
    rng = np.random.default_rng([seed, m, 7])
    forced = notable[: size // 4]
    drawn = rng.choice(m, size=size, replace=False)
    drawn = drawn[~np.isin(drawn, forced)][: size - len(forced)]
    return np.sort(np.concatenate([forced, drawn]).astype(np.int64))
