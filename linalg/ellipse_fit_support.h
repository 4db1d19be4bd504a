// Building blocks of the direct ellipse fit.
#pragma once

#include "thulcara/hsi.h"

namespace thulcara {

/// Resizes the one-dimensional out (in/out) to the element count of in (in)
/// and sets out(i) = safePower(in(i), 2). Returns false, with out left
/// describing no elements, when the storage cannot be allocated. in and out
/// must be different records.
[[nodiscard]] bool squareElements(const emxArray_real_T* in, emxArray_real_T* out);

/// Y (9 doubles out, column-major) = inverse of X (9 doubles in,
/// column-major) by Gaussian elimination with partial pivoting: row 2 leads
/// when |X(2,1)| beats both |X(1,1)| and |X(3,1)|, else row 3 when it beats
/// |X(1,1)|, else row 1; rows 2 and 3 are then exchanged when the remaining
/// |(3,2)| entry is strictly larger than the |(2,2)| entry. No singularity
/// test: a zero pivot gives infinities or NaN. X and Y may alias.
void invert3x3(const double* X, double* Y);

}  // namespace thulcara
