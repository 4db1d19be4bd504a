// Starting state of the 2D calibration. The readings are levelled with the
// mean gravity direction; an ellipse fitted to their horizontal parts gives
// the horizontal hard iron (its centre) and a uniform scale (the radius of the
// circle of the same area). The vertical hard iron cannot be seen in a turn
// about the vertical, so it comes from the mean vertical part of the readings
// less the vertical field that goes with that scale.
#include "calibration2d/initial_estimate2d.h"

#include <cmath>
#include <cstdint>

#include "linalg/ellipse_fit.h"
#include "runtime/dynamic_array.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

// Beyond this magnitude b − a can overflow.
constexpr double kHalfLargestDouble = 8.988465674311579e+307;
constexpr double kSpacingIntervals = 999.0;
// Margin, in reading units, added on both sides of the sampled abscissae.
constexpr double kSampleMargin = 0.1;

// First index of the largest (smallest) element: the search starts at the
// first element that is not NaN (index 0 when all are) and moves only on a
// strictly larger (smaller) element, so NaN never wins and ties keep the
// earlier index. count >= 1.
int firstNonNaN(const double* values, int count) {
    int start = 0;
    while (start < count && isNotANumber(values[start])) {
        ++start;
    }
    return start < count ? start : 0;
}

int indexOfMaximum(const double* values, int count) {
    int best = firstNonNaN(values, count);
    for (int i = best + 1; i < count; ++i) {
        if (values[i] > values[best]) {
            best = i;
        }
    }
    return best;
}

int indexOfMinimum(const double* values, int count) {
    int best = firstNonNaN(values, count);
    for (int i = best + 1; i < count; ++i) {
        if (values[i] < values[best]) {
            best = i;
        }
    }
    return best;
}

}  // namespace

void columnMean3(const emxArray_real_T* array, double* mean) {
    const std::int32_t rows = array->extents[0];
    const double divisor = static_cast<double>(rows);
    for (int k = 0; k < 3; ++k) {
        const double* column = array->elements + static_cast<std::int64_t>(rows) * k;
        double sum = 0.0;
        if (rows > 0) {
            sum = column[0];
            for (std::int32_t i = 1; i < rows; ++i) {
                sum += column[i];
            }
        }
        mean[k] = sum / divisor;
    }
}

void linearSpacing(double a, double b, double* values) {
    const int last = kConicSampleCount - 1;
    values[0] = a;
    values[last] = b;
    const bool mayOverflow =
        std::fabs(b) > kHalfLargestDouble ||
        (((a < 0.0) != (b < 0.0)) && std::fabs(a) > kHalfLargestDouble);
    if (mayOverflow) {
        const double stepB = b / kSpacingIntervals;
        const double stepA = a / kSpacingIntervals;
        for (int k = 1; k < last; ++k) {
            const double kd = static_cast<double>(k);
            values[k] = (a + stepB * kd) - stepA * kd;
        }
    } else {
        const double step = (b - a) / kSpacingIntervals;
        for (int k = 1; k < last; ++k) {
            values[k] = a + static_cast<double>(k) * step;
        }
    }
}

bool estimateInitialState2d(const emxArray_real_T* magneticMeasurements, double count,
                            double horizontal, double vertical, double total,
                            const double* meanGravity, double* state) {
    const std::int32_t rows = magneticMeasurements->extents[0];
    // No reading to level (a NaN count included), or more than the record holds.
    if (!(count >= 1.0) || count >= static_cast<double>(rows) + 1.0) {
        return false;
    }
    const std::int32_t n = static_cast<std::int32_t>(count);
    const double* readings = magneticMeasurements->elements;
    auto reading = [readings, rows](std::int32_t i, int k) {
        return readings[i + static_cast<std::int64_t>(rows) * k];
    };

    // Unit down direction.
    const double gravityNorm = scaledNorm3(meanGravity);
    const double down[3] = {-(meanGravity[0] / gravityNorm), -(meanGravity[1] / gravityNorm),
                            -(meanGravity[2] / gravityNorm)};

    // The horizontal part p_i = m_i − d·(d·m_i) of a reading is formed again
    // wherever it is needed (the same operations give the same bits), so only
    // the levelled coordinates are held.
    auto horizontalPart = [&down, &reading](std::int32_t i, double* part) {
        const double along = ((0.0 + down[0] * reading(i, 0)) + down[1] * reading(i, 1)) +
                             down[2] * reading(i, 2);
        for (int k = 0; k < 3; ++k) part[k] = reading(i, k) - down[k] * along;
    };
    RealArrayOwner planeX(1);
    RealArrayOwner planeY(1);
    RealArrayOwner coefficients(2);
    if (!planeX || !planeY || !coefficients || !resizeVector(planeX.get(), n) ||
        !resizeVector(planeY.get(), n)) {
        return false;
    }

    // Levelled frame (e1, ŵ, d): e1 along the strongest horizontal reading,
    // the first largest |p_i| (NaN magnitudes never win, all NaN: reading 0).
    std::int32_t strongest = -1;
    double strongestMagnitude = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
        double part[3];
        horizontalPart(i, part);
        const double magnitude = scaledNorm3(part);
        if (strongest < 0 ? !isNotANumber(magnitude) : magnitude > strongestMagnitude) {
            strongest = i;
            strongestMagnitude = magnitude;
        }
    }
    if (strongest < 0) {
        double part[3];
        horizontalPart(0, part);
        strongest = 0;
        strongestMagnitude = scaledNorm3(part);
    }
    if (!(strongestMagnitude > 0.0)) {
        return false;  // no reading has a horizontal part
    }
    double strongestPart[3];
    horizontalPart(strongest, strongestPart);
    const double e1[3] = {strongestPart[0] / strongestMagnitude, strongestPart[1] / strongestMagnitude,
                          strongestPart[2] / strongestMagnitude};
    const double w[3] = {down[1] * e1[2] - down[2] * e1[1], down[2] * e1[0] - down[0] * e1[2],
                         down[0] * e1[1] - down[1] * e1[0]};
    const double wNorm = scaledNorm3(w);
    const double e2[3] = {w[0] / wNorm, w[1] / wNorm, w[2] / wNorm};

    double* x = planeX->elements;
    double* y = planeY->elements;
    for (std::int32_t i = 0; i < n; ++i) {
        double part[3];
        horizontalPart(i, part);
        x[i] = (e1[0] * part[0] + e1[1] * part[1]) + e1[2] * part[2];
        y[i] = (e2[0] * part[0] + e2[1] * part[1]) + e2[2] * part[2];
    }

    fitEllipse(planeX.get(), planeY.get(), coefficients.get());
    if (coefficients->dimensionCount < 2 || coefficients->extents[0] < 6 ||
        coefficients->extents[1] < 1) {
        return false;  // no ellipse among the candidates
    }
    const double* conic = coefficients->elements;  // first column: A, B, C, D, E, F
    const double cA = conic[0];
    const double cB = conic[1];
    const double cC = conic[2];
    const double cD = conic[3];
    const double cE = conic[4];
    const double cF = conic[5];

    // Sample the half of the conic given by the root with the plus sign.
    const double xMinimum = x[indexOfMinimum(x, n)];
    const double xMaximum = x[indexOfMaximum(x, n)];
    double abscissae[kConicSampleCount];
    linearSpacing(xMinimum - kSampleMargin, xMaximum + kSampleMargin, abscissae);
    double sampledX[kConicSampleCount];
    double sampledY[kConicSampleCount];
    int sampled = 0;
    for (int j = 0; j < kConicSampleCount; ++j) {
        const double at = abscissae[j];
        const double beta = cB * at + cE;
        const double gamma = ((cA * at) * at + cD * at) + cF;
        const double discriminant = safePower(beta, 2.0) - (4.0 * cC) * gamma;
        if (discriminant > 0.0) {
            sampledX[sampled] = at;
            sampledY[sampled] = (std::sqrt(discriminant) - beta) / (cC + cC);
            ++sampled;
        }
    }
    if (sampled == 0) {
        return false;  // the conic crosses no sampled abscissa twice
    }

    // Mean vertical part m_i − p_i, summed in reading order from the first.
    double meanVertical[3] = {0.0, 0.0, 0.0};
    for (std::int32_t i = 0; i < n; ++i) {
        double part[3];
        horizontalPart(i, part);
        for (int k = 0; k < 3; ++k) {
            const double verticalPart = reading(i, k) - part[k];
            meanVertical[k] = i == 0 ? verticalPart : meanVertical[k] + verticalPart;
        }
    }
    for (int k = 0; k < 3; ++k) meanVertical[k] = meanVertical[k] / static_cast<double>(n);

    // Centre: K·y = (D, E) with K = [[A, B/2], [B/2, C]], partial pivoting.
    const double halfB = cB * 0.5;
    const double k00 = cA;
    const double k01 = halfB;
    const double k10 = halfB;
    const double k11 = cC;
    const bool swapRows = std::fabs(halfB) > std::fabs(cA);
    const double pivot0 = swapRows ? k10 : k00;
    const double pivot1 = swapRows ? k11 : k01;
    const double other0 = swapRows ? k00 : k10;
    const double other1 = swapRows ? k01 : k11;
    const double pivotRhs = swapRows ? cE : cD;
    const double otherRhs = swapRows ? cD : cE;
    const double multiplier = other0 / pivot0;
    const double y1 = (otherRhs - multiplier * pivotRhs) / (other1 - multiplier * pivot1);
    const double y0 = (pivotRhs - y1 * pivot1) / pivot0;
    const double cx = -0.5 * y0;
    const double cy = -0.5 * y1;

    double centre[3];
    double hardIron3[3];
    for (int k = 0; k < 3; ++k) {
        centre[k] = (cx * e1[k] + cy * e2[k]) + 0.0 * down[k];
        hardIron3[k] = centre[k] + meanVertical[k];
    }

    // Distances of the sampled points from the centre, in sensor axes.
    double radii[kConicSampleCount];
    for (int j = 0; j < sampled; ++j) {
        double offset[3];
        for (int k = 0; k < 3; ++k) {
            const double q = (sampledX[j] * e1[k] + sampledY[j] * e2[k]) + 0.0 * down[k];
            offset[k] = (q + meanVertical[k]) - hardIron3[k];
        }
        radii[j] = std::sqrt((safePower(offset[0], 2.0) + safePower(offset[1], 2.0)) +
                             safePower(offset[2], 2.0));
    }
    const double radiusMaximum = radii[indexOfMaximum(radii, sampled)];
    const double radiusMinimum = radii[indexOfMinimum(radii, sampled)];
    // Radius of the circle with the ellipse's area.
    const double radius = std::sqrt(radiusMinimum * radiusMaximum);

    const double expectedVertical = (radius / horizontal) * vertical;
    const double scale =
        total / std::sqrt(safePower(radius, 2.0) + safePower(expectedVertical, 2.0));

    state[0] = scale;
    state[1] = scale;
    state[2] = scale;
    for (int k = 3; k < 9; ++k) {
        state[k] = 0.0;
    }
    for (int k = 0; k < 3; ++k) {
        state[9 + k] = (meanVertical[k] - down[k] * expectedVertical) + centre[k];
    }
    const double field[2] = {horizontal, vertical};
    state[12] = -(vertical / scaledNorm2(field));
    return true;
}

}  // namespace thulcara
