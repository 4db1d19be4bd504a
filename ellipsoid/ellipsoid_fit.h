// Attitude-free 3D calibration: an ellipsoid fitted to the readings alone.
//
// Readings of a constant field B taken in many orientations lie on the
// ellipsoid |S·(m − h)| = B. The fit has two stages:
//
//  1. Algebraic start. With y = m − m̄ (the mean reading, so that the origin
//     lies inside the ellipsoid and the normalisation below is well posed),
//     the quadric yᵀA·y + bᵀy = 1 (A symmetric, 9 unknowns) is fitted by
//     linear least squares. Its centre is y₀ = −A⁻¹b/2, so h = m̄ + y₀ and
//     M = A / (1 + y₀ᵀA·y₀) is the matrix of (m − h)ᵀM(m − h) = 1. A start
//     S₀ = B·M^½ (the symmetric square root, from the SVD of the symmetric
//     positive definite M) follows. This is the classical algebraic
//     (Rayleigh-quotient-free) quadric fit; see e.g. J. F. Vasconcelos,
//     G. Elkaim, C. Silvestre, P. Oliveira, B. Cardeira, "Geometric approach
//     to strapdown magnetometer calibration in sensor frame", IEEE Trans.
//     Aerospace and Electronic Systems 47(2), 2011, for both stages.
//  2. Geometric refinement. The distances rᵢ = |S·(mᵢ − h)| − B are
//     minimised over S symmetric (6 parameters) and h (3) by the damped
//     least squares of refinement/levenberg_marquardt.h, optionally with a
//     robust loss. Fitting the geometric distance rather than the algebraic
//     one removes the algebraic fit's bias towards flatter ellipsoids on
//     noisy or partly covered data. With a robust loss the algebraic start
//     is refitted without outlying readings first.
//
// The orientation of the calibrated frame is fixed by choosing S symmetric:
// the fit cannot see a rotation of the sensor, so it reports none.
#pragma once

#include <array>
#include <span>
#include <string>

#include "refinement/levenberg_marquardt.h"
#include "thulcara/types.hpp"

namespace thulcara {

struct EllipsoidFit {
    bool ok = false;          ///< false: the algebraic stage found no ellipsoid
    std::string failure;      ///< why not ("" when ok)
    HardSoftIron start;       ///< the algebraic start (S symmetric)
    HardSoftIron result;      ///< refined; NaN when !ok
    LeastSquaresResult refinement;
};

/// Fits readings (in, any unit, at least 9) to |S·(m − h)| = intensity
/// (gauss, > 0). S comes out row-major and symmetric, input unit → gauss; h
/// in the readings' unit. Fewer than 9 readings, non-finite readings, or
/// readings that do not span an ellipsoid (a plane, a line) give ok = false
/// and NaN.
[[nodiscard]] EllipsoidFit fitEllipsoid(std::span<const Vec3> readings, double intensity,
                                        const LeastSquaresOptions& options);

/// The algebraic stage alone (same arguments and failures). trimOutliers
/// refits without the readings whose algebraic residual exceeds 4 robust
/// standard deviations (three rounds); fitEllipsoid asks for it with a robust
/// loss, so that spikes corrupt neither the start nor the loss's scale.
[[nodiscard]] EllipsoidFit algebraicEllipsoid(std::span<const Vec3> readings, double intensity,
                                              bool trimOutliers = false);

}  // namespace thulcara
