// Direct least-squares fit of an ellipse A·x² + B·x·y + C·y² + D·x + E·y + F = 0
// to planar points.
#pragma once

#include "thulcara/hsi.h"

namespace thulcara {

/// x, y: one-dimensional records of N points (in). coefficients (out) is
/// resized to 6 × k, k = 0…3, column j holding (A, B, C, D, E, F) of candidate
/// j. k = 0 (no column to read) for degenerate points, non-convergence, or when
/// working storage cannot be allocated.
void fitEllipse(const emxArray_real_T* x, const emxArray_real_T* y, emxArray_real_T* coefficients);

}  // namespace thulcara
