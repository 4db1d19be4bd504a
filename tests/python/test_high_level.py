"""The high-level API from Python: calibrate(), quality(), report=True, the
warnings for input mistakes, read_log() and export()."""
import warnings

import numpy as np
import pytest

import thulcara_hsi as hsi
from support import LOG_LATITUDE, LOG_LONGITUDE, same_bits


@pytest.fixture(scope="module")
def log(sensor_log_path):
    return hsi.read_log(sensor_log_path, gyro=True)


def test_read_log_gives_the_columns_of_the_recorded_log(log, sensor_log):
    assert log["columns"].startswith("mag=mag_x,mag_y,mag_z ypr=yaw,pitch,roll")
    for name in ("mag", "ypr", "gyro"):
        # The library's reader and NumPy's parse the same decimal text to the
        # same doubles.
        assert same_bits(log[name], sensor_log[name])
    assert same_bits(log["time"], sensor_log["time"])


@pytest.mark.parametrize("text, expected", [
    (b"\xef\xbb\xbfMagX;MagY;MagZ\r1;2;3\r4;5;6\r", [[1, 2, 3], [4, 5, 6]]),
    (b"mx ,my,mz\r\r\n-1e3,0.5,2\n", [[-1000, 0.5, 2]]),
], ids=["bom_semicolon_cr", "aliases_cr_cr_lf"])
def test_read_log_takes_logs_as_users_have_them(text, expected):
    assert same_bits(hsi.read_log(text, attitude="none")["mag"], np.array(expected, float))


def test_read_log_reports_where_a_log_is_bad():
    with pytest.raises(ValueError, match=r"<bytes>:3:2: .*'x'"):
        hsi.read_log(b"mag_x,mag_y,mag_z\n1,2,3\n4,x,6\n", attitude="none")


def test_calibrate_is_the_entry_point_on_rescaled_readings(log):
    # The summary's general S and h are the C entry point's result for k·m
    # mapped back (S'·k, h'/k), bit for bit: the API adds the rescaling and
    # changes nothing else.
    summary = hsi.calibrate(log["mag"], log["ypr"], LOG_LATITUDE, LOG_LONGITUDE)
    k = summary.rescale_factor
    matrix, vector = hsi.calibrate3d(log["mag"] * k, log["ypr"], LOG_LATITUDE, LOG_LONGITUDE, 2)
    assert same_bits(summary.general_matrix, matrix * k)
    assert same_bits(summary.hsi_vector, vector / k)
    assert summary.status == "good" and summary.failure == ""
    assert summary.kind == "attitude-aided 3D" and summary.solver == "Gauss-Newton"
    assert summary.report["status"] == "good"
    assert "8589 samples" in summary.brief_report()


def test_calibrate_gives_one_calibration_whatever_the_unit(log):
    # Readings in µT and the same readings in tesla: the same calibration up
    # to the unit (S scales with 1e6, h with 1e-6) to a few eps.
    micro = hsi.calibrate(log["mag"], log["ypr"], LOG_LATITUDE, LOG_LONGITUDE)
    tesla = hsi.calibrate(log["mag"] * 1e-6, log["ypr"], LOG_LATITUDE, LOG_LONGITUDE)
    np.testing.assert_allclose(tesla.hsi_matrix * 1e-6, micro.hsi_matrix, rtol=1e-12)
    np.testing.assert_allclose(tesla.hsi_vector * 1e6, micro.hsi_vector, rtol=1e-12)


def test_calibrate_refuses_bad_options_with_value_error(log):
    mag, ypr = log["mag"][:100], log["ypr"][:100]
    for call, fragment in [
        (lambda: hsi.calibrate(mag, ypr, 52.5, 13.3, kind="4d"), "kind must be one of"),
        (lambda: hsi.calibrate(mag, ypr[:50], 52.5, 13.3), "50"),
        (lambda: hsi.calibrate(mag, ypr, 52.5, 13.3, soft_iron="diagonal"), "soft_iron"),
        (lambda: hsi.calibrate(mag, ypr, 52.5, 13.3, unit="furlong"), "unit must be"),
        (lambda: hsi.calibrate(mag, ypr, 52.5, 13.3, method=1, x0=np.zeros(13)), "either"),
        (lambda: hsi.calibrate(mag, None, 52.5, 13.3, attitude="ypr"), ""),
    ]:
        with pytest.raises(ValueError, match=fragment):
            call()


def test_report_true_is_the_quality_of_the_result(log):
    matrix, vector, report = hsi.calibrate3d(log["mag"], log["ypr"], LOG_LATITUDE, LOG_LONGITUDE,
                                             report=True)
    assert report == hsi.quality(log["mag"], matrix, vector, log["ypr"], LOG_LATITUDE,
                                 LOG_LONGITUDE)
    assert report["status"] in ("good", "poor") and "criteria" in report
    scaled = hsi.calibrate(log["mag"], log["ypr"], LOG_LATITUDE, LOG_LONGITUDE)
    assert hsi.quality(log["mag"], scaled.hsi_matrix, scaled.hsi_vector, log["ypr"],
                       LOG_LATITUDE, LOG_LONGITUDE)["status"] == "good"
    # The raw readings are no calibration.
    raw = hsi.quality(log["mag"], np.eye(3), np.zeros(3), log["ypr"], LOG_LATITUDE, LOG_LONGITUDE)
    assert raw["status"] == "poor"


MISTAKES = [  # (name, call, fragment of the warning)
    ("latitude_out_of_range",
     lambda m, y: hsi.calibrate3d(m, y, 95.0, 13.3), "latitude 95"),
    ("angles_in_degrees",
     lambda m, y: hsi.calibrate2d(m, np.degrees(y), 52.5, 13.3), "look like degrees"),
    ("method_zero",
     lambda m, y: hsi.calibrate3d(m, y, 52.5, 13.3, 0), "method 0"),
    ("filter_far_from_its_magnitude",
     lambda m, y: hsi.SequentialCalibration().run(m, hsi.gravity_from_ypr(y)), "filter's start"),
    ("quality_degrees",
     lambda m, y: hsi.quality(m, np.eye(3), np.zeros(3), np.degrees(y), 52.5, 13.3), "degrees"),
]


@pytest.mark.parametrize("name, call, fragment", MISTAKES, ids=[c[0] for c in MISTAKES])
def test_input_mistakes_warn(name, call, fragment, log):
    with pytest.warns(UserWarning, match=fragment):
        call(log["mag"][::20], log["ypr"][::20])


def test_good_input_does_not_warn(log):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        hsi.calibrate3d(log["mag"][::20] / 100, log["ypr"][::20], 52.5, 13.3)
        hsi.SequentialCalibration().run(log["mag"][::20] / 20, hsi.gravity_from_ypr(log["ypr"][::20]))


def test_export_writes_the_calibration_for_another_system(log):
    summary = hsi.calibrate(log["mag"], log["ypr"], LOG_LATITUDE, LOG_LONGITUDE)
    with pytest.warns(UserWarning, match="rotation"):
        text = hsi.export(summary.hsi_matrix, summary.hsi_vector, "px4", unit="uT")
    assert "CAL_MAG0_XOFF" in text
    matlab = hsi.export(summary.hsi_matrix, summary.hsi_vector, "matlab")
    assert "A" in matlab and "b" in matlab
    with pytest.raises(ValueError):
        hsi.export(summary.hsi_matrix, summary.hsi_vector, "px4")  # unit unknown
    with pytest.raises(ValueError, match="format must be"):
        hsi.export(summary.hsi_matrix, summary.hsi_vector, "xml")
