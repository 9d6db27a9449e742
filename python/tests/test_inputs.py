"""What the package accepts (anything numpy reads as float64, in any layout) and what it refuses
(with the library's message where the library refuses)."""

import numpy as np
import pytest

import kdetools
from kdetools import _fgt

# Binary fractions, so float32 holds them exactly.
BASE_X = np.array([[0.0, 1.0], [0.5, -0.25], [2.0, 0.375], [1.0, 1.0]])
BASE_Y = np.array([[0.125, 0.875], [1.5, 0.0], [-1.0, 2.0]])


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


WANT = kdetools.gauss_transform(BASE_X, BASE_Y, [0.7, 1.3], eps=0)

# (label, sources as given, targets as given): each must give exactly WANT.
CONVERSIONS = [
    ("lists", BASE_X.tolist(), BASE_Y.tolist()),
    ("tuples", tuple(map(tuple, BASE_X)), tuple(map(tuple, BASE_Y))),
    ("float32", BASE_X.astype(np.float32), BASE_Y.astype(np.float32)),
    ("Fortran order", np.asfortranarray(BASE_X), np.asfortranarray(BASE_Y)),
    ("transposed view", np.ascontiguousarray(BASE_X.T).T, np.ascontiguousarray(BASE_Y.T).T),
    ("every other row", np.repeat(BASE_X, 2, axis=0)[::2], np.repeat(BASE_Y, 2, axis=0)[::2]),
    ("column slice", np.hstack([BASE_X, BASE_X])[:, 2:], np.hstack([BASE_Y, BASE_Y])[:, :2]),
    ("reversed twice", BASE_X[::-1][::-1], BASE_Y[::-1][::-1]),
    ("read-only", read_only(BASE_X), read_only(BASE_Y)),
    ("big-endian", BASE_X.astype(">f8"), BASE_Y.astype(">f8")),
]


@pytest.mark.parametrize("label,x,y", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
def test_layouts_and_types_give_the_same_sums(label, x, y):
    assert np.array_equal(kdetools.gauss_transform(x, y, [0.7, 1.3], eps=0), WANT)
    assert np.array_equal(kdetools.Plan(x, (0.7, 1.3), eps=0).execute(y), WANT)


def test_integer_input():
    x = np.arange(6).reshape(3, 2)
    assert np.array_equal(kdetools.gauss_transform(x, x, 2.0), kdetools.gauss_transform(x * 1.0, x * 1.0, 2.0))


def test_one_dimensional_input_is_one_coordinate_per_point():
    x, y = np.array([0.0, 1.0, 3.0]), np.array([0.5, 2.0])
    got = kdetools.gauss_transform(x, y, 1.0, eps=0)
    assert got.shape == (2,)
    assert np.array_equal(got, kdetools.gauss_transform(x[:, None], y[:, None], [1.0], eps=0))
    assert np.allclose(got, [np.exp(-(0.5 - x) ** 2).sum(), np.exp(-(2.0 - x) ** 2).sum()], rtol=1e-14)


def test_weights_in_any_layout():
    w = np.array([1.0, 0.0, 2.0, 0.5])
    want = kdetools.gauss_transform(BASE_X, BASE_Y, 1.0, weights=w, eps=0)
    for given in (w.tolist(), np.repeat(w, 2)[::2], w.astype(np.float32), np.array([1, 0, 2, 0.5])):
        assert np.array_equal(kdetools.gauss_transform(BASE_X, BASE_Y, 1.0, weights=given, eps=0), want)


def lib(code):
    return _fgt.error_string(code)


NAN_X = BASE_X.copy()
NAN_X[2, 1] = np.nan

# (label, call, part of the ValueError's message)
ERRORS = [
    ("3-D sources", lambda: kdetools.gauss_transform(np.zeros((2, 2, 2)), BASE_Y, 1.0), "1-D array"),
    ("scalar targets", lambda: kdetools.gauss_transform(BASE_X, 1.0, 1.0), "got shape ()"),
    ("no coordinates", lambda: kdetools.gauss_transform(np.zeros((3, 0)), np.zeros((2, 0)), 1.0),
     lib(2)),
    ("dimensions differ", lambda: kdetools.gauss_transform(BASE_X, np.zeros((2, 3)), 1.0),
     "targets have 3 coordinates per point, the sources 2"),
    ("1-D targets of 2-D sources", lambda: kdetools.Plan(BASE_X, 1.0).execute([0.0, 1.0]),
     "shape (1, 2)"),
    ("NaN source", lambda: kdetools.gauss_transform(NAN_X, BASE_Y, 1.0),
     "sources contain NaN (point 2, coordinate 1)"),
    ("NaN target", lambda: kdetools.Plan(BASE_X, 1.0).execute([[0, 0], [1, np.nan]]),
     "targets contain NaN (point 1, coordinate 1)"),
    ("NaN weight", lambda: kdetools.gauss_transform(BASE_X, BASE_Y, 1.0, weights=[1, np.nan, 1, 1]),
     "weights[1] is nan"),
    ("infinite weight", lambda: kdetools.gauss_transform(BASE_X, BASE_Y, 1.0, weights=[1, 1, np.inf, 1]),
     "weights must be finite"),
    ("weights too few", lambda: kdetools.gauss_transform(BASE_X, BASE_Y, 1.0, weights=[1, 2]),
     "one number per source (4)"),
    ("weights 2-D", lambda: kdetools.Plan(BASE_X, 1.0).execute(BASE_Y, np.ones((4, 1))), "got shape (4, 1)"),
    ("zero bandwidth", lambda: kdetools.gauss_transform(BASE_X, BASE_Y, 0.0), lib(4)),
    ("negative bandwidth", lambda: kdetools.gauss_transform(BASE_X, BASE_Y, [1.0, -2.0]), lib(4)),
    ("NaN bandwidth", lambda: kdetools.Plan(BASE_X, [np.nan, 1.0]), "bandwidth[0] is nan"),
    ("bandwidth per dimension", lambda: kdetools.gauss_transform(BASE_X, BASE_Y, [1.0, 2.0, 3.0]),
     "one per dimension (2)"),
    ("set_bandwidth refused", lambda: kdetools.Plan(BASE_X, 1.0).set_bandwidth([1.0, 0.0]), lib(4)),
    ("tolerance 1", lambda: kdetools.gauss_transform(BASE_X, BASE_Y, 1.0, eps=1.0), lib(5)),
    ("tolerance NaN", lambda: kdetools.Plan(BASE_X, 1.0, eps=np.nan), lib(5)),
    ("threads negative", lambda: kdetools.gauss_transform(BASE_X, BASE_Y, 1.0, threads=-2), lib(7)),
    ("text", lambda: kdetools.gauss_transform("abc", BASE_Y, 1.0), "could not convert"),
    ("ragged", lambda: kdetools.gauss_transform([[1.0, 2.0], [3.0]], BASE_Y, 1.0), ""),
]


@pytest.mark.parametrize("label,call,text", ERRORS, ids=[e[0] for e in ERRORS])
def test_refusals_are_value_errors_with_a_message(label, call, text):
    with pytest.raises(ValueError) as caught:
        call()
    assert text in str(caught.value)


def test_a_refused_set_bandwidth_leaves_the_plan_as_it_was():
    plan = kdetools.Plan(BASE_X, [0.7, 1.3], eps=0)
    with pytest.raises(ValueError):
        plan.set_bandwidth([0.5, -1.0])
    assert np.array_equal(plan.bandwidth, [0.7, 1.3])
    assert np.array_equal(plan.execute(BASE_Y), WANT)


def test_infinite_coordinates_contribute_nothing():
    x = np.vstack([BASE_X, [[np.inf, 0.0]]])
    got = kdetools.gauss_transform(x, np.vstack([BASE_Y, [[-np.inf, 1.0]]]), [0.7, 1.3], eps=0)
    assert np.array_equal(got[:3], WANT) and got[3] == 0.0
