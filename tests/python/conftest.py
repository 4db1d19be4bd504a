"""Shared fixtures: the C reference driver and the recorded sensor logs."""
import concurrent.futures
import os
import shlex
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
LIBRARY_FOLDERS = ("runtime", "models", "filter", "bulk3d", "calibration2d", "linalg", "core",
                   "interface")
LOG_NAME = "broad-02-slow-rotation.csv"


def _compile(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{shlex.join(command)} failed:\n{result.stderr}")


@pytest.fixture(scope="session")
def driver(tmp_path_factory):
    """Runs the C reference driver: driver(command, numbers) -> float64 array.

    The driver is built from the library sources with the floating-point
    flags of the module, so the two must agree bit for bit.
    """
    compiler = shlex.split(os.environ.get("CXX", "c++"))
    out_dir = tmp_path_factory.mktemp("driver")
    flags = ["-std=c++20", "-O2", "-ffp-contract=off", f"-I{ROOT}", f"-I{ROOT / 'include'}"]
    sources = sorted(p for folder in LIBRARY_FOLDERS for p in (ROOT / folder).glob("*.cpp"))
    sources.append(ROOT / "tests" / "python" / "reference_driver.cpp")
    objects = [out_dir / f"{index}_{source.stem}.o" for index, source in enumerate(sources)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        jobs = [pool.submit(_compile, compiler + flags + ["-c", str(s), "-o", str(o)])
                for s, o in zip(sources, objects)]
        for job in jobs:
            job.result()
    executable = out_dir / "reference_driver"
    _compile(compiler + [str(o) for o in objects] + ["-o", str(executable)])

    def run(command, numbers):
        words = [command] + [float(x).hex() if isinstance(x, (float, np.floating)) else str(x)
                             for x in numbers]
        result = subprocess.run([str(executable)], input=" ".join(words), capture_output=True,
                                text=True, check=True)
        bits = np.array([int(line, 16) for line in result.stdout.split()], dtype=np.uint64)
        return bits.view(np.float64)

    return run


def _find_log():
    candidates = []
    if "THULCARA_HSI_RECORDED_DATA_DIR" in os.environ:
        candidates.append(Path(os.environ["THULCARA_HSI_RECORDED_DATA_DIR"]))
    candidates += [ROOT / "tests" / "data" / "recorded", ROOT / "examples" / "data"]
    for folder in candidates:
        if (folder / LOG_NAME).is_file():
            return folder / LOG_NAME
    return None


@pytest.fixture(scope="session")
def sensor_log_path():
    """Path of a recorded log (CSV, mag in µT, ypr in rad)."""
    path = _find_log()
    if path is None:
        pytest.skip(f"recorded log {LOG_NAME} not found")
    return path


@pytest.fixture(scope="session")
def sensor_log(sensor_log_path):
    """The recorded log as a dict of float64 columns (mag in µT, ypr in rad)."""
    path = sensor_log_path
    table = np.genfromtxt(path, delimiter=",", names=True, dtype=np.float64)
    columns = {name: table[name] for name in table.dtype.names}

    def stack(*names):
        return np.column_stack([columns[n] for n in names])

    return {
        "time": columns["time_s"],
        "mag": stack("mag_x", "mag_y", "mag_z"),
        "acc": stack("acc_x", "acc_y", "acc_z"),
        "gyro": stack("gyro_x", "gyro_y", "gyro_z"),
        "ypr": stack("yaw", "pitch", "roll"),
    }



def pytest_configure(config):
    # The filter tests step the C filter with raw µT readings on purpose (to
    # compare with the C driver bit for bit); the module's warning about that
    # magnitude is pinned in test_high_level.py.
    config.addinivalue_line("filterwarnings", "ignore:readings of magnitude:UserWarning")
