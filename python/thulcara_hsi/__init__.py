"""Hard- and soft-iron calibration of three-axis magnetometers, from NumPy.

A raw magnetic reading m is calibrated as ``hsi_matrix @ (m - hsi_vector)``.

Conventions:

- Readings are ``(N, 3)`` arrays (x, y, z) in any consistent unit; any memory
  order and any real dtype are accepted and converted to float64.
- Attitudes are ``(N, 3)`` arrays of yaw, pitch, roll in radians (the
  attitude matrix Rx(roll) Ry(pitch) Rz(yaw) maps north-east-down to sensor
  axes); only ``should_keep_measurement`` takes degrees (``ypr_deg``).
- Latitude and longitude are in degrees; reference fields in gauss.
- ``hsi_matrix`` is a ``(3, 3)`` array indexed ``[row, column]``,
  ``hsi_vector`` a ``(3,)`` array in the units of the readings.
- Wrong shapes, dtypes or lengths raise ``ValueError``; a calibration that
  cannot be computed comes back as NaN. Input mistakes the library can
  recognise (a location out of range, attitudes that look like degrees, a
  filter fed readings far from its expected magnitude, a start method other
  than 1 or 2) raise ``UserWarning``.

Two levels:

- ``calibrate3d``, ``calibrate2d``, ``SequentialCalibration`` and the other
  functions call the library's C entry points as they are (readings used in
  their own unit, results bit for bit those of the C interface).
- ``calibrate`` runs the library's high-level calibration, the one the
  command-line tool runs (any unit, the polar split, the attitude-free fit,
  time alignment, the quality report) and returns a ``CalibrationSummary``;
  ``quality`` judges any calibration, ``read_log`` reads a log with the tool's
  reader and ``export`` writes a calibration for another system.
"""
from ._core import (
    DEFAULT_SAMPLE_RATE,
    STATE_SIZE,
    CalibrationSummary,
    SelectionState,
    SequentialCalibration,
    __version__,
    apply,
    calibrate,
    calibrate2d,
    calibrate3d,
    export,
    gravity_from_ypr,
    quality,
    read_log,
    reference_field,
    should_keep_measurement,
)

__all__ = [
    "DEFAULT_SAMPLE_RATE",
    "STATE_SIZE",
    "CalibrationSummary",
    "SelectionState",
    "SequentialCalibration",
    "__version__",
    "apply",
    "calibrate",
    "calibrate2d",
    "calibrate3d",
    "export",
    "gravity_from_ypr",
    "quality",
    "read_log",
    "reference_field",
    "should_keep_measurement",
]
