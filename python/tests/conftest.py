"""Shared fixtures of the kdetools tests: point sets and the exact sum they are checked against."""

import numpy as np
import pytest


def exact_sums(sources, targets, h, weights=None):
    """sum_i w_i exp(-sum_k (y_jk - x_ik)^2 / h_k^2) in float64, coordinate by coordinate."""
    x = np.asarray(sources, dtype=np.float64).reshape(len(sources), -1)
    y = np.asarray(targets, dtype=np.float64).reshape(len(targets), -1)
    h = np.broadcast_to(np.asarray(h, dtype=np.float64), (x.shape[1],))
    r2 = np.zeros((y.shape[0], x.shape[0]))
    for k in range(x.shape[1]):
        diff = (y[:, k:k + 1] - x[None, :, k]) / h[k]
        r2 += diff * diff
    w = np.ones(x.shape[0]) if weights is None else np.asarray(weights, dtype=np.float64)
    return np.exp(-r2) @ w


def clustered(n, d, seed):
    """Three clusters of different spread per dimension and a few far points: sums that vary
    over many orders of magnitude."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-3, 3, size=(3, d))
    pts = centres[rng.integers(0, 3, n)] + rng.normal(size=(n, d)) * np.linspace(0.3, 1.0, d)
    pts[: max(1, n // 200)] += 8.0
    return pts


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)
