// Reference magnetic field of a fixed, centred, tilted-dipole Earth model, and
// the degree-based trigonometry it rests on (exact at multiples of 90°).
#pragma once

namespace thulcara {

/// Reduces x (degrees, finite) to angle (radians, within ±π/4) and a quadrant
/// code (0, 1, -1, 2, -2) such that x = angle + quadrant·90° modulo 360°.
void reduceDegrees(double x, double* angle, double* quadrant);

/// Sine of x (degrees); exact 0 or ±1 at multiples of 90°; NaN for non-finite x.
double sinDegrees(double x);

/// Cosine of x (degrees); exact 0 or ±1 at multiples of 90°; NaN for non-finite x.
double cosDegrees(double x);

/// Horizontal intensity (gauss, in [0, 0.312]) and vertical intensity (gauss,
/// positive down, in [-0.624, 0.624]) of the dipole field at latitude and
/// longitude (degrees). Non-finite inputs give NaN in both.
void computeReferenceField(double latitude, double longitude, double* horizontal, double* vertical);

}  // namespace thulcara
