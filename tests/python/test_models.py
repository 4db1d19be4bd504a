"""Reference field and gravity direction against the C functions."""
import math

import numpy as np
import pytest

import thulcara_hsi as hsi
from support import rows, same_bits

SITES = [  # (name, latitude, longitude), degrees
    ("origin", 0.0, 0.0),
    ("berlin", 52.51, 13.33),
    ("south", -33.9, 151.2),
    ("north_pole", 90.0, 0.0),
    ("date_line", 10.0, -180.0),
    ("wrapped_longitude", 45.0, 765.0),
    ("geomagnetic_pole", 80.08, -72.21),
]


def test_reference_field_at_origin_is_the_known_value():
    assert hsi.reference_field(0.0, 0.0) == (0.31156752087724265, 0.032843869102708305)


def test_reference_field_matches_the_c_function_bit_for_bit(driver):
    numbers = [len(SITES)] + [v for _, lat, lon in SITES for v in (lat, lon)]
    expected = driver("reference", numbers).reshape(-1, 2)
    for (name, lat, lon), want in zip(SITES, expected):
        got = np.array(hsi.reference_field(lat, lon))
        assert same_bits(got, want), name


@pytest.mark.parametrize("lat, lon", [(math.nan, 0.0), (0.0, math.inf), (-math.inf, 1.0)])
def test_reference_field_of_non_finite_input_is_nan(lat, lon):
    horizontal, vertical = hsi.reference_field(lat, lon)
    assert math.isnan(horizontal) and math.isnan(vertical)


def test_gravity_matches_the_c_function_row_by_row(driver, sensor_log):
    ypr = sensor_log["ypr"][::7]
    ypr = np.vstack([ypr, [[0.0, -0.0, math.pi], [1.0, math.nan, 0.0], [math.inf, 0.2, 0.1]]])
    expected = driver("gravity", [len(ypr)] + rows(ypr)).reshape(-1, 3)
    assert same_bits(hsi.gravity_from_ypr(ypr), expected)
    # Any memory order gives the same rows.
    assert same_bits(hsi.gravity_from_ypr(np.asfortranarray(ypr)), expected)
    assert same_bits(hsi.gravity_from_ypr(np.repeat(ypr, 2, axis=0)[::2]), expected)
    single = hsi.gravity_from_ypr(ypr[5])
    assert single.shape == (3,) and same_bits(single, expected[5])


def test_gravity_of_level_attitude_points_up_and_yaw_is_ignored():
    up = hsi.gravity_from_ypr([[0.0, 0.0, 0.0], [2.5, 0.0, 0.0]])
    assert same_bits(up, [[0.0, 0.0, -1.0], [0.0, 0.0, -1.0]])
    assert hsi.gravity_from_ypr(np.zeros((0, 3))).shape == (0, 3)
