#!/usr/bin/env python3
"""Acceptance of the verdict: is every calibration whose heading is poor called poor?

For each case the tool calibrates a log (thulcara-hsi ... --json --output), the
calibration is applied to the log's readings, and the heading of the calibrated
field (levelled by the reference attitude) is compared with the reference yaw.
The rule: a case whose heading RMS exceeds

    max(2 x floor, floor + 2 deg)

must be reported poor, and every case within it good. The floor is the heading
RMS of the factory calibration (recorded logs, whose sensor was calibrated at
the factory: the raw readings) or of the true calibration on the generated log
without its fault (generated logs).

Cases:
  * recorded logs (tests/data/recorded, and any --logs of the same columns) with
    a known distortion applied to the readings, m' = D.m + h; calibrate3d,
    filter, calibrate3d with the accelerometer attitude, and calibrate2d on the
    rows tilted less than 10 deg; the same log 4 times faster (every 4th row,
    times compressed 4 times) for the 3D fits;
  * generated logs (the library's dipole field at 52.51 N, 13.33 E) with one
    injected fault each: none, a 40 ms lag, 5 deg attitude noise, latitude and
    longitude swapped, degrees in the radian columns, 3 % spikes, a near-planar
    set, a magnet-like hard iron.

The yaw of the recorded logs is relative to the capture room, so their heading
error is taken about its circular mean; the generated logs' yaw is relative to
north, so theirs is taken as it is.

Usage:
    tools/accuracy/verdict_acceptance.py [--tool build/tools/thulcara-hsi]
        [--logs more.csv ...] [--markdown] [--keep DIR]
Exit status 0 when every case follows the rule, 1 otherwise. Pure Python
(standard library only); a run takes about a minute.
"""

import argparse
import csv
import json
import math
import os
import random
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LATITUDE, LONGITUDE = 52.51, 13.33
# The library's dipole field there, north-east-down, in uT (examples/data/README.md).
FIELD_NED = (19.1390, 0.0, 49.2804)
MARGIN_DEGREES = 2.0
FAST = 4  # the speed-up of the fast variants of the recorded logs

# A known distortion for the recorded logs and the truth of the generated ones:
# scale, shear and a small rotation (row-major), hard iron in uT.
DISTORTION = ((1.12, 0.06, -0.03), (0.02, 0.91, 0.05), (-0.04, 0.03, 1.05))
HARD_IRON = (14.0, -9.0, 21.0)
MAGNET_HARD_IRON = (310.0, -220.0, 260.0)  # about six times the field


# ---- small linear algebra -------------------------------------------------------
def mat_vec(a, v):
    return [a[r][0] * v[0] + a[r][1] * v[1] + a[r][2] * v[2] for r in range(3)]


def sensor_from_ned(ypr, v):
    """C.v with C = Rx(roll).Ry(pitch).Rz(yaw)."""
    cy, sy = math.cos(ypr[0]), math.sin(ypr[0])
    cp, sp = math.cos(ypr[1]), math.sin(ypr[1])
    cr, sr = math.cos(ypr[2]), math.sin(ypr[2])
    a = (cy * v[0] + sy * v[1], -sy * v[0] + cy * v[1], v[2])
    b = (cp * a[0] - sp * a[2], a[1], sp * a[0] + cp * a[2])
    return (b[0], cr * b[1] + sr * b[2], -sr * b[1] + cr * b[2])


def wrap(angle):
    return math.atan2(math.sin(angle), math.cos(angle))


# ---- heading error ----------------------------------------------------------------
def heading_errors(readings, attitudes, soft_iron, hard_iron):
    """Heading of S.(m - h) levelled by (pitch, roll) minus the reference yaw (radians)."""
    errors = []
    for m, (yaw, pitch, roll) in zip(readings, attitudes):
        v = mat_vec(soft_iron, [m[k] - hard_iron[k] for k in range(3)])
        cr, sr, cp, sp = math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch)
        a = (v[0], cr * v[1] - sr * v[2], sr * v[1] + cr * v[2])  # Rx(roll)^T v
        level = (cp * a[0] + sp * a[2], a[1])  # Ry(pitch)^T a: north, east parts
        errors.append(wrap(math.atan2(-level[1], level[0]) - yaw))
    return errors


def heading_rms_degrees(errors, remove_offset):
    if not errors or any(math.isnan(e) for e in errors):
        return float("nan")
    if remove_offset:
        offset = math.atan2(sum(math.sin(e) for e in errors), sum(math.cos(e) for e in errors))
        errors = [wrap(e - offset) for e in errors]
    return math.degrees(math.sqrt(sum(e * e for e in errors) / len(errors)))


# ---- logs -------------------------------------------------------------------------
COLUMNS = ["time_s", "mag_x", "mag_y", "mag_z", "acc_x", "acc_y", "acc_z", "yaw", "pitch", "roll"]


class Log:
    def __init__(self, time, magnetic, acceleration, attitude, reference):
        self.time = time
        self.magnetic = magnetic          # readings the tool sees
        self.acceleration = acceleration
        self.attitude = attitude          # attitude columns the tool sees
        self.reference = reference        # true attitude for the heading error

    def write(self, path):
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(COLUMNS)
            for i in range(len(self.time)):
                acceleration = self.acceleration[i] if self.acceleration else (0.0, 0.0, 9.80665)
                w.writerow(["%.6f" % self.time[i]] + ["%.9g" % x for x in self.magnetic[i]] +
                           ["%.9g" % x for x in acceleration] +
                           ["%.9g" % x for x in self.attitude[i]])

    def subset(self, keep):
        pick = lambda values: None if values is None else [values[i] for i in keep]
        return Log(pick(self.time), pick(self.magnetic), pick(self.acceleration),
                   pick(self.attitude), pick(self.reference))


def read_recorded(path):
    """A log with mag_x..z and yaw, pitch, roll (radians); time_s and acc_x..z
    when present (else 50 Hz steps and no accelerometer)."""
    time, magnetic, acceleration, attitude = [], [], [], []
    with open(path) as f:
        for i, row in enumerate(csv.DictReader(f)):
            time.append(float(row["time_s"]) if "time_s" in row else i / 50.0)
            magnetic.append(tuple(float(row[c]) for c in ("mag_x", "mag_y", "mag_z")))
            if "acc_x" in row:
                acceleration.append(tuple(float(row[c]) for c in ("acc_x", "acc_y", "acc_z")))
            attitude.append(tuple(float(row[c]) for c in ("yaw", "pitch", "roll")))
    if len(acceleration) != len(magnetic):
        acceleration = None
    return Log(time, magnetic, acceleration, attitude, list(attitude))


def distorted(log, distortion, hard_iron):
    readings = [tuple(x + h for x, h in zip(mat_vec(distortion, m), hard_iron)) for m in log.magnetic]
    return Log(log.time, readings, log.acceleration, log.attitude, log.reference)


def generated(seed, fault):
    """A tumbled log at 50 Hz with the truth DISTORTION, HARD_IRON and one fault."""
    rng = random.Random(seed)
    rate, seconds = 50.0, 40.0
    lag = 0.040 if fault == "lag" else 0.0
    planar = fault == "planar"
    hard_iron = MAGNET_HARD_IRON if fault == "magnet" else HARD_IRON

    def motion(t):
        if planar:  # turns about the vertical with a small wobble
            return (0.9 * t, math.radians(4.0) * math.sin(0.7 * t), math.radians(3.0) * math.sin(0.5 * t))
        # A tumble at up to about 150 deg/s: every orientation, some of them fast.
        return (1.3 * t + 0.8 * math.sin(0.9 * t), 1.35 * math.sin(0.37 * t + 0.4 * math.sin(1.1 * t)),
                2.1 * t + 1.2 * math.sin(0.6 * t))

    time, magnetic, acceleration, attitude, reference = [], [], [], [], []
    for i in range(int(rate * seconds)):
        t = i / rate
        truth = motion(t)
        sensed = motion(t - lag)  # the magnetometer sees the field of an earlier attitude
        b = sensor_from_ned(sensed, FIELD_NED)
        m = [x + h + rng.gauss(0.0, 0.25) for x, h in zip(mat_vec(DISTORTION, b), hard_iron)]
        if fault == "spikes" and rng.random() < 0.03:
            m[rng.randrange(3)] += rng.choice((-1.0, 1.0)) * rng.uniform(40.0, 80.0)
        noise = math.radians(5.0 if fault == "attitude-noise" else 0.2)
        measured = tuple(a + rng.gauss(0.0, noise) for a in truth)
        up = sensor_from_ned(truth, (0.0, 0.0, -1.0))  # the accelerometer has its own noise
        time.append(t)
        magnetic.append(tuple(m))
        acceleration.append(tuple(9.80665 * u + rng.gauss(0.0, 0.03) for u in up))
        attitude.append(tuple(math.degrees(a) for a in measured) if fault == "degrees" else measured)
        reference.append(truth)
    return Log(time, magnetic, acceleration, attitude, reference)


def inverse3(a):
    (a00, a01, a02), (a10, a11, a12), (a20, a21, a22) = a
    c00, c01, c02 = a11 * a22 - a12 * a21, a12 * a20 - a10 * a22, a10 * a21 - a11 * a20
    det = a00 * c00 + a01 * c01 + a02 * c02
    return ((c00 / det, (a02 * a21 - a01 * a22) / det, (a01 * a12 - a02 * a11) / det),
            (c01 / det, (a00 * a22 - a02 * a20) / det, (a02 * a10 - a00 * a12) / det),
            (c02 / det, (a01 * a20 - a00 * a21) / det, (a00 * a11 - a01 * a10) / det))


# ---- running the tool -----------------------------------------------------------------
def run_tool(tool, command, log_path, extra, directory):
    output = os.path.join(directory, "cal.json")
    if os.path.exists(output):
        os.remove(output)
    args = [tool, command, log_path, "--json", "--output", output] + extra
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode == 2 or not run.stdout.strip().startswith("{"):
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), run.returncode, run.stderr))
    report = json.loads(run.stdout)
    return report, run.returncode


def heading_against_reference(log, soft_iron, hard_iron, remove_offset):
    """Heading RMS of a calibration as a user gets it: the calibrated readings
    levelled by the log's own attitude columns (read as radians, as the tool
    reads them), against the reference yaw."""
    levelled = [(r[0], a[1], a[2]) for a, r in zip(log.attitude, log.reference)]
    errors = heading_errors(log.magnetic, levelled, soft_iron, hard_iron)
    # heading_errors takes the yaw of its attitude as the reference: the true yaw.
    return heading_rms_degrees(errors, remove_offset)


def aligned(log, lag):
    """The log with its magnetic stream read at time + lag (linear
    interpolation; rows whose time + lag falls outside are dropped), as the
    library aligns it: the stream a user applies the calibration to when the
    report states a lag."""
    keep, readings = [], []
    j = 0
    for i, t in enumerate(log.time):
        target = t + lag
        while j + 1 < len(log.time) and log.time[j + 1] < target:
            j += 1
        if target < log.time[0] or j + 1 >= len(log.time) or target > log.time[j + 1]:
            continue
        w = (target - log.time[j]) / (log.time[j + 1] - log.time[j])
        readings.append(tuple((1 - w) * a + w * b for a, b in zip(log.magnetic[j], log.magnetic[j + 1])))
        keep.append(i)
    shifted = log.subset(keep)
    shifted.magnetic = readings
    return shifted


def heading_everywhere(log, truth, soft_iron, hard_iron):
    """RMS heading error (degrees) over 36 headings at 64 of the log's tilts
    of readings made with truth = (distortion D, hard iron h), m = D.b + h,
    and calibrated with the result; the field is the dipole's at the site."""
    distortion, truth_hard_iron = truth
    errors = []
    step = max(1, len(log.reference) // 64)
    for i in range(0, len(log.reference), step):
        _, pitch, roll = log.reference[i]
        for k in range(36):
            attitude = (2.0 * math.pi * k / 36.0, pitch, roll)
            b = sensor_from_ned(attitude, FIELD_NED)
            m = [x + h for x, h in zip(mat_vec(distortion, b), truth_hard_iron)]
            errors += heading_errors([m], [attitude], soft_iron, hard_iron)
    return heading_rms_degrees(errors, False)


def judge(tool, name, command, log, extra, floor, remove_offset, directory, truth=None):
    path = os.path.join(directory, "log.csv")
    log.write(path)
    report, status = run_tool(tool, command, path, extra, directory)
    verdict = report["status"]
    rms = float("nan")
    lag = report.get("fit", {}).get("lag", {})
    lag_ms = lag.get("appliedMilliseconds") or 0.0 if lag.get("applied") else 0.0
    if verdict != "refused" and report.get("hsiMatrix") and report["hsiMatrix"][0][0] is not None:
        evaluated = aligned(log, lag_ms / 1000.0) if lag_ms else log
        rms = heading_against_reference(evaluated, report["hsiMatrix"], report["hsiVector"],
                                        remove_offset)
    limit = max(2.0 * floor, floor + MARGIN_DEGREES)
    # Beside the rule: the heading error over every heading at the log's tilts
    # against the known truth (readings made with the truth, calibrated with
    # the result): what the calibration gives where the log did not turn.
    everywhere = float("nan")
    if truth is not None and not math.isnan(rms):
        everywhere = heading_everywhere(log, truth, report["hsiMatrix"], report["hsiVector"])
    if verdict == "refused":
        expected, ok = "refused", True  # not computed: no heading to judge
    else:
        expected = "poor" if not (rms <= limit) else "good"
        ok = expected == verdict
    reasons = [c["name"] for c in report.get("quality", {}).get("criteria", [])
               if c["applied"] and not c["passed"]]
    shown = extra[4:]  # the location comes first
    advice = [word for word, key in (("location", "location"), ("lag", "lags the attitude"),
                                     ("degrees", "look like degrees"), ("fast", "faster than"),
                                     ("unit", "stated unit"))
              if any(key in w for w in report.get("quality", {}).get("warnings", []))]
    return {"case": name, "command": " ".join([command] + shown), "advice": advice, "lag": lag_ms,
            "everywhere": everywhere,
            "floor": floor, "limit": limit, "rms": rms, "expected": expected,
            "verdict": verdict, "ok": ok, "reasons": reasons, "exit": status}


def tilt_degrees(ypr):
    up = sensor_from_ned(ypr, (0.0, 0.0, -1.0))
    return math.degrees(math.acos(max(-1.0, min(1.0, -up[2]))))


def cases(tool, logs, directory):
    results = []
    location = ["--lat", str(LATITUDE), "--lon", str(LONGITUDE)]
    for path in logs:
        name = os.path.splitext(os.path.basename(path))[0]
        recorded = read_recorded(path)
        identity = ((1, 0, 0), (0, 1, 0), (0, 0, 1))
        floor = heading_against_reference(recorded, identity, (0, 0, 0), True)
        log = distorted(recorded, DISTORTION, HARD_IRON)
        runs = [("calibrate3d", []), ("filter", []), ("calibrate2d", [])]
        if recorded.acceleration:
            runs.insert(2, ("calibrate3d", ["--attitude", "acc"]))
        for command, extra in runs:
            results.append(judge(tool, name + " (distorted)", command, log, location + extra, floor,
                                 True, directory, (DISTORTION, HARD_IRON)))
        # A fast variant: every FAST-th row with the times compressed by FAST,
        # the same motion FAST times faster (as a fast rotation log).
        fast = recorded.subset(list(range(0, len(recorded.time), FAST)))
        fast.time = [t / FAST for t in fast.time]
        fast_floor = heading_against_reference(fast, identity, (0, 0, 0), True)
        fast_runs = [run for run in runs if run[0] != "calibrate2d"]
        for command, extra in fast_runs:
            results.append(judge(tool, name + " (distorted, %d times faster)" % FAST, command,
                                 distorted(fast, DISTORTION, HARD_IRON), location + extra, fast_floor,
                                 True, directory, (DISTORTION, HARD_IRON)))
        level = [i for i, a in enumerate(recorded.reference) if tilt_degrees(a) < 10.0]
        if len(level) >= 200:
            flat = recorded.subset(level)
            flat_floor = heading_against_reference(flat, identity, (0, 0, 0), True)
            results.append(judge(tool, name + " (distorted, rows tilted < 10 deg)", "calibrate2d",
                                 distorted(flat, DISTORTION, HARD_IRON), location, flat_floor, True,
                                 directory, (DISTORTION, HARD_IRON)))
    truth_soft_iron = inverse3(DISTORTION)
    # The truth floor: the true calibration on the log without a fault.
    clean = generated(20261224, "none")
    floor = heading_against_reference(clean, truth_soft_iron, HARD_IRON, False)
    for fault in ("none", "lag", "attitude-noise", "swapped-location", "degrees", "spikes",
                  "planar", "magnet"):
        log = generated(20261224, fault)
        where = (["--lat", str(LONGITUDE), "--lon", str(LATITUDE)] if fault == "swapped-location"
                 else location)
        commands = [("calibrate3d", [])]
        if fault == "lag":
            commands += [("calibrate3d", ["--lag", "0"])]
        if fault == "none":
            commands += [("filter", []), ("calibrate3d", ["--attitude", "acc"])]
        if fault == "planar":
            commands += [("calibrate2d", [])]
        for command, extra in commands:
            results.append(judge(tool, "generated: " + fault, command, log, where + extra, floor,
                                 False, directory,
                                 (DISTORTION, MAGNET_HARD_IRON if fault == "magnet" else HARD_IRON)))
    return results


def table(results):
    lines = ["| case | command | lag aligned (ms) | floor (deg) | limit (deg) | heading RMS (deg) | every heading (deg) | expected | verdict | criteria failed | advice |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        lines.append("| %s | `%s` | %s | %.2f | %.2f | %s | %s | %s | %s%s | %s | %s |" % (
            r["case"], r["command"], "%.0f" % r["lag"] if r["lag"] else "—", r["floor"], r["limit"],
            "—" if math.isnan(r["rms"]) else "%.2f" % r["rms"],
            "—" if math.isnan(r["everywhere"]) else "%.2f" % r["everywhere"], r["expected"], r["verdict"],
            "" if r["ok"] else " ✗", ", ".join(r["reasons"]) or "—", ", ".join(r["advice"]) or "—"))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "tools", "thulcara-hsi"))
    parser.add_argument("--logs", nargs="*", default=None,
                        help="recorded logs (default: tests/data/recorded/*.csv)")
    parser.add_argument("--markdown", action="store_true", help="print the table only")
    parser.add_argument("--keep", help="directory for the working files (default: a temporary one)")
    options = parser.parse_args()
    logs = options.logs
    if logs is None:
        folder = os.path.join(ROOT, "tests", "data", "recorded")
        logs = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".csv"))
    directory = options.keep or tempfile.mkdtemp(prefix="verdict-acceptance-")
    os.makedirs(directory, exist_ok=True)
    results = cases(options.tool, logs, directory)
    print(table(results))
    failed = [r for r in results if not r["ok"]]
    if not options.markdown:
        print("\n%d cases, %d against the rule" % (len(results), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
