/*
 * Calibrates a noise-free synthetic measurement set with the 3D bulk fit and
 * checks the result: the hard-iron offset is recovered and the soft-iron
 * matrix undoes the distortion up to the scale of the reference field.
 * Exits with status 0 on success, 1 otherwise.
 */
#include <math.h>
#include <stdio.h>

#include <thulcara/hsi.h>

#define COUNT 60

/* Attitude matrix C = Rx(roll) Ry(pitch) Rz(yaw), row-major, mapping
 * north-east-down to sensor axes (the library's convention). */
static void attitudeMatrix(double yaw, double pitch, double roll, double c[9]) {
    const double cy = cos(yaw), sy = sin(yaw), cp = cos(pitch), sp = sin(pitch);
    const double cr = cos(roll), sr = sin(roll);
    c[0] = cp * cy;                 c[1] = cp * sy;                 c[2] = -sp;
    c[3] = sr * sp * cy - cr * sy;  c[4] = sr * sp * sy + cr * cy;  c[5] = sr * cp;
    c[6] = cr * sp * cy + sr * sy;  c[7] = cr * sp * sy - sr * cy;  c[8] = cr * cp;
}

int main(void) {
    /* Distortion A (row-major), hard iron h, Earth field n (north-east-down). */
    const double a[9] = {1.08, 0.04, -0.02, 0.03, 0.95, 0.05, -0.01, 0.06, 1.02};
    const double h[3] = {0.12, -0.07, 0.2};
    const double n[3] = {0.19, 0.0, 0.49};
    double magnetic[3 * COUNT]; /* N x 3, column-major */
    double attitudes[3 * COUNT];
    int i, r, k;

    for (i = 0; i < COUNT; ++i) {
        const double s = (double)i / COUNT;
        const double yaw = 6.283185307179586 * 1.5 * s;
        const double pitch = 1.3 * sin(6.283185307179586 * 5.0 * s);
        const double roll = 6.283185307179586 * 4.0 * s;
        double c[9], b[3];
        attitudeMatrix(yaw, pitch, roll, c);
        for (r = 0; r < 3; ++r) {
            b[r] = c[3 * r] * n[0] + c[3 * r + 1] * n[1] + c[3 * r + 2] * n[2];
        }
        for (r = 0; r < 3; ++r) {
            magnetic[i + COUNT * r] = a[3 * r] * b[0] + a[3 * r + 1] * b[1] + a[3 * r + 2] * b[2] + h[r];
        }
        attitudes[i] = yaw;
        attitudes[i + COUNT] = pitch;
        attitudes[i + 2 * COUNT] = roll;
    }

    {
        double hsiMatrix[9], hsiVector[3], product[9], worstOffset = 0.0, worstShape = 0.0;
        double gravity[3];
        const double ypr[3] = {0.0, 0.3, -0.2};
        emxArray_real_T* magneticSet;
        emxArray_real_T* attitudeSet;

        ThulcaraAlgorithms_initialize();
        magneticSet = emxCreateWrapper_real_T(magnetic, COUNT, 3);
        attitudeSet = emxCreateWrapper_real_T(attitudes, COUNT, 3);
        if (magneticSet == NULL || attitudeSet == NULL) {
            fprintf(stderr, "consumer-c: cannot create the measurement wrappers\n");
            return 1;
        }
        TCHSI3DBULK_process(magneticSet, attitudeSet, 52.51, 13.33, 2, hsiMatrix, hsiVector);
        TCHSI_computeGravityFromYpr(ypr, gravity);
        emxDestroyArray_real_T(magneticSet);
        emxDestroyArray_real_T(attitudeSet);
        ThulcaraAlgorithms_terminate();

        /* hsiMatrix is column-major: S(r, k) = hsiMatrix[r + 3k]. S·A must be a multiple of I. */
        for (r = 0; r < 3; ++r) {
            for (k = 0; k < 3; ++k) {
                product[3 * r + k] = hsiMatrix[r] * a[k] + hsiMatrix[r + 3] * a[3 + k] +
                                     hsiMatrix[r + 6] * a[6 + k];
            }
        }
        for (r = 0; r < 3; ++r) {
            const double offset = fabs(hsiVector[r] - h[r]);
            worstOffset = offset > worstOffset ? offset : worstOffset;
            for (k = 0; k < 3; ++k) {
                const double expected = r == k ? product[0] : 0.0;
                const double shape = fabs(product[3 * r + k] - expected) / product[0];
                worstShape = shape > worstShape ? shape : worstShape;
            }
        }
        printf("consumer-c: hard iron (%.6f, %.6f, %.6f), true (%.2f, %.2f, %.2f)\n", hsiVector[0],
               hsiVector[1], hsiVector[2], h[0], h[1], h[2]);
        printf("consumer-c: S*A = %.6f * I, largest relative deviation %.2e\n", product[0], worstShape);
        printf("consumer-c: gravity of (0, 0.3, -0.2) rad = (%.6f, %.6f, %.6f)\n", gravity[0],
               gravity[1], gravity[2]);
        /* Noise-free data: the fit stops once the residuals are small, so a
         * little of the last step's error remains. */
        if (!(worstOffset < 1e-3) || !(worstShape < 1e-3)) {
            fprintf(stderr, "consumer-c: calibration not recovered\n");
            return 1;
        }
    }
    return 0;
}
