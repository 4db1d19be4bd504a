#!/usr/bin/python3
"""Heading accuracy of the calibration methods on recorded logs.

For each log (CSV with time_s, mag_*, acc_*, gyro_*, yaw, pitch, roll; the
magnetometer factory-calibrated, the attitude from an optical reference):

1. a known distortion is applied to the readings, m' = A·m + h (A, h below);
2. every method calibrates the distorted log through the library's API
   (the driver built beside the tool);
3. the calibrated readings are tilt-compensated with the optical pitch and
   roll, and the heading is compared with the optical yaw after removing the
   constant (circular-mean) offset; RMS and 95th percentile of the error;
4. the same at the log's own alignment and after alignment (the magnetic
   stream resampled by the lag the library estimates, linear interpolation,
   as the library resamples it).

The "factory" method is the exact inverse of the applied distortion: the
floor set by the sensor, the reference and their alignment.

It also measures the heading-optimal shift (the shift of the magnetic stream
that minimises the factory calibration's heading RMS), with both streams
resampled by the same Gaussian kernel (σ = one sample) so that the shift is
not pulled towards half samples by interpolation smoothing, and with plain
linear interpolation of the magnetic stream for comparison.

A fast variant of a log is made with --fast K: every K-th row, the times
compressed by K, so the same motion happens K times faster.

Usage: evaluate.py --driver BUILD/tools/thulcara-hsi-accuracy-driver LOG... [--fast K] [--markdown]
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

# The known distortion: a symmetric soft iron (scale errors and
# cross-coupling, no rotation) and a hard iron in µT.
DISTORTION_A = np.array([[1.10, 0.06, -0.04], [0.06, 0.93, 0.05], [-0.04, 0.05, 1.04]])
DISTORTION_H = np.array([21.0, -13.0, 8.0])
# Rotated variant (the soft iron with a 3° rotation about a tilted axis),
# for --rotated: a sensor whose soft iron is not symmetric.

METHODS = [
    ("default", []),
    ("aided, general, not aligned (as the entry points)", ["lag=off", "softiron=general", "crosscheck=0"]),
    ("aided, general, aligned", ["lag=auto", "softiron=general", "crosscheck=0"]),
    ("aided, auto soft iron, aligned (no cross-check)", ["lag=auto", "softiron=auto", "crosscheck=0"]),
    ("aided, symmetric, not aligned", ["lag=off", "softiron=symmetric", "crosscheck=0"]),
    ("aided, symmetric, aligned", ["lag=auto", "softiron=symmetric", "crosscheck=0"]),
    ("ellipsoid (attitude none)", ["attitude=none"]),
    ("accelerometer, quasi-static, no cross-check", ["attitude=acc", "crosscheck=0"]),
    ("accelerometer, quasi-static (default rules)", ["attitude=acc"]),
    ("aided, symmetric, aligned, huber", ["loss=huber"]),
]


def rotation(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    a = math.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(a) * k + (1 - math.cos(a)) * k @ k


def load(path):
    with open(path) as f:
        header = f.readline().strip().split(",")
    data = np.loadtxt(path, delimiter=",", skiprows=1)
    return header, data


def tilt_heading(field, pitch, roll):
    """Heading (rad) of sensor-axis fields after removing pitch and roll:
    C = Rx(roll)·Ry(pitch)·Rz(yaw), so Rz(yaw)·f = Ry(pitch)ᵀ·Rx(roll)ᵀ·b."""
    cr, sr = np.cos(roll), np.sin(roll)
    cp, sp = np.cos(pitch), np.sin(pitch)
    bx, by, bz = field[:, 0], field[:, 1], field[:, 2]
    # Rx(roll)ᵀ·b
    y1 = cr * by - sr * bz
    z1 = sr * by + cr * bz
    # Ry(pitch)ᵀ·(bx, y1, z1)
    x2 = cp * bx + sp * z1
    return np.arctan2(-y1, x2)


def heading_errors(field, ypr):
    psi = tilt_heading(field, ypr[:, 1], ypr[:, 2])
    e = np.angle(np.exp(1j * (psi - ypr[:, 0])))
    offset = np.angle(np.mean(np.exp(1j * e)))
    return np.degrees(np.angle(np.exp(1j * (e - offset))))


def figures(field, ypr):
    e = heading_errors(field, ypr)
    mag = np.linalg.norm(field, axis=1)
    cp, sp = np.cos(ypr[:, 1]), np.sin(ypr[:, 1])
    cr, sr = np.cos(ypr[:, 2]), np.sin(ypr[:, 2])
    up = np.stack([sp, -cp * sr, -cp * cr], axis=1)  # C·(0, 0, −1)
    cosine = np.sum(field * up, axis=1) / mag
    angle = np.degrees(np.arccos(np.clip(cosine, -1, 1)))
    return {
        "heading_rms": float(np.sqrt(np.mean(e ** 2))),
        "heading_p95": float(np.percentile(np.abs(e), 95)),
        "magnitude_spread": float(np.std(mag) / np.mean(mag) * 100.0),
        "angle_sd": float(np.std(angle)),
    }


def resample_linear(time, values, lag):
    """values at time + lag by linear interpolation; rows outside dropped."""
    tau = time + lag
    keep = (tau >= time[0]) & (tau <= time[-1])
    out = np.stack([np.interp(tau[keep], time, values[:, k]) for k in range(3)], axis=1)
    return out, keep


def gaussian_resample(time, values, tau, sigma):
    out = np.zeros((len(tau), values.shape[1]))
    total = np.zeros(len(tau))
    reach = 4.0 * sigma
    lo = np.searchsorted(time, tau - reach)
    hi = np.searchsorted(time, tau + reach, side="right")
    width = int(np.max(hi - lo))
    for j in range(width):
        idx = np.minimum(lo + j, len(time) - 1)
        valid = (lo + j) < hi
        w = np.where(valid, np.exp(-0.5 * ((time[idx] - tau) / sigma) ** 2), 0.0)
        out += w[:, None] * values[idx]
        total += w
    return out / total[:, None]


def attitude_matrices(ypr):
    cy, sy = np.cos(ypr[:, 0]), np.sin(ypr[:, 0])
    cp, sp = np.cos(ypr[:, 1]), np.sin(ypr[:, 1])
    cr, sr = np.cos(ypr[:, 2]), np.sin(ypr[:, 2])
    n = len(ypr)
    rz = np.zeros((n, 3, 3)); rz[:, 0, 0] = cy; rz[:, 0, 1] = sy; rz[:, 1, 0] = -sy; rz[:, 1, 1] = cy; rz[:, 2, 2] = 1
    ry = np.zeros((n, 3, 3)); ry[:, 0, 0] = cp; ry[:, 0, 2] = -sp; ry[:, 1, 1] = 1; ry[:, 2, 0] = sp; ry[:, 2, 2] = cp
    rx = np.zeros((n, 3, 3)); rx[:, 0, 0] = 1; rx[:, 1, 1] = cr; rx[:, 1, 2] = sr; rx[:, 2, 1] = -sr; rx[:, 2, 2] = cr
    return rx @ ry @ rz


def ypr_from_matrices(c):
    # C = Rx(roll)·Ry(pitch)·Rz(yaw): C[0,2] = −sin(pitch), C[1,2] = sin(roll)cos(pitch),
    # C[2,2] = cos(roll)cos(pitch), C[0,1] = cos(pitch) sin(yaw), C[0,0] = cos(pitch) cos(yaw).
    pitch = np.arcsin(np.clip(-c[:, 0, 2], -1, 1))
    roll = np.arctan2(c[:, 1, 2], c[:, 2, 2])
    yaw = np.arctan2(c[:, 0, 1], c[:, 0, 0])
    return np.stack([yaw, pitch, roll], axis=1)


def optimal_shift(time, field, ypr, kernel):
    """Shift (ms) of the magnetic stream minimising the heading RMS, searched
    over −60 … 60 ms in 0.5 ms steps; with kernel, both streams resampled by
    the same Gaussian (σ = one sample), else linear interpolation of the
    magnetic stream only."""
    dt = float(np.median(np.diff(time)))
    margin = 0.07 + 4 * dt
    inner = (time > time[0] + margin) & (time < time[-1] - margin)
    t = time[inner]
    if kernel:
        c = attitude_matrices(ypr).reshape(-1, 9)
        cs = gaussian_resample(time, c, t, dt).reshape(-1, 3, 3)
        u, _, vt = np.linalg.svd(cs)
        reference = ypr_from_matrices(u @ vt)
    else:
        reference = ypr[inner]
    shifts = np.arange(-60.0, 60.01, 0.5)
    rms = []
    for s in shifts:
        if kernel:
            f = gaussian_resample(time, field, t + s / 1000.0, dt)
        else:
            f = np.stack([np.interp(t + s / 1000.0, time, field[:, k]) for k in range(3)], axis=1)
        e = heading_errors(f, reference)
        rms.append(math.sqrt(float(np.mean(e ** 2))))
    rms = np.array(rms)
    i = int(np.argmin(rms))
    best = shifts[i]
    if 0 < i < len(rms) - 1:
        a, b, c2 = rms[i - 1], rms[i], rms[i + 1]
        curvature = a - 2 * b + c2
        if curvature > 0:
            best += 0.5 * 0.5 * (a - c2) / curvature
    return float(best), float(rms[i])


def run_driver(driver, path, extra):
    out = subprocess.run([driver, path] + extra, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def apply(cal, readings):
    s = np.array(cal["softIron"], float).reshape(3, 3)
    h = np.array(cal["hardIron"], float)
    return (readings - h) @ s.T


def evaluate_log(driver, path, fast, rotated, tmp, mag_offset=0):
    header, data = load(path)
    col = {name: i for i, name in enumerate(header)}
    if fast > 1:
        mag_cols = [col["mag_x"], col["mag_y"], col["mag_z"]]
        rows = np.arange(mag_offset, len(data), fast)
        earlier = data[rows - mag_offset][:, mag_cols]
        data = data[rows].copy()
        data[:, mag_cols] = earlier
        t0 = data[0, col["time_s"]]
        data[:, col["time_s"]] = t0 + (data[:, col["time_s"]] - t0) / fast
    time = data[:, col["time_s"]]
    mag = data[:, [col["mag_x"], col["mag_y"], col["mag_z"]]]
    ypr = data[:, [col["yaw"], col["pitch"], col["roll"]]]
    a = DISTORTION_A @ rotation([0.3, -0.5, 0.8], 3.0) if rotated else DISTORTION_A
    distorted = mag @ a.T + DISTORTION_H
    data = data.copy()
    data[:, [col["mag_x"], col["mag_y"], col["mag_z"]]] = distorted
    name = os.path.basename(path) + (f" (fast x{fast}, magnetic {mag_offset} rows earlier)" if fast > 1 else "") + (" (rotated)" if rotated else "")
    scratch = os.path.join(tmp, "log.csv")
    np.savetxt(scratch, data, delimiter=",", header=",".join(header), comments="", fmt="%.9g")

    factory = {"softIron": list(np.linalg.inv(a).ravel() / 100.0), "hardIron": list(DISTORTION_H)}
    estimated = run_driver(driver, scratch, ["lag=auto"])["lagEstimatedMs"]
    lag = (estimated or 0.0) / 1000.0
    factory_field = apply(factory, distorted)
    shift_kernel = optimal_shift(time, factory_field, ypr, True)
    shift_linear = optimal_shift(time, factory_field, ypr, False)

    rows = []
    for label, extra in [("factory", None)] + METHODS:
        cal = factory if extra is None else run_driver(driver, scratch, extra)
        field = apply(cal, distorted)
        own = figures(field, ypr)
        aligned_field, keep = resample_linear(time, field, lag)
        after = figures(aligned_field, ypr[keep])
        info = {} if extra is None else cal
        rows.append((label, own, after, info))
    return name, estimated, shift_kernel, shift_linear, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("logs", nargs="+")
    parser.add_argument("--driver", required=True)
    parser.add_argument("--fast", type=int, default=1, help="every K-th row, times compressed by K")
    parser.add_argument("--mag-offset", type=int, default=0,
                        help="with --fast: magnetic readings taken this many original rows earlier (more lag)")
    parser.add_argument("--rotated", action="store_true", help="add a 3° rotation to the distortion")
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for path in args.logs:
            name, estimated, sk, sl, rows = evaluate_log(args.driver, path, args.fast, args.rotated, tmp, args.mag_offset)
            est = "none" if estimated is None else f"{estimated:.1f} ms"
            print(f"\n### {name}\n")
            print(f"lag estimate {est}; heading-optimal shift {sk[0]:.1f} ms (same-kernel resampling, "
                  f"factory RMS {sk[1]:.2f} deg), {sl[0]:.1f} ms (linear interpolation)\n")
            print("| method | solver | rotation of S (deg) | magnitude spread (%) | field-gravity angle SD (deg) "
                  "| heading RMS (deg) | heading p95 (deg) | aligned: heading RMS | aligned: p95 |")
            print("|---|---|---|---|---|---|---|---|---|")
            for label, own, after, info in rows:
                solver = info.get("solver", "-")
                rot = info.get("rotationDegrees")
                rot = "-" if rot is None else f"{rot:.2f}"
                print(f"| {label} | {solver} | {rot} | {own['magnitude_spread']:.2f} | {own['angle_sd']:.2f} | "
                      f"{own['heading_rms']:.3f} | {own['heading_p95']:.2f} | {after['heading_rms']:.3f} | "
                      f"{after['heading_p95']:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
