// Time alignment of the magnetic stream to the attitude stream.
//
// A magnetometer whose readings lag the attitude by L seconds reports at
// time t the field of the attitude at t − L; every attitude-aided fit then
// pairs a reading with the wrong attitude, and the error grows with the
// rotation rate. The lag is estimated from the log alone, with no heading
// reference: for a constant field, the field expressed in the local-level
// frame,
//
//     fᵢ(L) = Cᵢᵀ · u(tᵢ + L)      (u: a calibrated reading, C: the attitude),
//
// is constant at the right L, so the estimate is the L that minimises the
// spread Σ |fᵢ(L) − f̄(L)|². A constant rotation R between the magnetometer's
// and the attitude's axes would add spread that a shift partly offsets, so
// the spread is taken at the best such rotation, fᵢ = Cᵢᵀ·R·u (orthogonal
// Procrustes: P. H. Schönemann, "A generalized solution of the orthogonal
// Procrustes problem", Psychometrika 31, 1966); a lag, whose effect follows
// the motion, cannot be absorbed by a constant R. With gravity only
// (accelerometer attitude), the vertical component gᵢ·u(tᵢ + L) is used
// instead.
//
// Interpolation must not bias the estimate. Linear interpolation at a
// half-sample shift averages two readings and halves their noise variance,
// so a spread minimised over shifts drifts towards half samples. Both
// streams are therefore resampled with the same Gaussian kernel of standard
// deviation σ ≥ one sample interval: its noise reduction Σw²/(Σw)² varies
// with the fractional position by about exp(−2π²σ²/Δt²) < 3·10⁻⁹, and the
// two streams share its (zero-phase) smoothing of the signal, so neither
// the noise nor the signal's smoothing depends on the shift. The search
// runs over a coarse grid and is refined by a golden-section search of the
// bracket about the best grid point. The spread is evaluated at a bounded,
// evenly spaced subset of the samples, so the search's cost does not grow
// with the log's length.
//
// The calibrated readings the estimate uses only need to be roughly right
// (the attitude-free ellipsoid fit suffices): a rotation or scale error adds
// spread that hardly depends on L.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "thulcara/types.hpp"

namespace thulcara {

struct LagSearchOptions {
    double maximumLag = 0.1;       ///< search range ±maximumLag (seconds)
    double coarseStep = 0.005;     ///< grid step (seconds)
    double fineStep = 0.00002;     ///< width (seconds) the golden-section search ends at
    /// The estimate is rounded to a multiple of this (seconds). The search
    /// ends at a minimum, where a last-bit difference in the spread (math
    /// libraries round sin, cos and exp differently) moves the estimate by
    /// about its square root; the rounding makes every platform apply the
    /// same lag. 10 µs is far below the lag's own uncertainty.
    double resolution = 0.00001;
    /// Most samples the spread is evaluated at (evenly spaced over the log):
    /// bounds the search's cost whatever the log's length.
    std::size_t maximumEvaluationSamples = 4096;
    double kernelSamples = 1.0;    ///< Gaussian σ in median sample intervals (≥ 1)
    double minimumRate = 0.1;      ///< RMS rotation rate (rad/s) below which the log has too little motion
    double minimumRise = 0.002;    ///< relative rise of the spread 2 samples from the minimum
    /// Median rotation between consecutive samples (rad) above which the
    /// attitude is not a sampled motion (independent orientations, or too
    /// fast for interpolation) and no lag is estimated.
    double maximumStep = 0.25;
};

struct LagEstimate {
    bool ok = false;           ///< false: no estimate (reason says why)
    double lagSeconds = 0.0;   ///< positive: the magnetic readings lag the attitude
    double spreadAtLag = 0.0;  ///< mean |f − f̄|² at the estimate (gauss²)
    double spreadAtZero = 0.0; ///< the same at zero shift
    double rmsRate = 0.0;      ///< RMS rotation rate of the log (rad/s)
    std::string reason;
};

/// Estimates the lag of calibrated (in, gauss-scaled readings, one per sample)
/// behind the attitude given as yaw/pitch/roll (in, radians; full-vector
/// spread) or, when yawPitchRoll is empty, gravity (in, unit up; vertical
/// spread). time (in, seconds, strictly increasing, same count).
[[nodiscard]] LagEstimate estimateLag(std::span<const double> time,
                                      std::span<const Vec3> calibrated,
                                      std::span<const Vec3> yawPitchRoll,
                                      std::span<const Vec3> gravity,
                                      const LagSearchOptions& options);

/// Readings resampled onto the attitude's times: reading at tᵢ + lag by
/// linear interpolation between its two neighbours (positive lag: readings
/// lag the attitude). Samples whose shifted time falls outside the log or
/// into a gap (neighbours more than 3 median intervals apart) are left out;
/// kept (out) receives the index of each sample returned.
[[nodiscard]] std::vector<Vec3> resampleReadings(std::span<const double> time,
                                                 std::span<const Vec3> readings, double lag,
                                                 std::vector<std::size_t>& kept);

/// True when time holds finite, strictly increasing values.
[[nodiscard]] bool isStrictlyIncreasing(std::span<const double> time);

}  // namespace thulcara
