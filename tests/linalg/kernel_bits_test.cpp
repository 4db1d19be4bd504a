// The output bits of the 3×3 singular value decomposition and of the 3×3
// eigen-decomposition, pinned on a table of seeded and awkward matrices.
// Every result feeds the C entry points and the object layer, which must
// not change by a single bit, so any change to an operation or its order in
// either kernel shows up here. Each case digests all outputs of all its
// matrices (64-bit FNV-1a over the bit patterns; every NaN is read as one
// pattern, since the payload a NaN meeting another NaN keeps depends on how
// the compiler ordered commuted operands). The kernels use only correctly
// rounded operations (+ − × ÷ and sqrt), so the digests hold on every
// conforming platform.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "linalg/eigen3x3.h"
#include "linalg/svd3x3.h"
#include "runtime/complex_number.h"

namespace thulcara {
namespace {

using Matrix3 = std::array<double, 9>;  // column-major

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The running hash depends on order as well as values: the same numbers added in another order
// give another digest. Each add folds in exactly eight bytes, so the number of values added also
// shapes the result.
struct Digest {
    std::uint64_t value = 0xcbf29ce484222325ULL;
    void add(double x) {
        // The cast keeps the sign of zero, so 0.0 (all bits clear) and -0.0 (top bit set) hash
        // differently, and a kernel that flips the sign of a zero is caught.
        const std::uint64_t bits = std::isnan(x) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(x);
        // Bytes are taken by shifting, lowest first, so the digest does not depend on the byte
        // order of the machine.
        for (int k = 0; k < 8; ++k) {
            // FNV-1a xors the byte in before it multiplies; swapping the two steps gives a
            // different hash. The product wraps modulo 2^64, which is well defined for unsigned
            // integers.
            value ^= (bits >> (8 * k)) & 0xffU;
            value *= 0x100000001b3ULL;
        }
    }
};

// Uniform in [-1, 1) from the top 53 bits: the same numbers on every
// standard library (the standard's distributions are not portable).
double uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1p-53 * 2.0 - 1.0; }

// Small integer in [-4, 4]: products and sums of these are exact.
double smallInteger(std::mt19937_64& rng) { return static_cast<double>(static_cast<int>(rng() % 9) - 4); }

// Takes exactly nine numbers from the generator, in storage order. Callers go on drawing from the
// same generator, so using more or fewer here would alter everything they build afterwards.
Matrix3 randomMatrix(std::mt19937_64& rng) {
    Matrix3 a{};
    for (double& x : a) x = uniform(rng);
    return a;
}

Matrix3 scaled(Matrix3 a, double factor) {
    for (double& x : a) x *= factor;
    return a;
}

Matrix3 diagonal(double a, double b, double c) { return Matrix3{a, 0, 0, 0, b, 0, 0, 0, c}; }

// Householder reflection I − 2·v·vᵀ/(vᵀv) for an integer v: orthogonal to
// rounding, determinant −1, singular values three times (nearly) 1.
Matrix3 reflection(double v1, double v2, double v3) {
    const double v[3] = {v1, v2, v3};
    const double vv = v1 * v1 + v2 * v2 + v3 * v3;
    Matrix3 h{};
    for (int i = 0; i < 3; ++i) {
        // For small integers the product 2·v[i]·v[j] is exact and symmetric in i and j, so h
        // equals its own transpose bit for bit. With v = (0, 3, 4), vv is 25, h[4] = 1 − 18/25 =
        // 0.28, h[5] = h[7] = −24/25 = −0.96 and h[8] = 1 − 32/25 = −0.28. A zero v would divide 0
        // by 0.
        for (int j = 0; j < 3; ++j) h[i + 3 * j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / vv;
    }
    return h;
}

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            // The terms are added in a fixed order of k. Floating-point addition is not
            // associative, so another order could change the last bits of the generated matrices
            // and with them the pinned digests.
            for (int k = 0; k < 3; ++k) sum += a[i + 3 * k] * b[k + 3 * j];
            c[i + 3 * j] = sum;
        }
    }
    return c;
}

// One named family of matrices with its two expected digests. make runs afresh for each kernel's
// test, so it must return the same matrices in the same order every time. Adding, dropping or
// moving a matrix changes both digests.
struct MatrixCase {
    const char* name;
    std::function<std::vector<Matrix3>()> make;
    std::uint64_t svdDigest;
    std::uint64_t eigenDigest;
};

// One generator runs through the whole batch, so matrix n depends on how many numbers the earlier
// ones drew. The output of mt19937_64 for a given seed is fixed by the C++ standard, which keeps
// the batch the same everywhere.
std::vector<Matrix3> seeded(std::uint64_t seed, int count, const std::function<Matrix3(std::mt19937_64&)>& make) {
    std::mt19937_64 rng(seed);
    std::vector<Matrix3> out;
    for (int n = 0; n < count; ++n) out.push_back(make(rng));
    return out;
}

const std::vector<MatrixCase>& matrixCases() {
    static const std::vector<MatrixCase> cases = {
        {"seeded_uniform", [] { return seeded(1, 300, randomMatrix); }, 0xd4bb4cf4d95ab051ULL, 0x36a603799f44dcccULL},
        {"seeded_with_exact_zeros",
         [] {
             return seeded(2, 200, [](std::mt19937_64& rng) {
                 Matrix3 a = randomMatrix(rng);
                 for (double& x : a) {
                     // About one entry in three becomes a zero of either sign. The second draw
                     // happens only when the first is divisible by 3, so the number of draws
                     // varies from matrix to matrix; rewriting this condition would shift all
                     // later entries.
                     if (rng() % 3 == 0) x = rng() % 2 == 0 ? 0.0 : -0.0;
                 }
                 return a;
             });
         },
         0x6d30941e72d85e90ULL, 0xed3a21f7c1db4dd8ULL},
        {"seeded_small_integers",
         [] {
             return seeded(3, 200, [](std::mt19937_64& rng) {
                 Matrix3 a{};
                 for (double& x : a) x = smallInteger(rng);
                 return a;
             });
         },
         0x663059e8aae78a4fULL, 0xec6ac74f5bac4399ULL},
        {"rank_one",
         [] {
             return seeded(4, 50, [](std::mt19937_64& rng) {
                 double x[3], y[3];
                 // The integer factors may all be 0, which gives a zero matrix. Otherwise the
                 // columns are multiples of x only up to rounding, since a product such as 3·y
                 // need not be exact.
                 for (double& v : x) v = smallInteger(rng);
                 for (double& v : y) v = uniform(rng);
                 Matrix3 a{};
                 for (int i = 0; i < 3; ++i)
                     for (int j = 0; j < 3; ++j) a[i + 3 * j] = x[i] * y[j];
                 return a;
             });
         },
         0xfdf6027c7a6bb138ULL, 0xe9ab81e4bc378055ULL},
        {"rank_two_exact",
         [] {
             return seeded(5, 50, [](std::mt19937_64& rng) {
                 Matrix3 a{};
                 for (int k = 0; k < 6; ++k) a[k] = smallInteger(rng);
                 const double p = smallInteger(rng);
                 const double q = smallInteger(rng);
                 // Entries stay within 4·4 + 4·4 = 32 in magnitude, so the third column is an
                 // exact combination of the first two and the rank is at most two. Columns (1, 0,
                 // 3) and (4, 1, −2) with p = 2 and q = −1 give (−2, −1, 8).
                 for (int i = 0; i < 3; ++i) a[i + 6] = p * a[i] + q * a[i + 3];
                 return a;
             });
         },
         0x25fc22da36e759f9ULL, 0x9204a34b199dd1deULL},
        {"repeated_singular_values",
         [] {
             std::vector<Matrix3> out = {diagonal(1, 1, 1),     diagonal(-3, -3, -3), diagonal(2, 2, 1),
                                         diagonal(1, 2, 2),     diagonal(2, -1, 2),   diagonal(5, 0, 5),
                                         Matrix3{0, 1, 0, 0, 0, 1, 1, 0, 0},
                                         Matrix3{0, 0, 1, 0, -1, 0, 1, 0, 0},
                                         reflection(1, 2, 3),   reflection(1, 1, 1),  reflection(0, 3, 4),
                                         multiply(reflection(1, 2, 2), reflection(2, -1, 0))};
             std::mt19937_64 rng(6);
             for (int n = 0; n < 20; ++n) {
                 // Q·diag(d, d, e)·Qᵀ with a reflection Q.
                 // (Drawn one per statement: argument order is unspecified.)
                 const double v1 = smallInteger(rng);
                 const double v2 = smallInteger(rng);
                 // Lies between 1 and 5, so v is never the zero vector and reflection never
                 // divides by zero, even when v1 and v2 are both 0.
                 const double v3 = 1.0 + std::fabs(smallInteger(rng));
                 const double d = uniform(rng);
                 const double e = uniform(rng);
                 const Matrix3 q = reflection(v1, v2, v3);
                 // A reflection is symmetric, so q on the right stands for its own transpose. The
                 // product has eigenvalues d, d, e and singular values |d|, |d|, |e|, up to
                 // rounding.
                 out.push_back(multiply(multiply(q, diagonal(d, d, e)), q));
             }
             return out;
         },
         0x6a6549a2592a4178ULL, 0xb0c4bf21c5f847c9ULL},
        {"negative_determinant",
         [] {
             std::vector<Matrix3> out = {diagonal(-1, 2, 3), diagonal(-1, -2, -3), Matrix3{0, 1, 0, 1, 0, 0, 0, 0, 1}};
             std::mt19937_64 rng(7);
             for (int n = 0; n < 40; ++n) {
                 Matrix3 a = randomMatrix(rng);
                 // Cofactor expansion along the first row, held in a[0], a[3] and a[6]. Only its
                 // sign is used.
                 const double det = a[0] * (a[4] * a[8] - a[7] * a[5]) - a[3] * (a[1] * a[8] - a[7] * a[2]) +
                                    a[6] * (a[1] * a[5] - a[4] * a[2]);
                 if (det > 0.0) {
                     // Negating one column negates the determinant. The column cycles with n, so
                     // the change of sign is not tied to one position.
                     for (int i = 0; i < 3; ++i) a[i + 3 * (n % 3)] = -a[i + 3 * (n % 3)];
                 }
                 out.push_back(a);
             }
             return out;
         },
         0xe0a7dabca864888cULL, 0xc92b8f2216fa71f7ULL},
        {"tiny_scales",
         [] {
             std::vector<Matrix3> out;
             for (const double factor : {1e-150, 1e-280, 1e-300, 1e-308, 0x1p-1060}) {
                 // The seed is the same for each factor, so the same ten matrices recur at every
                 // scale. At 1e-308 and 2^-1060 the entries fall in the subnormal range, where
                 // scaling also rounds away low bits.
                 for (const Matrix3& a : seeded(8, 10, randomMatrix)) out.push_back(scaled(a, factor));
             }
             return out;
         },
         0x395db0c5e4a5601eULL, 0x10139327d1c91dc0ULL},
        {"huge_scales",
         [] {
             std::vector<Matrix3> out;
             for (const double factor : {1e+150, 1e+280, 1e+300, 0x1p+1020}) {
                 // The entries are at most 1 in magnitude before scaling, so even 2^1020 leaves
                 // them finite. Their squares can overflow from 1e+280 upwards, while at 1e+150
                 // they stay near 1e+300.
                 for (const Matrix3& a : seeded(9, 10, randomMatrix)) out.push_back(scaled(a, factor));
             }
             return out;
         },
         0x5aed7d800a21ad80ULL, 0xafc0ba1f3488d4f9ULL},
        {"graded_rows_and_columns",
         [] {
             return seeded(10, 40, [](std::mt19937_64& rng) {
                 const Matrix3 a = randomMatrix(rng);
                 // The choice is drawn after the matrix. A diagonal factor on the left grades the
                 // rows, one on the right grades the columns.
                 return rng() % 2 == 0 ? multiply(diagonal(1e-150, 1.0, 1e+150), a)
                                       : multiply(a, diagonal(1.0, 1e-9, 1e-18));
             });
         },
         0xb1a5c91e440f9325ULL, 0x3280966d532e177aULL},
        {"exact_zeros",
         [] {
             std::vector<Matrix3> out = {Matrix3{}, Matrix3{-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0}};
             for (int k = 0; k < 9; ++k) {
                 Matrix3 single{};
                 // Places a lone nonzero entry in each of the nine positions in turn, positive at
                 // even indices and negative at odd ones.
                 single[k] = k % 2 == 0 ? 1.5 : -2.5;
                 out.push_back(single);
             }
             std::mt19937_64 rng(11);
             for (int k = 0; k < 3; ++k) {
                 Matrix3 zeroColumn = randomMatrix(rng);
                 Matrix3 zeroRow = randomMatrix(rng);
                 for (int i = 0; i < 3; ++i) {
                     zeroColumn[i + 3 * k] = 0.0;
                     zeroRow[k + 3 * i] = -0.0;
                 }
                 out.push_back(zeroColumn);
                 out.push_back(zeroRow);
             }
             // Upper and lower bidiagonal, triangular.
             out.push_back(Matrix3{1, 0, 0, 2, 3, 0, 0, 4, 5});
             out.push_back(Matrix3{1, 2, 0, 0, 3, 4, 0, 0, 5});
             out.push_back(Matrix3{1, 0, 0, 2, 3, 0, 4, 5, 6});
             // Ones just above the diagonal and zeros elsewhere: all eigenvalues are 0 although
             // the singular values are 1, 1 and 0.
             out.push_back(Matrix3{0, 0, 0, 1, 0, 0, 0, 1, 0});
             return out;
         },
         0xe48b4a0d962264acULL, 0x17d4a252e77856faULL},
        {"non_finite_entries",
         [] {
             std::vector<Matrix3> out;
             std::mt19937_64 rng(12);
             for (const double bad : {kNaN, kInf, -kInf}) {
                 // Even indices are the three diagonal entries and the two opposite corners, so
                 // each bad value yields five matrices.
                 for (int k = 0; k < 9; k += 2) {
                     Matrix3 a = randomMatrix(rng);
                     a[k] = bad;
                     out.push_back(a);
                 }
             }
             return out;
         },
         0x272b45e77499890bULL, 0x8185fe962b220540ULL},
    };
    return cases;
}

// One digest runs over the whole family, so a mismatch tells which family changed but not which
// matrix. The order u, s, v is part of the pinned value.
std::uint64_t svdDigest(const std::vector<Matrix3>& matrices) {
    Digest digest;
    for (const Matrix3& a : matrices) {
        double u[9], s[3], v[9];
        computeSvd3x3(a.data(), u, s, v);
        for (const double x : u) digest.add(x);
        for (const double x : s) digest.add(x);
        for (const double x : v) digest.add(x);
    }
    return digest.value;
}

void addEigenDigest(Digest& digest, const Complex* a) {
    // Preset so that info holds a definite value before the call, as it is hashed first.
    double info = -1.0;
    Complex alpha[3], beta[3], v[9];
    computeEigen3x3(a, &info, alpha, beta, v);
    digest.add(info);
    for (const Complex& z : alpha) {
        digest.add(z.re);
        digest.add(z.im);
    }
    for (const Complex& z : beta) {
        digest.add(z.re);
        digest.add(z.im);
    }
    for (const Complex& z : v) {
        digest.add(z.re);
        digest.add(z.im);
    }
}

std::uint64_t eigenDigest(const std::vector<Matrix3>& matrices) {
    Digest digest;
    for (const Matrix3& a : matrices) {
        Complex c[9];
        for (int k = 0; k < 9; ++k) c[k] = Complex{a[k], 0.0};
        addEigenDigest(digest, c);
    }
    return digest.value;
}

class KernelBits : public ::testing::TestWithParam<MatrixCase> {};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it, it would
// dump the bytes of the struct.
void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

TEST_P(KernelBits, SvdReproducesTheRecordedBits) {
    const MatrixCase& c = GetParam();
    const std::uint64_t actual = svdDigest(c.make());
    EXPECT_EQ(actual, c.svdDigest) << c.name << ": digest 0x" << std::hex << actual;
}

TEST_P(KernelBits, EigenReproducesTheRecordedBits) {
    const MatrixCase& c = GetParam();
    const std::uint64_t actual = eigenDigest(c.make());
    EXPECT_EQ(actual, c.eigenDigest) << c.name << ": digest 0x" << std::hex << actual;
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KernelBits, ::testing::ValuesIn(matrixCases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& row) { return std::string(row.param.name); });

// Complex input takes the complex paths of the rotations and the divisions.
TEST(KernelBits, EigenReproducesTheRecordedBitsOnComplexMatrices) {
    std::mt19937_64 rng(13);
    Digest digest;
    for (int n = 0; n < 200; ++n) {
        Complex a[9];
        // Braced initialisers are evaluated left to right, so the real part is drawn first. Every
        // fourth matrix is purely real and draws only nine numbers here.
        for (Complex& z : a) z = Complex{uniform(rng), n % 4 == 0 ? 0.0 : uniform(rng)};
        // Every fifth matrix gets one exact zero at a drawn position; when n is a multiple of 20
        // the matrix is real as well.
        if (n % 5 == 0) a[rng() % 9] = Complex{0.0, 0.0};
        addEigenDigest(digest, a);
    }
    EXPECT_EQ(digest.value, 0x28c3f51cbc6dc432ULL) << "digest 0x" << std::hex << digest.value;
}

}  // namespace
}  // namespace thulcara
