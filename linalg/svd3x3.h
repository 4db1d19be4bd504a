// Full singular value decomposition of a real 3×3 matrix, A = U·diag(s)·Vᵀ.
#pragma once

namespace thulcara {

/// A (9 doubles in, column-major, not modified); U, V (9 doubles out,
/// column-major, column k belonging to s[k]); s (3 doubles out, descending and
/// non-negative after normal convergence). Fixed size, no allocation.
void computeSvd3x3(const double* A, double* U, double* s, double* V);

}  // namespace thulcara
