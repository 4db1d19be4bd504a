// The per-reading work of the quality report in two passes over the
// readings, eight readings at a time (quality/lanes.h):
//
//   the sums pass: magnitudes, field–gravity angles and scatter of the raw
//   and of the calibrated readings, the mean gravity direction, a histogram
//   of the raw magnitudes (for their median), and the residual sums of the
//   bulk fit's parameter covariance; its design sums come from an evenly
//   spaced sample of the readings (kMomentSamples);
//   the bins pass: the coverage bins (they need the mean gravity and the raw
//   readings' centre, which the sums pass gives), the sphere's and the
//   headings' each until all of its own are filled, and the raw magnitudes
//   near the median.
//
// Sums of values that vary little about a large one (the angles, the
// vertical component, the magnitudes) are taken about a shift near them, so
// the spread needs no second pass and loses no digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quality/uncertainty_model.h"
#include "thulcara/quality.hpp"
#include "thulcara/types.hpp"

namespace thulcara::quality {

/// Buckets of the raw magnitudes' histogram between histogramLow and
/// histogramLow + kMagnitudeBuckets / histogramScale; one more on each side
/// takes what lies below and above.
inline constexpr int kMagnitudeBuckets = 4096;

/// Monomials of the calibrated reading v up to degree 4 (index 0 is 1, then
/// degree 1, 2, 3, 4 in lexicographic order of the sorted variable indices).
inline constexpr int kMonomials = 35;
inline constexpr int kMonomialsUpToCubic = 20;
inline constexpr int kMonomialsUpToQuadratic = 10;

/// What one set of readings' figures is summed from.
struct FigureSums {
    double shift = 0.0;         ///< magnitudes are summed about this
    double magnitudeSum = 0.0;  ///< Σ(|p| − shift)
    double magnitudeSquares = 0.0;
    double smallest = 0.0;      ///< least and largest finite |p|
    double largest = 0.0;
    bool finite = true;         ///< every |p| finite
    double angleShift = 0.0;    ///< angles (degrees) are summed about this
    double angleSum = 0.0;
    double angleSquares = 0.0;
    std::size_t points = 0;     ///< readings with finite p (the scatter's)
    Vec3 pointSum{};
    std::array<double, 6> pointSquares{};  ///< Σ p_r p_c: 00 01 02 11 12 22
};

/// The design sums (Σ v^k, Σ u_a·v^k, Σ u_a u_b·v^k) of the covariance are
/// taken over at most this many readings, evenly spaced through the set
/// (reading ⌊k·N/M⌋ for k = 0 … M − 1), and scaled by N/M; the residual
/// sums are over every reading. The design sums are smooth functions of the
/// attitude and the calibrated field, so M evenly spaced readings give them
/// to well within a per cent (tested on generated and recorded logs), while
/// they are most of the pass's arithmetic (155 sums a reading).
inline constexpr std::size_t kMomentSamples = 4096;

/// The sums the bulk fit's parameter covariance is assembled from, over the
/// calibrated readings v and unit gravity directions u.
struct MomentSums {
    std::array<double, kMonomials> v{};                                  ///< Σ v^k
    std::array<std::array<double, kMonomialsUpToCubic>, 3> upV{};         ///< Σ u_a·v^k
    std::array<std::array<double, kMonomialsUpToQuadratic>, 6> upUpV{};   ///< Σ u_a u_b·v^k
    std::size_t designReadings = 0;  ///< readings the three above were summed over
                                     ///< (before they were scaled to all of them)
    double verticalShift = 0.0;   ///< x = v·u is summed about this
    double verticalSum = 0.0;     ///< Σ(x − shift)
    double verticalSquares = 0.0;
    double magnitudeResidualSum = 0.0;      ///< Σ r, r = b² − |v|²
    double magnitudeResidualSquares = 0.0;  ///< Σ r²
    double residualCross = 0.0;             ///< Σ r·(x − shift)
    double lengthSquares = 0.0;             ///< Σ(|v| − b)²
};

struct PassRequest {
    const Vec3* readings = nullptr;
    const Vec3* gravity = nullptr;  ///< nullptr: up (0, 0, 1) for every reading
    std::size_t count = 0;
    bool raw = false;         ///< figures of the raw readings m
    bool calibrated = false;  ///< figures of v = S·(m − h)
    bool moments = false;     ///< the covariance sums of v (needs gravity)
    std::size_t momentSamples = kMomentSamples;  ///< at most this many for the design sums
    std::array<double, 9> softIron{};  ///< S, row-major
    Vec3 hardIron{};
    double rawShift = 0.0;         ///< shifts, see FigureSums and MomentSums
    double rawAngleShift = 0.0;
    double calibratedShift = 0.0;
    double calibratedAngleShift = 0.0;
    double verticalShift = 0.0;
    double reference = 0.0;        ///< b of the magnitude residual
    Vec3 calibratedCentre{};       ///< calibrated points here have no direction
    double histogramLow = 0.0;     ///< bucket of |m|: (|m| − low)·scale
    double histogramScale = 0.0;
    int candidateFirst = 1;        ///< the raw magnitudes in these buckets are kept
    int candidateLast = 0;         ///< (PassSums::candidates; none when first > last)
    double nearCentre = 0.0;       ///< raw readings with |v| below this are kept
    const Vec3* attitudes = nullptr;  ///< yaw, pitch, roll of each reading: the largest
                                      ///< |pitch| is taken (PassSums::largestPitch)
};

struct PassSums {
    FigureSums raw;
    FigureSums calibrated;
    Vec3 upSum{};                  ///< Σ g/|g|
    Vec3 rawLow{};                 ///< per-axis least and largest raw reading
    Vec3 rawHigh{};
    std::vector<std::uint32_t> histogram;  ///< kMagnitudeBuckets + 3 (raw only; the last
                                           ///< takes the non-finite, not counted)
    MomentSums moments;
    std::vector<double> candidates;  ///< raw |m| in the request's candidate buckets
    int candidateFirst = 1;
    int candidateLast = 0;
    std::vector<Vec3> nearCentre;  ///< raw readings with |v| < nearCentreBound, in order
    double nearCentreBound = 0.0;
    double largestPitch = 0.0;     ///< the largest |pitch| (NaN left out), 0 for none
};

/// The sums pass over request's readings. sums' figure sets take the
/// request's shifts.
void sumReadings(const PassRequest& request, PassSums& sums);
/// The same pass by the portable lane code alone (the one WebAssembly and
/// processors other than x86 run): the same bits as sumReadings.
void sumReadingsPortable(const PassRequest& request, PassSums& sums);

/// The kernels of the sums pass's whole blocks and design sums, all with the
/// same bits: the portable lane code, and intrinsics for SSE2 (four two-lane
/// registers a lane vector), AVX2 (two four-lane registers) and AVX-512.
/// sumReadings takes the widest the processor has.
enum class PassKernel { Portable, Sse2, Avx2, Avx512 };
/// Whether this build and processor can run kernel (Portable always).
bool passKernelAvailable(PassKernel kernel);
/// The sums pass by kernel (the tests and benchmarks force each); false, and
/// sums untouched, where it is not available.
bool sumReadingsWith(PassKernel kernel, const PassRequest& request, PassSums& sums);

/// The bins pass: the coverage of one set of points about its centre.
struct BinRequest {
    bool calibrated = false;          ///< points S·(m − h); else m·scale
    double scale = 1.0;
    std::array<double, 9> softIron{};
    Vec3 hardIron{};
    Vec3 centre{};
    Vec3 east{};                      ///< heading frame about the mean up
    Vec3 north{};
};
struct BinResult {
    double sphereCoverage = 0.0;
    double headingCoverage = 0.0;
};

/// Readings exactly at a set's centre: they have no direction, so they are
/// taken out of the scatter's sums again (count, Σ m, Σ m_r m_c).
struct CentreReadings {
    std::size_t count = 0;
    Vec3 sum{};
    std::array<double, 6> squares{};
};
BinResult binReadings(std::span<const Vec3> readings, const BinRequest& request);
/// The coverage of two sets of points of the same readings (the raw and the
/// calibrated ones) in one pass over the readings: the results of
/// binReadings of each.
std::array<BinResult, 2> binReadings(std::span<const Vec3> readings, const BinRequest& first,
                                     const BinRequest& second);
/// The same, one reading at a time with the scalar bins (the reference the
/// eight-lane form is tested against).
BinResult binReadingsOneByOne(std::span<const Vec3> readings, const BinRequest& request);

/// The magnitudes |m| of readings whose histogram bucket lies in [first,
/// last], and the readings exactly at centre.
std::vector<double> magnitudesInBuckets(std::span<const Vec3> readings, double low,
                                        double scale, int first, int last, const Vec3& centre,
                                        CentreReadings& atCentre);

/// Median of the finite |m| of readings by the histogram in sums (low and
/// scale as given to sumReadings): the selection runs over the one or two
/// buckets that hold the middle ranks, or over every magnitude when those
/// buckets are the open ends or hold most of the readings. NaN when no
/// magnitude is finite. The same value as a selection over all of them.
/// The same pass finds the raw readings exactly at centre (atCentre out).
double medianMagnitude(std::span<const Vec3> readings, const std::vector<std::uint32_t>& histogram,
                       double low, double scale, const Vec3& centre, CentreReadings& atCentre);

/// The same median from a sums pass that kept the magnitudes of a window of
/// buckets (medianWindow): when the middle ranks' buckets lie inside it, the
/// selection runs over those kept. The readings at centre are looked for only
/// when a reading could be there (the bucket of its magnitude is not empty),
/// among the readings kept near the hard iron when the centre is one of them
/// (request.nearCentre), else over every reading. The same value and centre
/// readings either way.
double medianMagnitude(std::span<const Vec3> readings, const PassSums& sums,
                       const PassRequest& request, const Vec3& centre, CentreReadings& atCentre);

/// The buckets likely to hold the median of the raw magnitudes, from up to
/// 1 023 readings evenly spaced through them: those of the sample's ranks
/// within 3.2 standard errors of its middle (request's histogram set first).
void medianWindow(std::span<const Vec3> readings, PassRequest& request);

/// Median of the finite values (NaN when none), by selection.
double medianOf(std::vector<double> values);

/// Figures of a set from its sums. scale multiplies the points (the raw
/// readings are figured as m·scale), target the magnitude they are compared
/// with; bins fill in the coverage, atCentre are taken out of the scatter.
QualityFigures figuresFrom(const FigureSums& sums, std::size_t count, double scale, double target,
                           const BinResult& bins, const CentreReadings& atCentre);

/// The unit direction of a sum of up directions; (0, 0, 1) where it has none.
Vec3 meanUp(const Vec3& sum);

/// The sphere bin of unit direction d, band · kSphereSectors + sector.
std::size_t sphereBin(const Vec3& d);

/// Eigenvalues of a symmetric 3×3 matrix (row-major), smallest and largest,
/// by the closed-form trigonometric solution of the characteristic cubic.
std::array<double, 2> extremeEigenvalues(const std::array<double, 9>& a);

/// The bulk fit's parameter uncertainty (bulkFitUncertainty) from the sums
/// of its n readings.
ParameterUncertainty bulkUncertaintyFromSums(const HardSoftIron& calibration,
                                             const MomentSums& sums, std::size_t n,
                                             std::span<const Vec3> gravity,
                                             double referenceIntensity, double inclinationDegrees);
/// The same over the heading grid's tilts of the gravity directions
/// (headingTilts), when the caller has them.
ParameterUncertainty bulkUncertaintyFromSums(const HardSoftIron& calibration,
                                             const MomentSums& sums, std::size_t n,
                                             std::span<const HeadingTilt> tilts,
                                             double referenceIntensity, double inclinationDegrees);

/// headingDifference over the heading grid's tilts of the gravity directions
/// (headingTilts), when the caller has them: the report takes them once for
/// the cross-check and the predicted heading error.
HeadingDifference headingDifferenceOverTilts(const HardSoftIron& reference, double intensity,
                                             const HardSoftIron& other,
                                             std::span<const HeadingTilt> tilts,
                                             double inclinationDegrees);

/// Σ over the heading grid (count tilts, kHeadingGridHeadings headings at
/// each) of gᵀ·Cov·g, g = (∂v/∂x)ᵀ·e / H the heading sensitivity of a
/// parameter layout (soft-iron index table, mirrored entries may share a
/// parameter; h at hardIronOffset) for d = S⁻¹·C·field and e the east
/// direction.
struct GridVarianceRequest {
    const HeadingTilt* tilts = nullptr;
    std::size_t count = 0;
    std::array<double, 9> inverse{};   ///< S⁻¹, row-major
    std::array<double, 9> softIron{};  ///< S, row-major
    const double* covariance = nullptr;
    std::size_t parameters = 0;
    const std::size_t (*index)[3] = nullptr;
    std::size_t hardIronOffset = 0;
    Vec3 field{};                      ///< north-east-down
    double horizontal = 0.0;           ///< H
};
double gridHeadingVariance(const GridVarianceRequest& request);

/// Over the heading grid (count tilts, kHeadingGridHeadings headings at
/// each, the attitudes of headingGrid): the readings m = S⁻¹·C·field + h of
/// a reference calibration, calibrated with other, and the absolute heading
/// of that field (degrees): Σ of their squares (added to squares) and the
/// largest (with largest; NaN when any is NaN).
struct GridDifferenceRequest {
    const HeadingTilt* tilts = nullptr;
    std::size_t count = 0;
    std::array<double, 9> inverse{};  ///< the reference's S⁻¹, row-major
    Vec3 referenceHardIron{};
    HardSoftIron other;
    Vec3 field{};
};
void gridHeadingDifferences(const GridDifferenceRequest& request, double& squares,
                            double& largest);

/// Shifts near the readings' typical values, from a sample of at most 63
/// readings taken evenly through them: the median |m|, raw angle, |v|, angle
/// and v·u of the sample (0 where none is finite).
void sampleShifts(std::span<const Vec3> readings, const Vec3* gravity, PassRequest& request);

}  // namespace thulcara::quality
