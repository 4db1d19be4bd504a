/*
 * Refines a symmetric soft-iron matrix and a hard-iron offset until calibrated readings share one
 * length, and supplies numerical steps that the covariance code reuses. The nine parameters travel
 * as a flat array: the diagonal, then the three off-diagonal entries, then the offset. Each
 * fitting pass turns readings into residuals and derivative rows, accumulates normal equations,
 * inverts them and steps the array. Numerical failure shows as NaN values or a false return. A
 * separate part turns gravity samples into tilts and combines them with evenly spaced headings
 * into rotation matrices.
 */
#include "quality/uncertainty_model.h"

#include <cmath>
#include <limits>


namespace thulcara::quality {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Mirrored off-diagonal entries are averaged, so a matrix that is not symmetric is reduced to its
// symmetric part: 0.02 and 0.04 both become 0.03 after unpacking.
void ellipsoidParameters(const HardSoftIron& c, double* parameters) {
    const auto& s = c.softIron;
    parameters[0] = s[0];
    parameters[1] = s[4];
    parameters[2] = s[8];
    parameters[3] = 0.5 * (s[1] + s[3]);
    parameters[4] = 0.5 * (s[2] + s[6]);
    parameters[5] = 0.5 * (s[5] + s[7]);
    for (std::size_t k = 0; k < 3; ++k) {
        parameters[6 + k] = c.hardIron[k];
    }
}

HardSoftIron ellipsoidCalibration(const double* parameters) {
    HardSoftIron c;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t col = 0; col < 3; ++col) {
            c.softIron[3 * r + col] = parameters[kEllipsoidSoftIronIndex[r][col]];
        }
        c.hardIron[r] = parameters[6 + r];
    }
    return c;
}

// Returns |S·(m − h)| − intensity and fills row with its nine derivatives, which do not depend on
// intensity. With S the identity, h zero, m = (3, 4, 0) and intensity 4, the residual is 1, row[0]
// is 0.6·3 = 1.8 and row[3] is 0.6·4 + 0.8·3 = 4.8. A reading exactly at h has length zero, so its
// row becomes NaN and the later inversion refuses the sums.
double ellipsoidResidual(const double* p, const Vec3& m, double intensity, double* row) {
    const double d[3] = {m[0] - p[6], m[1] - p[7], m[2] - p[8]};
    double v[3];
    for (std::size_t r = 0; r < 3; ++r) {
        v[r] = p[kEllipsoidSoftIronIndex[r][0]] * d[0] + p[kEllipsoidSoftIronIndex[r][1]] * d[1] +
               p[kEllipsoidSoftIronIndex[r][2]] * d[2];
    }
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // ∂|v|/∂v = v/|v|; a symmetric entry off the diagonal enters two rows of v.
    const double u[3] = {v[0] / length, v[1] / length, v[2] / length};
    row[0] = u[0] * d[0];
    row[1] = u[1] * d[1];
    row[2] = u[2] * d[2];
    row[3] = u[0] * d[1] + u[1] * d[0];
    row[4] = u[0] * d[2] + u[2] * d[0];
    row[5] = u[1] * d[2] + u[2] * d[1];
    for (std::size_t k = 0; k < 3; ++k) {
        // ∂v/∂h = −S, S symmetric: ∂|v|/∂h_k = −Σ_r u_r S(r, k).
        row[6 + k] = -(u[0] * p[kEllipsoidSoftIronIndex[0][k]] +
                       u[1] * p[kEllipsoidSoftIronIndex[1][k]] +
                       u[2] * p[kEllipsoidSoftIronIndex[2][k]]);
    }
    return length - intensity;
}

// Reads only the diagonal and upper triangle of a, so callers may leave the rest unfilled, but
// writes the full inverse. On false, inverse holds n·n NaNs. The two vectors must be distinct,
// since inverse is overwritten before a is read.
bool invertSymmetric(const std::vector<double>& a, std::size_t n, std::vector<double>& inverse) {
    inverse.assign(n * n, kNaN);
    // Room on the stack for the sizes the library inverts (5, 9, 13).
    constexpr std::size_t kSmall = 16;
    double smallScale[kSmall];
    double smallFactor[kSmall * kSmall];
    std::vector<double> largeScale;
    std::vector<double> largeFactor;
    double* scale = smallScale;
    double* l = smallFactor;
    if (n > kSmall) {
        largeScale.resize(n);
        largeFactor.resize(n * n);
        scale = largeScale.data();
        l = largeFactor.data();
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double diagonal = a[i * n + i];
        if (!(diagonal > 0.0) || !std::isfinite(diagonal)) {
            return false;
        }
        // Scaling gives a unit diagonal, so the pivot threshold below does not depend on the
        // parameters' units: diagonals 4 and 10000 get scales 0.5 and 0.01.
        scale[i] = 1.0 / std::sqrt(diagonal);
    }
    // Cholesky factor L (lower, row-major) of D·A·D, D = diag(scale).
    for (std::size_t j = 0; j < n; ++j) {
        double pivot = a[j * n + j] * scale[j] * scale[j];  // 1 up to rounding
        for (std::size_t k = 0; k < j; ++k) {
            pivot -= l[j * n + k] * l[j * n + k];
        }
        // The pivot is what remains of column j once the earlier columns are accounted for; near
        // zero means nearly dependent parameters. A scaled off-diagonal of 0.6 leaves 1 − 0.36 =
        // 0.64. The negated test also rejects NaN.
        if (!(pivot > kSingularPivot)) {
            return false;
        }
        l[j * n + j] = std::sqrt(pivot);
        for (std::size_t i = j + 1; i < n; ++i) {
            // Upper triangle of a: element (min, max).
            double sum = a[j * n + i] * scale[i] * scale[j];
            for (std::size_t k = 0; k < j; ++k) {
                sum -= l[i * n + k] * l[j * n + k];
            }
            l[i * n + j] = sum / l[j * n + j];
        }
    }
    // (D·A·D)⁻¹ = L⁻ᵀ·L⁻¹, column by column of the identity, every column a
    // row at a time (the columns' divisions do not wait on one another; each
    // column's arithmetic is the one it takes alone); then A⁻¹ = D·(…)·D. The
    // columns are held in inverse, column c of row i at i·n + c.
    double* x = inverse.data();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < n; ++c) {
            double sum = i == c ? 1.0 : 0.0;
            for (std::size_t k = 0; k < i; ++k) {
                sum -= l[i * n + k] * x[k * n + c];
            }
            x[i * n + c] = sum / l[i * n + i];
        }
    }
    // Back substitution with Lᵀ, hence l[k * n + i]. It must run from the last row up: row i needs
    // the finished rows below it, and overwrites its own forward result in place.
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t c = 0; c < n; ++c) {
            double sum = x[i * n + c];
            for (std::size_t k = i + 1; k < n; ++k) {
                sum -= l[k * n + i] * x[k * n + c];
            }
            x[i * n + c] = sum / l[i * n + i];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < n; ++c) {
            x[i * n + c] = x[i * n + c] * scale[i] * scale[c];
        }
    }
    return true;
}

// Gauss-Newton from the symmetric part of start. A singular system, including one from no
// readings, returns all NaN; reaching the iteration limit returns the latest parameters without
// any signal.
HardSoftIron fitEllipsoidModel(const HardSoftIron& start, std::span<const Vec3> readings,
                               double intensity) {
    constexpr std::size_t p = kEllipsoidParameters;
    double x[p];
    ellipsoidParameters(start, x);
    HardSoftIron failed;
    failed.softIron.fill(kNaN);
    failed.hardIron.fill(kNaN);
    for (int iteration = 0; iteration < kEllipsoidIterations; ++iteration) {
        std::vector<double> normal(p * p, 0.0);
        double gradient[p] = {};
        double row[p];
        for (const Vec3& m : readings) {
            const double r = ellipsoidResidual(x, m, intensity, row);
            for (std::size_t i = 0; i < p; ++i) {
                gradient[i] += row[i] * r;
                for (std::size_t j = i; j < p; ++j) {
                    normal[i * p + j] += row[i] * row[j];
                }
            }
        }
        std::vector<double> inverse;
        if (!invertSymmetric(normal, p, inverse)) {
            return failed;
        }
        bool settled = true;
        for (std::size_t i = 0; i < p; ++i) {
            double step = 0.0;
            for (std::size_t j = 0; j < p; ++j) {
                step += inverse[i * p + j] * gradient[j];
            }
            x[i] -= step;
            // Relative to the parameter group's size: S's scale or h's offset.
            const double size = i < 6 ? std::fabs(x[0]) + std::fabs(x[1]) + std::fabs(x[2])
                                      : std::fabs(x[6]) + std::fabs(x[7]) + std::fabs(x[8]) +
                                            intensity / (std::fabs(x[0]) + 1e-300);
            // The intensity term in size keeps the offset's tolerance meaningful when h is near
            // zero: intensity 50 and x[0] = 1 give a size of 50. Written negated so that a NaN
            // step never counts as settled.
            if (!(std::fabs(step) <= kEllipsoidStepTolerance * size)) {
                settled = false;
            }
        }
        if (settled) {
            break;
        }
    }
    return ellipsoidCalibration(x);  // a diverged fit carries its NaN or huge values out
}

// Takes samples at a fixed stride up to the cap. Zero-length or non-finite ones are skipped
// without a substitute, so the result can be shorter than the cap or empty.
std::vector<HeadingTilt> headingTilts(std::span<const Vec3> gravity) {
    std::vector<HeadingTilt> tilts;
    const std::size_t stride =
        gravity.size() > kHeadingGridTilts ? gravity.size() / kHeadingGridTilts : 1;
    for (std::size_t i = 0; i < gravity.size() && tilts.size() < kHeadingGridTilts; i += stride) {
        const Vec3& g = gravity[i];
        const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        if (!(length > 0.0) || !std::isfinite(length)) {
            continue;
        }
        // Up = (sin θ, −cos θ·sin φ, −cos θ·cos φ).
        const double pitch = std::asin(std::fmax(-1.0, std::fmin(1.0, g[0] / length)));
        const double roll = std::atan2(-g[1], -g[2]);
        tilts.push_back({std::sin(pitch), std::cos(pitch), std::sin(roll), std::cos(roll)});
    }
    return tilts;
}

HeadingYaws headingYaws() {
    constexpr double kTwoPi = 6.283185307179586;
    HeadingYaws yaws;
    for (std::size_t k = 0; k < kHeadingGridHeadings; ++k) {
        // Stops one step short of a full turn, so heading zero is not counted twice.
        const double yaw = kTwoPi * static_cast<double>(k) / kHeadingGridHeadings;
        yaws.sine[k] = std::sin(yaw);
        yaws.cosine[k] = std::cos(yaw);
    }
    return yaws;
}

// Matrices are row-major and grouped by tilt, with headings varying fastest. The last row is free
// of yaw and equals minus the up direction.
std::vector<std::array<double, 9>> headingGrid(std::span<const Vec3> gravity) {
    const std::vector<HeadingTilt> tilts = headingTilts(gravity);
    std::vector<std::array<double, 9>> grid;
    grid.reserve(tilts.size() * kHeadingGridHeadings);
    // The attitude matrix of buildAttitudeMatrix, term for term, with each
    // angle's sine and cosine taken once: the headings repeat at every tilt.
    const HeadingYaws yaws = headingYaws();
    const double* sinYaw = yaws.sine;
    const double* cosYaw = yaws.cosine;
    for (const HeadingTilt& tilt : tilts) {
        const double sinPitch = tilt.sinPitch;
        const double cosPitch = tilt.cosPitch;
        const double sinRoll = tilt.sinRoll;
        const double cosRoll = tilt.cosRoll;
        for (std::size_t k = 0; k < kHeadingGridHeadings; ++k) {
            const double sy = sinYaw[k];
            const double cy = cosYaw[k];
            grid.push_back({cy * cosPitch, cy * sinPitch * sinRoll - sy * cosRoll,
                            cy * sinPitch * cosRoll + sy * sinRoll, sy * cosPitch,
                            sy * sinPitch * sinRoll + cy * cosRoll,
                            sy * sinPitch * cosRoll - cy * sinRoll, -sinPitch, cosPitch * sinRoll,
                            cosPitch * cosRoll});
        }
    }
    return grid;
}

}  // namespace thulcara::quality
