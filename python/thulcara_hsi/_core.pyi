"""Type hints of the compiled module; see the docstrings for units."""
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str
STATE_SIZE: int
DEFAULT_SAMPLE_RATE: int

Float64Array = NDArray[np.float64]
HsiResult = Tuple[Float64Array, Float64Array]

def calibrate3d(
    mag: ArrayLike,
    ypr: ArrayLike,
    lat: float,
    lon: float,
    method: Optional[Union[int, float]] = None,
    *,
    x0: Optional[ArrayLike] = None,
    report: bool = False,
) -> Any:
    """3D bulk calibration. mag (N, 3) any unit, ypr (N, 3) radians, lat/lon
    degrees; method 1, 2 (default) or other, or a (13,) start state x0.
    Returns (hsi_matrix (3, 3) [row, column], hsi_vector (3,)); calibrated
    readings come out in gauss."""

def calibrate2d(
    mag: ArrayLike, ypr: ArrayLike, lat: float, lon: float, *, report: bool = False
) -> Any:
    """2D bulk calibration. mag (N, 3) any unit, ypr (N, 3) radians, lat/lon
    degrees. Returns (hsi_matrix (3, 3) [row, column], hsi_vector (3,)), and
    the quality report (dict) as a third item with report=True."""

def gravity_from_ypr(ypr: ArrayLike) -> Float64Array:
    """Gravity direction (unit, pointing up, sensor axes) of (N, 3) or (3,)
    yaw, pitch, roll in radians; same shape as ypr."""

def reference_field(lat: float, lon: float) -> Tuple[float, float]:
    """(horizontal, vertical positive down) intensity in gauss at lat/lon in
    degrees."""

def apply(hsi_matrix: ArrayLike, hsi_vector: ArrayLike, mag: ArrayLike) -> Float64Array:
    """hsi_matrix @ (m - hsi_vector) for each row m of mag ((N, 3) or (3,))."""

class SequentialCalibration:
    """Sequential 3D calibration filter holding its state and covariance."""

    def __init__(self) -> None: ...
    def reset(self) -> None:
        """Restores the initial state and covariance."""
    @property
    def state(self) -> Float64Array:
        """Copy of the 13-element state."""
    @state.setter
    def state(self, value: ArrayLike) -> None: ...
    @property
    def covariance(self) -> Float64Array:
        """Copy of the (13, 13) covariance, element [r, c] = P(r, c)."""
    @covariance.setter
    def covariance(self, value: ArrayLike) -> None: ...
    def step(self, mag: ArrayLike, gravity: ArrayLike) -> Float64Array:
        """One step with a (3,) reading and a (3,) gravity direction (up,
        sensor axes); returns the new state (13,)."""
    def run(self, mag: ArrayLike, gravity: ArrayLike) -> Float64Array:
        """Steps through (N, 3) readings and gravity directions; returns the
        states after each step, (N, 13)."""
    @property
    def hsi(self) -> HsiResult:
        """(hsi_matrix (3, 3) [row, column], hsi_vector (3,)) of the state."""

class SelectionState:
    """Running values of should_keep_measurement."""

    def __init__(
        self, collected: int = 0, gravity: ArrayLike = (0.0, 0.0, 0.0), delta_theta: float = 0.0
    ) -> None: ...
    @property
    def collected(self) -> int:
        """Samples kept so far (not negative)."""
    @collected.setter
    def collected(self, value: int) -> None: ...
    @property
    def gravity(self) -> Float64Array:
        """Copy of the running mean gravity direction (3,), sensor axes."""
    @gravity.setter
    def gravity(self, value: ArrayLike) -> None: ...
    @property
    def delta_theta(self) -> float:
        """Turn since the last kept sample, radians."""
    @delta_theta.setter
    def delta_theta(self, value: float) -> None: ...

def should_keep_measurement(
    state: SelectionState,
    mag: ArrayLike,
    acc: ArrayLike,
    gyro: ArrayLike,
    ypr_deg: ArrayLike,
    sample_rate: int = 50,
) -> bool:
    """Selection for the 2D calibration: gyro (3,) rad/s, ypr_deg (3,)
    DEGREES; updates state and counts state.collected up when keeping."""

class CalibrationSummary:
    """What calibrate() found (see its docstring)."""
    hsi_matrix: Float64Array
    hsi_vector: Float64Array
    general_matrix: Float64Array
    rotation: Float64Array
    symmetric: Float64Array
    rotation_degrees: float
    kind: str
    attitude: str
    solver: str
    solver_note: str
    iterations: int
    failure: str
    target_magnitude: float
    rescale_factor: float
    lag_seconds: float
    sample_indices: Any
    calibrated: Float64Array
    final_state: Float64Array
    trajectory: Float64Array
    report: Dict[str, Any]
    status: str
    messages: List[str]
    def brief_report(self) -> str: ...
    def full_report(self) -> str: ...

def calibrate(
    mag: ArrayLike,
    ypr: Optional[ArrayLike] = None,
    lat: Optional[float] = None,
    lon: Optional[float] = None,
    *,
    kind: str = "3d",
    acc: Optional[ArrayLike] = None,
    gyro: Optional[ArrayLike] = None,
    time: Optional[ArrayLike] = None,
    attitude: Optional[str] = None,
    method: Optional[Union[int, float]] = None,
    x0: Optional[ArrayLike] = None,
    soft_iron: str = "general",
    lag: Union[str, float] = "off",
    loss: str = "none",
    loss_scale: float = 0.0,
    field_intensity: Optional[float] = None,
    field_inclination: Optional[float] = None,
    unit: Optional[str] = None,
    counts_per_unit: Optional[float] = None,
    counts_unit: Optional[str] = None,
    rescale: bool = True,
    trajectory: bool = False,
    mounting_rotation: Optional[float] = None,
    cross_check: bool = True,
) -> CalibrationSummary:
    """The library's high-level calibration (any unit, report included)."""

def quality(
    mag: ArrayLike,
    hsi_matrix: ArrayLike,
    hsi_vector: ArrayLike,
    ypr: Optional[ArrayLike] = None,
    lat: Optional[float] = None,
    lon: Optional[float] = None,
    *,
    kind: str = "3d",
    acc: Optional[ArrayLike] = None,
    gyro: Optional[ArrayLike] = None,
    time: Optional[ArrayLike] = None,
    field_intensity: Optional[float] = None,
) -> Dict[str, Any]:
    """The quality report of a calibration on readings."""

def read_log(
    source: Any,
    *,
    degrees: bool = False,
    attitude: str = "auto",
    gyro: bool = False,
    header: bool = True,
    skip_bad_rows: bool = False,
    delimiter: Optional[str] = None,
    columns: Optional[str] = None,
) -> Dict[str, Any]:
    """A log read with the library's reader: mag, ypr, acc, gyro, time."""

def export(
    hsi_matrix: ArrayLike,
    hsi_vector: ArrayLike,
    format: str,
    *,
    unit: Optional[str] = None,
    counts_per_unit: Optional[float] = None,
    compass: int = -1,
    identifier: str = "thulcara_hsi",
    comment: str = "",
) -> str:
    """A calibration as a px4, ardupilot, c-header, matlab or json file."""
