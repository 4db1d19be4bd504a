"""The example script runs on a recorded log."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "python" / "calibrate_log.py"


@pytest.mark.parametrize("mode", ["3d", "sequential"])
def test_example_calibrates_a_log(sensor_log_path, mode):
    result = subprocess.run([sys.executable, str(SCRIPT), str(sensor_log_path), "--mode", mode,
                             "--distort", "--no-plot"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "calibrated: |field| mean" in result.stdout
