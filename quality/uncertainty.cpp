// Parameter covariance of the bulk and ellipsoid fits, the heading error it
// implies, and heading differences between calibrations.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "quality/reading_pass.h"
#include "quality/uncertainty_model.h"
#include "thulcara/quality.hpp"

namespace thulcara {

namespace {

using quality::kBulkParameters;
using quality::kBulkSoftIronIndex;
using quality::kEllipsoidParameters;
using quality::kEllipsoidSoftIronIndex;

constexpr double kRadiansToDegrees = 180.0 / 3.141592653589793;
constexpr double kDegreesToRadians = 3.141592653589793 / 180.0;
// The "up" the heading grid is built about when no gravity is given.
constexpr std::array<Vec3, 1> kFixedUp{{{0.0, 0.0, 1.0}}};
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite(const HardSoftIron& c) {
    return std::all_of(c.softIron.begin(), c.softIron.end(),
                       [](double v) { return std::isfinite(v); }) &&
           std::all_of(c.hardIron.begin(), c.hardIron.end(),
                       [](double v) { return std::isfinite(v); });
}

ParameterUncertainty notComputed(std::size_t parameters) {
    ParameterUncertainty u;
    u.parameters = parameters;
    u.softIronSigma.fill(kNaN);
    u.hardIronSigma.fill(kNaN);
    u.residualRms = kNaN;
    u.predictedHeadingErrorDegrees = kNaN;
    return u;
}

/// Adds w·a·bᵀ's upper triangle to the n×n row-major matrix m.
void addOuter(std::vector<double>& m, std::size_t n, const double* a, const double* b, double w) {
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) {
            m[i * n + j] += w * a[i] * b[j];
        }
    }
}

void mirrorUpper(std::vector<double>& m, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            m[i * n + j] = m[j * n + i];
        }
    }
}

/// c = a·b of n×n row-major matrices, c[i][j] summed over k in order (the
/// size fixed, so the rows' loops are unrolled and take lanes).
template <std::size_t n>
void multiply(const double* a, const double* b, double* c) {
    for (std::size_t i = 0; i < n * n; ++i) c[i] = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t j = 0; j < n; ++j) {
                c[i * n + j] += a[i * n + k] * b[k * n + j];
            }
        }
    }
}


/// Inverse of a row-major 3×3 matrix by its adjugate; NaN when singular.
std::array<double, 9> inverse3(const std::array<double, 9>& s) {
    const double c00 = s[4] * s[8] - s[5] * s[7];
    const double c01 = s[5] * s[6] - s[3] * s[8];
    const double c02 = s[3] * s[7] - s[4] * s[6];
    const double det = s[0] * c00 + s[1] * c01 + s[2] * c02;
    if (det == 0.0 || !std::isfinite(det)) {
        std::array<double, 9> nan;
        nan.fill(kNaN);
        return nan;
    }
    return {c00 / det,
            (s[2] * s[7] - s[1] * s[8]) / det,
            (s[1] * s[5] - s[2] * s[4]) / det,
            c01 / det,
            (s[0] * s[8] - s[2] * s[6]) / det,
            (s[2] * s[3] - s[0] * s[5]) / det,
            c02 / det,
            (s[1] * s[6] - s[0] * s[7]) / det,
            (s[0] * s[4] - s[1] * s[3]) / det};
}

/// Root mean of gᵀ·Cov·g over the heading grid at the log's tilts, degrees.
double predictedHeadingError(const HardSoftIron& calibration, const std::vector<double>& cov,
                             std::size_t p, const std::size_t (&index)[3][3],
                             std::size_t hardIronOffset,
                             std::span<const quality::HeadingTilt> tilts, double intensity,
                             double inclinationDegrees) {
    const std::array<double, 9> inverse = inverse3(calibration.softIron);
    const double inclination = inclinationDegrees * kDegreesToRadians;
    const double horizontal = intensity * std::cos(inclination);
    if (tilts.empty() || !std::isfinite(horizontal) || !(std::fabs(horizontal) > 0.0)) {
        return kNaN;
    }
    const Vec3 field{horizontal, 0.0, intensity * std::sin(inclination)};  // north-east-down
    quality::GridVarianceRequest request;
    request.tilts = tilts.data();
    request.count = tilts.size();
    request.inverse = inverse;
    request.softIron = calibration.softIron;
    request.covariance = cov.data();
    request.parameters = p;
    request.index = index;
    request.hardIronOffset = hardIronOffset;
    request.field = field;
    request.horizontal = horizontal;
    const double sum = quality::gridHeadingVariance(request);
    const double attitudes = static_cast<double>(tilts.size() * quality::kHeadingGridHeadings);
    return std::sqrt(sum / attitudes) * kRadiansToDegrees;
}

void fillSigmas(ParameterUncertainty& u, const std::size_t (&index)[3][3],
                std::size_t hardIronOffset) {
    const std::size_t p = u.parameters;
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            const std::size_t i = index[r][c];
            u.softIronSigma[3 * r + c] = std::sqrt(u.covariance[i * p + i]);
        }
        const std::size_t i = hardIronOffset + r;
        u.hardIronSigma[r] = std::sqrt(u.covariance[i * p + i]);
    }
}

/// Takes u's covariance when every entry is finite: marks u computed and
/// fills its sigmas; otherwise clears the covariance and returns false.
bool acceptCovariance(ParameterUncertainty& u, const std::size_t (&index)[3][3],
                      std::size_t hardIronOffset) {
    if (!std::all_of(u.covariance.begin(), u.covariance.end(),
                     [](double v) { return std::isfinite(v); })) {
        u.covariance.clear();
        return false;
    }
    u.computed = true;
    fillSigmas(u, index, hardIronOffset);
    return true;
}

bool finiteReadings(std::span<const Vec3> readings) {
    return std::all_of(readings.begin(), readings.end(), [](const Vec3& m) {
        return std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[2]);
    });
}

}  // namespace

ParameterUncertainty bulkFitUncertainty(const HardSoftIron& calibration,
                                        std::span<const Vec3> readings,
                                        std::span<const Vec3> gravity,
                                        double referenceIntensity, double inclinationDegrees) {
    const std::size_t n = readings.size();
    if (n < kBulkParameters || gravity.size() != n || !finite(calibration) ||
        !finiteReadings(readings) || !std::isfinite(referenceIntensity)) {
        return notComputed(kBulkParameters);
    }
    quality::PassRequest request;
    request.readings = readings.data();
    request.gravity = gravity.data();
    request.count = n;
    request.moments = true;
    request.softIron = calibration.softIron;
    request.hardIron = calibration.hardIron;
    request.reference = referenceIntensity;
    quality::sampleShifts(readings, gravity.data(), request);
    quality::PassSums sums;
    quality::sumReadings(request, sums);
    return quality::bulkUncertaintyFromSums(calibration, sums.moments, n, gravity,
                                            referenceIntensity, inclinationDegrees);
}

ParameterUncertainty ellipsoidFitUncertainty(const HardSoftIron& calibration,
                                             std::span<const Vec3> readings,
                                             std::span<const Vec3> gravity, double intensity,
                                             double inclinationDegrees) {
    constexpr std::size_t p = kEllipsoidParameters;
    ParameterUncertainty u = notComputed(p);
    const std::size_t n = readings.size();
    if (n <= p || !finite(calibration) || !finiteReadings(readings) || !std::isfinite(intensity)) {
        return u;
    }
    double parameters[p];
    quality::ellipsoidParameters(calibration, parameters);
    const HardSoftIron symmetric = quality::ellipsoidCalibration(parameters);
    std::vector<double> normal(p * p, 0.0);
    double squares = 0.0;
    double row[p];
    for (const Vec3& m : readings) {
        const double r = quality::ellipsoidResidual(parameters, m, intensity, row);
        squares += r * r;
        addOuter(normal, p, row, row, 1.0);
    }
    mirrorUpper(normal, p);
    const double count = static_cast<double>(n);
    const double variance = squares / (count - static_cast<double>(p));
    std::vector<double> inverse;
    if (!quality::invertSymmetric(normal, p, inverse)) {
        return u;
    }
    u.covariance.resize(p * p);
    for (std::size_t i = 0; i < p * p; ++i) {
        u.covariance[i] = variance * inverse[i];
    }
    if (!acceptCovariance(u, kEllipsoidSoftIronIndex, 6)) {
        return u;
    }
    u.residualRms = std::sqrt(squares / count);
    u.predictedHeadingErrorDegrees =
        predictedHeadingError(symmetric, u.covariance, p, kEllipsoidSoftIronIndex, 6,
                              quality::headingTilts(gravity.empty() ? std::span<const Vec3>(kFixedUp) : gravity),
                              intensity, inclinationDegrees);
    return u;
}

HeadingDifference headingDifference(const HardSoftIron& reference, double intensity,
                                    const HardSoftIron& other, std::span<const Vec3> gravity,
                                    double inclinationDegrees) {
    return quality::headingDifferenceOverTilts(
        reference, intensity, other,
        quality::headingTilts(gravity.empty() ? std::span<const Vec3>(kFixedUp) : gravity),
        inclinationDegrees);
}

namespace quality {

HeadingDifference headingDifferenceOverTilts(const HardSoftIron& reference, double intensity,
                                             const HardSoftIron& other,
                                             std::span<const HeadingTilt> tilts,
                                             double inclinationDegrees) {
    const std::array<double, 9> inverse = inverse3(reference.softIron);
    const double inclination = inclinationDegrees * kDegreesToRadians;
    if (tilts.empty() || !finite(reference) || !finite(other) || !std::isfinite(intensity) ||
        !std::isfinite(inclination)) {
        return {kNaN, kNaN};
    }
    const Vec3 field{intensity * std::cos(inclination), 0.0, intensity * std::sin(inclination)};
    GridDifferenceRequest request;
    request.tilts = tilts.data();
    request.count = tilts.size();
    request.inverse = inverse;
    request.referenceHardIron = reference.hardIron;
    request.other = other;
    request.field = field;
    double largest = 0.0;
    double squares = 0.0;
    gridHeadingDifferences(request, squares, largest);
    const double attitudes = static_cast<double>(tilts.size() * kHeadingGridHeadings);
    return {std::sqrt(squares / attitudes), largest};
}

}  // namespace quality

namespace quality {

namespace {

/// One term c·v^e·u^f of a Jacobian entry, v the calibrated reading and u
/// the unit gravity direction, its exponents as codes whose sum is the code
/// of a product's: 25·e₀ + 5·e₁ + e₂ for v (each exponent of a product
/// below 5) and 9·f₀ + 3·f₁ + f₂ for u (each below 3).
struct Term {
    double coefficient = 0.0;
    int vCode = 0;
    int uCode = 0;
};

/// A Jacobian row of the bulk fit, each entry a sum of at most three terms.
struct SymbolicRow {
    Term terms[kBulkParameters][3];
    int count[kBulkParameters] = {};
    void add(std::size_t entry, const Term& t) {
        terms[entry][count[entry]++] = t;
    }
};

Term term(double coefficient, int vAxis, int vAxis2, int uAxis) {
    constexpr int kVCode[3] = {25, 5, 1};
    constexpr int kUCode[3] = {9, 3, 1};
    Term t;
    t.coefficient = coefficient;
    if (vAxis >= 0) t.vCode += kVCode[vAxis];
    if (vAxis2 >= 0) t.vCode += kVCode[vAxis2];
    if (uAxis >= 0) t.uCode += kUCode[uAxis];
    return t;
}

/// Monomial index of v^e in MomentSums' order (the same enumeration as the
/// pass: by degree, then by the sorted variable indices), for degrees up to 4.
constexpr int monomialIndexOf(int e0, int e1, int e2) {
    int index = 0;
    const int degree = e0 + e1 + e2;
    for (int d = 0; d < degree; ++d) index += (d + 1) * (d + 2) / 2;
    // Within a degree: lexicographic in (e0 descending, then e1 descending).
    for (int a = degree; a > e0; --a) index += degree - a + 1;
    return index + (degree - e0) - e1;
}

// The moment sums laid end to end: Σ v^k (kMonomials), then Σ u_a·v^k for
// a = 0, 1, 2 (kMonomialsUpToCubic each), then Σ u_a u_b·v^k for the pairs
// 00 01 02 11 12 22 (kMonomialsUpToQuadratic each).
constexpr int kMomentCount = kMonomials + 3 * kMonomialsUpToCubic + 6 * kMonomialsUpToQuadratic;

/// Where the moment of a product of terms lies among the moment sums, by
/// its v code and u code (−1 for none: no Jacobian product has it).
struct MomentTable {
    std::int16_t at[125][27] = {};
};

constexpr MomentTable makeMomentTable() {
    constexpr int kPair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    MomentTable table;
    for (int v = 0; v < 125; ++v) {
        for (int u = 0; u < 27; ++u) {
            const int e[3] = {v / 25, v / 5 % 5, v % 5};
            int f[3] = {u / 9, u / 3 % 3, u % 3};
            const int degree = e[0] + e[1] + e[2];
            const int upDegree = f[0] + f[1] + f[2];
            int at = -1;
            if (degree <= 4 && upDegree <= 2) {
                const int index = monomialIndexOf(e[0], e[1], e[2]);
                const int first = f[0] > 0 ? 0 : f[1] > 0 ? 1 : 2;
                if (upDegree == 0) {
                    at = index;
                } else if (upDegree == 1 && index < kMonomialsUpToCubic) {
                    at = kMonomials + kMonomialsUpToCubic * first + index;
                } else if (upDegree == 2 && index < kMonomialsUpToQuadratic) {
                    --f[first];
                    const int second = f[0] > 0 ? 0 : f[1] > 0 ? 1 : 2;
                    at = kMonomials + 3 * kMonomialsUpToCubic +
                         kMonomialsUpToQuadratic * kPair[first][second] + index;
                }
            }
            table.at[v][u] = static_cast<std::int16_t>(at);
        }
    }
    return table;
}
constexpr MomentTable kMomentTable = makeMomentTable();

/// The moment sums end to end (kMomentCount).
std::array<double, kMomentCount> momentsOf(const MomentSums& s) {
    std::array<double, kMomentCount> out{};
    std::size_t at = 0;
    for (double x : s.v) out[at++] = x;
    for (const auto& row : s.upV)
        for (double x : row) out[at++] = x;
    for (const auto& row : s.upUpV)
        for (double x : row) out[at++] = x;
    return out;
}

using Block = std::array<double, kBulkParameters * kBulkParameters>;

/// Σ over the readings of row a's entry i times row b's entry j, for all i, j
/// (13 × 13 row-major); symmetric when a is b, and then summed once per pair.
void rowProducts(const std::array<double, kMomentCount>& moments, const SymbolicRow& a,
                 const SymbolicRow& b, Block& out) {
    constexpr std::size_t p = kBulkParameters;
    out.fill(0.0);
    const bool same = &a == &b;
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = same ? i : 0; j < p; ++j) {
            double sum = 0.0;
            for (int x = 0; x < a.count[i]; ++x) {
                const Term& ta = a.terms[i][x];
                for (int y = 0; y < b.count[j]; ++y) {
                    const Term& tb = b.terms[j][y];
                    const int at = kMomentTable.at[ta.vCode + tb.vCode][ta.uCode + tb.uCode];
                    sum += ta.coefficient * tb.coefficient * moments[static_cast<std::size_t>(at)];
                }
            }
            out[i * p + j] = sum;
            if (same) out[j * p + i] = sum;
        }
    }
}

}  // namespace

ParameterUncertainty bulkUncertaintyFromSums(const HardSoftIron& calibration,
                                             const MomentSums& sums, std::size_t n,
                                             std::span<const Vec3> gravity,
                                             double referenceIntensity,
                                             double inclinationDegrees) {
    return bulkUncertaintyFromSums(calibration, sums, n,
                                   headingTilts(gravity.empty() ? std::span<const Vec3>(kFixedUp) : gravity),
                                   referenceIntensity, inclinationDegrees);
}

ParameterUncertainty bulkUncertaintyFromSums(const HardSoftIron& calibration,
                                             const MomentSums& sums, std::size_t n,
                                             std::span<const HeadingTilt> tilts,
                                             double referenceIntensity,
                                             double inclinationDegrees) {
    constexpr std::size_t p = kBulkParameters;
    ParameterUncertainty u = notComputed(p);
    if (n < p) return u;
    // The rows of evaluateReading with d = S⁻¹·v, so that every entry is a
    // polynomial in v and u:
    //   magnitude row: 2·v_j·d_k for S(j, k), −2·(Sᵀv)_k for h_k, 0;
    //   vertical row:  u_j·d_k for S(j, k), −(Sᵀu)_k for h_k, −1.
    const auto& s = calibration.softIron;
    const std::array<double, 9> sInverse = inverse3(s);
    SymbolicRow magnitude;
    SymbolicRow vertical;
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
            const std::size_t entry = kBulkSoftIronIndex[j][k];
            for (int c = 0; c < 3; ++c) {
                const double inverse = sInverse[static_cast<std::size_t>(3 * k + c)];
                magnitude.add(entry, term(2.0 * inverse, j, c, -1));
                vertical.add(entry, term(inverse, c, -1, j));
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j) {
            const double sjk = s[static_cast<std::size_t>(3 * j + k)];
            magnitude.add(9 + static_cast<std::size_t>(k), term(-2.0 * sjk, j, -1, -1));
            vertical.add(9 + static_cast<std::size_t>(k), term(-sjk, -1, -1, j));
        }
    }
    vertical.add(12, term(-1.0, -1, -1, -1));
    const std::array<double, kMomentCount> moments = momentsOf(sums);
    Block magnitudeBlock;
    Block verticalBlock;
    Block magnitudeVertical;
    rowProducts(moments, magnitude, magnitude, magnitudeBlock);
    rowProducts(moments, vertical, vertical, verticalBlock);
    rowProducts(moments, magnitude, vertical, magnitudeVertical);
    Block crossBlock;
    std::vector<double> normal(p * p);
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            crossBlock[i * p + j] = magnitudeVertical[i * p + j] + magnitudeVertical[j * p + i];
            normal[i * p + j] = magnitudeBlock[i * p + j] + verticalBlock[i * p + j];
        }
    }
    // Residual (co)variances. The vertical component's state is the mean of
    // x = v·u; its residuals' sums follow from those about the shift.
    const double count = static_cast<double>(n);
    const double meanDeviation = sums.verticalSum / count;
    const double verticalSquares =
        std::max(sums.verticalSquares - sums.verticalSum * meanDeviation, 0.0);
    const double crossProducts = meanDeviation * sums.magnitudeResidualSum - sums.residualCross;
    const double dof = 2.0 * count / (2.0 * count - static_cast<double>(p));
    const double magnitudeVariance = sums.magnitudeResidualSquares / count * dof;
    const double verticalVariance = verticalSquares / count * dof;
    const double crossCovariance = crossProducts / count * dof;
    std::vector<double> inverse;
    if (!invertSymmetric(normal, p, inverse)) {
        return u;
    }
    std::vector<double> middle(p * p);
    for (std::size_t i = 0; i < p * p; ++i) {
        middle[i] = magnitudeVariance * magnitudeBlock[i] + verticalVariance * verticalBlock[i] +
                    crossCovariance * crossBlock[i];
    }
    double left[p * p];
    multiply<p>(inverse.data(), middle.data(), left);
    u.covariance.resize(p * p);
    multiply<p>(left, inverse.data(), u.covariance.data());
    if (!acceptCovariance(u, kBulkSoftIronIndex, 9)) {
        return u;
    }
    u.residualRms = std::sqrt(sums.lengthSquares / count);
    u.predictedHeadingErrorDegrees =
        predictedHeadingError(calibration, u.covariance, p, kBulkSoftIronIndex, 9, tilts,
                              referenceIntensity, inclinationDegrees);
    return u;
}

}  // namespace quality

}  // namespace thulcara
