"""Measurement selection against the C selection entry point."""
import copy
import math

import numpy as np
import pytest

import thulcara_hsi as hsi
from support import same_bits

RATE = 48


def select(sensor_log, state, count):
    mag, acc, gyro = sensor_log["mag"], sensor_log["acc"], sensor_log["gyro"]
    ypr_deg = np.degrees(sensor_log["ypr"])
    return [hsi.should_keep_measurement(state, mag[i], acc[i], gyro[i], ypr_deg[i], RATE)
            for i in range(count)]


def test_selection_over_a_log_matches_the_c_function(driver, sensor_log):
    count = 3000
    samples = np.hstack([sensor_log["mag"], sensor_log["acc"], sensor_log["gyro"],
                         np.degrees(sensor_log["ypr"])])[:count]
    expected = driver("select", [RATE, count] + list(samples.reshape(-1)))
    flags = expected[:count] != 0.0
    state = hsi.SelectionState()
    kept = select(sensor_log, state, count)
    assert kept == list(flags)
    assert 20 < sum(kept) < count  # the log turns: a real selection, not all or nothing
    assert same_bits(state.gravity, expected[count:count + 3])
    assert same_bits(np.array([state.delta_theta]), expected[count + 3:count + 4])
    assert state.collected == expected[count + 4] == sum(kept)


def test_first_sample_sets_gravity_and_leaves_delta_theta():
    state = hsi.SelectionState(delta_theta=0.25)
    still = [0.0, 0.0, 0.0]
    assert hsi.should_keep_measurement(state, still, still, [0.001, 0.0, 0.0], [0.0, 0.0, 0.0])
    assert state.collected == 1
    assert same_bits(state.gravity, hsi.gravity_from_ypr([0.0, 0.0, 0.0]))
    assert state.delta_theta == 0.25
    # Turning at exactly one degree per second is not still: dropped, nothing written.
    state = hsi.SelectionState(gravity=[1.0, 2.0, 3.0])
    fast = [0.017453292519943295, 0.0, 0.0]
    assert not hsi.should_keep_measurement(state, still, still, fast, [0.0, 0.0, 0.0])
    assert state.collected == 0 and same_bits(state.gravity, [1.0, 2.0, 3.0])


def test_state_holds_its_values():
    state = hsi.SelectionState(collected=4, gravity=(0.0, 0.1, -0.99), delta_theta=0.01)
    assert (state.collected, state.delta_theta) == (4, 0.01)
    assert same_bits(state.gravity, [0.0, 0.1, -0.99])
    assert "collected=4" in repr(state)
    duplicate = copy.deepcopy(state)
    duplicate.collected = 5
    assert (duplicate.delta_theta, state.collected) == (0.01, 4)
    assert same_bits(duplicate.gravity, state.gravity)


@pytest.mark.parametrize("name, call", [
    ("negative_count", lambda: hsi.SelectionState(collected=-1)),
    ("count_beyond_int32", lambda: hsi.SelectionState(collected=2**31)),
    ("gravity_length", lambda: hsi.SelectionState(gravity=[0.0, 1.0])),
    ("gyro_length", lambda: hsi.should_keep_measurement(hsi.SelectionState(), [0] * 3, [0] * 3,
                                                        [0] * 4, [0] * 3)),
    ("ypr_shape", lambda: hsi.should_keep_measurement(hsi.SelectionState(), [0] * 3, [0] * 3,
                                                      [0] * 3, [[0] * 3])),
    ("zero_rate", lambda: hsi.should_keep_measurement(hsi.SelectionState(), [0] * 3, [0] * 3,
                                                      [0] * 3, [0] * 3, 0)),
])
def test_bad_arguments_raise_value_error(name, call):
    with pytest.raises(ValueError):
        call()


def test_nan_rate_drops_the_first_sample():
    state = hsi.SelectionState()
    assert not hsi.should_keep_measurement(state, [0] * 3, [0] * 3, [math.nan, 0, 0], [0] * 3)
    assert state.collected == 0
