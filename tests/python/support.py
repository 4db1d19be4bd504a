"""Helpers shared by the binding tests."""
import numpy as np

# The recorded logs were taken in Berlin.
LOG_LATITUDE = 52.51
LOG_LONGITUDE = 13.33


def rows(array):
    """Flattens an array row by row (the reference driver's input order)."""
    return list(np.asarray(array, dtype=np.float64).reshape(-1))


def same_bits(actual, expected):
    """True when two float64 arrays have the same shape and bit patterns."""
    actual = np.ascontiguousarray(actual, dtype=np.float64)
    expected = np.ascontiguousarray(expected, dtype=np.float64)
    return actual.shape == expected.shape and np.array_equal(actual.view(np.uint64),
                                                             expected.view(np.uint64))


def matrix_from_column_major(values):
    """A 3×3 [row, column] array from 9 values with element r + 3c = S(r, c)."""
    return np.asarray(values, dtype=np.float64).reshape(3, 3, order="F")
