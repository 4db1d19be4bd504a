"""Hostile arguments and objects: each test names the fault it pins."""
import pickle
import tracemalloc

import numpy as np
import pytest

import thulcara_hsi as hsi
from support import same_bits

GOOD = np.ones((4, 3))
# One more row than a measurement set can have (3N elements in an int32 record).
TOO_MANY_ROWS = 715_827_883


def test_the_row_limit_is_checked_before_any_copy():
    # A broadcast array of that many rows takes 24 bytes; its float64 copy
    # would take 16 GiB. The limit used to be checked after the copy.
    huge = np.broadcast_to(np.zeros(3, dtype=np.float32), (TOO_MANY_ROWS, 3))
    tracemalloc.start()
    try:
        for call in (lambda: hsi.calibrate3d(huge, huge, 0, 0),
                     lambda: hsi.calibrate2d(huge, huge, 0, 0)):
            with pytest.raises(ValueError, match="at most 715827882"):
                call()
        # Mismatched sets are refused before either is copied, too.
        with pytest.raises(ValueError, match="rows but mag has 4"):
            hsi.calibrate3d(GOOD, np.broadcast_to(np.zeros(3), (10**8, 3)), 0, 0)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


@pytest.mark.parametrize("method", [2.0, np.float64(1.0), np.int16(2)],
                         ids=["float", "numpy_float", "numpy_int"])
def test_an_integral_method_number_is_accepted_whatever_its_type(method, sensor_log):
    mag, ypr = sensor_log["mag"][:200], sensor_log["ypr"][:200]
    expected = hsi.calibrate3d(mag, ypr, 52.5, 13.3, int(method))
    result = hsi.calibrate3d(mag, ypr, 52.5, 13.3, method)
    assert all(same_bits(a, b) for a, b in zip(result, expected))


@pytest.mark.parametrize("method", [2.5, float("nan"), float("inf"), 2.0**40],
                         ids=["fraction", "nan", "inf", "beyond_int32"])
def test_a_method_number_that_is_not_an_int32_is_a_value_error(method):
    with pytest.raises(ValueError, match="method must"):
        hsi.calibrate3d(GOOD, GOOD, 0, 0, method)


UNINITIALISED_USES = [
    ("filter_state", hsi.SequentialCalibration, lambda c: c.state),
    ("filter_step", hsi.SequentialCalibration, lambda c: c.step([1.0, 0, 0], [0, 0, -1.0])),
    ("filter_hsi", hsi.SequentialCalibration, lambda c: c.hsi),
    ("filter_pickle", hsi.SequentialCalibration, pickle.dumps),
    ("filter_assign", hsi.SequentialCalibration, lambda c: setattr(c, "state", np.zeros(13))),
    ("selection_gravity", hsi.SelectionState, lambda s: s.gravity),
    ("selection_keep", hsi.SelectionState,
     lambda s: hsi.should_keep_measurement(s, [1.0, 0, 0], [0, 0, 1.0], [0, 0, 0], [0, 0, 0])),
    ("summary_status", hsi.CalibrationSummary, lambda s: s.status),
    ("summary_report", hsi.CalibrationSummary, lambda s: s.full_report()),
]


@pytest.mark.parametrize("name, cls, use", UNINITIALISED_USES, ids=[u[0] for u in UNINITIALISED_USES])
def test_an_object_whose_init_never_ran_refuses_every_use(name, cls, use):
    # cls.__new__(cls) used to hand out whatever the allocator left there.
    bare = cls.__new__(cls)
    with pytest.raises(TypeError, match="__init__ was never called"):
        use(bare)


SAVED = [
    ("filter", lambda: hsi.SequentialCalibration()),
    ("selection", lambda: hsi.SelectionState(3, [0.0, 0.1, -0.99], 0.01)),
]


@pytest.mark.parametrize("name, make", SAVED, ids=[s[0] for s in SAVED])
def test_pickles_carry_a_format_and_refuse_other_formats(name, make):
    original = make()
    saved = original.__getstate__()
    assert saved[0] == 1
    restored = pickle.loads(pickle.dumps(original))
    assert all(same_bits(np.asarray(a), np.asarray(b))
               for a, b in zip(restored.__getstate__(), saved))
    cls = type(original)
    for bad, message in [((2,) + saved[1:], "saved format 2, this version reads format 1"),
                         (saved[1:], "saved format"),
                         ((), "saved format nothing"),
                         (saved + (0,), r"is \(format, ")]:
        with pytest.raises(ValueError, match=message):
            cls.__new__(cls).__setstate__(bad)
