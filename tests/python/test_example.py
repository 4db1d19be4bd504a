"""The example script runs on the bundled logs."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "python" / "calibrate_log.py"


@pytest.mark.parametrize("mode, compared", [("3d", True), ("2d", True), ("sequential", False)])
def test_example_calibrates_the_bundled_log(mode, compared):
    result = subprocess.run([sys.executable, str(SCRIPT), "--mode", mode, "--no-plot"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "calibrated: |field| mean" in result.stdout
    assert ("generated from hsi_vector" in result.stdout) == compared
