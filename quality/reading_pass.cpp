#include "quality/reading_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "quality/angle_bins.h"
#include "quality/lanes.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the vector arrays below, each initialised whole, for
// "maybe uninitialised" once they are inlined into the target clones.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace thulcara::quality {

namespace {

static_assert(sizeof(Vec3) == 3 * sizeof(double), "readings are packed triples");

constexpr double kRadiansToDegrees = 180.0 / 3.141592653589793;
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Monomial k of v is monomial parent[k] times v[variable[k]].
struct MonomialTable {
    int parent[kMonomials];
    int variable[kMonomials];
};

constexpr MonomialTable makeMonomials() {
    MonomialTable t{};
    t.parent[0] = -1;
    t.variable[0] = 0;
    int count = 1;
    int degreeStart = 0;
    int degreeEnd = 1;
    for (int degree = 1; degree <= 4; ++degree) {
        for (int p = degreeStart; p < degreeEnd; ++p) {
            for (int v = p == 0 ? 0 : t.variable[p]; v < 3; ++v) {
                t.parent[count] = p;
                t.variable[count] = v;
                ++count;
            }
        }
        degreeStart = degreeEnd;
        degreeEnd = count;
    }
    return t;
}

constexpr MonomialTable kMonomialTable = makeMonomials();

struct FigureLanes {
    Lanes magnitudeSum = splat(0.0);
    Lanes magnitudeSquares = splat(0.0);
    Lanes smallest = splat(std::numeric_limits<double>::infinity());
    Lanes largest = splat(-std::numeric_limits<double>::infinity());
    LaneMask bad{};
    Lanes angleSum = splat(0.0);
    Lanes angleSquares = splat(0.0);
    Lanes points = splat(0.0);
    Lanes pointSum[3] = {splat(0.0), splat(0.0), splat(0.0)};
    Lanes pointSquares[6] = {splat(0.0), splat(0.0), splat(0.0),
                             splat(0.0), splat(0.0), splat(0.0)};
};

struct MomentLanes {
    Lanes v[kMonomials];
    Lanes upV[3][kMonomialsUpToCubic];
    Lanes upUpV[6][kMonomialsUpToQuadratic];
    Lanes verticalSum;
    Lanes verticalSquares;
    Lanes residualSum;
    Lanes residualSquares;
    Lanes residualCross;
    Lanes lengthSquares;
};

/// One block's calibrated readings w and unit gravity u (zero in a tail's
/// padding), and its count lanes (1, or 0 in the padding).
struct Pending {
    Lanes w[3];
    Lanes u[3];
    Lanes one;
};

struct Accumulators {
    Pending pending[2];
    int pendingCount = 0;
    FigureLanes raw;
    FigureLanes calibrated;
    Lanes upSum[3] = {splat(0.0), splat(0.0), splat(0.0)};
    std::vector<double>* candidates = nullptr;
    std::vector<Vec3>* nearCentre = nullptr;
    Lanes largestPitch = splat(0.0);
    Lanes low[3];
    Lanes high[3];
    MomentLanes moments;
};

constexpr int kPairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};

/// Histogram bucket positions of magnitudes (see kMagnitudeBuckets): the
/// bucket is the integer part, 0 below the range, 1 … kMagnitudeBuckets
/// inside, kMagnitudeBuckets + 1 above, and kMagnitudeBuckets + 2 (not
/// counted) for a non-finite magnitude or a tail's padding. The position
/// never decreases as the magnitude grows, so the buckets keep the
/// magnitudes' order.
THULCARA_HSI_LANES_INLINE Lanes bucketPositions(Lanes magnitude, double low, double scale,
                                                LaneMask live) {
    constexpr double kAbove = kMagnitudeBuckets + 1.0;
    Lanes q = (magnitude - splat(low)) * splat(scale) + splat(1.0);
    q = select(q >= splat(0.0), q, splat(0.0));
    q = select(q < splat(kAbove), q, splat(kAbove));
    return select((magnitude <= splat(kLargest)) & live, q, splat(kAbove + 1.0));
}

/// x in the live lanes, 0 in the others (a tail block's padding).
template <bool Tail>
THULCARA_HSI_LANES_INLINE Lanes keep(LaneMask live, Lanes x) {
    if constexpr (Tail) {
        return select(live, x, splat(0.0));
    } else {
        (void)live;
        return x;
    }
}

/// Adds a set's magnitude, angle and scatter terms: points p (3 lanes),
/// their magnitude, and dot = p·u (the scatter only if Scatter).
template <bool Tail, bool Scatter = true>
THULCARA_HSI_LANES_INLINE void addFigures(FigureLanes& f, const Lanes* p, Lanes magnitude,
                                          Lanes dot, double shift, double angleShift,
                                          LaneMask live, LaneMask direction) {
    const LaneMask finite = magnitude <= splat(kLargest);
    const Lanes deviation = magnitude - splat(shift);
    f.magnitudeSum += keep<Tail>(live, deviation);
    f.magnitudeSquares += keep<Tail>(live, deviation * deviation);
    LaneMask counted = finite;
    if constexpr (Tail) counted &= live;
    f.bad |= ~finite & live;
    // A non-finite magnitude makes the figures NaN (f.bad), so the extremes
    // need not leave it out; a tail's padding must stay out.
    const Lanes extreme = Tail ? select(live, magnitude, splat(kNaN)) : magnitude;
    f.smallest = select(extreme < f.smallest, extreme, f.smallest);
    f.largest = select(extreme > f.largest, extreme, f.largest);
    Lanes cosine = dot / magnitude;
    cosine = select(cosine < splat(-1.0), splat(-1.0), cosine);
    cosine = select(cosine > splat(1.0), splat(1.0), cosine);
    const Lanes angle = arcCosine(cosine) * splat(kRadiansToDegrees) - splat(angleShift);
    f.angleSum += keep<Tail>(live, angle);
    f.angleSquares += keep<Tail>(live, angle * angle);
    if constexpr (!Scatter) return;
    const LaneMask scattered = counted & direction;
    f.points += select(scattered, splat(1.0), splat(0.0));
    Lanes q[3];
    for (int k = 0; k < 3; ++k) {
        q[k] = select(scattered, p[k], splat(0.0));
        f.pointSum[k] += q[k];
    }
    for (int k = 0; k < 6; ++k) f.pointSquares[k] += q[kPairs[k][0]] * q[kPairs[k][1]];
}

/// Adds the moment terms of two blocks: each sum takes the two blocks' terms
/// added together, so an accumulator is loaded and stored once per sixteen
/// readings.
THULCARA_HSI_LANES_INLINE void addMoments(MomentLanes& mo, const Pending& x, const Pending& y) {
    Lanes a[kMonomials];
    Lanes b[kMonomials];
    a[0] = x.one;
    b[0] = y.one;
    mo.v[0] += a[0] + b[0];
#pragma GCC unroll 40
    for (int i = 1; i < kMonomials; ++i) {
        a[i] = a[kMonomialTable.parent[i]] * x.w[kMonomialTable.variable[i]];
        b[i] = b[kMonomialTable.parent[i]] * y.w[kMonomialTable.variable[i]];
        mo.v[i] += a[i] + b[i];
    }
#pragma GCC unroll 4
    for (int k = 0; k < 3; ++k) {
#pragma GCC unroll 24
        for (int i = 0; i < kMonomialsUpToCubic; ++i) mo.upV[k][i] += x.u[k] * a[i] + y.u[k] * b[i];
    }
#pragma GCC unroll 8
    for (int pair = 0; pair < 6; ++pair) {
        const Lanes xx = x.u[kPairs[pair][0]] * x.u[kPairs[pair][1]];
        const Lanes yy = y.u[kPairs[pair][0]] * y.u[kPairs[pair][1]];
#pragma GCC unroll 12
        for (int i = 0; i < kMonomialsUpToQuadratic; ++i) {
            mo.upUpV[pair][i] += xx * a[i] + yy * b[i];
        }
    }
}

/// v = S·(m − h) of the request's calibration.
THULCARA_HSI_LANES_INLINE void calibrate(const PassRequest& rq, const Lanes* m, Lanes* v) {
    const auto& s = rq.softIron;
    const Lanes d[3] = {m[0] - splat(rq.hardIron[0]), m[1] - splat(rq.hardIron[1]),
                        m[2] - splat(rq.hardIron[2])};
    for (int j = 0; j < 3; ++j) {
        v[j] = (splat(s[3 * j]) * d[0] + splat(s[3 * j + 1]) * d[1]) + splat(s[3 * j + 2]) * d[2];
    }
}

template <bool Tail>
THULCARA_HSI_LANES_INLINE void sumBlock(const PassRequest& rq, std::size_t first,
                                        std::size_t valid, Accumulators& acc,
                                        std::uint32_t* histogram) {
    Lanes m[3] = {splat(0.0), splat(0.0), splat(0.0)};
    Lanes g[3] = {splat(0.0), splat(0.0), splat(1.0)};
    LaneMask live{};
    if constexpr (Tail) {
        for (int l = 0; l < kLanes; ++l) {
            const bool inside = static_cast<std::size_t>(l) < valid;
            live[l] = inside ? -1 : 0;
            if (!inside) continue;
            const std::size_t i = first + static_cast<std::size_t>(l);
            for (int k = 0; k < 3; ++k) m[k][l] = rq.readings[i][static_cast<std::size_t>(k)];
            if (rq.gravity != nullptr) {
                for (int k = 0; k < 3; ++k) g[k][l] = rq.gravity[i][static_cast<std::size_t>(k)];
            }
        }
    } else {
        // Eight readings are 24 consecutive doubles: copied whole, then
        // taken apart by axis.
        for (int l = 0; l < kLanes; ++l) live[l] = -1;
        deinterleave(rq.readings[first].data(), m);
        if (rq.gravity != nullptr) deinterleave(rq.gravity[first].data(), g);
    }
    if (rq.attitudes != nullptr) {
        // The read's stream is beside the readings' and gravity's, so the
        // largest pitch costs no pass of its own (a NaN compares false).
        Lanes a[3] = {splat(0.0), splat(0.0), splat(0.0)};
        if constexpr (Tail) {
            for (std::size_t l = 0; l < valid; ++l) a[1][static_cast<int>(l)] = rq.attitudes[first + l][1];
        } else {
            deinterleave(rq.attitudes[first].data(), a);
        }
        const Lanes pitch = absolute(a[1]);
        acc.largestPitch = select(pitch > acc.largestPitch, pitch, acc.largestPitch);
    }
    // One division for the three components: the unit direction to within
    // an ulp of dividing each.
    const Lanes inverseLength =
        splat(1.0) / squareRoot((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]);
    Lanes up[3];
    for (int k = 0; k < 3; ++k) {
        up[k] = g[k] * inverseLength;
        acc.upSum[k] += keep<Tail>(live, up[k]);
    }
    if (rq.raw) {
        const Lanes magnitude = squareRoot((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]);
        const Lanes dot = (m[0] * up[0] + m[1] * up[1]) + m[2] * up[2];
        // The raw readings' centre is known only after this pass: those at
        // it are taken out of the scatter by the median's pass.
        addFigures<Tail>(acc.raw, m, magnitude, dot, rq.rawShift, rq.rawAngleShift, live, live);
        for (int k = 0; k < 3; ++k) {
            LaneMask lower = m[k] < acc.low[k];
            LaneMask higher = m[k] > acc.high[k];
            if constexpr (Tail) {
                lower &= live;
                higher &= live;
            }
            acc.low[k] = select(lower, m[k], acc.low[k]);
            acc.high[k] = select(higher, m[k], acc.high[k]);
        }
        const Lanes position = bucketPositions(magnitude, rq.histogramLow, rq.histogramScale, live);
        // Whole-vector conversion, then one increment a lane.
        typedef std::int32_t Buckets __attribute__((vector_size(kLanes * sizeof(std::int32_t))));
        const Buckets bucket = __builtin_convertvector(position, Buckets);
        for (int l = 0; l < kLanes; ++l) ++histogram[bucket[l]];
        if (acc.candidates != nullptr) {
            // Bucket b holds the positions [b, b + 1).
            const LaneMask wanted = (position >= splat(rq.candidateFirst)) &
                                    (position < splat(rq.candidateLast + 1.0));
            bool any = false;
            for (int l = 0; l < kLanes; ++l) any = any || wanted[l] != 0;
            if (any) {
                for (int l = 0; l < kLanes; ++l) {
                    if (wanted[l] != 0) acc.candidates->push_back(magnitude[l]);
                }
            }
        }
    }
    if (rq.calibrated || rq.moments) {
        Lanes v[3];
        calibrate(rq, m, v);
        const Lanes squares = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
        const Lanes magnitude = squareRoot(squares);
        if (acc.nearCentre != nullptr) {
            // Raw readings whose calibrated magnitude is small lie near the
            // hard iron, where the raw readings' centre is (medianMagnitude).
            LaneMask near = magnitude < splat(rq.nearCentre);
            if constexpr (Tail) near &= live;
            bool any = false;
            for (int l = 0; l < kLanes; ++l) any = any || near[l] != 0;
            if (any) {
                for (int l = 0; l < kLanes; ++l) {
                    if (near[l] != 0) acc.nearCentre->push_back({m[0][l], m[1][l], m[2][l]});
                }
            }
        }
        const Lanes dot = (v[0] * up[0] + v[1] * up[1]) + v[2] * up[2];
        if (rq.calibrated && rq.raw) {
            // The scatter of v = S·(m − h) follows from the raw one
            // (calibratedScatter).
            addFigures<Tail, false>(acc.calibrated, v, magnitude, dot, rq.calibratedShift,
                                    rq.calibratedAngleShift, live, live);
        } else if (rq.calibrated) {
            const auto& c = rq.calibratedCentre;
            const LaneMask atCentre =
                (v[0] == splat(c[0])) & (v[1] == splat(c[1])) & (v[2] == splat(c[2]));
            addFigures<Tail>(acc.calibrated, v, magnitude, dot, rq.calibratedShift,
                             rq.calibratedAngleShift, live, ~atCentre);
        }
        if (rq.moments) {
            MomentLanes& mo = acc.moments;
            const Lanes residual = splat(rq.reference * rq.reference) - squares;
            const Lanes vertical = dot - splat(rq.verticalShift);
            const Lanes length = magnitude - splat(rq.reference);
            mo.verticalSum += keep<Tail>(live, vertical);
            mo.verticalSquares += keep<Tail>(live, vertical * vertical);
            mo.residualSum += keep<Tail>(live, residual);
            mo.residualSquares += keep<Tail>(live, residual * residual);
            mo.residualCross += keep<Tail>(live, residual * vertical);
            mo.lengthSquares += keep<Tail>(live, length * length);
        }
    }
}

/// The design sums' terms of the sample readings ⌊k·N/M⌋, k = first …
/// first + valid − 1 (consecutive readings when M = N), added two blocks at
/// a time (see addMoments).
THULCARA_HSI_LANES_INLINE void sampleBlock(const PassRequest& rq, std::size_t samples,
                                           std::size_t first, std::size_t valid,
                                           const std::size_t* index, Accumulators& acc) {
    Lanes m[3] = {splat(0.0), splat(0.0), splat(0.0)};
    Lanes g[3] = {splat(0.0), splat(0.0), splat(1.0)};
    LaneMask live{};
    if (samples == rq.count && valid == kLanes) {
        for (int l = 0; l < kLanes; ++l) live[l] = -1;
        deinterleave(rq.readings[first].data(), m);
        deinterleave(rq.gravity[first].data(), g);
    } else {
        for (int l = 0; l < kLanes; ++l) {
            const bool inside = static_cast<std::size_t>(l) < valid;
            live[l] = inside ? -1 : 0;
            if (!inside) continue;
            const std::size_t i = index[l];
            for (int a = 0; a < 3; ++a) {
                m[a][l] = rq.readings[i][static_cast<std::size_t>(a)];
                g[a][l] = rq.gravity[i][static_cast<std::size_t>(a)];
            }
        }
    }
    const Lanes inverseLength =
        splat(1.0) / squareRoot((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]);
    Lanes v[3];
    calibrate(rq, m, v);
    Pending& slot = acc.pending[acc.pendingCount];
    for (int j = 0; j < 3; ++j) {
        slot.w[j] = select(live, v[j], splat(0.0));
        slot.u[j] = select(live, g[j] * inverseLength, splat(0.0));
    }
    slot.one = select(live, splat(1.0), splat(0.0));
    if (++acc.pendingCount == 2) {
        addMoments(acc.moments, acc.pending[0], acc.pending[1]);
        acc.pendingCount = 0;
    }
}

/// The sample's reading indices, eight at a time. Sample k is reading
/// ⌊k·N/M⌋ = q with k·N = q·M + r: q and r step by N/M and N mod M from one
/// sample to the next (a division per lane cost more than the sample's sums).
struct SampleIndices {
    std::size_t samples;
    std::size_t stepQuotient;
    std::size_t stepRemainder;
    std::size_t quotient = 0;
    std::size_t remainder = 0;

    SampleIndices(std::size_t count, std::size_t sampleCount)
        : samples(sampleCount),
          stepQuotient(sampleCount > 0 ? count / sampleCount : 0),
          stepRemainder(sampleCount > 0 ? count % sampleCount : 0) {}

    /// The next valid samples' readings to index[0 … valid), 0 after them.
    THULCARA_HSI_LANES_INLINE void next(std::size_t valid, std::size_t* index) {
        for (std::size_t l = 0; l < static_cast<std::size_t>(kLanes); ++l) index[l] = 0;
        for (std::size_t l = 0; l < valid; ++l) {
            index[l] = quotient;
            // The carry without a branch: it follows N/M's digits, which a
            // predictor does not.
            remainder += stepRemainder;
            const std::size_t carry = remainder >= samples ? 1 : 0;
            quotient += stepQuotient + carry;
            remainder -= carry * samples;
        }
    }
};

/// The design sums of the sample (samples of the request's readings) by the
/// lane code.
THULCARA_HSI_LANES_INLINE void sumSamples(const PassRequest& rq, std::size_t samples,
                                          Accumulators& acc) {
    SampleIndices indices(rq.count, samples);
    for (std::size_t k = 0; k < samples; k += kLanes) {
        const std::size_t valid = std::min<std::size_t>(kLanes, samples - k);
        std::size_t index[kLanes];
        indices.next(valid, index);
        sampleBlock(rq, samples, k, valid, index, acc);
    }
    if (acc.pendingCount == 1) {
        Pending none;
        for (int k = 0; k < 3; ++k) none.w[k] = none.u[k] = splat(0.0);
        none.one = splat(0.0);
        addMoments(acc.moments, acc.pending[0], none);
    }
}

void reduce(const FigureLanes& f, FigureSums& out) {
    out.magnitudeSum = laneSum(f.magnitudeSum);
    out.magnitudeSquares = laneSum(f.magnitudeSquares);
    out.smallest = std::numeric_limits<double>::infinity();
    out.largest = -std::numeric_limits<double>::infinity();
    out.finite = true;
    for (int l = 0; l < kLanes; ++l) {
        out.smallest = std::min(out.smallest, f.smallest[l]);
        out.largest = std::max(out.largest, f.largest[l]);
        if (f.bad[l] != 0) out.finite = false;
    }
    out.angleSum = laneSum(f.angleSum);
    out.angleSquares = laneSum(f.angleSquares);
    out.points = static_cast<std::size_t>(laneSum(f.points));
    for (std::size_t k = 0; k < 3; ++k) out.pointSum[k] = laneSum(f.pointSum[k]);
    for (std::size_t k = 0; k < 6; ++k) out.pointSquares[k] = laneSum(f.pointSquares[k]);
}

/// v = S·(m − h) of one reading: the same bits as a lane's.
Vec3 calibrated(const PassRequest& rq, const Vec3& m) {
    const Lanes p[3] = {splat(m[0]), splat(m[1]), splat(m[2])};
    Lanes v[3];
    calibrate(rq, p, v);
    return {v[0][0], v[1][0], v[2][0]};
}

/// The calibrated set's scatter sums from the raw set's: over the readings
/// with a finite |m| less those whose v is the calibrated centre, Σv =
/// n·S·(μ − h) and Σv·vᵀ = n·(S·Cov(m)·Sᵀ + v̄·v̄ᵀ) for the mean μ and the
/// covariance Cov(m) of their m. Those at the centre are found among the
/// readings the pass kept near the hard iron where the centre is within its
/// bound, else by a look at every reading.
void calibratedScatter(const PassRequest& rq, PassSums& sums) {
    const FigureSums& raw = sums.raw;
    FigureSums& out = sums.calibrated;
    const Vec3& c = rq.calibratedCentre;
    std::size_t count = raw.points;
    Vec3 sum = raw.pointSum;
    std::array<double, 6> squares = raw.pointSquares;
    const auto takeOut = [&](const Vec3& m) {
        const Vec3 v = calibrated(rq, m);
        if (!(v[0] == c[0] && v[1] == c[1] && v[2] == c[2])) return;
        --count;
        for (std::size_t k = 0; k < 3; ++k) sum[k] -= m[k];
        for (std::size_t k = 0; k < 6; ++k) {
            squares[k] -= m[static_cast<std::size_t>(kPairs[k][0])] *
                          m[static_cast<std::size_t>(kPairs[k][1])];
        }
    };
    const double centreLength = std::sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]);
    if (rq.nearCentre > 0.0 && centreLength < rq.nearCentre) {
        for (const Vec3& m : sums.nearCentre) takeOut(m);
    } else {
        for (std::size_t i = 0; i < rq.count; ++i) {
            const Vec3& m = rq.readings[i];
            if (std::isfinite(std::sqrt((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]))) takeOut(m);
        }
    }
    out.points = count;
    out.pointSum = {};
    out.pointSquares = {};
    if (count == 0) return;
    const double n = static_cast<double>(count);
    const Vec3 mean{sum[0] / n, sum[1] / n, sum[2] / n};
    double covariance[3][3];
    for (std::size_t k = 0; k < 6; ++k) {
        const auto r = static_cast<std::size_t>(kPairs[k][0]);
        const auto q = static_cast<std::size_t>(kPairs[k][1]);
        covariance[r][q] = covariance[q][r] = squares[k] / n - mean[r] * mean[q];
    }
    const auto& s = rq.softIron;
    Vec3 centred{};
    for (std::size_t r = 0; r < 3; ++r) centred[r] = mean[r] - rq.hardIron[r];
    Vec3 meanV{};
    double sc[3][3];  // S·Cov(m)
    for (std::size_t r = 0; r < 3; ++r) {
        meanV[r] = (s[3 * r] * centred[0] + s[3 * r + 1] * centred[1]) + s[3 * r + 2] * centred[2];
        for (std::size_t q = 0; q < 3; ++q) {
            sc[r][q] = (s[3 * r] * covariance[0][q] + s[3 * r + 1] * covariance[1][q]) +
                       s[3 * r + 2] * covariance[2][q];
        }
    }
    for (std::size_t k = 0; k < 3; ++k) out.pointSum[k] = n * meanV[k];
    for (std::size_t k = 0; k < 6; ++k) {
        const auto r = static_cast<std::size_t>(kPairs[k][0]);
        const auto q = static_cast<std::size_t>(kPairs[k][1]);
        const double spread = (sc[r][0] * s[3 * q] + sc[r][1] * s[3 * q + 1]) + sc[r][2] * s[3 * q + 2];
        out.pointSquares[k] = n * (spread + meanV[r] * meanV[q]);
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define THULCARA_HSI_QUALITY_PASS_DISPATCH 1

// The whole blocks of the sums pass with intrinsics (quality/wide_blocks.inc):
// the same operations on the same lanes in the same order as sumBlock<false>
// (so the same bits), written for whole registers and vector compares. g++ 12
// builds the lane code's masks lane by lane in scalar registers and spills
// most of the block's values, which made the pass cost more than an exact
// iteration. The kernel is built three times: for AVX-512 (one register a
// lane vector, one mask register a comparison), for AVX2 (two four-lane
// registers a lane vector, a comparison's all-ones or zero lanes in two more)
// and for SSE2 (four two-lane registers, selects by bitwise and, and-not and
// or).
namespace wide {

namespace avx512 {

#define THULCARA_HSI_WIDE inline __attribute__((always_inline, target("avx512f")))
#define THULCARA_HSI_WIDE_TARGET __attribute__((target("avx512f")))

using V = __m512d;
using M = __mmask8;

THULCARA_HSI_WIDE V load(const Lanes& x) {
    return _mm512_loadu_pd(reinterpret_cast<const double*>(&x));
}
THULCARA_HSI_WIDE void store(Lanes& x, V v) { _mm512_storeu_pd(reinterpret_cast<double*>(&x), v); }
THULCARA_HSI_WIDE M loadMask(const LaneMask& x) {
    const __m512i bits = _mm512_loadu_si512(&x);
    return _mm512_test_epi64_mask(bits, bits);
}
THULCARA_HSI_WIDE void storeMask(LaneMask& x, M m) {
    _mm512_storeu_si512(&x, _mm512_maskz_mov_epi64(m, _mm512_set1_epi64(-1)));
}
/// The lanes to 64-byte aligned out.
THULCARA_HSI_WIDE void storeLanes(double* out, V x) { _mm512_store_pd(out, x); }
THULCARA_HSI_WIDE V set(double x) { return _mm512_set1_pd(x); }
THULCARA_HSI_WIDE V add(V a, V b) { return _mm512_add_pd(a, b); }
THULCARA_HSI_WIDE V sub(V a, V b) { return _mm512_sub_pd(a, b); }
THULCARA_HSI_WIDE V mul(V a, V b) { return _mm512_mul_pd(a, b); }
THULCARA_HSI_WIDE V div(V a, V b) { return _mm512_div_pd(a, b); }
THULCARA_HSI_WIDE V root(V a) { return _mm512_sqrt_pd(a); }
/// lesser(a, b): a where a < b, else b (also where either is NaN), which is
/// pick(lt(a, b), a, b) in one instruction; greater(a, b) likewise for >.
THULCARA_HSI_WIDE V lesser(V a, V b) { return _mm512_min_pd(a, b); }
THULCARA_HSI_WIDE V greater(V a, V b) { return _mm512_max_pd(a, b); }
/// The ordered comparisons of the lane code (false where either is NaN).
THULCARA_HSI_WIDE M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
THULCARA_HSI_WIDE M le(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
THULCARA_HSI_WIDE M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
THULCARA_HSI_WIDE M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
THULCARA_HSI_WIDE M either(M a, M b) { return static_cast<M>(a | b); }
THULCARA_HSI_WIDE M both(M a, M b) { return static_cast<M>(a & b); }
THULCARA_HSI_WIDE M invert(M a) { return static_cast<M>(~a); }
THULCARA_HSI_WIDE M allLanes() { return 0xFF; }
/// Bit l set where lane l of m is.
THULCARA_HSI_WIDE unsigned laneBits(M m) { return m; }
/// a where m is set, else b (select).
THULCARA_HSI_WIDE V pick(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }
/// x where m is set, else +0.
THULCARA_HSI_WIDE V keepOnly(M m, V x) { return _mm512_maskz_mov_pd(m, x); }
THULCARA_HSI_WIDE V absolute(V x) {
    return _mm512_castsi512_pd(
        _mm512_and_epi64(_mm512_castpd_si512(x), _mm512_set1_epi64(INT64_MAX)));
}
THULCARA_HSI_WIDE V negate(V x) {
    return _mm512_castsi512_pd(
        _mm512_xor_epi64(_mm512_castpd_si512(x), _mm512_set1_epi64(INT64_MIN)));
}

/// Eight packed triples by axis (lanes::deinterleave).
THULCARA_HSI_WIDE void deinterleave(const double* source, V* out) {
    const V a = _mm512_loadu_pd(source);
    const V b = _mm512_loadu_pd(source + 8);
    const V c = _mm512_loadu_pd(source + 16);
    // Index 8 + j of a two-source permutation is element j of the second.
    const __m512i first[3] = {_mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0),
                              _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0),
                              _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0)};
    const __m512i second[3] = {_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 10, 13),
                               _mm512_setr_epi64(0, 1, 2, 3, 4, 8, 11, 14),
                               _mm512_setr_epi64(0, 1, 2, 3, 4, 9, 12, 15)};
    for (int k = 0; k < 3; ++k) {
        out[k] = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, first[k], b), second[k], c);
    }
}

/// The lanes truncated toward zero to 32-byte aligned out (histogram
/// buckets: whole numbers well inside the int32 range).
THULCARA_HSI_WIDE void truncate(std::int32_t* out, V x) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), _mm512_cvttpd_epi32(x));
}

/// Lanes 0 … valid − 1 set.
THULCARA_HSI_WIDE M firstLanes(std::size_t valid) {
    return static_cast<M>((1u << valid) - 1u);
}

/// Axis a of the readings at index[0 … 7].
THULCARA_HSI_WIDE V gather(const Vec3* readings, const std::size_t* index, std::size_t a) {
    return _mm512_setr_pd(readings[index[0]][a], readings[index[1]][a], readings[index[2]][a],
                          readings[index[3]][a], readings[index[4]][a], readings[index[5]][a],
                          readings[index[6]][a], readings[index[7]][a]);
}

/// Writes the lanes of x that m selects, in lane order, at out[count] and
/// on (room for eight), and counts them: no branch on the lanes, which a
/// window about the median selects at random.
THULCARA_HSI_WIDE void packLanes(double* out, std::size_t& count, M m, V x) {
    _mm512_storeu_pd(out + count, _mm512_maskz_compress_pd(m, x));
    count += static_cast<std::size_t>(__builtin_popcount(m));
}

#include "quality/wide_blocks.inc"

#undef THULCARA_HSI_WIDE
#undef THULCARA_HSI_WIDE_TARGET

}  // namespace avx512

namespace avx2 {

#define THULCARA_HSI_WIDE inline __attribute__((always_inline, target("avx2")))
#define THULCARA_HSI_WIDE_TARGET __attribute__((target("avx2")))

/// Lanes 0–3 in lo, 4–7 in hi.
struct V {
    __m256d lo;
    __m256d hi;
};
/// A comparison's lanes: every bit set where it holds, none elsewhere.
struct M {
    __m256d lo;
    __m256d hi;
};

THULCARA_HSI_WIDE V load(const Lanes& x) {
    const auto* p = reinterpret_cast<const double*>(&x);
    return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)};
}
THULCARA_HSI_WIDE void store(Lanes& x, V v) {
    auto* p = reinterpret_cast<double*>(&x);
    _mm256_storeu_pd(p, v.lo);
    _mm256_storeu_pd(p + 4, v.hi);
}
THULCARA_HSI_WIDE M loadMask(const LaneMask& x) {
    // A lane mask's lanes are all ones or zero, as a comparison's are.
    const auto* p = reinterpret_cast<const double*>(&x);
    return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)};
}
THULCARA_HSI_WIDE void storeMask(LaneMask& x, M m) {
    auto* p = reinterpret_cast<double*>(&x);
    _mm256_storeu_pd(p, m.lo);
    _mm256_storeu_pd(p + 4, m.hi);
}
/// The lanes to 32-byte aligned out.
THULCARA_HSI_WIDE void storeLanes(double* out, V x) {
    _mm256_store_pd(out, x.lo);
    _mm256_store_pd(out + 4, x.hi);
}
THULCARA_HSI_WIDE V set(double x) { return {_mm256_set1_pd(x), _mm256_set1_pd(x)}; }
THULCARA_HSI_WIDE V add(V a, V b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
THULCARA_HSI_WIDE V sub(V a, V b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
THULCARA_HSI_WIDE V mul(V a, V b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
THULCARA_HSI_WIDE V div(V a, V b) { return {_mm256_div_pd(a.lo, b.lo), _mm256_div_pd(a.hi, b.hi)}; }
THULCARA_HSI_WIDE V root(V a) { return {_mm256_sqrt_pd(a.lo), _mm256_sqrt_pd(a.hi)}; }
/// lesser(a, b): a where a < b, else b (also where either is NaN), which is
/// pick(lt(a, b), a, b) in one instruction; greater(a, b) likewise for >.
THULCARA_HSI_WIDE V lesser(V a, V b) { return {_mm256_min_pd(a.lo, b.lo), _mm256_min_pd(a.hi, b.hi)}; }
THULCARA_HSI_WIDE V greater(V a, V b) { return {_mm256_max_pd(a.lo, b.lo), _mm256_max_pd(a.hi, b.hi)}; }
/// The ordered comparisons of the lane code (false where either is NaN).
THULCARA_HSI_WIDE M lt(V a, V b) {
    return {_mm256_cmp_pd(a.lo, b.lo, _CMP_LT_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_LT_OQ)};
}
THULCARA_HSI_WIDE M le(V a, V b) {
    return {_mm256_cmp_pd(a.lo, b.lo, _CMP_LE_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_LE_OQ)};
}
THULCARA_HSI_WIDE M ge(V a, V b) {
    return {_mm256_cmp_pd(a.lo, b.lo, _CMP_GE_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_GE_OQ)};
}
THULCARA_HSI_WIDE M eq(V a, V b) {
    return {_mm256_cmp_pd(a.lo, b.lo, _CMP_EQ_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_EQ_OQ)};
}
THULCARA_HSI_WIDE M either(M a, M b) { return {_mm256_or_pd(a.lo, b.lo), _mm256_or_pd(a.hi, b.hi)}; }
THULCARA_HSI_WIDE M both(M a, M b) { return {_mm256_and_pd(a.lo, b.lo), _mm256_and_pd(a.hi, b.hi)}; }
THULCARA_HSI_WIDE M invert(M a) {
    const __m256d ones = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return {_mm256_xor_pd(a.lo, ones), _mm256_xor_pd(a.hi, ones)};
}
THULCARA_HSI_WIDE M allLanes() {
    const __m256d ones = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return {ones, ones};
}
/// Bit l set where lane l of m is.
THULCARA_HSI_WIDE unsigned laneBits(M m) {
    return static_cast<unsigned>(_mm256_movemask_pd(m.lo)) |
           (static_cast<unsigned>(_mm256_movemask_pd(m.hi)) << 4);
}
/// a where m is set, else b (select).
THULCARA_HSI_WIDE V pick(M m, V a, V b) {
    return {_mm256_blendv_pd(b.lo, a.lo, m.lo), _mm256_blendv_pd(b.hi, a.hi, m.hi)};
}
/// x where m is set, else +0.
THULCARA_HSI_WIDE V keepOnly(M m, V x) {
    return {_mm256_and_pd(m.lo, x.lo), _mm256_and_pd(m.hi, x.hi)};
}
THULCARA_HSI_WIDE V absolute(V x) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    return {_mm256_and_pd(x.lo, magnitude), _mm256_and_pd(x.hi, magnitude)};
}
THULCARA_HSI_WIDE V negate(V x) {
    const __m256d sign = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MIN));
    return {_mm256_xor_pd(x.lo, sign), _mm256_xor_pd(x.hi, sign)};
}

/// Four packed triples (12 doubles: a, b, c) by axis: axis k of triple t is
/// element 3t + k, so x is a0 a3 b2 c1, y is a1 b0 b3 c2 and z a2 b1 c0 c3,
/// each gathered by two blends and put in order by one permutation.
THULCARA_HSI_WIDE void deinterleaveHalf(const double* source, __m256d* x, __m256d* y, __m256d* z) {
    const __m256d a = _mm256_loadu_pd(source);
    const __m256d b = _mm256_loadu_pd(source + 4);
    const __m256d c = _mm256_loadu_pd(source + 8);
    // Blend bit j takes element j from the second operand.
    const __m256d xs = _mm256_blend_pd(_mm256_blend_pd(a, b, 0b0100), c, 0b0010);  // a0 c1 b2 a3
    const __m256d ys = _mm256_blend_pd(_mm256_blend_pd(a, b, 0b1001), c, 0b0100);  // b0 a1 c2 b3
    const __m256d zs = _mm256_blend_pd(_mm256_blend_pd(a, b, 0b0010), c, 0b1001);  // c0 b1 a2 c3
    *x = _mm256_permute4x64_pd(xs, _MM_SHUFFLE(1, 2, 3, 0));
    *y = _mm256_permute4x64_pd(ys, _MM_SHUFFLE(2, 3, 0, 1));
    *z = _mm256_permute4x64_pd(zs, _MM_SHUFFLE(3, 0, 1, 2));
}

/// Eight packed triples by axis (lanes::deinterleave).
THULCARA_HSI_WIDE void deinterleave(const double* source, V* out) {
    deinterleaveHalf(source, &out[0].lo, &out[1].lo, &out[2].lo);
    deinterleaveHalf(source + 12, &out[0].hi, &out[1].hi, &out[2].hi);
}

/// The lanes truncated toward zero to 32-byte aligned out (histogram
/// buckets: whole numbers well inside the int32 range).
THULCARA_HSI_WIDE void truncate(std::int32_t* out, V x) {
    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm256_cvttpd_epi32(x.lo));
    _mm_store_si128(reinterpret_cast<__m128i*>(out + 4), _mm256_cvttpd_epi32(x.hi));
}

/// Lanes 0 … valid − 1 set.
THULCARA_HSI_WIDE M firstLanes(std::size_t valid) {
    const __m256d count = _mm256_set1_pd(static_cast<double>(valid));
    return {_mm256_cmp_pd(_mm256_setr_pd(0.0, 1.0, 2.0, 3.0), count, _CMP_LT_OQ),
            _mm256_cmp_pd(_mm256_setr_pd(4.0, 5.0, 6.0, 7.0), count, _CMP_LT_OQ)};
}

/// Axis a of the readings at index[0 … 7].
THULCARA_HSI_WIDE V gather(const Vec3* readings, const std::size_t* index, std::size_t a) {
    return {_mm256_setr_pd(readings[index[0]][a], readings[index[1]][a], readings[index[2]][a],
                           readings[index[3]][a]),
            _mm256_setr_pd(readings[index[4]][a], readings[index[5]][a], readings[index[6]][a],
                           readings[index[7]][a])};
}

/// For each four-bit selection, the 32-bit elements that move the selected
/// doubles to the front in lane order (the rest are don't-care).
struct PackTable {
    alignas(32) std::int32_t index[16][8];
};

constexpr PackTable makePackTable() {
    PackTable t{};
    for (int bits = 0; bits < 16; ++bits) {
        int next = 0;
        for (int lane = 0; lane < 4; ++lane) {
            if (((bits >> lane) & 1) == 0) continue;
            t.index[bits][2 * next] = 2 * lane;
            t.index[bits][2 * next + 1] = 2 * lane + 1;
            ++next;
        }
    }
    return t;
}

constexpr PackTable kPackTable = makePackTable();

/// Writes the lanes of x that m selects, in lane order, at out[count] and
/// on (room for eight), and counts them: no branch on the lanes, which a
/// window about the median selects at random. Each half is moved to the
/// front by a permutation from a table and stored whole.
THULCARA_HSI_WIDE void packLanes(double* out, std::size_t& count, M m, V x) {
    const unsigned low = static_cast<unsigned>(_mm256_movemask_pd(m.lo));
    const unsigned high = static_cast<unsigned>(_mm256_movemask_pd(m.hi));
    const auto* table = reinterpret_cast<const __m256i*>(kPackTable.index);
    _mm256_storeu_pd(out + count, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(
                                      _mm256_castpd_si256(x.lo), _mm256_load_si256(table + low))));
    count += static_cast<std::size_t>(__builtin_popcount(low));
    _mm256_storeu_pd(out + count, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(
                                      _mm256_castpd_si256(x.hi), _mm256_load_si256(table + high))));
    count += static_cast<std::size_t>(__builtin_popcount(high));
}

#include "quality/wide_blocks.inc"

#undef THULCARA_HSI_WIDE
#undef THULCARA_HSI_WIDE_TARGET

}  // namespace avx2

namespace sse2 {

#define THULCARA_HSI_WIDE inline __attribute__((always_inline, target("sse2")))
#define THULCARA_HSI_WIDE_TARGET __attribute__((target("sse2")))

/// Lanes 2j and 2j + 1 in q[j].
struct V {
    __m128d q[4];
};
/// A comparison's lanes: every bit set where it holds, none elsewhere.
struct M {
    __m128d q[4];
};

THULCARA_HSI_WIDE V load(const Lanes& x) {
    const auto* p = reinterpret_cast<const double*>(&x);
    V v;
    for (int j = 0; j < 4; ++j) v.q[j] = _mm_loadu_pd(p + 2 * j);
    return v;
}
THULCARA_HSI_WIDE void store(Lanes& x, V v) {
    auto* p = reinterpret_cast<double*>(&x);
    for (int j = 0; j < 4; ++j) _mm_storeu_pd(p + 2 * j, v.q[j]);
}
THULCARA_HSI_WIDE M loadMask(const LaneMask& x) {
    // A lane mask's lanes are all ones or zero, as a comparison's are.
    const auto* p = reinterpret_cast<const double*>(&x);
    M m;
    for (int j = 0; j < 4; ++j) m.q[j] = _mm_loadu_pd(p + 2 * j);
    return m;
}
THULCARA_HSI_WIDE void storeMask(LaneMask& x, M m) {
    auto* p = reinterpret_cast<double*>(&x);
    for (int j = 0; j < 4; ++j) _mm_storeu_pd(p + 2 * j, m.q[j]);
}
/// The lanes to 16-byte aligned out.
THULCARA_HSI_WIDE void storeLanes(double* out, V x) {
    for (int j = 0; j < 4; ++j) _mm_store_pd(out + 2 * j, x.q[j]);
}
THULCARA_HSI_WIDE V set(double x) {
    V v;
    for (int j = 0; j < 4; ++j) v.q[j] = _mm_set1_pd(x);
    return v;
}

/// Each pair of lanes by operation.
#define THULCARA_HSI_WIDE_PAIRS(Result, name, expression) \
    THULCARA_HSI_WIDE Result name(V a, V b) {             \
        Result r;                                         \
        for (int j = 0; j < 4; ++j) r.q[j] = expression;  \
        return r;                                         \
    }
THULCARA_HSI_WIDE_PAIRS(V, add, _mm_add_pd(a.q[j], b.q[j]))
THULCARA_HSI_WIDE_PAIRS(V, sub, _mm_sub_pd(a.q[j], b.q[j]))
THULCARA_HSI_WIDE_PAIRS(V, mul, _mm_mul_pd(a.q[j], b.q[j]))
THULCARA_HSI_WIDE_PAIRS(V, div, _mm_div_pd(a.q[j], b.q[j]))
/// lesser(a, b): a where a < b, else b (also where either is NaN), which is
/// pick(lt(a, b), a, b) in one instruction; greater(a, b) likewise for >.
THULCARA_HSI_WIDE_PAIRS(V, lesser, _mm_min_pd(a.q[j], b.q[j]))
THULCARA_HSI_WIDE_PAIRS(V, greater, _mm_max_pd(a.q[j], b.q[j]))
/// The ordered comparisons of the lane code (false where either is NaN).
THULCARA_HSI_WIDE_PAIRS(M, lt, _mm_cmplt_pd(a.q[j], b.q[j]))
THULCARA_HSI_WIDE_PAIRS(M, le, _mm_cmple_pd(a.q[j], b.q[j]))
THULCARA_HSI_WIDE_PAIRS(M, ge, _mm_cmpge_pd(a.q[j], b.q[j]))
THULCARA_HSI_WIDE_PAIRS(M, eq, _mm_cmpeq_pd(a.q[j], b.q[j]))
#undef THULCARA_HSI_WIDE_PAIRS

THULCARA_HSI_WIDE V root(V a) {
    V r;
    for (int j = 0; j < 4; ++j) r.q[j] = _mm_sqrt_pd(a.q[j]);
    return r;
}
THULCARA_HSI_WIDE M either(M a, M b) {
    M r;
    for (int j = 0; j < 4; ++j) r.q[j] = _mm_or_pd(a.q[j], b.q[j]);
    return r;
}
THULCARA_HSI_WIDE M both(M a, M b) {
    M r;
    for (int j = 0; j < 4; ++j) r.q[j] = _mm_and_pd(a.q[j], b.q[j]);
    return r;
}
THULCARA_HSI_WIDE M invert(M a) {
    const __m128d ones = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    M r;
    for (int j = 0; j < 4; ++j) r.q[j] = _mm_xor_pd(a.q[j], ones);
    return r;
}
THULCARA_HSI_WIDE M allLanes() {
    M r;
    for (int j = 0; j < 4; ++j) r.q[j] = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    return r;
}
/// Bit l set where lane l of m is.
THULCARA_HSI_WIDE unsigned laneBits(M m) {
    unsigned bits = 0;
    for (int j = 0; j < 4; ++j) bits |= static_cast<unsigned>(_mm_movemask_pd(m.q[j])) << (2 * j);
    return bits;
}
/// a where m is set, else b (select: the lanes' bits, no arithmetic).
THULCARA_HSI_WIDE V pick(M m, V a, V b) {
    V r;
    for (int j = 0; j < 4; ++j) {
        r.q[j] = _mm_or_pd(_mm_and_pd(m.q[j], a.q[j]), _mm_andnot_pd(m.q[j], b.q[j]));
    }
    return r;
}
/// x where m is set, else +0.
THULCARA_HSI_WIDE V keepOnly(M m, V x) {
    V r;
    for (int j = 0; j < 4; ++j) r.q[j] = _mm_and_pd(m.q[j], x.q[j]);
    return r;
}
THULCARA_HSI_WIDE V absolute(V x) {
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
    V r;
    for (int j = 0; j < 4; ++j) r.q[j] = _mm_and_pd(x.q[j], magnitude);
    return r;
}
THULCARA_HSI_WIDE V negate(V x) {
    const __m128d sign = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MIN));
    V r;
    for (int j = 0; j < 4; ++j) r.q[j] = _mm_xor_pd(x.q[j], sign);
    return r;
}

/// Eight packed triples by axis (lanes::deinterleave): two triples (a, b,
/// c: x0 y0, z0 x1, y1 z1) at a time, x = a0 b1, y = a1 c0, z = b0 c1.
THULCARA_HSI_WIDE void deinterleave(const double* source, V* out) {
    for (int j = 0; j < 4; ++j) {
        const __m128d a = _mm_loadu_pd(source + 6 * j);
        const __m128d b = _mm_loadu_pd(source + 6 * j + 2);
        const __m128d c = _mm_loadu_pd(source + 6 * j + 4);
        out[0].q[j] = _mm_shuffle_pd(a, b, 0b10);
        out[1].q[j] = _mm_shuffle_pd(a, c, 0b01);
        out[2].q[j] = _mm_shuffle_pd(b, c, 0b10);
    }
}

/// The lanes truncated toward zero to 16-byte aligned out (histogram
/// buckets: whole numbers well inside the int32 range).
THULCARA_HSI_WIDE void truncate(std::int32_t* out, V x) {
    for (int j = 0; j < 2; ++j) {
        const __m128i low = _mm_cvttpd_epi32(x.q[2 * j]);
        const __m128i high = _mm_cvttpd_epi32(x.q[2 * j + 1]);
        _mm_store_si128(reinterpret_cast<__m128i*>(out + 4 * j), _mm_unpacklo_epi64(low, high));
    }
}

/// Lanes 0 … valid − 1 set.
THULCARA_HSI_WIDE M firstLanes(std::size_t valid) {
    const __m128d count = _mm_set1_pd(static_cast<double>(valid));
    M m;
    for (int j = 0; j < 4; ++j) {
        m.q[j] = _mm_cmplt_pd(_mm_setr_pd(2.0 * j, 2.0 * j + 1.0), count);
    }
    return m;
}

/// Axis a of the readings at index[0 … 7].
THULCARA_HSI_WIDE V gather(const Vec3* readings, const std::size_t* index, std::size_t a) {
    V v;
    for (int j = 0; j < 4; ++j) {
        v.q[j] = _mm_setr_pd(readings[index[2 * j]][a], readings[index[2 * j + 1]][a]);
    }
    return v;
}

/// Writes the lanes of x that m selects, in lane order, at out[count] and
/// on (room for eight), and counts them: each lane is stored and the count
/// steps by its bit, so no branch on the lanes.
THULCARA_HSI_WIDE void packLanes(double* out, std::size_t& count, M m, V x) {
    const unsigned bits = laneBits(m);
    for (int j = 0; j < 4; ++j) {
        _mm_storel_pd(out + count, x.q[j]);
        count += (bits >> (2 * j)) & 1u;
        _mm_storeh_pd(out + count, x.q[j]);
        count += (bits >> (2 * j + 1)) & 1u;
    }
}

#include "quality/wide_blocks.inc"

#undef THULCARA_HSI_WIDE
#undef THULCARA_HSI_WIDE_TARGET

}  // namespace sse2

}  // namespace wide
#endif

/// The sums pass; the whole blocks by the given kernel (the lane code's
/// sumBlock for PassKernel::Portable).
template <PassKernel Kernel>
THULCARA_HSI_LANES_INLINE void sumAll(const PassRequest& rq, PassSums& sums) {
    Accumulators acc;
    for (int k = 0; k < 3; ++k) {
        acc.low[k] = splat(std::numeric_limits<double>::infinity());
        acc.high[k] = splat(-std::numeric_limits<double>::infinity());
    }
    if (rq.moments) {
        MomentLanes& mo = acc.moments;
        for (Lanes& x : mo.v) x = splat(0.0);
        for (auto& row : mo.upV)
            for (Lanes& x : row) x = splat(0.0);
        for (auto& row : mo.upUpV)
            for (Lanes& x : row) x = splat(0.0);
        mo.verticalSum = mo.verticalSquares = mo.residualSum = mo.residualSquares =
            mo.residualCross = mo.lengthSquares = splat(0.0);
    }
    std::uint32_t* histogram = nullptr;
    sums.candidates.clear();
    sums.candidateFirst = 1;
    sums.candidateLast = 0;
    sums.nearCentre.clear();
    sums.nearCentreBound = 0.0;
    if (rq.calibrated && rq.nearCentre > 0.0) {
        sums.nearCentreBound = rq.nearCentre;
        acc.nearCentre = &sums.nearCentre;
    }
    if (rq.raw) {
        sums.histogram.assign(kMagnitudeBuckets + 3, 0);
        histogram = sums.histogram.data();
        if (rq.candidateFirst <= rq.candidateLast) {
            sums.candidateFirst = rq.candidateFirst;
            sums.candidateLast = rq.candidateLast;
            acc.candidates = &sums.candidates;
        }
    }
    const std::size_t whole = rq.count - rq.count % kLanes;
#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
    if constexpr (Kernel == PassKernel::Avx512) {
        wide::avx512::sumWholeBlocks(rq, whole, acc, histogram);
    } else if constexpr (Kernel == PassKernel::Avx2) {
        wide::avx2::sumWholeBlocks(rq, whole, acc, histogram);
    } else if constexpr (Kernel == PassKernel::Sse2) {
        wide::sse2::sumWholeBlocks(rq, whole, acc, histogram);
    } else {
        for (std::size_t i = 0; i < whole; i += kLanes) sumBlock<false>(rq, i, kLanes, acc, histogram);
    }
#else
    for (std::size_t i = 0; i < whole; i += kLanes) sumBlock<false>(rq, i, kLanes, acc, histogram);
#endif
    if (whole < rq.count) sumBlock<true>(rq, whole, rq.count - whole, acc, histogram);
    const std::size_t samples =
        rq.moments ? std::min(rq.count, std::max<std::size_t>(rq.momentSamples, 1)) : 0;
#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
    if constexpr (Kernel == PassKernel::Avx512) {
        wide::avx512::sumSamples(rq, samples, acc);
    } else if constexpr (Kernel == PassKernel::Avx2) {
        wide::avx2::sumSamples(rq, samples, acc);
    } else if constexpr (Kernel == PassKernel::Sse2) {
        wide::sse2::sumSamples(rq, samples, acc);
    } else {
        sumSamples(rq, samples, acc);
    }
#else
    sumSamples(rq, samples, acc);
#endif

    for (std::size_t k = 0; k < 3; ++k) sums.upSum[k] = laneSum(acc.upSum[k]);
    sums.largestPitch = 0.0;
    for (int l = 0; l < kLanes; ++l) {
        sums.largestPitch = std::max(sums.largestPitch, acc.largestPitch[l]);
    }
    if (rq.raw) {
        reduce(acc.raw, sums.raw);
        for (std::size_t k = 0; k < 3; ++k) {
            double low = std::numeric_limits<double>::infinity();
            double high = -std::numeric_limits<double>::infinity();
            for (int l = 0; l < kLanes; ++l) {
                low = std::min(low, acc.low[k][l]);
                high = std::max(high, acc.high[k][l]);
            }
            sums.rawLow[k] = low;
            sums.rawHigh[k] = high;
        }
    }
    sums.raw.shift = rq.rawShift;
    sums.raw.angleShift = rq.rawAngleShift;
    if (rq.calibrated) reduce(acc.calibrated, sums.calibrated);
    if (rq.calibrated && rq.raw) calibratedScatter(rq, sums);
    sums.calibrated.shift = rq.calibratedShift;
    sums.calibrated.angleShift = rq.calibratedAngleShift;
    if (rq.moments) {
        const MomentLanes& mo = acc.moments;
        MomentSums& out = sums.moments;
        for (std::size_t i = 0; i < kMonomials; ++i) out.v[i] = laneSum(mo.v[i]);
        for (std::size_t a = 0; a < 3; ++a)
            for (std::size_t i = 0; i < kMonomialsUpToCubic; ++i) out.upV[a][i] = laneSum(mo.upV[a][i]);
        for (std::size_t p = 0; p < 6; ++p)
            for (std::size_t i = 0; i < kMonomialsUpToQuadratic; ++i)
                out.upUpV[p][i] = laneSum(mo.upUpV[p][i]);
        out.designReadings = samples;
        if (samples < rq.count) {
            // The sample's sums stand for those of every reading.
            const double scale = static_cast<double>(rq.count) / static_cast<double>(samples);
            for (double& x : out.v) x *= scale;
            for (auto& row : out.upV)
                for (double& x : row) x *= scale;
            for (auto& row : out.upUpV)
                for (double& x : row) x *= scale;
        }
        out.verticalShift = rq.verticalShift;
        out.verticalSum = laneSum(mo.verticalSum);
        out.verticalSquares = laneSum(mo.verticalSquares);
        out.magnitudeResidualSum = laneSum(mo.residualSum);
        out.magnitudeResidualSquares = laneSum(mo.residualSquares);
        out.residualCross = laneSum(mo.residualCross);
        out.lengthSquares = laneSum(mo.lengthSquares);
    }
}

#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
__attribute__((target("avx512f"))) void sumWithAvx512(const PassRequest& rq, PassSums& sums) {
    sumAll<PassKernel::Avx512>(rq, sums);
}
__attribute__((target("avx2"))) void sumWithAvx2(const PassRequest& rq, PassSums& sums) {
    sumAll<PassKernel::Avx2>(rq, sums);
}
__attribute__((target("sse2"))) void sumWithSse2(const PassRequest& rq, PassSums& sums) {
    sumAll<PassKernel::Sse2>(rq, sums);
}
#endif
void sumBaseline(const PassRequest& rq, PassSums& sums) { sumAll<PassKernel::Portable>(rq, sums); }

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

Vec3 meanUp(const Vec3& sum) {
    const double length = std::sqrt(dot(sum, sum));
    if (!(length > 0.0) || !std::isfinite(length)) return {0.0, 0.0, 1.0};
    return {sum[0] / length, sum[1] / length, sum[2] / length};
}

std::size_t sphereBin(const Vec3& d) {
    const int band =
        std::clamp(static_cast<int>((d[2] + 1.0) * 0.5 * kSphereBands), 0, kSphereBands - 1);
    const int sector = angleBin(d[1], d[0], kSphereSectors);  // azimuth
    return static_cast<std::size_t>(band * kSphereSectors + sector);
}

std::array<double, 2> extremeEigenvalues(const std::array<double, 9>& a) {
    const double offDiagonal = a[1] * a[1] + a[2] * a[2] + a[5] * a[5];
    if (offDiagonal == 0.0) {
        const auto [low, high] = std::minmax({a[0], a[4], a[8]});
        return {low, high};
    }
    const double q = (a[0] + a[4] + a[8]) / 3.0;
    const double p2 = (a[0] - q) * (a[0] - q) + (a[4] - q) * (a[4] - q) + (a[8] - q) * (a[8] - q) +
                      2.0 * offDiagonal;
    const double p = std::sqrt(p2 / 6.0);
    std::array<double, 9> b{};
    for (std::size_t i = 0; i < 9; ++i) {
        b[i] = (a[i] - (i % 4 == 0 ? q : 0.0)) / p;
    }
    const double determinant = b[0] * (b[4] * b[8] - b[5] * b[7]) -
                               b[1] * (b[3] * b[8] - b[5] * b[6]) +
                               b[2] * (b[3] * b[7] - b[4] * b[6]);
    const double r = std::clamp(determinant / 2.0, -1.0, 1.0);
    const double phi = std::acos(r) / 3.0;
    const double largest = q + 2.0 * p * std::cos(phi);
    const double smallest = q + 2.0 * p * std::cos(phi + 2.0 * 3.141592653589793 / 3.0);
    return {smallest, largest};
}

bool passKernelAvailable(PassKernel kernel) {
    switch (kernel) {
        case PassKernel::Portable: return true;
#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
        case PassKernel::Avx2: return __builtin_cpu_supports("avx2") != 0;
        case PassKernel::Avx512: return __builtin_cpu_supports("avx512f") != 0;
        case PassKernel::Sse2: return __builtin_cpu_supports("sse2") != 0;
#endif
        default: return false;
    }
}

bool sumReadingsWith(PassKernel kernel, const PassRequest& request, PassSums& sums) {
    if (!passKernelAvailable(kernel)) return false;
#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
    if (kernel == PassKernel::Avx512) {
        sumWithAvx512(request, sums);
        return true;
    }
    if (kernel == PassKernel::Avx2) {
        sumWithAvx2(request, sums);
        return true;
    }
    if (kernel == PassKernel::Sse2) {
        sumWithSse2(request, sums);
        return true;
    }
#endif
    sumBaseline(request, sums);
    return true;
}

void sumReadings(const PassRequest& request, PassSums& sums) {
    // The widest kernel the processor has.
    for (const PassKernel kernel : {PassKernel::Avx512, PassKernel::Avx2, PassKernel::Sse2}) {
        if (sumReadingsWith(kernel, request, sums)) return;
    }
    sumBaseline(request, sums);
}

void sumReadingsPortable(const PassRequest& request, PassSums& sums) {
    sumBaseline(request, sums);
}

namespace {

typedef std::int32_t BinLanes __attribute__((vector_size(kLanes * sizeof(std::int32_t))));
typedef std::uint64_t BitLanes __attribute__((vector_size(kLanes * sizeof(std::uint64_t))));

// The lane code of the bins decides each lane by one comparison feeding one
// select, and carries conditions as signed margins (positive: the case
// holds) combined by the larger or smaller of two: g++ 12 builds masks that
// are combined with one another (a & b, or selects nested in selects, which
// it folds into those) lane by lane on AVX-512, scalar compares and inserts,
// while a select of one comparison is one vector compare and one blend.

/// The larger of a and b lane by lane (b where either is NaN).
THULCARA_HSI_LANES_INLINE Lanes larger(Lanes a, Lanes b) { return select(a > b, a, b); }
/// The smaller of a and b lane by lane (b where either is NaN).
THULCARA_HSI_LANES_INLINE Lanes smaller(Lanes a, Lanes b) { return select(a < b, a, b); }

/// The largest lane.
THULCARA_HSI_LANES_INLINE double largestLane(Lanes f) {
    f = larger(f, __builtin_shufflevector(f, f, 4, 5, 6, 7, 0, 1, 2, 3));
    f = larger(f, __builtin_shufflevector(f, f, 2, 3, 0, 1, 6, 7, 4, 5));
    f = larger(f, __builtin_shufflevector(f, f, 1, 0, 3, 2, 5, 4, 7, 6));
    return f[0];
}

/// The bits set in any lane.
THULCARA_HSI_LANES_INLINE std::uint64_t orLanes(BitLanes b) {
    b |= __builtin_shufflevector(b, b, 4, 5, 6, 7, 0, 1, 2, 3);
    b |= __builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5);
    b |= __builtin_shufflevector(b, b, 1, 0, 3, 2, 5, 4, 7, 6);
    return b[0];
}

/// 1 << bit of each lane, bit a whole number in [0, 63].
THULCARA_HSI_LANES_INLINE BitLanes bitOf(Lanes bit) {
    const BitLanes shift = __builtin_convertvector(__builtin_convertvector(bit, BinLanes), BitLanes);
    return (BitLanes{} + 1) << shift;
}

// The lanes find a bin by comparisons with its edges rather than by the
// angle: a point's angle lies above an edge at angle e of its quadrant when
// num > tan(e)·den, num and den the smaller and the larger of |x| and |y|
// (the octant's edges are those below 45°, the others the same edges seen
// from the quadrant's other axis). A lane is certain of its bin when every
// edge lies more than kEdgeMargin·den from it (the quadrant's axes
// included): about 5e-8 rad or more, far beyond the rounding of the points
// the one-by-one bins take (unit directions, projections of unit
// directions: at most 1e-9 rad with the lengths kept below). Elsewhere,
// and for NaN, the lane is not certain and the caller takes the bin one
// by one.
constexpr double kEdgeMargin = 1e-7;

/// tan of the bin edges in an octant, bins a multiple of 4 with an odd
/// number of bins a quadrant (so 45° is no edge).
template <int kBins>
struct OctantEdges {
    static constexpr int kQuarter = kBins / 4;
    static_assert(kBins % 4 == 0 && kQuarter % 2 == 1, "the axes lie on bin edges, 45° on none");
    std::array<double, kQuarter / 2> tangents{};
    OctantEdges() {
        constexpr double kPi = 3.141592653589793;
        for (int k = 0; k < kQuarter / 2; ++k) {
            tangents[static_cast<std::size_t>(k)] = std::tan((k + 1) * (kPi / 2.0) / kQuarter);
        }
    }
};

/// The bin clamp(floor((atan2(y, x) + π) / (2π) · bins), 0, bins − 1) of
/// eight (y, x) at once, as a whole number, by comparisons with the bins'
/// edges. certain is positive in the lanes whose bin that gives, negative
/// or NaN elsewhere: on or near an axis (a zero coordinate included), near
/// any other edge, a NaN or an infinite coordinate.
template <int kBins>
THULCARA_HSI_LANES_INLINE Lanes edgeBins(Lanes y, Lanes x, const OctantEdges<kBins>& edges,
                                         Lanes& certain) {
    constexpr double kQuarter = OctantEdges<kBins>::kQuarter;
    const Lanes ax = absolute(x);
    const Lanes ay = absolute(y);
    const Lanes numerator = select(ay <= ax, ay, ax);
    const Lanes denominator = select(ay <= ax, ax, ay);
    Lanes above = splat(0.0);  // the octant's edges below the point
    Lanes closest = numerator;  // distance (times den) to the nearest edge; the axis first
    for (const double tangent : edges.tangents) {
        const Lanes side = numerator - splat(tangent) * denominator;
        above = above + select(side > splat(0.0), splat(1.0), splat(0.0));
        closest = smaller(absolute(side), closest);
    }
    certain = closest - denominator * splat(kEdgeMargin);
    // The bin within the quadrant counted from the positive x or −x axis,
    // then the half plane: x and y of one sign count up from the axis,
    // of opposite signs down from the next.
    const Lanes quadrant = select(ay <= ax, above, splat(kQuarter - 1.0) - above);
    const Lanes sameSign = select(x < splat(0.0), -y, y);
    const Lanes half = select(sameSign > splat(0.0), quadrant, splat(2.0 * kQuarter - 1.0) - quadrant);
    return select(y > splat(0.0), half + splat(2.0 * kQuarter), half);
}

/// The band of eight points as sphereBin takes it from the unit direction:
/// z / length is the division the one-by-one bins make, so the band is
/// theirs exactly and needs no margin. Where length is 0 or not finite the
/// band is of no use (the lane is not certain of its length).
THULCARA_HSI_LANES_INLINE Lanes unitBands(Lanes z, Lanes length) {
    // floor((z/length + 1) / 2 · bands) clamped to the bands, as a count of
    // the band edges at or below it (no conversion of a NaN).
    const Lanes position = ((z / length) + splat(1.0)) * splat(0.5) * splat(kSphereBands);
    Lanes band = splat(0.0);
    for (int k = 1; k < kSphereBands; ++k) {
        band = band + select(position >= splat(static_cast<double>(k)), splat(1.0), splat(0.0));
    }
    return band;
}

struct EdgeTables {
    OctantEdges<kSphereSectors> sectors;
    OctantEdges<kHeadingBins> headings;
};

// The filled bins of a set as bit sets: sphere bin b is bit b of low (b <
// 36) or bit b − 36 of high, heading bin b bit b of heading. A lane
// without a bin marks bit 63, which is never counted.
constexpr double kNoBin = 63.0;
constexpr double kSphereHalf = kSphereBins / 2;
constexpr std::uint64_t kSphereHalfCounted = (std::uint64_t{1} << (kSphereBins / 2)) - 1;
constexpr std::uint64_t kHeadingCounted = (std::uint64_t{1} << kHeadingBins) - 1;
static_assert(kSphereBins % 2 == 0 && kSphereBins / 2 < 63 && kHeadingBins < 63,
              "the bins fit the bit sets below the bit of none");

struct BinBits {
    BitLanes sphereLow{};  // or'd lane by lane, folded when counted
    BitLanes sphereHigh{};
    BitLanes heading{};
    std::uint64_t oneLow = 0;  // bins of the readings settled one by one
    std::uint64_t oneHigh = 0;
    std::uint64_t oneHeading = 0;
    bool sphereDone = false;   // every sphere bin filled
    bool headingDone = false;  // every heading bin filled
    void markSphere(int bin) {
        if (bin < kSphereBins / 2) {
            oneLow |= std::uint64_t{1} << bin;
        } else {
            oneHigh |= std::uint64_t{1} << (bin - kSphereBins / 2);
        }
    }
    int sphereFilled() const {
        return __builtin_popcountll((orLanes(sphereLow) | oneLow) & kSphereHalfCounted) +
               __builtin_popcountll((orLanes(sphereHigh) | oneHigh) & kSphereHalfCounted);
    }
    int headingFilled() const {
        return __builtin_popcountll((orLanes(heading) | oneHeading) & kHeadingCounted);
    }
};

/// The bins of one reading, as binReadingsOneByOne takes them.
void binOne(const BinRequest& rq, const Vec3& m, BinBits& bits) {
    const auto& s = rq.softIron;
    Vec3 p;
    if (rq.calibrated) {
        const Vec3 d{m[0] - rq.hardIron[0], m[1] - rq.hardIron[1], m[2] - rq.hardIron[2]};
        for (std::size_t j = 0; j < 3; ++j) p[j] = (s[3 * j] * d[0] + s[3 * j + 1] * d[1]) + s[3 * j + 2] * d[2];
    } else {
        p = {m[0] * rq.scale, m[1] * rq.scale, m[2] * rq.scale};
    }
    Vec3 d{p[0] - rq.centre[0], p[1] - rq.centre[1], p[2] - rq.centre[2]};
    const double length = std::sqrt(dot(d, d));
    if (!(length > 0.0) || !std::isfinite(length)) return;
    for (double& x : d) x /= length;
    bits.markSphere(static_cast<int>(sphereBin(d)));
    const double x = dot(d, rq.east);
    const double y = dot(d, rq.north);
    if (lengthAbove(x, y, 1e-9)) bits.oneHeading |= std::uint64_t{1} << angleBin(y, x, kHeadingBins);
}

/// Bins one block of eight readings m into one set's bits: the sphere bins
/// where Sphere, the heading bins where Heading (a kind whose bins are all
/// filled is left out, as no reading can change it).
///
/// The band comes from z/|d|, the one-by-one bins' own division, so it is
/// theirs exactly. The sector and heading are found by comparisons with
/// their bins' edges, the same for d as for the unit direction d/|d| up to
/// rounding, so the lanes take them from d itself (no arc tangent). Where
/// the rounding could matter the lane is not certain and is taken one by
/// one: a length outside [1e-100, 1e100] (or none), a direction within
/// 1e-200 of an axis of the sector's plane (its unit components could lose
/// digits), a heading shorter than 1e-6 of the length (the projections'
/// rounding would reach 1e-10 rad), a point within kEdgeMargin of a sector
/// or heading edge.
template <bool Sphere, bool Heading>
THULCARA_HSI_LANES_INLINE void binBlock(const BinRequest& rq, const EdgeTables& edges,
                                        const Lanes* m, BinBits& bits) {
    const auto& s = rq.softIron;
    Lanes p[3];
    if (rq.calibrated) {
        const Lanes d[3] = {m[0] - splat(rq.hardIron[0]), m[1] - splat(rq.hardIron[1]),
                            m[2] - splat(rq.hardIron[2])};
        for (std::size_t j = 0; j < 3; ++j) {
            p[j] = (splat(s[3 * j]) * d[0] + splat(s[3 * j + 1]) * d[1]) + splat(s[3 * j + 2]) * d[2];
        }
    } else {
        for (std::size_t k = 0; k < 3; ++k) p[k] = m[k] * splat(rq.scale);
    }
    Lanes d[3];
    for (std::size_t k = 0; k < 3; ++k) d[k] = p[k] - splat(rq.centre[k]);
    const Lanes length = squareRoot((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
    // Positive for a length in (1e-100, 1e100), else negative (NaN too).
    const Lanes lengthInRange = select(length > splat(1e-100), splat(1e100) - length, splat(-1.0));
    // 1 in the lanes whose bin of a kind is settled here (or that kind is
    // left out), -1 in those taken one by one below.
    Lanes sphereDone = splat(1.0);
    Lanes headingDone = splat(1.0);
    if constexpr (Sphere) {
        Lanes sectorCertain;
        const Lanes sector = edgeBins(d[1], d[0], edges.sectors, sectorCertain);
        const Lanes band = unitBands(d[2], length);
        const Lanes planar = (absolute(d[0]) + absolute(d[1])) - length * splat(1e-200);
        const Lanes sectorSure = smaller(lengthInRange, smaller(planar, sectorCertain));
        const Lanes sphereIndex = select(sectorSure > splat(0.0), band * splat(kSphereSectors) + sector,
                                         splat(2.0 * kSphereBins));
        // Bins from 36 on (and the index of none, 2·72) into the high set.
        const Lanes half = splat(kSphereHalf);
        const Lanes upper = select(sphereIndex < half, splat(kNoBin), sphereIndex - half);
        bits.sphereLow |= bitOf(select(sphereIndex < half, sphereIndex, splat(kNoBin)));
        bits.sphereHigh |= bitOf(select(upper < half, upper, splat(kNoBin)));
        sphereDone = select(sectorSure > splat(0.0), splat(1.0), splat(-1.0));
    }
    if constexpr (Heading) {
        const Lanes x = (d[0] * splat(rq.east[0]) + d[1] * splat(rq.east[1])) + d[2] * splat(rq.east[2]);
        const Lanes y =
            (d[0] * splat(rq.north[0]) + d[1] * splat(rq.north[1])) + d[2] * splat(rq.north[2]);
        Lanes headingCertain;
        const Lanes headingBin = edgeBins(y, x, edges.headings, headingCertain);
        const Lanes longEnough = (x * x + y * y) * splat(1e12) - length * length;
        const Lanes headingSure = smaller(lengthInRange, smaller(longEnough, headingCertain));
        bits.heading |= bitOf(select(headingSure > splat(0.0), headingBin, splat(kNoBin)));
        headingDone = select(headingSure > splat(0.0), splat(1.0), splat(-1.0));
    }
    // The lanes with a bin not certain (NaN included), one by one.
    if (!(largestLane(splat(0.0) - smaller(sphereDone, headingDone)) < 0.0)) {
        // The lanes through memory: subscripting the vectors lane by lane
        // here leads g++ to take them (and the comparisons above) apart.
        double lane[6][kLanes];
        const Lanes* kept[6] = {&length, &sphereDone, &headingDone, &d[0], &d[1], &d[2]};
        for (int k = 0; k < 6; ++k) __builtin_memcpy(lane[k], kept[k], sizeof(Lanes));
        for (int l = 0; l < kLanes; ++l) {
            if (lane[1][l] > 0.0 && lane[2][l] > 0.0) continue;
            // As binOne from d on.
            const double len = lane[0][l];
            if (!(len > 0.0) || !std::isfinite(len)) continue;  // no direction
            const Vec3 unit{lane[3][l] / len, lane[4][l] / len, lane[5][l] / len};
            if (!(lane[1][l] > 0.0)) bits.markSphere(static_cast<int>(sphereBin(unit)));
            if (!(lane[2][l] > 0.0)) {
                const double hx = dot(unit, rq.east);
                const double hy = dot(unit, rq.north);
                if (lengthAbove(hx, hy, 1e-9)) {
                    bits.oneHeading |= std::uint64_t{1} << angleBin(hy, hx, kHeadingBins);
                }
            }
        }
    }
}

/// The coverage of sets (one or two) of points of the same readings in one
/// pass over them; a set stops once every one of its bins is filled.
THULCARA_HSI_LANES_INLINE void binAll(std::span<const Vec3> readings, const BinRequest* requests,
                                      BinResult* results, int sets) {
    BinBits bits[2];
    const EdgeTables edges;
    const std::size_t n = readings.size();
    const std::size_t whole = n - n % kLanes;
    int blocks = 0;
    bool all = false;
    for (std::size_t first = 0; first < whole && !all; first += kLanes) {
        Lanes m[3];
        deinterleave(readings[first].data(), m);
        for (int set = 0; set < sets; ++set) {
            BinBits& b = bits[set];
            if (!b.sphereDone && !b.headingDone) {
                binBlock<true, true>(requests[set], edges, m, b);
            } else if (!b.sphereDone) {
                binBlock<true, false>(requests[set], edges, m, b);
            } else if (!b.headingDone) {
                binBlock<false, true>(requests[set], edges, m, b);
            }
        }
        // Filled bins stay filled, so how often this looks does not change
        // the result. A recorded log's headings fill early while the
        // sphere's polar bins never do: the headings then stop on their own.
        if (++blocks % 4 == 0) {
            all = true;
            for (int set = 0; set < sets; ++set) {
                BinBits& b = bits[set];
                b.sphereDone = b.sphereDone || b.sphereFilled() == kSphereBins;
                b.headingDone = b.headingDone || b.headingFilled() == kHeadingBins;
                all = all && b.sphereDone && b.headingDone;
            }
        }
    }
    // The last readings short of a block of eight.
    for (std::size_t i = whole; i < n && !all; ++i) {
        for (int set = 0; set < sets; ++set) binOne(requests[set], readings[i], bits[set]);
    }
    for (int set = 0; set < sets; ++set) {
        results[set].sphereCoverage = static_cast<double>(bits[set].sphereFilled()) / kSphereBins;
        results[set].headingCoverage = static_cast<double>(bits[set].headingFilled()) / kHeadingBins;
    }
}

#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
__attribute__((target("avx512f,avx512dq"))) void binWithAvx512(std::span<const Vec3> readings,
                                                      const BinRequest* requests,
                                                      BinResult* results, int sets) {
    binAll(readings, requests, results, sets);
}
__attribute__((target("avx2"))) void binWithAvx2(std::span<const Vec3> readings,
                                                 const BinRequest* requests, BinResult* results,
                                                 int sets) {
    binAll(readings, requests, results, sets);
}
#endif
void binBaseline(std::span<const Vec3> readings, const BinRequest* requests, BinResult* results,
                 int sets) {
    binAll(readings, requests, results, sets);
}

void binSets(std::span<const Vec3> readings, const BinRequest* requests, BinResult* results,
             int sets) {
#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
    if (__builtin_cpu_supports("avx512f")) return binWithAvx512(readings, requests, results, sets);
    if (__builtin_cpu_supports("avx2")) return binWithAvx2(readings, requests, results, sets);
#endif
    binBaseline(readings, requests, results, sets);
}

}  // namespace

BinResult binReadings(std::span<const Vec3> readings, const BinRequest& rq) {
    BinResult result;
    binSets(readings, &rq, &result, 1);
    return result;
}

std::array<BinResult, 2> binReadings(std::span<const Vec3> readings, const BinRequest& first,
                                     const BinRequest& second) {
    const BinRequest requests[2] = {first, second};
    std::array<BinResult, 2> results;
    binSets(readings, requests, results.data(), 2);
    return results;
}

/// The scalar form of binReadings, reading by reading (tests compare the two).
BinResult binReadingsOneByOne(std::span<const Vec3> readings, const BinRequest& rq) {

    BinResult result;
    std::array<bool, kSphereBins> sphere{};
    std::array<bool, kHeadingBins> heading{};
    int sphereFilled = 0;
    int headingFilled = 0;
    const auto& s = rq.softIron;
    for (const Vec3& m : readings) {
        Vec3 p;
        if (rq.calibrated) {
            const Vec3 d{m[0] - rq.hardIron[0], m[1] - rq.hardIron[1], m[2] - rq.hardIron[2]};
            for (std::size_t j = 0; j < 3; ++j) {
                p[j] = (s[3 * j] * d[0] + s[3 * j + 1] * d[1]) + s[3 * j + 2] * d[2];
            }
        } else {
            p = {m[0] * rq.scale, m[1] * rq.scale, m[2] * rq.scale};
        }
        if (sphereFilled == kSphereBins && headingFilled == kHeadingBins) break;
        Vec3 d{p[0] - rq.centre[0], p[1] - rq.centre[1], p[2] - rq.centre[2]};
        const double length = std::sqrt(dot(d, d));
        if (!(length > 0.0) || !std::isfinite(length)) continue;
        for (double& x : d) x /= length;
        if (sphereFilled < kSphereBins) {
            bool& bin = sphere[sphereBin(d)];
            sphereFilled += bin ? 0 : 1;
            bin = true;
        }
        if (headingFilled < kHeadingBins) {
            const double x = dot(d, rq.east);
            const double y = dot(d, rq.north);
            if (lengthAbove(x, y, 1e-9)) {
                bool& bin = heading[static_cast<std::size_t>(angleBin(y, x, kHeadingBins))];
                headingFilled += bin ? 0 : 1;
                bin = true;
            }
        }
    }
    result.sphereCoverage = static_cast<double>(sphereFilled) / kSphereBins;
    result.headingCoverage = static_cast<double>(headingFilled) / kHeadingBins;
    return result;
}

namespace {

THULCARA_HSI_LANES_INLINE void collectMagnitudes(std::span<const Vec3> readings, double low,
                                                 double scale, int first, int last,
                                                 const Vec3& centre, std::vector<double>& out,
                                                 CentreReadings& atCentre) {
    const std::size_t n = readings.size();
    const Lanes from = splat(static_cast<double>(first));
    const Lanes to = splat(static_cast<double>(last));
    for (std::size_t i = 0; i < n; i += kLanes) {
        const std::size_t valid = std::min<std::size_t>(kLanes, n - i);
        Lanes m[3] = {splat(0.0), splat(0.0), splat(0.0)};
        LaneMask live{};
        if (valid == kLanes) {
            deinterleave(readings[i].data(), m);
            for (int l = 0; l < kLanes; ++l) live[l] = -1;
        } else {
            for (std::size_t l = 0; l < valid; ++l) {
                live[static_cast<int>(l)] = -1;
                for (std::size_t k = 0; k < 3; ++k) m[k][static_cast<int>(l)] = readings[i + l][k];
            }
        }
        const Lanes magnitude = squareRoot((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]);
        // Bucket b holds the positions [b, b + 1).
        const Lanes position = bucketPositions(magnitude, low, scale, live);
        const LaneMask wanted = (position >= from) & (position < to + splat(1.0));
        const LaneMask central = (m[0] == splat(centre[0])) & (m[1] == splat(centre[1])) &
                                 (m[2] == splat(centre[2])) & live;
        bool any = false;
        for (int l = 0; l < kLanes; ++l) any = any || (wanted[l] | central[l]) != 0;
        if (!any) continue;
        for (int l = 0; l < kLanes; ++l) {
            if (wanted[l] != 0) out.push_back(magnitude[l]);
            if (central[l] != 0) {
                const Vec3& q = readings[i + static_cast<std::size_t>(l)];
                ++atCentre.count;
                for (std::size_t k = 0; k < 3; ++k) atCentre.sum[k] += q[k];
                for (std::size_t k = 0; k < 6; ++k) {
                    atCentre.squares[k] += q[static_cast<std::size_t>(kPairs[k][0])] *
                                           q[static_cast<std::size_t>(kPairs[k][1])];
                }
            }
        }
    }
}

#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
__attribute__((target("avx512f"))) void collectWithAvx512(
    std::span<const Vec3> readings, double low, double scale, int first, int last,
    const Vec3& centre, std::vector<double>& out, CentreReadings& atCentre) {
    collectMagnitudes(readings, low, scale, first, last, centre, out, atCentre);
}
__attribute__((target("avx2"))) void collectWithAvx2(
    std::span<const Vec3> readings, double low, double scale, int first, int last,
    const Vec3& centre, std::vector<double>& out, CentreReadings& atCentre) {
    collectMagnitudes(readings, low, scale, first, last, centre, out, atCentre);
}
#endif
void collectBaseline(std::span<const Vec3> readings, double low, double scale, int first,
                     int last, const Vec3& centre, std::vector<double>& out,
                     CentreReadings& atCentre) {
    collectMagnitudes(readings, low, scale, first, last, centre, out, atCentre);
}

}  // namespace

std::vector<double> magnitudesInBuckets(std::span<const Vec3> readings, double low,
                                        double scale, int first, int last, const Vec3& centre,
                                        CentreReadings& atCentre) {
    std::vector<double> out;
    atCentre = CentreReadings{};
#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
    if (__builtin_cpu_supports("avx512f")) {
        collectWithAvx512(readings, low, scale, first, last, centre, out, atCentre);
        return out;
    }
    if (__builtin_cpu_supports("avx2")) {
        collectWithAvx2(readings, low, scale, first, last, centre, out, atCentre);
        return out;
    }
#endif
    collectBaseline(readings, low, scale, first, last, centre, out, atCentre);
    return out;
}

namespace {

/// The readings exactly at centre (in order, as magnitudesInBuckets sums
/// them): a comparison a reading, mostly of its first axis alone, where the
/// magnitudes are not wanted.
void readingsAt(std::span<const Vec3> readings, const Vec3& centre, CentreReadings& atCentre) {
    atCentre = CentreReadings{};
    for (const Vec3& q : readings) {
        if (q[0] != centre[0] || q[1] != centre[1] || q[2] != centre[2]) continue;
        ++atCentre.count;
        for (std::size_t k = 0; k < 3; ++k) atCentre.sum[k] += q[k];
        for (std::size_t k = 0; k < 6; ++k) {
            atCentre.squares[k] += q[static_cast<std::size_t>(kPairs[k][0])] *
                                   q[static_cast<std::size_t>(kPairs[k][1])];
        }
    }
}

}  // namespace

double medianOf(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty()) return kNaN;
    const std::size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half),
                     values.end());
    const double upper = values[half];
    if (values.size() % 2 == 1) return upper;
    const double lower =
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
    return 0.5 * (lower + upper);
}

namespace {

/// Where the middle values of a magnitude histogram lie.
struct MiddleBuckets {
    std::size_t finite = 0;     ///< values counted (the last bucket is not)
    std::size_t upperRank = 0;  ///< ranks of the middle values (0-based), the
    std::size_t lowerRank = 0;  ///< lower one only for an even count
    int first = -1;             ///< the buckets holding them, first … last
    int last = -1;
    std::size_t below = 0;      ///< values in the buckets before first
    std::size_t inside = 0;     ///< values in first … last
};

MiddleBuckets middleBuckets(const std::vector<std::uint32_t>& histogram) {
    constexpr int kCounted = kMagnitudeBuckets + 2;  // the last bucket is not counted
    MiddleBuckets m;
    for (int b = 0; b < kCounted; ++b) m.finite += histogram[static_cast<std::size_t>(b)];
    if (m.finite == 0) return m;
    m.upperRank = m.finite / 2;
    m.lowerRank = m.finite % 2 == 0 ? m.upperRank - 1 : m.upperRank;
    std::size_t seen = 0;
    // Whole runs of 64 buckets below the lower middle rank are passed over by
    // their sums (neither rank lies in them).
    constexpr int kRun = 64;
    int start = 0;
    for (; start + kRun <= kCounted; start += kRun) {
        std::size_t run = 0;
        for (int j = 0; j < kRun; ++j) run += histogram[static_cast<std::size_t>(start + j)];
        if (seen + run > m.lowerRank) break;
        seen += run;
    }
    for (int b = start; b < kCounted; ++b) {
        const std::size_t next = seen + histogram[static_cast<std::size_t>(b)];
        if (m.first < 0 && m.lowerRank < next) {
            m.first = b;
            m.below = seen;
        }
        if (m.upperRank < next) {
            m.last = b;
            break;
        }
        seen = next;
    }
    for (int b = m.first; b <= m.last; ++b) m.inside += histogram[static_cast<std::size_t>(b)];
    return m;
}

/// The median of the values whose buckets are middle's first … last, given
/// exactly those values (in any order; reordered).
double middleOfCandidates(std::vector<double>& candidates, const MiddleBuckets& middle) {
    const std::size_t upper = middle.upperRank - middle.below;
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(upper),
                     candidates.end());
    const double upperValue = candidates[upper];
    if (middle.upperRank == middle.lowerRank) return upperValue;
    // After the selection the lower rank is the largest of the ones before.
    const double lowerValue =
        *std::max_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(upper));
    return 0.5 * (lowerValue + upperValue);
}

}  // namespace

double medianMagnitude(std::span<const Vec3> readings,
                       const std::vector<std::uint32_t>& histogram, double low, double scale,
                       const Vec3& centre, CentreReadings& atCentre) {
    const MiddleBuckets middle = middleBuckets(histogram);
    if (middle.finite == 0) {
        readingsAt(readings, centre, atCentre);
        return kNaN;
    }
    const bool openEnd = middle.first == 0 || middle.last == kMagnitudeBuckets + 1;
    if (openEnd || middle.inside > middle.finite / 4 + 1024) {
        // The readings are not spread over the buckets: select over them all.
        return medianOf(
            magnitudesInBuckets(readings, low, scale, 0, kMagnitudeBuckets + 1, centre, atCentre));
    }
    std::vector<double> candidates =
        magnitudesInBuckets(readings, low, scale, middle.first, middle.last, centre, atCentre);
    return middleOfCandidates(candidates, middle);
}

namespace {

/// |S·(m − h)| of one reading: the same bits as a lane's.
double calibratedMagnitude(const PassRequest& rq, const Vec3& m) {
    const Lanes p[3] = {splat(m[0]), splat(m[1]), splat(m[2])};
    Lanes v[3];
    calibrate(rq, p, v);
    return squareRoot((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])[0];
}

/// The histogram bucket of one magnitude: the same bits as a lane's.
int bucketOf(double magnitude, double low, double scale) {
    // bucketPositions' operations on one value.
    constexpr double kAbove = kMagnitudeBuckets + 1.0;
    double q = (magnitude - low) * scale + 1.0;
    q = q >= 0.0 ? q : 0.0;
    q = q < kAbove ? q : kAbove;
    return static_cast<int>(magnitude <= kLargest ? q : kAbove + 1.0);
}

}  // namespace

double medianMagnitude(std::span<const Vec3> readings, const PassSums& sums,
                       const PassRequest& request, const Vec3& centre, CentreReadings& atCentre) {
    const std::vector<std::uint32_t>& histogram = sums.histogram;
    const double low = request.histogramLow;
    const double scale = request.histogramScale;
    const MiddleBuckets middle = middleBuckets(histogram);
    const bool kept = middle.finite > 0 && sums.candidateFirst <= middle.first &&
                      middle.last <= sums.candidateLast &&
                      middle.inside <= middle.finite / 4 + 1024;
    if (!kept) {
        return medianMagnitude(readings, histogram, low, scale, centre, atCentre);
    }
    // A reading at centre has the centre's magnitude, bit for bit, so it
    // lies in that magnitude's bucket: when that is empty there is none.
    atCentre = CentreReadings{};
    const double centreMagnitude =
        std::sqrt((centre[0] * centre[0] + centre[1] * centre[1]) + centre[2] * centre[2]);
    if (histogram[static_cast<std::size_t>(bucketOf(centreMagnitude, low, scale))] == 0) {
        // none
    } else if (calibratedMagnitude(request, centre) < sums.nearCentreBound) {
        // A reading at centre has the centre's calibrated magnitude, bit for
        // bit, so the pass kept it among those near the hard iron.
        for (const Vec3& q : sums.nearCentre) {
            if (q[0] == centre[0] && q[1] == centre[1] && q[2] == centre[2]) {
                ++atCentre.count;
                for (std::size_t k = 0; k < 3; ++k) atCentre.sum[k] += q[k];
                for (std::size_t k = 0; k < 6; ++k) {
                    atCentre.squares[k] += q[static_cast<std::size_t>(kPairs[k][0])] *
                                           q[static_cast<std::size_t>(kPairs[k][1])];
                }
            }
        }
    } else {
        readingsAt(readings, centre, atCentre);
    }
    std::vector<double> candidates;
    candidates.reserve(middle.inside);
    for (double m : sums.candidates) {
        const int b = bucketOf(m, low, scale);
        if (b >= middle.first && b <= middle.last) candidates.push_back(m);
    }
    return middleOfCandidates(candidates, middle);
}

void medianWindow(std::span<const Vec3> readings, PassRequest& request) {
    request.candidateFirst = 1;
    request.candidateLast = 0;
    const std::size_t n = readings.size();
    // One reading in 64, between 1 023 and 16 383: the window holds about
    // 3.2/√s of the readings either side of the median.
    const std::size_t kSample = std::clamp<std::size_t>(n / 64, 1023, 16383);
    if (!(request.histogramScale > 0.0)) return;
    const std::size_t stride = n > kSample ? n / kSample : 1;
    std::vector<double> sample;
    sample.reserve(std::min(n, kSample));
    for (std::size_t i = 0; i < n && sample.size() < kSample; i += stride) {
        const Vec3& m = readings[i];
        const double magnitude = std::sqrt((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]);
        if (std::isfinite(magnitude)) sample.push_back(magnitude);
    }
    if (sample.empty()) return;
    // The sample's middle rank is off the whole set's by about √s / 2 ranks
    // (its standard error); 3.2 of them either side miss it about once in a
    // thousand sets of readings in random order, and then the median takes
    // its second pass.
    const std::size_t s = sample.size();
    const auto width = static_cast<std::size_t>(1.6 * std::sqrt(static_cast<double>(s))) + 2;
    const std::size_t lowRank = s / 2 > width ? s / 2 - width : 0;
    const std::size_t highRank = std::min(s - 1, s / 2 + width);
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(lowRank),
                     sample.end());
    const double lowValue = sample[lowRank];
    std::nth_element(sample.begin() + static_cast<std::ptrdiff_t>(lowRank),
                     sample.begin() + static_cast<std::ptrdiff_t>(highRank), sample.end());
    const double highValue = sample[highRank];
    request.candidateFirst =
        std::max(1, bucketOf(lowValue, request.histogramLow, request.histogramScale));
    request.candidateLast = std::min(kMagnitudeBuckets,
                                     bucketOf(highValue, request.histogramLow, request.histogramScale));
}

QualityFigures figuresFrom(const FigureSums& f, std::size_t count, double scale, double target,
                           const BinResult& bins, const CentreReadings& atCentre) {
    QualityFigures q;
    q.samples = count;
    q.target = target;
    if (count == 0) {
        q.magnitudeRms = q.magnitudeWorst = q.angleMeanDegrees = q.angleSpreadDegrees = kNaN;
        q.planarity = kNaN;
        return q;
    }
    const double n = static_cast<double>(count);
    if (f.finite) {
        // Σ(|p|·scale − target)² = scale²·Σ(|p| − c)², c = target / scale,
        // from the sums about the shift.
        const double c = target / scale;
        const double offset = c - f.shift;
        const double squares =
            f.magnitudeSquares - 2.0 * offset * f.magnitudeSum + n * offset * offset;
        q.magnitudeRms = std::sqrt(std::max(squares, 0.0) / n) * scale / target;
        q.magnitudeWorst = std::max(std::fabs(f.largest * scale - target),
                                    std::fabs(f.smallest * scale - target)) /
                           target;
        const double meanDeviation = f.angleSum / n;
        q.angleMeanDegrees = f.angleShift + meanDeviation;
        const double variance = f.angleSquares / n - meanDeviation * meanDeviation;
        q.angleSpreadDegrees = std::sqrt(std::max(variance, 0.0));
    } else {
        q.magnitudeRms = q.magnitudeWorst = q.angleMeanDegrees = q.angleSpreadDegrees = kNaN;
    }
    q.sphereCoverage = bins.sphereCoverage;
    q.headingCoverage = bins.headingCoverage;
    const std::size_t directions = f.points - atCentre.count;
    if (directions == 0) {
        q.planarity = kNaN;
        return q;
    }
    const double d = static_cast<double>(directions);
    std::array<double, 3> mean{};
    for (std::size_t k = 0; k < 3; ++k) mean[k] = (f.pointSum[k] - atCentre.sum[k]) / d;
    std::array<double, 9> scatter{};
    for (std::size_t k = 0; k < 6; ++k) {
        const auto r = static_cast<std::size_t>(kPairs[k][0]);
        const auto c = static_cast<std::size_t>(kPairs[k][1]);
        const double value =
            (f.pointSquares[k] - atCentre.squares[k]) / d - mean[r] * mean[c];
        scatter[3 * r + c] = value;
        scatter[3 * c + r] = value;
    }
    // The scatter of m·scale is scale² times that of m: the ratio is the same.
    const auto [smallest, largest] = extremeEigenvalues(scatter);
    q.planarity = largest > 0.0 ? std::max(smallest, 0.0) / largest : kNaN;
    return q;
}

namespace {

/// |atan2(y, x)| (radians, [0, π]) by the lanes' arc cosine, within about
/// 1e-15 rad: the arc sine of |y|/r (as π/2 − acos) where |y| ≤ |x|, so
/// that small angles keep their absolute accuracy, else acos(x/r); 0 for
/// y = x = 0 as atan2 gives.
THULCARA_HSI_LANES_INLINE Lanes absoluteHeading(Lanes y, Lanes x) {
    constexpr double kHalfPi = 1.5707963267948966;
    constexpr double kPi = 3.141592653589793;
    const Lanes r = squareRoot(x * x + y * y);
    const Lanes ay = absolute(y);
    const Lanes ax = absolute(x);
    // One arc cosine a lane, of the ratio its case needs.
    const LaneMask near = ay <= ax;
    const Lanes cosine = select(near, ay, x) / r;
    const Lanes arc = arcCosine(cosine);
    const Lanes nearAxis = splat(kHalfPi) - arc;
    const Lanes nearResult = select(x < splat(0.0), splat(kPi) - nearAxis, nearAxis);
    const Lanes angle = select(near, nearResult, arc);
    return select(r == splat(0.0), splat(0.0), angle);
}

/// xᵀ·Cov·x for P lanes of x, the rows' sums independent of one another.
template <std::size_t P>
THULCARA_HSI_LANES_INLINE Lanes quadraticForm(const double* covariance, const Lanes* x) {
    Lanes row[P];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < P; ++i) row[i] = splat(covariance[i * P]) * x[0];
#pragma GCC unroll 16
    for (std::size_t j = 1; j < P; ++j) {
#pragma GCC unroll 16
        for (std::size_t i = 0; i < P; ++i) row[i] += splat(covariance[i * P + j]) * x[j];
    }
    Lanes form = x[0] * row[0];
#pragma GCC unroll 16
    for (std::size_t i = 1; i < P; ++i) form += x[i] * row[i];
    return form;
}

/// The sum over the headings ψ_k = 2πk/K (K = kHeadingGridHeadings) of each
/// tilt by the harmonics of ψ. The attitude's columns are cos ψ·A + sin ψ·B
/// (north), sin ψ·A − cos ψ·B (east) and D (down) for A = (cθ, sθ·sφ,
/// sθ·cφ), B = (0, −cφ, sφ), D = (−sθ, cθ·sφ, cθ·cφ), so d = S⁻¹·C·field is
/// of harmonics 0 and 1 in ψ, g (products of e and d) of 0, 1 and 2:
/// g = g₀ + g₁c·cos ψ + g₁s·sin ψ + g₂c·cos 2ψ + g₂s·sin 2ψ. Over K > 4
/// equally spaced headings the products of different harmonics sum to zero,
/// so Σ_k gᵀ·Cov·g = K·(g₀ᵀ·Cov·g₀ + ½·Σ of the four others' forms): five
/// forms a tilt instead of K.
template <std::size_t P>
THULCARA_HSI_LANES_INLINE double gridVarianceOf(const GridVarianceRequest& rq) {
    const auto& s = rq.softIron;
    const auto& inverse = rq.inverse;
    const Lanes inverseHorizontal = splat(1.0) / splat(rq.horizontal);
    const Lanes half = splat(0.5);
    Lanes total = splat(0.0);
    for (std::size_t first = 0; first < rq.count; first += kLanes) {
        // Eight tilts by lane (zero tilts past the end give g = 0).
        Lanes sp = splat(0.0), cp = splat(0.0), sr = splat(0.0), cr = splat(0.0);
        const std::size_t valid = std::min<std::size_t>(kLanes, rq.count - first);
        for (std::size_t l = 0; l < valid; ++l) {
            const HeadingTilt& t = rq.tilts[first + l];
            const int lane = static_cast<int>(l);
            sp[lane] = t.sinPitch;
            cp[lane] = t.cosPitch;
            sr[lane] = t.sinRoll;
            cr[lane] = t.cosRoll;
        }
        const Lanes a[3] = {cp, sp * sr, sp * cr};
        const Lanes b[3] = {splat(0.0), -cr, sr};
        const Lanes down[3] = {-sp, cp * sr, cp * cr};
        const Lanes north = splat(rq.field[0]);
        const Lanes vertical = splat(rq.field[2]);
        Lanes d0[3], d1c[3], d1s[3];
        for (std::size_t r = 0; r < 3; ++r) {
            const Lanes i0 = splat(inverse[3 * r]);
            const Lanes i1 = splat(inverse[3 * r + 1]);
            const Lanes i2 = splat(inverse[3 * r + 2]);
            d0[r] = (i0 * down[0] + i1 * down[1] + i2 * down[2]) * vertical;
            d1c[r] = (i0 * a[0] + i1 * a[1] + i2 * a[2]) * north;
            d1s[r] = (i0 * b[0] + i1 * b[1] + i2 * b[2]) * north;
        }
        // e = cos ψ·(−B) + sin ψ·A.
        Lanes g[5][P];
        for (auto& harmonic : g)
            for (std::size_t i = 0; i < P; ++i) harmonic[i] = splat(0.0);
        for (std::size_t j = 0; j < 3; ++j) {
            const Lanes ec = -b[j];
            const Lanes es = a[j];
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t i = rq.index[j][k];
                g[0][i] += half * (ec * d1c[k] + es * d1s[k]) * inverseHorizontal;
                g[1][i] += ec * d0[k] * inverseHorizontal;
                g[2][i] += es * d0[k] * inverseHorizontal;
                g[3][i] += half * (ec * d1c[k] - es * d1s[k]) * inverseHorizontal;
                g[4][i] += half * (ec * d1s[k] + es * d1c[k]) * inverseHorizontal;
            }
        }
        for (std::size_t k = 0; k < 3; ++k) {
            const Lanes c0 = splat(s[k]);
            const Lanes c1 = splat(s[3 + k]);
            const Lanes c2 = splat(s[6 + k]);
            g[1][rq.hardIronOffset + k] = -(-b[0] * c0 + -b[1] * c1 + -b[2] * c2) * inverseHorizontal;
            g[2][rq.hardIronOffset + k] = -(a[0] * c0 + a[1] * c1 + a[2] * c2) * inverseHorizontal;
        }
        const Lanes others = (quadraticForm<P>(rq.covariance, g[1]) +
                              quadraticForm<P>(rq.covariance, g[2])) +
                             (quadraticForm<P>(rq.covariance, g[3]) +
                              quadraticForm<P>(rq.covariance, g[4]));
        total += quadraticForm<P>(rq.covariance, g[0]) + half * others;
    }
    return laneSum(total) * static_cast<double>(kHeadingGridHeadings);
}

THULCARA_HSI_LANES_INLINE double gridVariance(const GridVarianceRequest& rq) {
    return rq.parameters == 9 ? gridVarianceOf<9>(rq) : gridVarianceOf<13>(rq);
}

/// The grid's attitudes by lanes of eight tilts, heading after heading: each
/// attitude matrix entry is headingGrid's product, term for term, so each
/// attitude's difference has the bits of the matrix grid's; the squares are
/// summed lane by lane and the lanes added in laneSum's fixed order.
THULCARA_HSI_LANES_INLINE void gridDifferences(const GridDifferenceRequest& rq, double& squares,
                                               double& largest) {
    constexpr double kDegrees = 180.0 / 3.141592653589793;
    const auto& inverse = rq.inverse;
    const auto& o = rq.other.softIron;
    const auto& oh = rq.other.hardIron;
    const HeadingYaws yaws = headingYaws();
    const double* sinYaw = yaws.sine;
    const double* cosYaw = yaws.cosine;
    Lanes sum = splat(0.0);
    Lanes most = splat(0.0);
    Lanes notANumber = splat(0.0);
    for (std::size_t first = 0; first < rq.count; first += kLanes) {
        // Eight tilts by lane; past the end level ones, left out below.
        double tilt[4][kLanes];
        const std::size_t valid = std::min<std::size_t>(kLanes, rq.count - first);
        for (std::size_t l = 0; l < kLanes; ++l) {
            const HeadingTilt t = l < valid ? rq.tilts[first + l] : HeadingTilt{};
            tilt[0][l] = t.sinPitch;
            tilt[1][l] = t.cosPitch;
            tilt[2][l] = t.sinRoll;
            tilt[3][l] = t.cosRoll;
        }
        Lanes sp, cp, sr, cr;
        std::memcpy(&sp, tilt[0], sizeof sp);
        std::memcpy(&cp, tilt[1], sizeof cp);
        std::memcpy(&sr, tilt[2], sizeof sr);
        std::memcpy(&cr, tilt[3], sizeof cr);
        const Lanes live = select(Lanes{0, 1, 2, 3, 4, 5, 6, 7} < splat(static_cast<double>(valid)),
                                  splat(1.0), splat(0.0));
        // The third column (down) and its part of the field do not turn with
        // the heading.
        const Lanes c6 = -sp;
        const Lanes c7 = cp * sr;
        const Lanes c8 = cp * cr;
        const Lanes down[3] = {c6 * splat(rq.field[2]), c7 * splat(rq.field[2]), c8 * splat(rq.field[2])};
        for (std::size_t k = 0; k < kHeadingGridHeadings; ++k) {
            const Lanes cy = splat(cosYaw[k]);
            const Lanes sy = splat(sinYaw[k]);
            const Lanes c[6] = {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,
                                sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr};
            const Lanes b[3] = {c[0] * splat(rq.field[0]) + down[0], c[1] * splat(rq.field[0]) + down[1],
                                c[2] * splat(rq.field[0]) + down[2]};
            Lanes d[3];
            for (std::size_t j = 0; j < 3; ++j) {
                const Lanes m = (splat(inverse[3 * j]) * b[0] + splat(inverse[3 * j + 1]) * b[1] +
                                 splat(inverse[3 * j + 2]) * b[2]) +
                                splat(rq.referenceHardIron[j]);
                d[j] = m - splat(oh[j]);
            }
            Lanes v[3];
            for (std::size_t j = 0; j < 3; ++j) {
                v[j] = splat(o[3 * j]) * d[0] + splat(o[3 * j + 1]) * d[1] + splat(o[3 * j + 2]) * d[2];
            }
            // Cᵀ·v: north and east components of the other calibration's field.
            const Lanes north = c[0] * v[0] + c[1] * v[1] + c[2] * v[2];
            const Lanes east = c[3] * v[0] + c[4] * v[1] + c[5] * v[2];
            const Lanes difference = absoluteHeading(east, north) * splat(kDegrees) * live;
            sum += difference * difference;
            most = select(difference > most, difference, most);
            notANumber = select(difference == difference, notANumber, splat(1.0));
        }
    }
    squares += laneSum(sum);
    for (int l = 0; l < kLanes; ++l) largest = std::max(largest, most[l]);
    if (laneSum(notANumber) > 0.0) largest = kNaN;  // any NaN is kept
}

#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
__attribute__((target("avx512f"))) double gridVarianceWithAvx512(const GridVarianceRequest& rq) {
    return gridVariance(rq);
}
__attribute__((target("avx2"))) double gridVarianceWithAvx2(const GridVarianceRequest& rq) {
    return gridVariance(rq);
}
__attribute__((target("avx512f"))) void gridDifferencesWithAvx512(const GridDifferenceRequest& rq,
                                                                 double& squares, double& largest) {
    gridDifferences(rq, squares, largest);
}
__attribute__((target("avx2"))) void gridDifferencesWithAvx2(const GridDifferenceRequest& rq,
                                                             double& squares, double& largest) {
    gridDifferences(rq, squares, largest);
}
#endif
double gridVarianceBaseline(const GridVarianceRequest& rq) { return gridVariance(rq); }
void gridDifferencesBaseline(const GridDifferenceRequest& rq, double& squares, double& largest) {
    gridDifferences(rq, squares, largest);
}

}  // namespace

double gridHeadingVariance(const GridVarianceRequest& request) {
#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
    if (__builtin_cpu_supports("avx512f")) return gridVarianceWithAvx512(request);
    if (__builtin_cpu_supports("avx2")) return gridVarianceWithAvx2(request);
#endif
    return gridVarianceBaseline(request);
}

void gridHeadingDifferences(const GridDifferenceRequest& request, double& squares,
                            double& largest) {
#if defined(THULCARA_HSI_QUALITY_PASS_DISPATCH)
    if (__builtin_cpu_supports("avx512f")) {
        gridDifferencesWithAvx512(request, squares, largest);
        return;
    }
    if (__builtin_cpu_supports("avx2")) {
        gridDifferencesWithAvx2(request, squares, largest);
        return;
    }
#endif
    gridDifferencesBaseline(request, squares, largest);
}

void sampleShifts(std::span<const Vec3> readings, const Vec3* gravity, PassRequest& rq) {
    constexpr std::size_t kSample = 63;
    const std::size_t n = readings.size();
    const std::size_t stride = n > kSample ? n / kSample : 1;
    std::vector<double> raw, rawAngle, calibrated, angle, vertical;
    for (std::vector<double>* v : {&raw, &rawAngle, &calibrated, &angle, &vertical}) v->reserve(kSample);
    const auto& s = rq.softIron;
    // The angles' cosines are gathered and their arc cosines taken eight at
    // a time (the lanes give each value's bits alone).
    for (std::size_t i = 0; i < n && raw.size() < kSample; i += stride) {
        const Vec3& m = readings[i];
        const Vec3 g = gravity != nullptr ? gravity[i] : Vec3{0.0, 0.0, 1.0};
        const double gl = std::sqrt((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]);
        const Vec3 up{g[0] / gl, g[1] / gl, g[2] / gl};
        const double mm = std::sqrt((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]);
        raw.push_back(mm);
        rawAngle.push_back(std::clamp(dot(m, up) / mm, -1.0, 1.0));
        const Vec3 d{m[0] - rq.hardIron[0], m[1] - rq.hardIron[1], m[2] - rq.hardIron[2]};
        Vec3 v;
        for (std::size_t j = 0; j < 3; ++j) {
            v[j] = (s[3 * j] * d[0] + s[3 * j + 1] * d[1]) + s[3 * j + 2] * d[2];
        }
        const double vv = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
        calibrated.push_back(vv);
        angle.push_back(std::clamp(dot(v, up) / vv, -1.0, 1.0));
        vertical.push_back(dot(v, up));
    }
    for (std::vector<double>* cosines : {&rawAngle, &angle}) {
        for (std::size_t first = 0; first < cosines->size(); first += kLanes) {
            const std::size_t count = std::min<std::size_t>(kLanes, cosines->size() - first);
            Lanes x = splat(0.0);
            for (std::size_t l = 0; l < count; ++l) x[static_cast<int>(l)] = (*cosines)[first + l];
            const Lanes degrees = arcCosine(x) * splat(kRadiansToDegrees);
            for (std::size_t l = 0; l < count; ++l) (*cosines)[first + l] = degrees[static_cast<int>(l)];
        }
    }
    const auto or0 = [](double x) { return std::isfinite(x) ? x : 0.0; };
    rq.rawShift = or0(medianOf(std::move(raw)));
    rq.rawAngleShift = or0(medianOf(std::move(rawAngle)));
    rq.calibratedShift = or0(medianOf(std::move(calibrated)));
    rq.calibratedAngleShift = or0(medianOf(std::move(angle)));
    rq.verticalShift = or0(medianOf(std::move(vertical)));
}

}  // namespace thulcara::quality
