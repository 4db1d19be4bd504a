// Complex scalar kernels of the 3×3 eigensolver: arithmetic, principal square
// root, Smith division and the complex plane rotation.
#pragma once

#include <cmath>

#include "runtime/complex_number.h"

namespace thulcara {

// The elementary operations are inline: they run in the innermost loops of
// the eigensolver, where a call per operation would dominate its cost.

/// a + b, a − b and a·b (textbook formulas, no scaling).
inline Complex complexAdd(Complex a, Complex b) { return Complex{a.re + b.re, a.im + b.im}; }
inline Complex complexSubtract(Complex a, Complex b) { return Complex{a.re - b.re, a.im - b.im}; }
inline Complex complexMultiply(Complex a, Complex b) {
    return Complex{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

/// Complex conjugate of z.
inline Complex complexConjugate(Complex z) { return Complex{z.re, -z.im}; }

/// z multiplied by the real factor k (both parts).
inline Complex complexScale(Complex z, double k) { return Complex{z.re * k, z.im * k}; }

/// |re z| + |im z|: the cheap modulus used by the QZ tests.
inline double complexAbs1(Complex z) { return std::fabs(z.re) + std::fabs(z.im); }

/// Principal square root of z (result has re >= 0). Purely real or purely
/// imaginary z take exact branches; a NaN part gives NaN + i·NaN; parts beyond
/// 4.49e307 are halved first so the modulus cannot overflow. Infinite parts
/// are outside its domain (the eigensolver never passes them).
Complex complexSqrt(Complex z);

/// a / b by Smith's method. When b is purely real or purely imaginary the
/// parts are divided directly and a part of a that is exactly zero yields an
/// exact +0 part; when |re b| = |im b| the divisor is replaced by ±0.5 parts.
/// Division by 0 gives infinities or NaN as IEEE division does.
Complex complexDivide(Complex a, Complex b);

/// Plane rotation (cs, sn) with real cs >= 0 and complex sn such that
/// cs·f + sn·g = r and −conj(sn)·f + cs·g = 0, cs² + |sn|² = 1, computed
/// with rescaling so that no intermediate square overflows or underflows.
/// f = 0 with g ≠ 0 gives cs = 0, sn = conj(g)/|g|, r = |g|; g = 0 gives
/// cs = 1, sn = 0, r = f. cs, sn, r: out, must not alias each other.
void complexRotation(Complex f, Complex g, double* cs, Complex* sn, Complex* r);

/// The same rotation without r.
void complexRotation(Complex f, Complex g, double* cs, Complex* sn);

}  // namespace thulcara
