// A long check, outside the test suite, that the sine–cosine kernel
// (models/sine_cosine.h) returns the C library's bits: seeded random angles
// in batches, every value compared with std::sin and std::cos.
//
//   thulcara_hsi_sine_cosine_check [ATTITUDES [OTHERS [LANES [SEED]]]]
//
// ATTITUDES angles (default 1e9) are uniform over [−π, π]; OTHERS (default
// 1e8) are spread over the rest: a quarter uniform over ±2^20, a quarter
// log-uniform in magnitude from 2^-30 to 2^22, a quarter within 1e-6 of a
// multiple of π/4 up to 2^12, a quarter random bit patterns (any double,
// NaNs and infinities included). LANES is 8 or 4 (default: the widest).
// Prints the counts, the share taken from the C library, every mismatch
// (at most 20 of them) and the time; exits 1 on any mismatch.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "models/sine_cosine.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr std::size_t kBatch = 1 << 16;

struct Tally {
    std::int64_t angles = 0;
    std::int64_t fromLibrary = 0;
    std::int64_t mismatches = 0;
};

void check(int lanes, const std::vector<double>& x, std::vector<double>& s, std::vector<double>& c,
           Tally& tally) {
    const auto n = static_cast<std::int64_t>(x.size());
    tally.fromLibrary += thulcara::sineAndCosineOnLanes(lanes, x.data(), n, s.data(), c.data());
    tally.angles += n;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double sine = std::sin(x[i]);
        const double cosine = std::cos(x[i]);
        if (std::bit_cast<std::uint64_t>(sine) != std::bit_cast<std::uint64_t>(s[i]) ||
            std::bit_cast<std::uint64_t>(cosine) != std::bit_cast<std::uint64_t>(c[i])) {
            if (tally.mismatches < 20) {
                std::printf("MISMATCH x = %a: sin %a (C library %a), cos %a (C library %a)\n", x[i],
                            s[i], sine, c[i], cosine);
            }
            ++tally.mismatches;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto attitudes = static_cast<std::int64_t>(argc > 1 ? std::atof(argv[1]) : 1e9);
    const auto others = static_cast<std::int64_t>(argc > 2 ? std::atof(argv[2]) : 1e8);
    const int lanes = argc > 3 ? std::atoi(argv[3]) : thulcara::sineCosineLanes();
    const auto seed = static_cast<std::uint64_t>(argc > 4 ? std::atoll(argv[4]) : 20261225);
    std::printf("kernel lanes available %d, checking on %d, seed %llu\n",
                thulcara::sineCosineLanes(), lanes, static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    std::vector<double> x(kBatch);
    std::vector<double> s(kBatch);
    std::vector<double> c(kBatch);
    const auto started = std::chrono::steady_clock::now();

    Tally attitude;
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    for (std::int64_t done = 0; done < attitudes; done += static_cast<std::int64_t>(kBatch)) {
        x.resize(static_cast<std::size_t>(std::min<std::int64_t>(attitudes - done, kBatch)));
        for (double& v : x) v = angle(random);
        check(lanes, x, s, c, attitude);
    }

    Tally other;
    std::uniform_real_distribution<double> wide(-0x1p20, 0x1p20);
    std::uniform_real_distribution<double> exponent(-30.0, 22.0);
    std::uniform_int_distribution<int> multiple(-5215, 5215);  // |k·π/4| ≤ 2^12
    std::uniform_real_distribution<double> offset(-1e-6, 1e-6);
    for (std::int64_t done = 0; done < others; done += static_cast<std::int64_t>(kBatch)) {
        x.resize(static_cast<std::size_t>(std::min<std::int64_t>(others - done, kBatch)));
        for (std::size_t i = 0; i < x.size(); ++i) {
            const std::uint64_t bits = random();
            switch (bits & 3u) {
                case 0: x[i] = wide(random); break;
                case 1: x[i] = std::copysign(std::exp2(exponent(random)), (bits & 4u) ? 1.0 : -1.0); break;
                case 2: x[i] = multiple(random) * (kPi / 4.0) + offset(random); break;
                default: x[i] = std::bit_cast<double>(random()); break;
            }
        }
        check(lanes, x, s, c, other);
    }

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const auto& [name, t] : {std::pair<const char*, const Tally&>{"attitude range", attitude},
                                  std::pair<const char*, const Tally&>{"elsewhere", other}}) {
        std::printf("%-15s %lld angles, %lld values from the C library (%.3f %%), %lld mismatches\n",
                    name, static_cast<long long>(t.angles), static_cast<long long>(t.fromLibrary),
                    t.angles > 0 ? 100.0 * static_cast<double>(t.fromLibrary) / (2.0 * static_cast<double>(t.angles)) : 0.0,
                    static_cast<long long>(t.mismatches));
    }
    std::printf("time %.1f s\n", seconds);
    return attitude.mismatches + other.mismatches == 0 ? 0 : 1;
}
