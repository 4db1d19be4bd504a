// The bulk fit's normal equations with fused multiply-adds: an opt-in of the
// high-level C++ API, never taken by the C entry points or the object layer.
//
// accumulateNormalEquations (normal_equations.h) keeps the bits of the plain
// column dot products: every sum runs over the 2N Jacobian rows in order,
// with a separate multiply and add. That order ties each sum to one vector
// lane, so its lanes run across the entries of a row and a 14-wide row pays
// for padding. Here the lanes run across readings instead: lane l of a
// vector sums the rows of readings l, l + W, l + 2W, … (W = 8 with AVX-512,
// 4 with AVX2), each product is fused into its sum, and the W partial sums
// are added at the end. Column 12 of the Jacobian is the constant 0
// (magnitude rows) or −1 (vertical rows), so its entries are plain sums of
// the vertical rows and the reading count. Every multiply-add done is one the
// normal equations need (91 per row); the Jacobian rows are built for W
// readings at a time into a block of 96 readings' rows that stays in the
// first-level cache, and tiles of the sums, held in registers, pass over it
// (the column-12 additions ride along in the same passes).
//
// The results differ from the exact path's only by rounding: the partial
// sums and the fused products round differently. The fit's state stays
// within 1e-12 relative of the exact path's on realistic sets (tested).
#pragma once

#include "thulcara/hsi.h"

namespace thulcara {

/// Which lanes accumulateNormalEquationsFma uses on this processor: 8
/// (AVX-512F with FMA), 4 (AVX2 with FMA), or 0 where there is no fused
/// multiply-add and it takes accumulateNormalEquations instead.
int fusedMultiplyAddLanes();

/// The normal matrix (169 out, column-major), right side (13 out) and Σ r²
/// (returned) of one Gauss–Newton iteration, as accumulateNormalEquations
/// with the same arguments, but with fused multiply-adds and readings in the
/// lanes (see above). No allocation.
double accumulateNormalEquationsFma(const double* state, const emxArray_real_T* magneticMeasurements,
                                    const emxArray_real_T* gravityDirections,
                                    double referenceIntensity, double* normalMatrix,
                                    double* rightSide);

/// accumulateNormalEquationsFma on a chosen lane count (8, 4; anything else:
/// accumulateNormalEquations), for tests and benchmarks that compare them.
/// The caller makes sure the processor has the lanes it asks for.
double accumulateNormalEquationsFmaWith(int lanes, const double* state,
                                        const emxArray_real_T* magneticMeasurements,
                                        const emxArray_real_T* gravityDirections,
                                        double referenceIntensity, double* normalMatrix,
                                        double* rightSide);

}  // namespace thulcara
