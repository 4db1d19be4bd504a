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
  cannot be computed comes back as NaN.
"""
from ._core import (
    DEFAULT_SAMPLE_RATE,
    STATE_SIZE,
    SelectionState,
    SequentialCalibration,
    __version__,
    apply,
    calibrate2d,
    calibrate3d,
    gravity_from_ypr,
    reference_field,
    should_keep_measurement,
)

__all__ = [
    "DEFAULT_SAMPLE_RATE",
    "STATE_SIZE",
    "SelectionState",
    "SequentialCalibration",
    "__version__",
    "apply",
    "calibrate2d",
    "calibrate3d",
    "gravity_from_ypr",
    "reference_field",
    "should_keep_measurement",
]
