// Starting state of the 2D calibration from an ellipse fit of the levelled
// horizontal field, and the small array helpers it shares with the 2D fit.
#pragma once

#include "thulcara/hsi.h"

namespace thulcara {

/// Number of abscissae at which the fitted conic is sampled.
inline constexpr int kConicSampleCount = 1000;

/// mean (3 doubles out) = sum of each column of array (n × 3, column-major,
/// n its row count, at least 3 columns) in row order, divided by n. n = 0
/// gives 0/0 = NaN in every component.
void columnMean3(const emxArray_real_T* array, double* mean);

/// values (kConicSampleCount doubles out): values[0] = a, values[last] = b and
/// evenly spaced values in between, a + k·((b − a)/999). When b − a could
/// overflow (|b| beyond half the largest double, or a and b of different sign
/// with |a| beyond it) the interior is (a + (b/999)·k) − (a/999)·k instead.
void linearSpacing(double a, double b, double* values);

/// Fills state (13 doubles out, calibration-state layout) with the starting
/// point of the 2D fit: soft iron t·I, hard iron from the centre of the
/// ellipse fitted to the horizontal parts of the readings plus their mean
/// vertical part less the expected vertical field, and element 12 =
/// −Bv/|(Bh, Bv)|.
///
/// magneticMeasurements: n × 3 column-major readings (in, any unit), read
///   with its own row count as stride; count: n as a double (truncated; at
///   most the row count).
/// horizontal, vertical, total: reference field Bh, Bv (positive down) and
///   √(Bh² + Bv²) in gauss (in).
/// meanGravity: 3 doubles in, mean up direction in sensor axes (any length).
///
/// Returns false, leaving state unwritten, when there is nothing to estimate
/// from: no reading (n = 0), no reading with a horizontal part, no ellipse in
/// the fit, no sampled point on the conic, or working storage that cannot be
/// allocated. Non-finite readings are unsupported (they give a non-finite
/// state or one of the failures above).
[[nodiscard]] bool estimateInitialState2d(const emxArray_real_T* magneticMeasurements, double count,
                                          double horizontal, double vertical, double total,
                                          const double* meanGravity, double* state);

}  // namespace thulcara
