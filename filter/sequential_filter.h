// Sequential 3D calibration: an extended Kalman filter over the 13-element
// calibration state, one magnetic reading and one gravity measurement a step.
//
// State layout (also the parameter vector of the bulk calibrations):
//   0..8  S(0,0), S(1,1), S(2,2), S(0,1), S(0,2), S(1,0), S(1,2), S(2,0), S(2,1)
//   9..11 hard-iron offset h (units of the readings)
//   12    d, the expected dot product of the calibrated field with gravity
// The calibrated field of a raw reading m is v = S·(m − h). The filter drives
// |v| towards 1 and v·a towards d, with two pseudo-measurements per step.
// The caller holds the state and the 13×13 column-major covariance.
#pragma once

namespace thulcara {

inline constexpr int kStateSize = 13;
inline constexpr int kCovarianceSize = kStateSize * kStateSize;

/// Writes the initial state (13 doubles) and covariance (169 doubles).
void initializeFilter(double* state, double* covariance);

/// One filter step. magnetic (3, raw units) and gravity (3, used as given,
/// not normalised) are read; state (13) is read completely before updatedState
/// (13) is written, so the two may be the same array; covariance (169) is read
/// as the prior and overwritten with the prior for the next step. Neither
/// state array may overlap covariance. Fixed size, no allocation.
void runFilterStep(const double* magnetic, const double* gravity, const double* state,
                   double* covariance, double* updatedState);

/// runFilterStep on the baseline instruction set, whatever the processor
/// offers: the same bits as runFilterStep, which takes wider vectors where the
/// processor has them.
void runFilterStepBaseline(const double* magnetic, const double* gravity, const double* state,
                           double* covariance, double* updatedState);

/// The filter's measurement model at a state: predicted (2 doubles out) holds
/// p1 = |v|² and p2 = a·v − x12 for v = S·(m − h); jacobian (2 × 13 out,
/// row-major: jacobian[r·13 + i] = ∂p_r/∂x_i) their derivatives.
void computePseudoMeasurements(const double* magnetic, const double* gravity, const double* state,
                               double* predicted, double* jacobian);

/// Writes S row by row into hsiMatrix (9) and h into hsiVector (3).
void extractHsi(const double* state, double* hsiMatrix, double* hsiVector);

}  // namespace thulcara
