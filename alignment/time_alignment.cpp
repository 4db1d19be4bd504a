#include "alignment/time_alignment.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "linalg/polar_decomposition.h"
#include "models/attitude.h"

namespace thulcara {

namespace {

using Mat3 = std::array<double, 9>;  // column-major, as models/attitude.h

// The kernel is cut at this many standard deviations (weights below 3.4e-4).
constexpr double kKernelCut = 4.0;
// Alternations of the best rotation and the mean field in the spread.
constexpr int kProcrustesRounds = 3;
// Neighbours further apart than this many median intervals are a gap.
constexpr double kGapIntervals = 3.0;

double medianInterval(std::span<const double> time) {
    std::vector<double> d;
    d.reserve(time.size());
    for (std::size_t i = 1; i < time.size(); ++i) d.push_back(time[i] - time[i - 1]);
    if (d.empty()) return 0.0;
    const auto middle = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
    std::nth_element(d.begin(), middle, d.end());
    return *middle;
}

/// Gaussian-weighted mean of values at time tau (σ sigma); false when the
/// window holds no sample.
template <typename Value, std::size_t K>
bool kernelMean(std::span<const double> time, std::span<const Value> values, double tau,
                double sigma, std::array<double, K>& out) {
    const double reach = kKernelCut * sigma;
    auto first = std::lower_bound(time.begin(), time.end(), tau - reach);
    double total = 0.0;
    out.fill(0.0);
    for (auto it = first; it != time.end() && *it <= tau + reach; ++it) {
        const std::size_t k = static_cast<std::size_t>(it - time.begin());
        const double z = (*it - tau) / sigma;
        const double w = std::exp(-0.5 * z * z);
        total += w;
        for (std::size_t c = 0; c < K; ++c) out[c] += w * values[k][c];
    }
    if (!(total > 0.0)) return false;
    for (double& v : out) v /= total;
    return true;
}

struct Spread {
    std::span<const double> time;
    std::span<const Vec3> calibrated;
    std::vector<Mat3> attitude;  // kernel-smoothed C at the evaluation times (full vector)
    std::vector<Vec3> gravity;   // kernel-smoothed g at the evaluation times (vertical only)
    std::vector<std::size_t> used;
    double sigma = 0.0;
    // Working storage, reused by every evaluation.
    mutable std::vector<Vec3> u;
    mutable std::vector<Vec3> f;

    /// Mean |f − f̄|² at shift lag. With the full attitude, f = Cᵀ·R·u with
    /// the constant rotation R that fits best (a mounting rotation between
    /// the magnetometer's and the attitude's axes, or the rough
    /// calibration's missing rotation, would otherwise be traded for a lag):
    /// R and f̄ alternate as Procrustes rotation R = polar factor of
    /// Σ (C·f̄)·uᵀ and mean f̄ = mean Cᵀ·R·u, kProcrustesRounds times.
    double at(double lag) const {
        const bool full = !attitude.empty();
        const std::size_t n = used.size();
        u.resize(n);
        f.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            std::array<double, 3> value{};
            (void)kernelMean<Vec3, 3>(time, calibrated, time[used[j]] + lag, sigma, value);
            u[j] = value;
        }
        Vec3 mean{};
        if (full) {
            double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // column-major
            for (int round = 0; round <= kProcrustesRounds; ++round) {
                mean = {};
                for (std::size_t j = 0; j < n; ++j) {
                    Vec3 ru{};
                    for (int r = 0; r < 3; ++r) {
                        ru[static_cast<std::size_t>(r)] =
                            rotation[r] * u[j][0] + rotation[r + 3] * u[j][1] + rotation[r + 6] * u[j][2];
                    }
                    // f = Cᵀ·(R·u), C column-major: (Cᵀv)_r = column r of C · v.
                    const Mat3& c = attitude[j];
                    for (int r = 0; r < 3; ++r) {
                        f[j][static_cast<std::size_t>(r)] =
                            c[3 * r] * ru[0] + c[3 * r + 1] * ru[1] + c[3 * r + 2] * ru[2];
                    }
                    for (std::size_t k = 0; k < 3; ++k) mean[k] += f[j][k];
                }
                for (double& m : mean) m /= static_cast<double>(n);
                if (round == kProcrustesRounds) break;
                double m3[9] = {};
                for (std::size_t j = 0; j < n; ++j) {
                    const Mat3& c = attitude[j];
                    double cf[3];
                    for (int r = 0; r < 3; ++r) cf[r] = c[r] * mean[0] + c[r + 3] * mean[1] + c[r + 6] * mean[2];
                    for (int r = 0; r < 3; ++r)
                        for (int k = 0; k < 3; ++k) m3[r + 3 * k] += cf[r] * u[j][static_cast<std::size_t>(k)];
                }
                double symmetric[9];
                (void)polarDecomposition3x3(m3, rotation, symmetric);
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                const Vec3& g = gravity[j];
                f[j] = {g[0] * u[j][0] + g[1] * u[j][1] + g[2] * u[j][2], 0.0, 0.0};
                mean[0] += f[j][0];
            }
            mean[0] /= static_cast<double>(n);
        }
        double sum = 0.0;
        for (const Vec3& v : f) {
            for (std::size_t k = 0; k < 3; ++k) sum += (v[k] - mean[k]) * (v[k] - mean[k]);
        }
        return sum / static_cast<double>(n);
    }
};

double angleBetweenAttitudes(const Mat3& a, const Mat3& b) {
    // trace(B·Aᵀ) = Σ a_ij b_ij.
    double trace = 0.0;
    for (int k = 0; k < 9; ++k) trace += a[static_cast<std::size_t>(k)] * b[static_cast<std::size_t>(k)];
    return std::acos(std::clamp(0.5 * (trace - 1.0), -1.0, 1.0));
}

}  // namespace

bool isStrictlyIncreasing(std::span<const double> time) {
    for (std::size_t i = 0; i < time.size(); ++i) {
        if (!std::isfinite(time[i])) return false;
        if (i > 0 && !(time[i] > time[i - 1])) return false;
    }
    return true;
}

LagEstimate estimateLag(std::span<const double> time, std::span<const Vec3> calibrated,
                        std::span<const Vec3> yawPitchRoll, std::span<const Vec3> gravity,
                        const LagSearchOptions& options) {
    LagEstimate estimate;
    const bool full = !yawPitchRoll.empty();
    const std::size_t n = calibrated.size();
    if (time.size() != n || (full ? yawPitchRoll.size() : gravity.size()) != n) {
        estimate.reason = "the streams differ in length";
        return estimate;
    }
    if (!isStrictlyIncreasing(time)) {
        estimate.reason = "the time column is not strictly increasing";
        return estimate;
    }
    const double dt = medianInterval(time);
    if (!(dt > 0.0) || n < 50) {
        estimate.reason = "too few samples";
        return estimate;
    }
    for (const Vec3& u : calibrated) {
        if (!std::isfinite(u[0]) || !std::isfinite(u[1]) || !std::isfinite(u[2])) {
            estimate.reason = "the calibrated readings are not finite";
            return estimate;
        }
    }

    Spread spread;
    spread.time = time;
    spread.calibrated = calibrated;
    spread.sigma = std::max(1.0, options.kernelSamples) * dt;
    const double margin = options.maximumLag + kKernelCut * spread.sigma;

    std::vector<Mat3> c;
    if (full) {
        c.resize(n);
        for (std::size_t i = 0; i < n; ++i) buildAttitudeMatrix(yawPitchRoll[i].data(), c[i].data());
    }
    // Rotation rate of the log, and the median rotation between samples.
    double rate2 = 0.0;
    std::size_t rateCount = 0;
    std::vector<double> steps;
    steps.reserve(n);
    for (std::size_t i = 1; i < n; ++i) {
        const double step = time[i] - time[i - 1];
        if (step > kGapIntervals * dt) continue;
        double angle = 0.0;
        if (full) {
            angle = angleBetweenAttitudes(c[i - 1], c[i]);
        } else {
            const Vec3& a = gravity[i - 1];
            const Vec3& b = gravity[i];
            const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
            const Vec3 cross{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
            angle = std::atan2(std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]), dot);
        }
        if (std::isfinite(angle)) {
            rate2 += (angle / step) * (angle / step);
            ++rateCount;
            steps.push_back(angle);
        }
    }
    if (!steps.empty()) {
        const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
        std::nth_element(steps.begin(), middle, steps.end());
        if (*middle > options.maximumStep) {
            estimate.reason = "the attitude changes too much between samples to interpolate";
            return estimate;
        }
    }
    estimate.rmsRate = rateCount > 0 ? std::sqrt(rate2 / static_cast<double>(rateCount)) : 0.0;
    if (!(estimate.rmsRate >= options.minimumRate)) {
        estimate.reason = "too little motion to estimate the lag";
        return estimate;
    }

    // The same samples for every shift: those whose kernel windows stay
    // inside the log at the largest shift; of them at most
    // maximumEvaluationSamples, evenly spaced over the log, so that the cost
    // of the search does not grow with the log's length (the kernel means
    // still use every reading near each evaluation time).
    std::vector<std::size_t> eligible;
    for (std::size_t i = 0; i < n; ++i) {
        if (time[i] - margin < time.front() || time[i] + margin > time.back()) continue;
        eligible.push_back(i);
    }
    const std::size_t limit = std::max<std::size_t>(options.maximumEvaluationSamples, 50);
    if (eligible.size() > limit) {
        std::vector<std::size_t> spaced(limit);
        for (std::size_t j = 0; j < limit; ++j) {
            spaced[j] = eligible[static_cast<std::size_t>(
                (static_cast<unsigned long long>(j) * eligible.size()) / limit)];
        }
        eligible = std::move(spaced);
    }
    for (const std::size_t i : eligible) {
        const double t = time[i];
        if (full) {
            std::array<double, 9> m{};
            (void)kernelMean<Mat3, 9>(time, std::span<const Mat3>(c), t, spread.sigma, m);
            spread.attitude.push_back(m);
        } else {
            std::array<double, 3> g{};
            (void)kernelMean<Vec3, 3>(time, gravity, t, spread.sigma, g);
            spread.gravity.push_back(g);
        }
        spread.used.push_back(i);
    }
    if (spread.used.size() < 50) {
        estimate.reason = "the log is too short for the lag search";
        return estimate;
    }

    // Coarse grid over the range, then a golden-section search of the
    // bracket about the best grid point (the spread is smooth and has one
    // minimum within a grid step there: its width is set by the motion,
    // many samples long) down to fineStep.
    const int coarse = static_cast<int>(std::lround(options.maximumLag / options.coarseStep));
    std::vector<double> grid(static_cast<std::size_t>(2 * coarse + 1));
    int bestIndex = coarse;
    estimate.spreadAtZero = spread.at(0.0);
    grid[static_cast<std::size_t>(coarse)] = estimate.spreadAtZero;
    for (int k = -coarse; k <= coarse; ++k) {
        const std::size_t slot = static_cast<std::size_t>(k + coarse);
        grid[slot] = k == 0 ? estimate.spreadAtZero : spread.at(k * options.coarseStep);
        if (grid[slot] < grid[static_cast<std::size_t>(bestIndex)]) bestIndex = k + coarse;
    }
    if (bestIndex == 0 || bestIndex == 2 * coarse) {
        estimate.reason = "the spread is smallest at the edge of the search range";
        return estimate;
    }
    const double best = (bestIndex - coarse) * options.coarseStep;
    // Golden-section search of [a, b] = the best grid point ± one step; the
    // spread is known at a, x1, x2, b throughout.
    constexpr double kGolden = 0.6180339887498949;  // (√5 − 1) / 2
    double a = best - options.coarseStep;
    double b = best + options.coarseStep;
    double fa = grid[static_cast<std::size_t>(bestIndex - 1)];
    double fb = grid[static_cast<std::size_t>(bestIndex + 1)];
    double x1 = b - kGolden * (b - a);
    double x2 = a + kGolden * (b - a);
    double f1 = spread.at(x1);
    double f2 = spread.at(x2);
    while (b - a > options.fineStep) {
        if (f1 <= f2) {
            b = x2;
            fb = f2;
            x2 = x1;
            f2 = f1;
            x1 = b - kGolden * (b - a);
            f1 = spread.at(x1);
        } else {
            a = x1;
            fa = f1;
            x1 = x2;
            f1 = f2;
            x2 = a + kGolden * (b - a);
            f2 = spread.at(x2);
        }
    }
    // A parabola through the better inner point and its two neighbours
    // ends the search: the estimate then moves smoothly with the spread's
    // values instead of jumping with a comparison of two nearly equal ones.
    const bool left = f1 <= f2;
    const double p0 = left ? a : x1, p1 = left ? x1 : x2, p2 = left ? x2 : b;
    const double v0 = left ? fa : f1, v1 = left ? f1 : f2, v2 = left ? f2 : fb;
    double lag = p1;
    double minimum = v1;
    const double d0 = p1 - p0, d2 = p2 - p1;
    const double denominator = d0 * (v1 - v2) + d2 * (v1 - v0);
    if (denominator < 0.0 && d0 > 0.0 && d2 > 0.0) {
        const double shift = 0.5 * (d0 * d0 * (v1 - v2) - d2 * d2 * (v1 - v0)) / denominator;
        if (std::fabs(shift) <= std::max(d0, d2)) lag = p1 - shift;
    }
    if (options.resolution > 0.0) lag = std::round(lag / options.resolution) * options.resolution;
    // The minimum must be distinct: the spread two samples away rises by at
    // least minimumRise relative to the minimum.
    const double rise = 0.5 * (spread.at(lag - 2.0 * dt) + spread.at(lag + 2.0 * dt)) / minimum - 1.0;
    estimate.spreadAtLag = minimum;
    if (!(rise >= options.minimumRise)) {
        estimate.reason = "the spread hardly changes with the shift (too little motion)";
        estimate.lagSeconds = lag;
        return estimate;
    }
    estimate.ok = true;
    estimate.lagSeconds = lag;
    return estimate;
}

std::vector<Vec3> resampleReadings(std::span<const double> time, std::span<const Vec3> readings,
                                   double lag, std::vector<std::size_t>& kept) {
    kept.clear();
    std::vector<Vec3> out;
    if (time.size() != readings.size() || time.empty()) return out;
    const double dt = medianInterval(time);
    out.reserve(readings.size());
    for (std::size_t i = 0; i < time.size(); ++i) {
        const double tau = time[i] + lag;
        if (tau < time.front() || tau > time.back()) continue;
        auto upper = std::upper_bound(time.begin(), time.end(), tau);
        std::size_t hi = static_cast<std::size_t>(upper - time.begin());
        if (hi == time.size()) hi = time.size() - 1;  // tau == the last time
        const std::size_t lo = hi == 0 ? 0 : hi - 1;
        const double span = time[hi] - time[lo];
        if (hi != lo && span > kGapIntervals * dt) continue;
        const double w = hi == lo || !(span > 0.0) ? 0.0 : (tau - time[lo]) / span;
        Vec3 v = readings[lo];
        // At w = 0 the reading is taken as it is (a non-finite neighbour
        // must not leak into it).
        if (w > 0.0) {
            for (std::size_t k = 0; k < 3; ++k) v[k] = readings[lo][k] + w * (readings[hi][k] - readings[lo][k]);
        }
        out.push_back(v);
        kept.push_back(i);
    }
    return out;
}

}  // namespace thulcara
