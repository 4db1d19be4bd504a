// Pieces of the parameter-uncertainty estimate shared by the library and its
// tests: the attitude-free ellipsoid model's residual and Jacobian, the
// inverse of a symmetric positive definite matrix, and the grid of attitudes
// over which a heading error is averaged.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "thulcara/types.hpp"

namespace thulcara::quality {

/// Parameters of the ellipsoid model |S·(m − h)| = B with S symmetric:
/// S00, S11, S22, S01, S02, S12, h0, h1, h2.
inline constexpr std::size_t kEllipsoidParameters = 9;
/// Parameters of the bulk fit's state (the sequential filter's layout).
inline constexpr std::size_t kBulkParameters = 13;

/// State index of S(r, c) in the bulk fit's 13-element state.
inline constexpr std::size_t kBulkSoftIronIndex[3][3] = {{0, 3, 4}, {5, 1, 6}, {7, 8, 2}};
/// Parameter index of S(r, c) = S(c, r) in the ellipsoid model.
inline constexpr std::size_t kEllipsoidSoftIronIndex[3][3] = {{0, 3, 4}, {3, 1, 5}, {4, 5, 2}};

/// Ellipsoid parameters (9 out) of a calibration whose S is symmetric; the
/// off-diagonal entries are the means of the two mirrored entries.
void ellipsoidParameters(const HardSoftIron& calibration, double* parameters);

/// The calibration (S symmetric) of ellipsoid parameters (9 in).
[[nodiscard]] HardSoftIron ellipsoidCalibration(const double* parameters);

/// Residual |S·(m − h)| − B of reading m (in, input units) at parameters
/// (9 in) against intensity B (calibrated unit), and its gradient row
/// (9 out) with respect to the parameters. A zero S·(m − h) gives a NaN row.
double ellipsoidResidual(const double* parameters, const Vec3& m, double intensity, double* row);

/// Gauss–Newton fit of the ellipsoid model to readings (in, input units)
/// against intensity (calibrated unit), from start (in; its S is made
/// symmetric first): at most kEllipsoidIterations steps, stopping when a step
/// changes no parameter by more than kEllipsoidStepTolerance of its size.
/// NaN when JᵀJ is singular; a fit that does not settle returns where it got.
inline constexpr int kEllipsoidIterations = 20;
inline constexpr double kEllipsoidStepTolerance = 1e-10;
[[nodiscard]] HardSoftIron fitEllipsoidModel(const HardSoftIron& start,
                                             std::span<const Vec3> readings, double intensity);

/// Inverse (out, n×n row-major) of the symmetric positive definite matrix a
/// (in, n×n row-major, only the upper triangle is read), by a Cholesky
/// factorisation of a scaled to unit diagonal (Jacobi scaling, so that
/// parameters of very different units do not spoil the pivots). False, with
/// inverse NaN, when a diagonal element is not positive and finite or a
/// scaled pivot falls below kSingularPivot.
inline constexpr double kSingularPivot = 1e-13;
[[nodiscard]] bool invertSymmetric(const std::vector<double>& a, std::size_t n,
                                   std::vector<double>& inverse);

/// Attitude matrices (column-major C, north-east-down to sensor axes) of the
/// grid over which heading errors are averaged: kHeadingGridHeadings headings
/// evenly around the circle at each of up to kHeadingGridTilts tilts taken
/// evenly through the log's gravity directions (in, up, any length; non-finite
/// and zero ones skipped). Empty when no gravity direction is usable.
inline constexpr std::size_t kHeadingGridHeadings = 36;
inline constexpr std::size_t kHeadingGridTilts = 32;
[[nodiscard]] std::vector<std::array<double, 9>> headingGrid(std::span<const Vec3> gravity);

/// The grid's tilts: sine and cosine of pitch and roll of each (the grid
/// holds kHeadingGridHeadings attitudes at each, in this order).
struct HeadingTilt {
    double sinPitch = 0.0;
    double cosPitch = 1.0;
    double sinRoll = 0.0;
    double cosRoll = 1.0;
};
[[nodiscard]] std::vector<HeadingTilt> headingTilts(std::span<const Vec3> gravity);

/// The grid's headings: sine and cosine of 2π·k/kHeadingGridHeadings for each
/// k, in order; the same at every tilt, so callers take them once.
struct HeadingYaws {
    double sine[kHeadingGridHeadings];
    double cosine[kHeadingGridHeadings];
};
[[nodiscard]] HeadingYaws headingYaws();

}  // namespace thulcara::quality
