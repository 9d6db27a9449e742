"""KernelDensity against scikit-learn's exact Gaussian KDE and scipy's gaussian_kde; the
bandwidth rules and the meaning of bandwidth_; tiny densities; refusals."""

import math

import numpy as np
import pytest

import kdetools
from conftest import clustered, exact_sums

sklearn_kde = pytest.importorskip("sklearn.neighbors")
scipy_stats = pytest.importorskip("scipy.stats")


def sklearn_exact(X, bandwidth, weights=None):
    return sklearn_kde.KernelDensity(kernel="gaussian", algorithm="kd_tree", bandwidth=bandwidth,
                                     rtol=0, atol=0).fit(X, sample_weight=weights)


# (d, N, M, bandwidth, weighted): the rules and a fixed number, the tree sizes and the direct ones.
SKLEARN_CASES = [
    (1, 3000, 1000, "scott", False),
    (2, 2500, 1000, "silverman", True),
    (3, 2000, 800, 0.4, False),
    (5, 400, 300, "scott", True),
]


@pytest.mark.parametrize("d,n,m,bandwidth,weighted", SKLEARN_CASES)
@pytest.mark.parametrize("rtol", [1e-2, 0.0])
def test_agrees_with_scikit_learn_exact(d, n, m, bandwidth, weighted, rtol, rng):
    X = clustered(n, d, 21) / 3.0
    Y = np.vstack([clustered(m, d, 22) / 3.0, np.full((1, d), 40.0)])  # the last one is very far
    w = rng.uniform(0.0, 3.0, n) if weighted else None
    ref = sklearn_exact(X, bandwidth, w)
    ours = kdetools.KernelDensity(bandwidth=bandwidth, rtol=rtol).fit(X, sample_weight=w)
    assert np.allclose(ours.bandwidth_, np.full(d, ref.bandwidth_), rtol=1e-15, atol=0)
    want = ref.score_samples(Y)
    got = ours.score_samples(Y)
    # Densities within rtol relative: log-densities within log(1 + rtol). scikit-learn's exact
    # mode itself is off by up to about 4e-11 here; the exact numpy sum holds ours to 1e-12.
    assert np.all(np.abs(got - want) <= math.log1p(max(rtol, 1e-9)))
    sigma = ours.bandwidth_
    total = n if w is None else w.sum()
    exact = (np.log(exact_sums(X, Y[:-1], math.sqrt(2) * sigma, w)) - 0.5 * d * math.log(2 * math.pi)
             - np.log(sigma).sum() - math.log(total))
    assert np.all(np.abs(got[:-1] - exact) <= math.log1p(max(rtol, 1e-12)))
    assert got[-1] < -1000 and np.isfinite(got[-1])  # far below a double, still finite
    assert ours.score(Y) == pytest.approx(got.sum(), rel=1e-15)
    dens = ours.evaluate(Y[:-1])
    assert np.allclose(dens, np.exp(exact), rtol=max(rtol, 1e-12), atol=0)


def decorrelated(n, spreads, seed, weights=None):
    """Points whose (weighted) sample covariance is diag(spreads^2) up to rounding: scipy's
    kernel covariance, a multiple of it, is then one the product kernel can hold."""
    rng = np.random.default_rng(seed)
    z = rng.standard_t(5, size=(n, len(spreads)))
    z -= np.average(z, axis=0, weights=weights)
    cov = np.atleast_2d(np.cov(z.T, aweights=weights))
    z = z @ np.linalg.inv(np.linalg.cholesky(cov)).T
    return z * np.asarray(spreads) + 1.0


@pytest.mark.parametrize("spreads,weighted", [([1.7], False), ([1.7], True), ([0.5, 2.0], False),
                                              ([0.5, 2.0, 1.0], True)])
def test_agrees_with_scipy_on_the_same_covariance(spreads, weighted, rng):
    w = rng.uniform(0.5, 2.0, 1500) if weighted else None
    X = decorrelated(1500, spreads, 31, w)
    ref = scipy_stats.gaussian_kde(X.T, bw_method="scott", weights=w)
    cov = np.atleast_2d(ref.covariance)
    assert np.abs(cov - np.diag(np.diag(cov))).max() < 1e-12 * np.diag(cov).max()
    ours = kdetools.KernelDensity(bandwidth=np.sqrt(np.diag(cov)), rtol=1e-3).fit(X, sample_weight=w)
    Y = decorrelated(500, spreads, 32)
    assert np.allclose(ours.evaluate(Y), ref.evaluate(Y.T), rtol=1e-3, atol=0)
    assert np.allclose(ours.score_samples(Y), ref.logpdf(Y.T), rtol=0, atol=1e-3)


def test_bandwidth_is_the_kernel_standard_deviation():
    # One sample point: the density is the normal density with sd = bandwidth_ per dimension.
    kde = kdetools.KernelDensity(bandwidth=[0.5, 2.0], rtol=0).fit([[1.0, -1.0]])
    y = np.array([[1.3, 0.0], [1.0, -1.0], [-20.0, 30.0]])
    want = (-0.5 * ((y[:, 0] - 1.0) / 0.5) ** 2 - 0.5 * ((y[:, 1] + 1.0) / 2.0) ** 2
            - math.log(2 * math.pi * 0.5 * 2.0))
    assert np.allclose(kde.score_samples(y), want, rtol=1e-14, atol=0)
    assert np.array_equal(kde.bandwidth_, [0.5, 2.0])


def test_rules_of_the_bandwidth():
    X = np.arange(8.0)[:, None] * [1.0, 3.0]
    # sd = sqrt(6) beats IQR / 1.34 = (5.75 - 2.25) / 1.34 in the first column (times 3 in the second).
    want = 1.06 * math.sqrt(6.0) * 8 ** -0.2 * np.array([1.0, 3.0])
    kde = kdetools.KernelDensity(bandwidth="normal_reference").fit(X)
    assert np.allclose(kde.bandwidth_, want, rtol=1e-14, atol=0)
    heavy = np.r_[np.zeros(5), 1.0, 2.0, 100.0]  # the interquartile range wins
    q1, q3 = 0.75 * 0.0 + 0.25 * 0.0, 0.25 * 1.0 + 0.75 * 2.0
    assert kdetools.normal_reference(heavy)[0] == pytest.approx(1.06 * (q3 - q1) / 1.34 * 8 ** -0.2, rel=1e-14)
    assert kdetools.KernelDensity(bandwidth="scott").fit(X).bandwidth_[0] == 8 ** (-1 / 6)
    assert kdetools.KernelDensity(bandwidth="silverman").fit(X).bandwidth_[1] == (8 * 4 / 4) ** (-1 / 6)


def test_one_dimensional_sample_and_parameters():
    x = np.linspace(0, 1, 50)
    kde = kdetools.KernelDensity(bandwidth=0.1, rtol=0).fit(x)
    assert kde.n_features_in_ == 1
    assert np.array_equal(kde.score_samples(x[:5]), kde.score_samples(x[:5, None]))
    assert kde.get_params() == {"bandwidth": 0.1, "rtol": 0, "threads": None}
    assert kde.set_params(bandwidth=0.2).bandwidth == 0.2


# (label, constructor arguments, fit arguments, part of the ValueError's message)
DENSITY_ERRORS = [
    ("unknown rule", {"bandwidth": "wide"}, {}, "must be 'scott', 'silverman', 'normal_reference'"),
    ("negative bandwidth", {"bandwidth": -1.0}, {}, kdetools._fgt.error_string(4)),
    ("NaN bandwidth", {"bandwidth": [1.0, np.nan]}, {}, "bandwidth_[1] is nan"),
    ("bandwidth count", {"bandwidth": [1.0, 2.0, 3.0]}, {}, "one per dimension (2)"),
    ("no spread", {"bandwidth": "normal_reference"}, {"X": np.c_[np.arange(6.0), np.ones(6)]},
     "dimension 1 has no spread"),
    ("negative rtol", {"rtol": -0.1}, {}, "rtol must be"),
    ("rtol 1", {"rtol": 1.0}, {}, kdetools._fgt.error_string(5)),
    ("NaN in X", {}, {"X": [[0.0, 1.0], [np.nan, 2.0]]}, "X[1, 0] is nan"),
    ("infinity in X", {}, {"X": [[0.0, 1.0], [1.0, np.inf]]}, "X[1, 1] is inf"),
    ("empty X", {}, {"X": np.zeros((0, 2))}, "at least one point"),
    ("negative weight", {}, {"sample_weight": [1.0, -1.0, 1.0]}, "sample_weight[1] is -1"),
    ("weights zero", {}, {"sample_weight": [0.0, 0.0, 0.0]}, "sums to 0"),
    ("weight count", {}, {"sample_weight": [1.0, 2.0]}, "one number per point (3)"),
]


@pytest.mark.parametrize("label,init,fit,text", DENSITY_ERRORS, ids=[e[0] for e in DENSITY_ERRORS])
def test_refusals(label, init, fit, text):
    args = {"X": [[0.0, 1.0], [1.0, 0.5], [2.0, 2.0]], **fit}
    with pytest.raises(ValueError) as caught:
        kdetools.KernelDensity(**init).fit(args.pop("X"), **args)
    assert text in str(caught.value)


def test_query_errors():
    with pytest.raises(kdetools.NotFittedError):
        kdetools.KernelDensity().score_samples([[0.0]])
    kde = kdetools.KernelDensity().fit([[0.0, 1.0], [1.0, 0.0]])
    with pytest.raises(ValueError, match="targets have 3 coordinates"):
        kde.score_samples([[0.0, 1.0, 2.0]])
    with pytest.raises(ValueError, match="NaN"):
        kde.evaluate([[0.0, np.nan]])


@pytest.mark.parametrize("sigma", [1e-38, 1e38])
def test_normalisations_beyond_a_double_product(sigma):
    # (2 pi)^-4 / sigma^8 overflows or nearly underflows: the densities go by logarithms.
    kde = kdetools.KernelDensity(bandwidth=sigma, rtol=0).fit(np.zeros((1, 8)))
    log_want = -4 * math.log(2 * math.pi) - 8 * math.log(sigma)
    assert kde.score_samples(np.zeros((1, 8)))[0] == pytest.approx(log_want, rel=1e-14)
    assert kde.evaluate(np.zeros((1, 8)))[0] == pytest.approx(math.exp(log_want), rel=1e-12)
