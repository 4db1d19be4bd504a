"""The sequential filter object against the C filter entry points."""
import pickle

import numpy as np
import pytest

import thulcara_hsi as hsi
from support import same_bits

# One step from the initial values with m = (2, 0.5, -1), a = (0, 0, -1);
# values known to 9 significant digits.
STEP_STATE = [0.401843881, 0.400115243, 0.400353809, 0.0200421873, -0.0400843745,
              0.0200421873, -0.0100210936, -0.0307660367, -0.00769150917, -0.00128269998,
              -0.000320674996, 0.000492256587, 0.465916892]
STEP_VARIANCES = [0.000222163335, 0.000229970384, 0.000229499856, 0.00907400087,
                  0.00629600049, 0.00907400087, 0.00976850097, 0.00621062977, 0.00976316530,
                  0.000796208103, 0.000799763944, 0.000799030921, 0.0254808575]
NINE_DIGITS = 1e-8


def test_initial_values():
    calibration = hsi.SequentialCalibration()
    assert same_bits(calibration.state, [0.4] * 3 + [0.0] * 10)
    assert same_bits(calibration.covariance,
                     np.diag([0.00023] * 3 + [0.01] * 6 + [0.0008] * 3 + [1.0]))
    matrix, vector = calibration.hsi
    assert same_bits(matrix, 0.4 * np.eye(3)) and same_bits(vector, np.zeros(3))


def test_one_step_gives_the_known_state_and_variances():
    calibration = hsi.SequentialCalibration()
    returned = calibration.step([2.0, 0.5, -1.0], [0.0, 0.0, -1.0])
    np.testing.assert_allclose(returned, STEP_STATE, rtol=NINE_DIGITS, atol=1e-15)
    np.testing.assert_allclose(np.diag(calibration.covariance), STEP_VARIANCES,
                               rtol=NINE_DIGITS)
    assert same_bits(returned, calibration.state)


def test_steps_match_the_c_filter_bit_for_bit(driver, sensor_log):
    mag = sensor_log["mag"][:400]
    gravity = hsi.gravity_from_ypr(sensor_log["ypr"][:400])
    numbers = [len(mag)] + list(np.hstack([mag, gravity]).reshape(-1))
    expected = driver("filter", numbers)
    state, covariance = expected[:13], expected[13:182]
    matrix_row_major, vector = expected[182:191], expected[191:194]

    stepped = hsi.SequentialCalibration()
    for m, a in zip(mag, gravity):
        stepped.step(m, a)
    batched = hsi.SequentialCalibration()
    history = batched.run(mag, gravity)

    for calibration in (stepped, batched):
        assert same_bits(calibration.state, state)
        # The driver writes the covariance column-major: P(r, c) at r + 13c.
        assert same_bits(calibration.covariance, covariance.reshape(13, 13, order="F"))
        matrix, offset = calibration.hsi
        assert same_bits(matrix, matrix_row_major.reshape(3, 3))
        assert same_bits(offset, vector)
    assert history.shape == (400, 13) and same_bits(history[-1], state)


def test_hsi_reads_the_state_layout():
    calibration = hsi.SequentialCalibration()
    calibration.state = np.arange(13.0)
    matrix, vector = calibration.hsi
    assert same_bits(matrix, [[0, 3, 4], [5, 1, 6], [7, 8, 2]])
    assert same_bits(vector, [9, 10, 11])


def test_state_and_covariance_round_trip_and_are_copies():
    calibration = hsi.SequentialCalibration()
    covariance = np.arange(169.0).reshape(13, 13)  # not symmetric: orientation shows
    calibration.covariance = covariance
    assert same_bits(calibration.covariance, covariance)
    calibration.covariance = np.asfortranarray(covariance)
    assert same_bits(calibration.covariance, covariance)
    calibration.covariance[0, 0] = 99.0
    calibration.state[0] = 99.0
    assert calibration.covariance[0, 0] == 0.0 and calibration.state[0] == 0.4
    calibration.reset()
    assert calibration.covariance[0, 1] == 0.0


def test_a_pickled_filter_continues_where_it_stopped():
    original = hsi.SequentialCalibration()
    original.step([2.0, 0.5, -1.0], [0.0, 0.0, -1.0])
    restored = pickle.loads(pickle.dumps(original))
    for calibration in (original, restored):
        calibration.step([-0.3, 1.1, 0.2], [0.1, -0.2, -0.97])
    assert same_bits(restored.state, original.state)
    assert same_bits(restored.covariance, original.covariance)


def test_non_finite_input_spreads_to_the_whole_state():
    calibration = hsi.SequentialCalibration()
    state = calibration.step([np.nan, 0.0, 0.0], [0.0, 0.0, -1.0])
    assert np.isnan(state).all() and np.isnan(calibration.covariance).all()


@pytest.mark.parametrize("name, call", [
    ("step_short_mag", lambda c: c.step([1.0, 2.0], [0.0, 0.0, -1.0])),
    ("step_rows", lambda c: c.step(np.zeros((2, 3)), np.zeros((2, 3)))),
    ("run_mismatch", lambda c: c.run(np.zeros((3, 3)), np.zeros((2, 3)))),
    ("state_length", lambda c: setattr(c, "state", np.zeros(12))),
    ("covariance_shape", lambda c: setattr(c, "covariance", np.zeros(169))),
    ("complex_mag", lambda c: c.step(np.zeros(3, dtype=complex), np.zeros(3))),
])
def test_bad_arguments_raise_value_error(name, call):
    with pytest.raises(ValueError):
        call(hsi.SequentialCalibration())
