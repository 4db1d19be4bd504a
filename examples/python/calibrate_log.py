#!/usr/bin/env python3
"""Calibrates a recorded sensor log and plots raw against calibrated readings.

The log is a CSV file with a header row and at least the columns
mag_x, mag_y, mag_z (any unit) and yaw, pitch, roll (radians); the 2D mode
also needs gyro_x, gyro_y, gyro_z (rad/s) and acc_x, acc_y, acc_z. Without a
path the bundled synthetic log of the mode is used (examples/data/); when the
log has an entry in synthetic-truth.json beside it, the result is compared
with the calibration the log was made from.

    python3 examples/python/calibrate_log.py [LOG.csv] [--mode 3d|2d|sequential]
        [--lat DEG --lon DEG] [--distort] [--save PLOT.png | --no-plot]

Plotting needs matplotlib (optional); without it the script only prints.
"""
import argparse
import json
import sys
from pathlib import Path

import numpy as np

import thulcara_hsi as hsi

DATA_DIR = Path(__file__).resolve().parents[1] / "data"
# The bundled logs were recorded in Berlin.
DEFAULT_LATITUDE = 52.51
DEFAULT_LONGITUDE = 13.33
# A known soft- and hard-iron distortion for --distort (readings in µT).
DISTORTION = np.array([[1.15, 0.06, -0.04], [0.03, 0.92, 0.05], [-0.02, 0.04, 1.08]])
DISTORTION_OFFSET = np.array([18.0, -11.0, 25.0])


def load_log(path):
    table = np.genfromtxt(path, delimiter=",", names=True, dtype=np.float64)
    if table.dtype.names is None or table.ndim != 1:
        raise SystemExit(f"{path}: expected a CSV file with a header row and several rows")

    def columns(*names):
        missing = [n for n in names if n not in table.dtype.names]
        if missing:
            raise SystemExit(f"{path}: missing column(s) {', '.join(missing)}")
        return np.column_stack([table[n] for n in names])

    log = {"mag": columns("mag_x", "mag_y", "mag_z"), "ypr": columns("yaw", "pitch", "roll")}
    for key, names in (("gyro", ("gyro_x", "gyro_y", "gyro_z")),
                       ("acc", ("acc_x", "acc_y", "acc_z"))):
        if all(n in table.dtype.names for n in names):
            log[key] = columns(*names)
    log["time"] = table["time_s"] if "time_s" in table.dtype.names else np.arange(len(table))
    return log


def default_log(mode):
    path = DATA_DIR / ("synthetic-2d.csv" if mode == "2d" else "synthetic-3d.csv")
    if not path.is_file():
        raise SystemExit(f"no log given and {path} not found")
    return path


def known_truth(path):
    """(hsi_matrix, hsi_vector) the log was generated from, or None."""
    truth_path = path.parent / "synthetic-truth.json"
    if not truth_path.is_file():
        return None
    truth = json.loads(truth_path.read_text(encoding="utf-8"))
    for entry in truth.values():
        if isinstance(entry, dict) and entry.get("file") == path.name:
            return np.array(entry["hsiMatrix"]), np.array(entry["hsiVector"])
    return None


def calibrate(log, mode, latitude, longitude):
    """Returns (hsi_matrix, hsi_vector, rows used) for the chosen mode."""
    mag, ypr = log["mag"], log["ypr"]
    if mode == "3d":
        return (*hsi.calibrate3d(mag, ypr, latitude, longitude), np.ones(len(mag), dtype=bool))
    if mode == "sequential":
        # The filter starts from S = 0.4 I and drives the calibrated field to
        # unit length, so it is fed readings of about unit length; the scale
        # is folded back into the result afterwards.
        scale = np.mean(np.linalg.norm(mag, axis=1))
        filter_ = hsi.SequentialCalibration()
        filter_.run(mag / scale, hsi.gravity_from_ypr(ypr))
        matrix, vector = filter_.hsi
        return matrix / scale, vector * scale, np.ones(len(mag), dtype=bool)
    if "gyro" not in log:
        raise SystemExit("the 2D mode needs gyro_x, gyro_y, gyro_z columns")
    state = hsi.SelectionState()
    acc = log.get("acc", np.zeros_like(mag))
    ypr_deg = np.degrees(ypr)
    keep = np.array([hsi.should_keep_measurement(state, m, a, w, y)
                     for m, a, w, y in zip(mag, acc, log["gyro"], ypr_deg)], dtype=bool)
    if not keep.any():
        raise SystemExit("the selection kept no sample (the sensor never held still)")
    return (*hsi.calibrate2d(mag[keep], ypr[keep], latitude, longitude), keep)


def describe(name, values):
    norm = np.linalg.norm(values, axis=1)
    spread = np.std(norm) / np.mean(norm)
    print(f"{name:>10}: |field| mean {np.mean(norm):.6g}, relative spread {100 * spread:.3f} %")


def plot(log, raw, calibrated, title, save_path):
    try:
        import matplotlib
        if save_path is not None:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    # Both sets scaled to unit mean magnitude, so their shapes compare directly.
    raw_unit = raw / np.mean(np.linalg.norm(raw, axis=1))
    cal_unit = calibrated / np.mean(np.linalg.norm(calibrated, axis=1))
    figure, axes = plt.subplots(1, 4, figsize=(17, 4.5))
    figure.suptitle(title)
    axes[0].plot(log["time"], np.linalg.norm(raw_unit, axis=1), lw=0.7, label="raw")
    axes[0].plot(log["time"], np.linalg.norm(cal_unit, axis=1), lw=0.7, label="calibrated")
    axes[0].set_xlabel("time (s)")
    axes[0].set_ylabel("|field| / mean |field|")
    axes[0].legend()
    for axis, (i, j) in zip(axes[1:], ((0, 1), (0, 2), (1, 2))):
        axis.plot(raw_unit[:, i], raw_unit[:, j], ".", ms=1, label="raw")
        axis.plot(cal_unit[:, i], cal_unit[:, j], ".", ms=1, label="calibrated")
        axis.set_xlabel("xyz"[i] + " (scaled)")
        axis.set_ylabel("xyz"[j] + " (scaled)")
        axis.set_aspect("equal", adjustable="datalim")
    axes[1].legend(markerscale=8)
    figure.tight_layout()
    if save_path is not None:
        figure.savefig(save_path, dpi=120)
        print(f"plot written to {save_path}")
    else:
        plt.show()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", nargs="?", type=Path, help="CSV log (default: examples/data/)")
    parser.add_argument("--mode", choices=("3d", "2d", "sequential"), default="3d")
    parser.add_argument("--lat", type=float, default=DEFAULT_LATITUDE, help="latitude, degrees")
    parser.add_argument("--lon", type=float, default=DEFAULT_LONGITUDE, help="longitude, degrees")
    parser.add_argument("--distort", action="store_true",
                        help="apply a known soft/hard-iron distortion to the readings first")
    parser.add_argument("--save", type=Path, help="write the plot to this file instead of showing it")
    parser.add_argument("--no-plot", action="store_true", help="print only")
    args = parser.parse_args(argv)

    path = args.log if args.log is not None else default_log(args.mode)
    log = load_log(path)
    if args.distort:
        log["mag"] = log["mag"] @ DISTORTION.T + DISTORTION_OFFSET
    matrix, vector, used = calibrate(log, args.mode, args.lat, args.lon)
    calibrated = hsi.apply(matrix, vector, log["mag"])

    horizontal, vertical = hsi.reference_field(args.lat, args.lon)
    print(f"log: {path} ({len(log['mag'])} samples, {int(used.sum())} used, mode {args.mode})")
    print(f"reference field: horizontal {horizontal:.6f} G, vertical {vertical:.6f} G, "
          f"total {np.hypot(horizontal, vertical):.6f} G")
    np.set_printoptions(precision=6, suppress=False)
    print("hsi_matrix =\n", matrix)
    print("hsi_vector =", vector)
    if np.isnan(matrix).any() or np.isnan(vector).any():
        print("the calibration could not be computed (NaN result)")
        return 1
    truth = None if args.distort else known_truth(path)
    if truth is not None and args.mode != "sequential":
        true_matrix, true_vector = truth
        # S·S_true⁻¹ is the identity when the fit recovers the truth exactly.
        deviation = np.abs(matrix @ np.linalg.inv(true_matrix) - np.eye(3)).max()
        print(f"generated from hsi_vector = {true_vector}; max |S·S_true⁻¹ − I| = {deviation:.2e}, "
              f"max |h − h_true| = {np.abs(vector - true_vector).max():.3f}")
    describe("raw", log["mag"])
    describe("calibrated", calibrated)
    if not args.no_plot:
        plot(log, log["mag"], calibrated, f"{path.name}: {args.mode} calibration", args.save)
    return 0


if __name__ == "__main__":
    sys.exit(main())
