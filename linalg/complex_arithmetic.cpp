#include "linalg/complex_arithmetic.h"

#include <cmath>

#include "runtime/non_finite.h"
#include "runtime/scalar_math.h"

namespace thulcara {

namespace {

// Parts above this are halved before the modulus is formed (DBL_MAX / 4).
constexpr double kSqrtOverflowGuard = 4.4942328371557893e+307;
constexpr double kSqrtTwo = 1.4142135623730951;

// The rotation rescales its operands by these powers of two while their
// largest part is at least kRotationLarge or at most kRotationSmall, so that
// the squares below neither overflow nor underflow.
constexpr double kRotationLarge = 7.442828536787015e+137;
constexpr double kRotationSmall = 1.3435752215134178e-138;
// |f|² at or below max(|g|², 1) times this takes the branch for tiny f.
constexpr double kRotationTinySquare = 2.004168360008973e-292;
// Finite operands need at most three downward steps; the cap only stops an
// infinite operand from looping forever.
constexpr int kRescaleStepLimit = 20;

double largestPart(Complex f, Complex g) {
    double scale = std::fabs(f.re);
    const double parts[3] = {std::fabs(f.im), std::fabs(g.re), std::fabs(g.im)};
    for (const double part : parts) {
        if (part > scale) {
            scale = part;
        }
    }
    return scale;
}

// Shared body of both rotation variants; r is always formed (it costs a few
// multiplications) and dropped by the variant that does not return it.
void rotation(Complex f, Complex g, double* cs, Complex* sn, Complex* r) {
    double scale = largestPart(f, g);
    Complex fs = f;
    Complex gs = g;
    // > 0: operands scaled down count times; < 0: scaled up -count times.
    int count = 0;
    if (scale >= kRotationLarge) {
        do {
            ++count;
            fs = complexScale(fs, kRotationSmall);
            gs = complexScale(gs, kRotationSmall);
            scale *= kRotationSmall;
        } while (scale >= kRotationLarge && count < kRescaleStepLimit);
    } else if (scale <= kRotationSmall) {
        if ((g.re == 0.0 && g.im == 0.0) || isNotANumber(g.re) || isNotANumber(g.im)) {
            *cs = 1.0;
            *sn = Complex{0.0, 0.0};
            *r = f;
            return;
        }
        do {
            --count;
            fs = complexScale(fs, kRotationLarge);
            gs = complexScale(gs, kRotationLarge);
            scale *= kRotationLarge;
        } while (scale <= kRotationSmall);
    }

    const double f2 = fs.re * fs.re + fs.im * fs.im;
    const double g2 = gs.re * gs.re + gs.im * gs.im;
    const double g2Floor = g2 > 1.0 ? g2 : 1.0;
    if (f2 <= g2Floor * kRotationTinySquare) {
        if (f.re == 0.0 && f.im == 0.0) {
            // The rotation only has to turn g onto the real axis; normalising
            // f by its modulus would be 0/0 here.
            *cs = 0.0;
            *r = Complex{safeHypot(g.re, g.im), 0.0};
            const double d = safeHypot(gs.re, gs.im);
            *sn = Complex{gs.re / d, -gs.im / d};
            return;
        }
        const double f2s = safeHypot(fs.re, fs.im);
        const double g2s = std::sqrt(g2);
        *cs = f2s / g2s;
        // Unit vector along f, formed where its modulus is representable.
        Complex ff;
        const double fLargest = std::fabs(f.re) > std::fabs(f.im) ? std::fabs(f.re) : std::fabs(f.im);
        if (fLargest > 1.0) {
            const double d = safeHypot(f.re, f.im);
            ff = Complex{f.re / d, f.im / d};
        } else {
            const double dr = kRotationLarge * f.re;
            const double di = kRotationLarge * f.im;
            const double d = safeHypot(dr, di);
            ff = Complex{dr / d, di / d};
        }
        *sn = complexMultiply(ff, Complex{gs.re / g2s, -gs.im / g2s});
        *r = complexAdd(complexScale(f, *cs), complexMultiply(*sn, g));
        return;
    }

    const double f2s = std::sqrt(1.0 + g2 / f2);
    Complex rs{f2s * fs.re, f2s * fs.im};
    *cs = 1.0 / f2s;
    const double d = f2 + g2;
    *sn = complexMultiply(Complex{rs.re / d, rs.im / d}, complexConjugate(gs));
    for (; count > 0; --count) {
        rs = complexScale(rs, kRotationLarge);
    }
    for (; count < 0; ++count) {
        rs = complexScale(rs, kRotationSmall);
    }
    *r = rs;
}

}  // namespace

Complex complexSqrt(Complex z) {
    const double x = z.re;
    const double y = z.im;
    if (isNotANumber(x) || isNotANumber(y)) {
        return Complex{kNotANumber, kNotANumber};
    }
    if (y == 0.0) {
        if (x < 0.0) {
            return Complex{0.0, std::sqrt(-x)};
        }
        return Complex{std::sqrt(x), 0.0};
    }
    if (x == 0.0) {
        const double t = std::sqrt(std::fabs(y) / 2.0);
        return y < 0.0 ? Complex{t, -t} : Complex{t, t};
    }
    double t;
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    if (ax > kSqrtOverflowGuard || ay > kSqrtOverflowGuard) {
        const double halfX = 0.5 * ax;
        const double h = safeHypot(halfX, 0.5 * ay);
        if (h > halfX) {
            t = std::sqrt(h) * std::sqrt(halfX / h + 1.0);
        } else {
            t = std::sqrt(h) * kSqrtTwo;
        }
    } else {
        t = std::sqrt((safeHypot(ax, ay) + ax) * 0.5);
    }
    if (x > 0.0) {
        return Complex{t, 0.5 * (y / t)};
    }
    const double signedT = y < 0.0 ? -t : t;
    return Complex{0.5 * (y / signedT), signedT};
}

Complex complexDivide(Complex a, Complex b) {
    if (b.im == 0.0) {
        if (a.im == 0.0) {
            return Complex{a.re / b.re, 0.0};
        }
        if (a.re == 0.0) {
            return Complex{0.0, a.im / b.re};
        }
        return Complex{a.re / b.re, a.im / b.re};
    }
    if (b.re == 0.0) {
        if (a.re == 0.0) {
            return Complex{a.im / b.im, 0.0};
        }
        if (a.im == 0.0) {
            return Complex{0.0, -(a.re / b.im)};
        }
        return Complex{a.im / b.im, -(a.re / b.im)};
    }
    const double absRe = std::fabs(b.re);
    const double absIm = std::fabs(b.im);
    if (absRe > absIm) {
        const double s = b.im / b.re;
        const double d = b.re + s * b.im;
        return Complex{(a.re + s * a.im) / d, (a.im - s * a.re) / d};
    }
    if (absIm == absRe) {
        const double sr = b.re > 0.0 ? 0.5 : -0.5;
        const double si = b.im > 0.0 ? 0.5 : -0.5;
        return Complex{(a.re * sr + a.im * si) / absRe, (a.im * sr - a.re * si) / absRe};
    }
    const double s = b.re / b.im;
    const double d = b.im + s * b.re;
    return Complex{(s * a.re + a.im) / d, (s * a.im - a.re) / d};
}

void complexRotation(Complex f, Complex g, double* cs, Complex* sn, Complex* r) {
    rotation(f, g, cs, sn, r);
}

void complexRotation(Complex f, Complex g, double* cs, Complex* sn) {
    Complex unused;
    rotation(f, g, cs, sn, &unused);
}

}  // namespace thulcara
