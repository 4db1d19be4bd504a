// The two residuals and two Jacobian rows of one measurement, shared by the
// materialised residual model and the fused normal-equation accumulation so
// that both produce the same bits.
#pragma once

namespace thulcara {

/// Number of elements of the calibration state.
inline constexpr int kBulkStateSize = 13;

/// Evaluates measurement m (3 doubles in, raw units) with gravity direction g
/// (3 doubles in, unit vector up, sensor axes) at state (13 doubles in):
/// d = m − h, v = S·d, residuals[0] = b² − |v|², residuals[1] = x12 − v·g;
/// magnitudeRow (13 out) = ∂|v|²/∂x, verticalRow (13 out) = ∂(v·g − x12)/∂x.
/// referenceSquared is b² (gauss²). Outputs must not overlap the inputs.
/// Value is double, or a vector of doubles (eight readings at once, one per
/// lane): every lane then goes through exactly the operations of the scalar
/// code, in the same order, so it gives the same bits.
template <class Value>
inline void evaluateReading(const double* state, const Value* m, const Value* g,
                            double referenceSquared, Value* residuals, Value* magnitudeRow,
                            Value* verticalRow) {
    // State index of S(j, k).
    constexpr int kS[3][3] = {{0, 3, 4}, {5, 1, 6}, {7, 8, 2}};
    const Value d[3] = {m[0] - state[9], m[1] - state[10], m[2] - state[11]};
    Value v[3];
    for (int j = 0; j < 3; ++j) {
        v[j] = (state[kS[j][0]] * d[0] + state[kS[j][1]] * d[1]) + state[kS[j][2]] * d[2];
    }
    residuals[0] = referenceSquared - ((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    residuals[1] = state[12] - ((v[0] * g[0] + v[1] * g[1]) + v[2] * g[2]);
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
            magnitudeRow[kS[j][k]] = 2.0 * v[j] * d[k];
            verticalRow[kS[j][k]] = g[j] * d[k];
        }
    }
    for (int k = 0; k < 3; ++k) {
        magnitudeRow[9 + k] =
            -2.0 * ((state[kS[0][k]] * v[0] + state[kS[1][k]] * v[1]) + state[kS[2][k]] * v[2]);
        verticalRow[9 + k] =
            -((state[kS[0][k]] * g[0] + state[kS[1][k]] * g[1]) + state[kS[2][k]] * g[2]);
    }
    // Value{} is zero in every lane; the sums are exact.
    magnitudeRow[12] = Value{} + 0.0;
    verticalRow[12] = Value{} - 1.0;
}

}  // namespace thulcara
