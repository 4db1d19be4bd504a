"""A fleet of logs calibrated on a Dask cluster gives the serial results bit for bit.

The cluster is local and small (two worker threads in this process), started
and closed by the test.
"""
import importlib.util
from pathlib import Path

import numpy as np
import pytest

from support import same_bits

distributed = pytest.importorskip("distributed", reason="Dask's distributed scheduler not installed")

ROOT = Path(__file__).resolve().parents[2]
RECORDED = ROOT / "tests" / "data" / "recorded"
SAMPLES = ROOT / "examples" / "data"


def load_example():
    found = importlib.util.spec_from_file_location(
        "calibrate_fleet", ROOT / "examples" / "dask" / "calibrate_fleet.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("mode, logs", [
    ("3d", [RECORDED / "broad-02-slow-rotation.csv", SAMPLES / "synthetic-3d.csv",
            RECORDED / "broad-05-slow-rotation-breaks.csv"]),
    ("2d", [SAMPLES / "synthetic-2d.csv", SAMPLES / "synthetic-3d.csv"]),
])
def test_cluster_results_are_the_serial_results(client, mode, logs):
    example = load_example()
    on_cluster = example.calibrate_on_cluster(client, logs, mode)
    serial = example.calibrate_serial(logs, mode)
    assert [r["input"] for r in on_cluster] == [str(p) for p in logs]
    for got, expected in zip(on_cluster, serial):
        assert got["samples"] == expected["samples"]
        assert same_bits(np.array(got["hsi_matrix"]), np.array(expected["hsi_matrix"])), got["input"]
        assert same_bits(np.array(got["hsi_vector"]), np.array(expected["hsi_vector"])), got["input"]
        assert np.all(np.isfinite(got["hsi_matrix"])), got["input"]
