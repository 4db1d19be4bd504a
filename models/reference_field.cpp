/*
 * Turns a latitude and longitude into the two intensities of a tilted dipole field. The degree
 * functions reject non-finite input, have reduceDegrees fold the angle to within 45 degrees of a
 * multiple of 90, then pick sine or cosine and a sign from the quadrant. computeReferenceField
 * combines them into a site vector and needs only its angle to the dipole axis.
 */
#include "models/reference_field.h"

#include <cmath>

#include "runtime/non_finite.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kEquatorialIntensity = 0.312;         // gauss
constexpr double kTwiceEquatorialIntensity = 0.624;    // gauss, stored, not computed
// Unit vector to the model's geomagnetic north pole (80.08° N, 72.21° W) in
// Earth-centred Earth-fixed axes, as cosDegrees and sinDegrees give it.
constexpr double kAxisX = 0.052634405613314526;
// Held as a positive magnitude, so the dot product subtracts this term.
constexpr double kAxisYNegated = 0.1640353356526343;
constexpr double kAxisZ = 0.9850492515621038;

}  // namespace

void reduceDegrees(double x, double* angle, double* quadrant) {
    double r = safeRemainder(x, 360.0);
    if (std::fabs(r) > 180.0) {
        // A remainder of 270 becomes -90, which puts r within ±180 before the quadrant is chosen.
        r = r > 0.0 ? r - 360.0 : r + 360.0;
    }
    const double a = std::fabs(r);
    // Offsets are taken in degrees, before scaling, so multiples of 90 leave an angle of exactly
    // 0; subtracting a rounded π/2 in radians could leave a residue.
    if (a <= 45.0) {
        *angle = r * kDegreesToRadians;
        *quadrant = 0.0;
    } else if (a <= 135.0) {
        if (r > 0.0) {
            *angle = (r - 90.0) * kDegreesToRadians;
            *quadrant = 1.0;
        } else {
            *angle = (r + 90.0) * kDegreesToRadians;
            *quadrant = -1.0;
        }
    } else if (r > 0.0) {
        *angle = (r - 180.0) * kDegreesToRadians;
        *quadrant = 2.0;
    } else {
        *angle = (r + 180.0) * kDegreesToRadians;
        *quadrant = -2.0;
    }
}

double sinDegrees(double x) {
    if (isInfinite(x) || isNotANumber(x)) {
        return kNotANumber;
    }
    double angle = 0.0;
    double quadrant = 0.0;
    reduceDegrees(x, &angle, &quadrant);
    if (quadrant == 0.0) {
        return std::sin(angle);
    }
    if (quadrant == 1.0) {
        return std::cos(angle);
    }
    if (quadrant == -1.0) {
        return -std::cos(angle);
    }
    // Quadrants 2 and -2 share this case: 150 reduces to -30 with quadrant 2, and -sin(-30°) is
    // 0.5.
    return -std::sin(angle);
}

double cosDegrees(double x) {
    if (isInfinite(x) || isNotANumber(x)) {
        return kNotANumber;
    }
    double angle = 0.0;
    double quadrant = 0.0;
    reduceDegrees(x, &angle, &quadrant);
    if (quadrant == 0.0) {
        return std::cos(angle);
    }
    if (quadrant == 1.0) {
        return -std::sin(angle);
    }
    if (quadrant == -1.0) {
        return std::sin(angle);
    }
    return -std::cos(angle);
}

void computeReferenceField(double latitude, double longitude, double* horizontal, double* vertical) {
    const double sinLatitude = sinDegrees(latitude);
    const double cosLatitude = cosDegrees(latitude);
    const double cosLongitude = cosDegrees(longitude);
    const double sinLongitude = sinDegrees(longitude);
    const double site[3] = {cosLatitude * cosLongitude, cosLatitude * sinLongitude, sinLatitude};
    const double u = ((site[0] * kAxisX + 0.0) - site[1] * kAxisYNegated) + site[2] * kAxisZ;
    // u is the cosine of the angle from the dipole axis. At latitude 90 it is kAxisZ, giving about
    // 0.054 horizontal and 0.615 vertical.
    const double colatitude = std::acos(u);
    *horizontal = kEquatorialIntensity * std::sin(colatitude);
    *vertical = kTwiceEquatorialIntensity * std::cos(colatitude);
}

}  // namespace thulcara
