#!/usr/bin/env python3
"""Calibrates a fleet of logs on a Dask cluster through the Python package.

One machine calibrates many logs with ``thulcara-hsi calibrate3d LOG... --jobs N``.
For more machines this script hands the logs to Dask's distributed scheduler:
each log is one task, any worker may run it, and the results come back in the
order the logs were given. A task is the same call the serial loop makes, so
the results are the serial ones bit for bit.

    python3 examples/dask/calibrate_fleet.py LOG.csv... [--mode 3d|2d]
        [--lat DEG --lon DEG] [--scheduler ADDRESS | --workers N] [--output RESULTS.json]

Logs are CSV files with a header row and the columns mag_x, mag_y, mag_z (any
unit) and yaw, pitch, roll (radians). Without --scheduler a local cluster of
--workers processes (default 2) is started for the run and closed after it;
with --scheduler ADDRESS (for example tcp://10.0.0.5:8786, a scheduler started
with ``dask scheduler`` and workers with ``dask worker ADDRESS``) the logs go
to that cluster, whose workers need the thulcara_hsi package installed and
the log paths readable.
"""
import argparse
import json
import sys

import numpy as np

import thulcara_hsi as hsi

# The bundled and recorded logs were taken in Berlin.
DEFAULT_LATITUDE = 52.51
DEFAULT_LONGITUDE = 13.33


def load_log(path):
    """(mag (N, 3), ypr (N, 3)) of a CSV log with a header row."""
    with open(path) as f:
        header = f.readline().strip().split(",")
    missing = [c for c in ("mag_x", "mag_y", "mag_z", "yaw", "pitch", "roll") if c not in header]
    if missing:
        raise ValueError(f"{path}: missing column(s) {', '.join(missing)}")
    table = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2, dtype=np.float64)
    columns = [header.index(c) for c in ("mag_x", "mag_y", "mag_z", "yaw", "pitch", "roll")]
    return table[:, columns[:3]], table[:, columns[3:]]


def calibrate_log(path, mode="3d", lat=DEFAULT_LATITUDE, lon=DEFAULT_LONGITUDE):
    """One log's calibration as a plain dictionary (what a task returns)."""
    mag, ypr = load_log(path)
    fit = hsi.calibrate3d if mode == "3d" else hsi.calibrate2d
    matrix, vector = fit(mag, ypr, lat, lon)
    return {"input": str(path), "samples": int(len(mag)),
            "hsi_matrix": np.asarray(matrix).tolist(), "hsi_vector": np.asarray(vector).tolist()}


def calibrate_serial(paths, mode="3d", lat=DEFAULT_LATITUDE, lon=DEFAULT_LONGITUDE):
    """The logs one after the other in this process."""
    return [calibrate_log(p, mode, lat, lon) for p in paths]


def calibrate_on_cluster(client, paths, mode="3d", lat=DEFAULT_LATITUDE, lon=DEFAULT_LONGITUDE):
    """The logs as tasks on the cluster behind client; results in the given order."""
    futures = client.map(calibrate_log, list(paths), mode=mode, lat=lat, lon=lon, pure=False)
    return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("logs", nargs="+")
    parser.add_argument("--mode", choices=("3d", "2d"), default="3d")
    parser.add_argument("--lat", type=float, default=DEFAULT_LATITUDE)
    parser.add_argument("--lon", type=float, default=DEFAULT_LONGITUDE)
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=2, help="local cluster size (default 2)")
    parser.add_argument("--output", help="write the results as JSON here")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    if args.scheduler:
        with Client(args.scheduler) as client:
            results = calibrate_on_cluster(client, args.logs, args.mode, args.lat, args.lon)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            results = calibrate_on_cluster(client, args.logs, args.mode, args.lat, args.lon)
    for result in results:
        print(f"{result['input']}: {result['samples']} samples, hard iron "
              + " ".join(f"{h:.6g}" for h in result["hsi_vector"]))
    if args.output:
        with open(args.output, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
