"""Argument checking and conversion shared by every function."""
import math

import numpy as np
import pytest

import thulcara_hsi as hsi
from support import same_bits

GOOD = np.ones((4, 3))
EYE = np.eye(3)
ZERO3 = np.zeros(3)

BAD_CALLS = [  # (name, call, fragment of the message)
    ("mag_one_dimensional", lambda: hsi.calibrate3d(np.ones(12), GOOD, 0, 0), "mag must have shape (N, 3)"),
    ("mag_four_columns", lambda: hsi.calibrate3d(np.ones((4, 4)), GOOD, 0, 0), "got shape (4, 4)"),
    ("ypr_three_dimensional", lambda: hsi.calibrate3d(GOOD, np.ones((4, 3, 1)), 0, 0), "ypr must have shape"),
    ("empty_set", lambda: hsi.calibrate3d(np.ones((0, 3)), np.ones((0, 3)), 0, 0), "at least one row"),
    ("rows_differ", lambda: hsi.calibrate3d(GOOD, np.ones((5, 3)), 0, 0), "ypr has 5 rows but mag has 4"),
    ("rows_differ_2d", lambda: hsi.calibrate2d(GOOD, np.ones((3, 3)), 0, 0), "ypr has 3 rows"),
    ("complex_dtype", lambda: hsi.calibrate3d(GOOD + 0j, GOOD, 0, 0), "mag must hold real numbers"),
    ("bool_dtype", lambda: hsi.calibrate2d(GOOD, GOOD > 0, 0, 0), "ypr must hold real numbers"),
    ("string_dtype", lambda: hsi.gravity_from_ypr(np.array([["a", "b", "c"]])), "real numbers"),
    ("ragged_rows", lambda: hsi.gravity_from_ypr([[1.0, 2.0, 3.0], [1.0, 2.0]]), ""),
    ("x0_length", lambda: hsi.calibrate3d(GOOD, GOOD, 0, 0, x0=np.zeros(12)), "x0 must have shape (13,)"),
    ("method_and_x0", lambda: hsi.calibrate3d(GOOD, GOOD, 0, 0, 1, x0=np.zeros(13)), "either method or x0"),
    ("method_beyond_int32", lambda: hsi.calibrate3d(GOOD, GOOD, 0, 0, 2**31), "32-bit"),
    ("gravity_two_columns", lambda: hsi.gravity_from_ypr(np.ones((2, 2))), "(N, 3) or (3,)"),
    ("matrix_shape", lambda: hsi.apply(np.eye(2), ZERO3, GOOD), "hsi_matrix must have shape (3, 3)"),
    ("matrix_flat", lambda: hsi.apply(np.ones(9), ZERO3, GOOD), "hsi_matrix must have shape (3, 3)"),
    ("vector_shape", lambda: hsi.apply(EYE, np.zeros((3, 1)), GOOD), "hsi_vector must have shape (3,)"),
    ("apply_mag_shape", lambda: hsi.apply(EYE, ZERO3, np.ones(4)), "got shape (4,)"),
]


@pytest.mark.parametrize("name, call, fragment", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_raise_value_error(name, call, fragment):
    with pytest.raises(ValueError) as error:
        call()
    assert fragment in str(error.value)


def test_method_must_be_a_number():
    with pytest.raises(TypeError):
        hsi.calibrate3d(GOOD, GOOD, 0, 0, "2")


def test_apply_computes_s_times_m_minus_h():
    matrix = np.array([[2.0, -1.0, 0.5], [0.0, 3.0, 1.0], [4.0, 0.25, -2.0]])
    vector = np.array([1.0, -2.0, 0.5])
    mag = np.array([[3.0, 4.0, 5.0], [-1.0, 0.0, 2.5], [1.0, -2.0, 0.5]])
    # Small binary fractions: every product and sum is exact.
    expected = (mag - vector) @ matrix.T
    assert same_bits(hsi.apply(matrix, vector, mag), expected)
    assert same_bits(hsi.apply(matrix, vector, mag[0]), expected[0])
    assert same_bits(hsi.apply(np.asfortranarray(matrix), vector, mag), expected)
    assert hsi.apply(matrix, vector, np.zeros((0, 3))).shape == (0, 3)


def test_apply_matches_numpy_to_rounding():
    rng = np.random.default_rng(7)
    matrix, vector = rng.normal(size=(3, 3)), rng.normal(size=3) * 30
    mag = rng.normal(size=(1000, 3)) * 50
    offset = mag - vector
    # Three products and two sums per element: a few eps of the absolute terms.
    bound = 4 * np.finfo(float).eps * (np.abs(offset) @ np.abs(matrix.T))
    assert np.all(np.abs(hsi.apply(matrix, vector, mag) - offset @ matrix.T) <= bound)


def test_nan_spreads_through_the_full_product():
    result = hsi.apply(EYE, [0.0, math.nan, 0.0], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    assert np.isnan(result).all()
