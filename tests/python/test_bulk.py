"""Bulk calibrations against the C entry points, and one end-to-end fit."""
import concurrent.futures

import numpy as np
import pytest

import thulcara_hsi as hsi
from support import LOG_LATITUDE, LOG_LONGITUDE, matrix_from_column_major, rows, same_bits

STEP = 4  # every 4th sample of the log keeps the runs short


@pytest.fixture(scope="module")
def log_set(sensor_log):
    return sensor_log["mag"][::STEP].copy(), sensor_log["ypr"][::STEP].copy()


def driver_result(values):
    return matrix_from_column_major(values[:9]), values[9:12]


def assert_same_result(result, expected):
    matrix, vector = result
    assert matrix.shape == (3, 3) and vector.shape == (3,)
    assert same_bits(matrix, expected[0]) and same_bits(vector, expected[1])


# A start state near the answer (gauss per µT), and one far from it.
X0_CASES = [
    ("scaled_identity", [0.01, 0.01, 0.01] + [0.0] * 6 + [0.0, 0.0, 0.0, -0.45]),
    ("zeros", [0.0] * 13),
]


@pytest.mark.parametrize("method", [1, 2, 0, 7])
def test_calibrate3d_matches_the_c_entry_point(driver, log_set, method):
    mag, ypr = log_set
    expected = driver("bulk3d", [method, LOG_LATITUDE, LOG_LONGITUDE, len(mag)]
                      + rows(mag) + rows(ypr))
    assert_same_result(hsi.calibrate3d(mag, ypr, LOG_LATITUDE, LOG_LONGITUDE, method),
                       driver_result(expected))


@pytest.mark.parametrize("name, x0", X0_CASES)
def test_calibrate3d_from_a_state_matches_the_c_entry_point(driver, log_set, name, x0):
    mag, ypr = log_set
    expected = driver("bulk3d_x0", x0 + [LOG_LATITUDE, LOG_LONGITUDE, len(mag)]
                      + rows(mag) + rows(ypr))
    assert_same_result(hsi.calibrate3d(mag, ypr, LOG_LATITUDE, LOG_LONGITUDE, x0=x0),
                       driver_result(expected))


def test_calibrate2d_matches_the_c_entry_point_on_a_selected_set(driver, sensor_log):
    state = hsi.SelectionState()
    ypr_deg = np.degrees(sensor_log["ypr"])
    keep = np.array([hsi.should_keep_measurement(state, m, a, w, y)
                     for m, a, w, y in zip(sensor_log["mag"], sensor_log["acc"],
                                           sensor_log["gyro"], ypr_deg)])
    mag, ypr = sensor_log["mag"][keep], sensor_log["ypr"][keep]
    assert len(mag) > 10
    expected = driver("bulk2d", [LOG_LATITUDE, LOG_LONGITUDE, len(mag)] + rows(mag) + rows(ypr))
    assert_same_result(hsi.calibrate2d(mag, ypr, LOG_LATITUDE, LOG_LONGITUDE),
                       driver_result(expected))


def test_memory_order_and_dtype_do_not_change_the_result(log_set):
    mag, ypr = log_set
    reference = hsi.calibrate3d(mag, ypr, LOG_LATITUDE, LOG_LONGITUDE)
    variants = {
        "fortran_order": (np.asfortranarray(mag), np.asfortranarray(ypr)),
        "strided_view": (np.repeat(mag, 2, axis=0)[::2], np.repeat(ypr, 2, axis=0)[::2]),
        "transposed_view": (np.ascontiguousarray(mag.T).T, ypr),
        "nested_lists": (mag.tolist(), ypr.tolist()),
    }
    for name, (m, y) in variants.items():
        assert_same_result(hsi.calibrate3d(m, y, LOG_LATITUDE, LOG_LONGITUDE, 2), reference)
    # Narrower dtypes are widened exactly.
    counts = np.round(mag * 10).astype(np.int16)
    assert_same_result(hsi.calibrate3d(counts, ypr.astype(np.float32), LOG_LATITUDE, LOG_LONGITUDE),
                       hsi.calibrate3d(counts.astype(float), ypr.astype(np.float32).astype(float),
                                       LOG_LATITUDE, LOG_LONGITUDE))


def attitude_matrices(ypr):
    """C = Rx(roll) Ry(pitch) Rz(yaw), north-east-down to sensor axes, (N, 3, 3)."""
    yaw, pitch, roll = ypr.T
    one, zero = np.ones_like(yaw), np.zeros_like(yaw)

    def stack(*rows3):
        return np.stack([np.stack(r, axis=-1) for r in rows3], axis=-2)

    rz = stack((np.cos(yaw), np.sin(yaw), zero), (-np.sin(yaw), np.cos(yaw), zero),
               (zero, zero, one))
    ry = stack((np.cos(pitch), zero, -np.sin(pitch)), (zero, one, zero),
               (np.sin(pitch), zero, np.cos(pitch)))
    rx = stack((one, zero, zero), (zero, np.cos(roll), np.sin(roll)),
               (zero, -np.sin(roll), np.cos(roll)))
    return rx @ ry @ rz


def test_end_to_end_recovers_a_known_distortion(log_set):
    """Readings made from the model field through a known S and h come back
    calibrated to the model field."""
    _, ypr = log_set
    horizontal, vertical = hsi.reference_field(LOG_LATITUDE, LOG_LONGITUDE)
    field = np.einsum("nij,j->ni", attitude_matrices(ypr), [horizontal, 0.0, vertical])
    distortion = np.array([[105.0, 4.0, -3.0], [2.0, 96.0, 5.0], [-1.0, 3.0, 110.0]])  # µT/G
    offset = np.array([12.0, -7.5, 30.0])  # µT
    clean = field @ distortion.T + offset
    rng = np.random.default_rng(20261222)
    mag = clean + rng.normal(0.0, 0.05, field.shape)

    matrix, vector = hsi.calibrate3d(mag, ypr, LOG_LATITUDE, LOG_LONGITUDE)
    # Noise of 0.05 µT per axis, over about 2000 readings, leaves errors of
    # about 1e-4 (relative) in S and 2e-3 µT in h; the bounds allow for the
    # fit stopping short of the exact optimum.
    np.testing.assert_allclose(matrix @ distortion, np.eye(3), atol=1e-3)
    np.testing.assert_allclose(vector, offset, atol=0.05)
    np.testing.assert_allclose(hsi.apply(matrix, vector, clean), field, atol=1e-3)


def test_a_set_without_horizontal_field_gives_nan_from_the_2d_fit():
    mag = np.tile([0.0, 0.0, 40.0], (50, 1))
    matrix, vector = hsi.calibrate2d(mag, np.zeros((50, 3)), LOG_LATITUDE, LOG_LONGITUDE)
    assert np.isnan(matrix).all() and np.isnan(vector).all()


def test_a_nan_reading_reaches_the_3d_fit_unchanged(driver, log_set):
    mag, ypr = log_set[0][:200].copy(), log_set[1][:200]
    mag[17, 1] = np.nan
    expected = driver("bulk3d", [2, LOG_LATITUDE, LOG_LONGITUDE, len(mag)] + rows(mag) + rows(ypr))
    result = hsi.calibrate3d(mag, ypr, LOG_LATITUDE, LOG_LONGITUDE)
    assert_same_result(result, driver_result(expected))
    assert np.isnan(result[0]).any()


def test_concurrent_calibrations_give_the_serial_results(log_set):
    """The bulk fits run without the GIL; threads must not disturb each other."""
    mag, ypr = log_set
    jobs = [(mag[k::3], ypr[k::3], method) for k in range(3) for method in (1, 2)]
    serial = [hsi.calibrate3d(m, y, LOG_LATITUDE, LOG_LONGITUDE, method) for m, y, method in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        threaded = list(pool.map(
            lambda job: hsi.calibrate3d(job[0], job[1], LOG_LATITUDE, LOG_LONGITUDE, job[2]), jobs))
    for result, expected in zip(threaded, serial):
        assert_same_result(result, expected)
