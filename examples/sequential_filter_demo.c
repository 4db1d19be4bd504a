/*
 * Streams generated magnetometer readings through the sequential 3D
 * calibration filter and prints the estimate beside the truth.
 *
 * The readings come from a known soft-iron matrix S and hard-iron offset h:
 * m = S^-1 * C * b + h, where C is the attitude matrix of a yaw/pitch/roll
 * spread over the sphere and b the Earth's field in north-east-down axes,
 * scaled to unit length (the filter's target). Raw magnitudes are near 2.5,
 * which is what the filter's initial state 0.4*I expects.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "thulcara/hsi.h"

enum { kReadings = 600, kPasses = 20 };

/* Small deterministic generator (64-bit LCG), uniform in [lo, hi). */
static double uniform(uint64_t* seed, double lo, double hi) {
    *seed = *seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + (hi - lo) * (double)(*seed >> 11) * (1.0 / 9007199254740992.0);
}

/* Attitude matrix C = Rx(roll)*Ry(pitch)*Rz(yaw), column-major. */
static void attitudeMatrix(const double* ypr, double* c) {
    const double sy = sin(ypr[0]), cy = cos(ypr[0]);
    const double sp = sin(ypr[1]), cp = cos(ypr[1]);
    const double sr = sin(ypr[2]), cr = cos(ypr[2]);
    c[0] = cy * cp;                c[3] = sy * cp;                c[6] = -sp;
    c[1] = cy * sp * sr - sy * cr; c[4] = sy * sp * sr + cy * cr; c[7] = cp * sr;
    c[2] = cy * sp * cr + sy * sr; c[5] = sy * sp * cr - cy * sr; c[8] = cp * cr;
}

int main(void) {
    /* Truth, rows of S (the inverse is applied below). */
    const double trueS[3][3] = {{0.41, 0.012, -0.008}, {0.012, 0.385, 0.01}, {-0.008, 0.01, 0.43}};
    const double trueH[3] = {0.3, -0.2, 0.15};
    const double inclination = 1.17; /* rad below the horizontal, about 67 degrees */
    const double field[3] = {cos(inclination), 0.0, sin(inclination)};
    double inverse[3][3];
    double readings[kReadings][3];
    double gravities[kReadings][3];
    double x[13], p[169], hsiMatrix[9], hsiVector[3];
    uint64_t seed = 20261222u;
    double det = 0.0, worstBefore = 0.0, worstAfter = 0.0;
    int r, c, i, pass;

    for (r = 0; r < 3; ++r) {
        for (c = 0; c < 3; ++c) {
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inverse[r][c] = trueS[r1][c1] * trueS[r2][c2] - trueS[r1][c2] * trueS[r2][c1];
        }
    }
    for (c = 0; c < 3; ++c) det += trueS[0][c] * inverse[c][0];
    for (r = 0; r < 3; ++r)
        for (c = 0; c < 3; ++c) inverse[r][c] /= det;

    for (i = 0; i < kReadings; ++i) {
        double ypr[3], att[9], v[3];
        ypr[0] = uniform(&seed, -3.14159, 3.14159);
        ypr[1] = uniform(&seed, -1.4, 1.4);
        ypr[2] = uniform(&seed, -3.14159, 3.14159);
        attitudeMatrix(ypr, att);
        for (r = 0; r < 3; ++r) v[r] = att[r] * field[0] + att[r + 3] * field[1] + att[r + 6] * field[2];
        for (r = 0; r < 3; ++r)
            readings[i][r] = inverse[r][0] * v[0] + inverse[r][1] * v[1] + inverse[r][2] * v[2] + trueH[r];
        TCHSI_computeGravityFromYpr(ypr, gravities[i]);
    }

    ThulcaraAlgorithms_initialize();
    TCHSI3DSEQ_initialize(x, p);
    for (pass = 0; pass < kPasses; ++pass)
        for (i = 0; i < kReadings; ++i) TCHSI3DSEQ_runFilterStep(readings[i], gravities[i], x, p, x);
    TCHSI_extractHsi(x, hsiMatrix, hsiVector); /* hsiMatrix is row-major here */
    ThulcaraAlgorithms_terminate();

    for (i = 0; i < kReadings; ++i) {
        double e[3], v[3], lengthBefore = 0.0, lengthAfter = 0.0;
        for (r = 0; r < 3; ++r) e[r] = readings[i][r] - hsiVector[r];
        for (r = 0; r < 3; ++r) {
            v[r] = hsiMatrix[3 * r] * e[0] + hsiMatrix[3 * r + 1] * e[1] + hsiMatrix[3 * r + 2] * e[2];
            lengthAfter += v[r] * v[r];
            lengthBefore += 0.16 * readings[i][r] * readings[i][r];
        }
        if (fabs(sqrt(lengthBefore) - 1.0) > worstBefore) worstBefore = fabs(sqrt(lengthBefore) - 1.0);
        if (fabs(sqrt(lengthAfter) - 1.0) > worstAfter) worstAfter = fabs(sqrt(lengthAfter) - 1.0);
    }

    printf("Sequential 3D calibration of %d generated readings, %d passes\n\n", kReadings, kPasses);
    printf("soft-iron matrix S            estimated                      true\n");
    for (r = 0; r < 3; ++r)
        printf("  [% .5f % .5f % .5f]   [% .5f % .5f % .5f]\n", hsiMatrix[3 * r], hsiMatrix[3 * r + 1],
               hsiMatrix[3 * r + 2], trueS[r][0], trueS[r][1], trueS[r][2]);
    printf("hard-iron offset h\n  [% .5f % .5f % .5f]   [% .5f % .5f % .5f]\n", hsiVector[0],
           hsiVector[1], hsiVector[2], trueH[0], trueH[1], trueH[2]);
    printf("\nhard-iron error %.2e (raw units)\n", sqrt(pow(hsiVector[0] - trueH[0], 2) +
                                                     pow(hsiVector[1] - trueH[1], 2) +
                                                     pow(hsiVector[2] - trueH[2], 2)));
    printf("worst |calibrated| - 1: %.4f with 0.4*I and no offset, %.4f after calibration\n", worstBefore,
           worstAfter);
    return worstAfter < worstBefore ? 0 : 1;
}
