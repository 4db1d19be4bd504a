/*
 * Fits an ellipsoid to three-axis readings and expresses it as a symmetric matrix S and an offset
 * h for which |S·(m − h)| comes close to a given intensity. A linear least-squares quadric,
 * optionally trimmed of outliers, supplies the centre and, through a matrix square root, the
 * starting S. That start is then refined iteratively on the true length error of each reading.
 * Both stages share one nine-element parameter order, and a failed fit carries a reason text and
 * NaN values instead of a partial answer.
 */
#include "ellipsoid/ellipsoid_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "linalg/svd3x3.h"

namespace thulcara {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One reading for each of the nine quadric unknowns; with fewer, the normal matrix cannot have
// full rank.
constexpr std::size_t kMinimumReadings = 9;
// Smallest over largest eigenvalue of M below which the quadric is taken to
// be degenerate (a cylinder or a plane pair in finite precision).
constexpr double kDegenerateRatio = 1e-10;
// Outlier trimming of the algebraic start (robust fits only): rounds, and the
// residual limit in robust standard deviations.
constexpr int kTrimRounds = 3;
constexpr double kTrimLimit = 4.0;
constexpr double kRadiusBand = 2.0;

// Symmetric parameters: S00, S11, S22, S01, S02, S12, then h.
constexpr int kRowOf[6] = {0, 1, 2, 0, 0, 1};
// Read in step with kRowOf: parameter 4 is row 0, column 2, so it sits at softIron index 2 and its
// mirror at index 6. Row never exceeds column, so the pairs cover the upper triangle.
constexpr int kColumnOf[6] = {0, 1, 2, 1, 2, 2};

HardSoftIron notANumber() {
    HardSoftIron c;
    c.softIron.fill(kNaN);
    c.hardIron.fill(kNaN);
    return c;
}

// Reads only the upper triangle, so nothing is lost only if S is symmetric; algebraicEllipsoid
// makes it exactly so beforehand.
void toParameters(const HardSoftIron& c, double* x) {
    for (int p = 0; p < 6; ++p) x[p] = c.softIron[static_cast<std::size_t>(3 * kRowOf[p] + kColumnOf[p])];
    for (int k = 0; k < 3; ++k) x[6 + k] = c.hardIron[static_cast<std::size_t>(k)];
}

// Writes each off-diagonal parameter to both mirror places, which keeps the refined S exactly
// symmetric.
HardSoftIron fromParameters(const double* x) {
    HardSoftIron c;
    for (int p = 0; p < 6; ++p) {
        c.softIron[static_cast<std::size_t>(3 * kRowOf[p] + kColumnOf[p])] = x[p];
        c.softIron[static_cast<std::size_t>(3 * kColumnOf[p] + kRowOf[p])] = x[p];
    }
    for (int k = 0; k < 3; ++k) c.hardIron[static_cast<std::size_t>(k)] = x[6 + k];
    return c;
}

// Supplies one residual per reading, |S·(m − h)| − intensity, with its nine derivatives. It holds
// a view of the readings, not a copy, so they must outlive the object.
class GeometricProblem final : public LeastSquaresProblem {
public:
    GeometricProblem(std::span<const Vec3> readings, double intensity)
        : readings_(readings), intensity_(intensity) {}
    int parameterCount() const override { return 9; }
    int residualsPerBlock() const override { return 1; }
    std::size_t blockCount() const override { return readings_.size(); }
    // Example with S = I, h = 0, m = (3, 0, 4) and intensity 4: the length is 5, the residual 1
    // and n = (0.6, 0, 0.8). The derivative for S02 is 0.6·4 + 0.8·3 = 4.8, and those for h are
    // (−0.6, 0, −0.8).
    void evaluate(std::size_t i, const double* x, double* residual,
                  double* jacobian) const override {
        const Vec3& m = readings_[i];
        const double d[3] = {m[0] - x[6], m[1] - x[7], m[2] - x[8]};
        const double s[3][3] = {{x[0], x[3], x[4]}, {x[3], x[1], x[5]}, {x[4], x[5], x[2]}};
        double v[3];
        for (int r = 0; r < 3; ++r) v[r] = s[r][0] * d[0] + s[r][1] * d[1] + s[r][2] * d[2];
        const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        residual[0] = length - intensity_;
        // ∂|v|/∂S(j,k) = n_j·d_k (both entries of an off-diagonal pair);
        // ∂|v|/∂h = −S·n (S symmetric).
        const double inverse = length > 0.0 ? 1.0 / length : 0.0;
        // At zero length the direction is undefined; n becomes zero, so the reading gives a zero
        // gradient instead of NaN while its residual stays at −intensity.
        const double n[3] = {v[0] * inverse, v[1] * inverse, v[2] * inverse};
        for (int p = 0; p < 6; ++p) {
            const int j = kRowOf[p];
            const int k = kColumnOf[p];
            jacobian[p] = j == k ? n[j] * d[k] : n[j] * d[k] + n[k] * d[j];
        }
        for (int r = 0; r < 3; ++r) {
            jacobian[6 + r] = -(s[r][0] * n[0] + s[r][1] * n[1] + s[r][2] * n[2]);
        }
    }

private:
    std::span<const Vec3> readings_;
    double intensity_;
};

/// Solves the 9 × 9 system a·z = b (row-major, in place) by Gaussian
/// elimination with partial pivoting; false for a zero pivot.
bool solve9(double a[9][9], double b[9]) {
    for (int k = 0; k < 9; ++k) {
        int pivot = k;
        for (int i = k + 1; i < 9; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[pivot][k])) pivot = i;
        // The negated comparison also rejects a NaN left in the pivot place. Only an exact zero
        // counts as singular, so the caller still checks the shape of the resulting quadric.
        if (!(std::fabs(a[pivot][k]) > 0.0)) return false;
        if (pivot != k) {
            for (int j = 0; j < 9; ++j) std::swap(a[k][j], a[pivot][j]);
            std::swap(b[k], b[pivot]);
        }
        for (int i = k + 1; i < 9; ++i) {
            const double f = a[i][k] / a[k][k];
            for (int j = k; j < 9; ++j) a[i][j] -= f * a[k][j];
            b[i] -= f * b[k];
        }
    }
    // Back substitution from the last row up: entries of b beyond k already hold the solution, so
    // b ends as z.
    for (int k = 8; k >= 0; --k) {
        double sum = b[k];
        for (int j = k + 1; j < 9; ++j) sum -= a[k][j] * b[j];
        b[k] = sum / a[k][k];
    }
    return true;
}

}  // namespace

// Solves yᵀAy + bᵀy = 1 for the readings, centred and scaled, then converts A and b to S and h. On
// success start and result are equal; on failure both stay NaN and failure says why.
EllipsoidFit algebraicEllipsoid(std::span<const Vec3> readings, double intensity, bool trimOutliers) {
    EllipsoidFit fit;
    fit.start = fit.result = notANumber();
    if (readings.size() < kMinimumReadings) {
        fit.failure = "fewer than 9 readings";
        return fit;
    }
    if (!(intensity > 0.0) || !std::isfinite(intensity)) {
        fit.failure = "the reference intensity is not positive";
        return fit;
    }
    Vec3 mean{};
    for (const Vec3& m : readings) {
        for (std::size_t k = 0; k < 3; ++k) mean[k] += m[k];
    }
    for (double& v : mean) v /= static_cast<double>(readings.size());
    // Normalise by the RMS radius so the 9 × 9 system is well scaled in any unit.
    double radius2 = 0.0;
    for (const Vec3& m : readings) {
        for (std::size_t k = 0; k < 3; ++k) radius2 += (m[k] - mean[k]) * (m[k] - mean[k]);
    }
    const double radius = std::sqrt(radius2 / static_cast<double>(readings.size()));
    // Identical readings give radius 0 and a NaN or infinite reading gives a non-finite one; both
    // must stop here, before rowOf divides by it.
    if (!(radius > 0.0) || !std::isfinite(radius)) {
        fit.failure = "the readings are not finite or do not vary";
        return fit;
    }
    // Unknowns: A00, A11, A22, 2A01, 2A02, 2A12, b0, b1, b2.
    const auto rowOf = [&](const Vec3& m, double* row) {
        const double y[3] = {(m[0] - mean[0]) / radius, (m[1] - mean[1]) / radius,
                             (m[2] - mean[2]) / radius};
        // Each cross product appears once, so its unknown is twice the matrix entry; the factor
        // 0.5 where a is built undoes this.
        const double values[9] = {y[0] * y[0], y[1] * y[1], y[2] * y[2], y[0] * y[1], y[0] * y[2],
                                  y[1] * y[2], y[0],        y[1],        y[2]};
        for (int a = 0; a < 9; ++a) row[a] = values[a];
    };
    std::vector<char> use(readings.size(), 1);
    if (trimOutliers) {
        // A first cut that a least-squares quadric cannot make for itself
        // (outliers dominate it): readings whose distance from the per-axis
        // median is outside [1/kRadiusBand, kRadiusBand] times the median
        // distance.
        Vec3 centre{};
        for (std::size_t k = 0; k < 3; ++k) {
            std::vector<double> axis;
            axis.reserve(readings.size());
            for (const Vec3& m : readings) axis.push_back(m[k]);
            const auto middle = axis.begin() + static_cast<std::ptrdiff_t>(axis.size() / 2);
            // Takes the element at index size/2, so for ten readings the sixth smallest, with no
            // averaging. The reordering touches only the copy in axis.
            std::nth_element(axis.begin(), middle, axis.end());
            centre[k] = *middle;
        }
        std::vector<double> distance(readings.size());
        for (std::size_t i = 0; i < readings.size(); ++i) {
            const Vec3& m = readings[i];
            distance[i] = std::sqrt((m[0] - centre[0]) * (m[0] - centre[0]) +
                                    (m[1] - centre[1]) * (m[1] - centre[1]) +
                                    (m[2] - centre[2]) * (m[2] - centre[2]));
        }
        // A copy is needed because nth_element reorders its input, while distance must stay
        // aligned with the reading indices.
        std::vector<double> sorted = distance;
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::nth_element(sorted.begin(), middle, sorted.end());
        const double typical = *middle;
        for (std::size_t i = 0; i < readings.size(); ++i) {
            // With a median distance of 50, readings from 25 to 100 away are kept, both ends
            // included.
            use[i] = distance[i] <= kRadiusBand * typical && distance[i] >= typical / kRadiusBand ? 1 : 0;
        }
    }
    double right[9] = {};
    // With trimming there are four solves and three trims between them; the last round breaks off
    // before trimming, so right belongs to the readings last selected.
    const int rounds = trimOutliers ? kTrimRounds + 1 : 1;
    for (int round = 0; round < rounds; ++round) {
        double normal[9][9] = {};
        // solve9 left the previous round's solution in right, so it must be cleared before summing
        // again.
        for (double& v : right) v = 0.0;
        for (std::size_t i = 0; i < readings.size(); ++i) {
            if (!use[i]) continue;
            double row[9];
            rowOf(readings[i], row);
            for (int a = 0; a < 9; ++a) {
                // Every equation has right side 1, so its share of the normal equations is the row
                // itself.
                right[a] += row[a];
                for (int b = 0; b < 9; ++b) normal[a][b] += row[a] * row[b];
            }
        }
        if (!solve9(normal, right)) {
            fit.failure = "the readings do not determine a quadric";
            return fit;
        }
        if (round + 1 == rounds) break;
        // Trim: leave out readings whose algebraic residual exceeds
        // kTrimLimit robust standard deviations (1.4826 · median |r|).
        std::vector<double> residual(readings.size());
        for (std::size_t i = 0; i < readings.size(); ++i) {
            double row[9];
            rowOf(readings[i], row);
            double value = -1.0;
            for (int a = 0; a < 9; ++a) value += row[a] * right[a];
            residual[i] = std::fabs(value);
        }
        std::vector<double> sorted = residual;
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::nth_element(sorted.begin(), middle, sorted.end());
        const double limit = kTrimLimit * 1.4826 * *middle;
        // Flags are set afresh from all readings, so one dropped earlier can return once the fit
        // improves. A median residual of 0.01 gives a limit of about 0.059.
        for (std::size_t i = 0; i < readings.size(); ++i) use[i] = residual[i] <= limit ? 1 : 0;
    }
    const double a[3][3] = {{right[0], 0.5 * right[3], 0.5 * right[4]},
                            {0.5 * right[3], right[1], 0.5 * right[5]},
                            {0.5 * right[4], 0.5 * right[5], right[2]}};
    const double b[3] = {right[6], right[7], right[8]};
    // Centre y₀ = −A⁻¹b/2 by Cramer's rule.
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) {
        fit.failure = "the fitted quadric has no centre";
        return fit;
    }
    double inverse[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Cyclic indices build the cofactor sign in, and taking rows from c and columns from r
            // gives the transpose the inverse needs.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inverse[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    }
    double centre[3];
    for (int r = 0; r < 3; ++r) {
        centre[r] = -0.5 * (inverse[r][0] * b[0] + inverse[r][1] * b[1] + inverse[r][2] * b[2]);
    }
    // Moving the origin to the centre turns the equation into zᵀAz = 1 + y₀ᵀAy₀, which is level.
    // On one axis with points at −1 and 3, A = 1/3, b = −2/3 and the centre is 1, so level = 4/3
    // and M = 1/4, a half-width of 2.
    double level = 1.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) level += centre[r] * a[r][c] * centre[c];
    // M = A / level in normalised units, column-major for the SVD.
    double mMatrix[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) mMatrix[r + 3 * c] = a[r][c] / level;
    double u[9];
    double s[3];
    double v[9];
    computeSvd3x3(mMatrix, u, s, v);
    // An ellipsoid has M positive definite: U = V (up to rounding) and every
    // singular value an eigenvalue of the same sign.
    for (int k = 0; k < 3; ++k) {
        // Columns of u and v are compared. Singular values carry no sign, so a negative eigenvalue
        // shows up as opposed columns and a negative product.
        const double along = u[3 * k] * v[3 * k] + u[3 * k + 1] * v[3 * k + 1] + u[3 * k + 2] * v[3 * k + 2];
        if (!(along > 0.0)) {
            fit.failure = "the readings do not lie on an ellipsoid (fitted quadric not definite)";
            return fit;
        }
    }
    // Relies on s running from largest to smallest. Axis lengths go as 1/√s, so the limit
    // corresponds to a longest axis 1e5 times the shortest.
    if (!(s[2] > kDegenerateRatio * s[0])) {
        fit.failure = "the readings do not span an ellipsoid (too flat)";
        return fit;
    }
    // S₀ = B·M^½ in input units: M^½ = V·diag(√s)·Vᵀ / radius.
    HardSoftIron start;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            // Readings on a sphere of radius 50 with intensity 0.5 give S = 0.01·I. A rotation
            // applied on the left would fit equally well; the symmetric root settles that choice.
            for (int k = 0; k < 3; ++k) sum += v[r + 3 * k] * std::sqrt(s[k]) * v[c + 3 * k];
            start.softIron[static_cast<std::size_t>(3 * r + c)] = intensity * sum / radius;
        }
        start.hardIron[static_cast<std::size_t>(r)] = mean[static_cast<std::size_t>(r)] + radius * centre[r];
    }
    // Exactly symmetric.
    for (int r = 0; r < 3; ++r) {
        for (int c = r + 1; c < 3; ++c) {
            const double mid = 0.5 * (start.softIron[static_cast<std::size_t>(3 * r + c)] +
                                      start.softIron[static_cast<std::size_t>(3 * c + r)]);
            start.softIron[static_cast<std::size_t>(3 * r + c)] = mid;
            start.softIron[static_cast<std::size_t>(3 * c + r)] = mid;
        }
    }
    fit.ok = true;
    fit.start = start;
    fit.result = start;
    return fit;
}

// Any loss other than the plain one also turns on trimming, but trimming shapes only the start:
// the refinement is given every reading.
EllipsoidFit fitEllipsoid(std::span<const Vec3> readings, double intensity,
                          const LeastSquaresOptions& options) {
    EllipsoidFit fit =
        algebraicEllipsoid(readings, intensity, options.loss != LeastSquaresLoss::kPlain);
    if (!fit.ok) return fit;
    double x[9];
    toParameters(fit.start, x);
    const GeometricProblem problem(readings, intensity);
    fit.refinement = refineLeastSquares(problem, x, options);
    fit.result = fromParameters(x);
    // Only a non-finite stop is a failure. Other stop reasons leave ok true, so a caller who cares
    // how the refinement ended must read refinement.stop.
    if (fit.refinement.stop == LeastSquaresStop::kNotFinite) {
        fit.ok = false;
        fit.failure = "the readings are not finite";
        fit.result = notANumber();
    }
    return fit;
}

}  // namespace thulcara
