#!/usr/bin/env python3
"""Writes a seeded 3D calibration log of any length for the end-to-end benchmark.

    bench/generate_log.py OUTPUT.csv [--rows N] [--seed S]

Columns mag_x,mag_y,mag_z (µT) and yaw,pitch,roll (radians): a distorted
sensor (soft iron A, hard iron h, 0.25 µT noise per axis) at attitudes drawn
uniformly over the sphere, seeing a field of 18 µT horizontal and 45 µT
vertical (down). Values are written with 9 significant digits, about 73 bytes
a row. The output depends only on the seed; needs only the standard library.
"""
import argparse
import math
import random

SOFT_IRON = ((1.08, 0.04, -0.03), (0.02, 0.94, 0.05), (-0.04, 0.03, 1.12))
HARD_IRON = (12.5, -7.25, 20.0)
FIELD_NED = (18.0, 0.0, 45.0)
NOISE = 0.25


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--seed", type=int, default=20261224)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    sin, cos = math.sin, math.cos
    with open(args.output, "w", buffering=1 << 20) as out:
        out.write("mag_x,mag_y,mag_z,yaw,pitch,roll\n")
        for _ in range(args.rows):
            yaw = rng.uniform(-math.pi, math.pi)
            pitch = math.asin(rng.uniform(-1.0, 1.0))
            roll = rng.uniform(-math.pi, math.pi)
            cy, sy, cp, sp, cr, sr = cos(yaw), sin(yaw), cos(pitch), sin(pitch), cos(roll), sin(roll)
            # C = Rx(roll) Ry(pitch) Rz(yaw): north-east-down to sensor axes.
            n0, n1, n2 = FIELD_NED
            x = cy * n0 + sy * n1
            y = -sy * n0 + cy * n1
            z = n2
            x, z = cp * x - sp * z, sp * x + cp * z
            y, z = cr * y + sr * z, -sr * y + cr * z
            b = (x, y, z)
            m = [sum(SOFT_IRON[r][c] * b[c] for c in range(3)) + HARD_IRON[r] + rng.gauss(0.0, NOISE)
                 for r in range(3)]
            out.write(f"{m[0]:.9g},{m[1]:.9g},{m[2]:.9g},{yaw:.9g},{pitch:.9g},{roll:.9g}\n")


if __name__ == "__main__":
    main()
