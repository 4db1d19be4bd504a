// Shared pieces of the fuzz harnesses: turning fuzzer bytes into doubles,
// integers and measurement sets, guarded output buffers, and the checks every
// harness makes after a call (guards intact, every output written, inputs
// unchanged). A failed check prints what failed and traps, so libFuzzer keeps
// the input as a crash reproducer.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "thulcara/hsi.h"

namespace thulcara::fuzz {

/// Quiet NaN with a payload no input ever carries: every output cell holds it
/// before a call, so a cell that still holds it afterwards was not written.
inline constexpr std::uint64_t kUnwrittenBits = 0x7ffd'ead0'beef'0001ULL;
/// Quiet NaN placed in the guard cells on both sides of every output array.
inline constexpr std::uint64_t kGuardBits = 0x7ffa'11ce'cafe'0002ULL;
/// Guard cells on each side of an output array.
inline constexpr std::size_t kGuardCells = 4;

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

inline void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

inline std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

inline bool sameBits(const double* a, const double* b, std::size_t count) {
    return count == 0 || std::memcmp(a, b, count * sizeof(double)) == 0;
}

inline bool allFinite(const double* v, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

inline bool allNaN(const double* v, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isnan(v[i])) return false;
    }
    return true;
}

/// Replaces the two marker payloads (either sign) by an ordinary quiet NaN,
/// so that inputs can never imitate an unwritten or guard cell. A signalling
/// NaN counts as its quiet form: arithmetic on it sets the quiet bit and
/// would carry the marker payload into an output.
inline double sanitise(double x) {
    constexpr std::uint64_t kQuietBit = 0x0008'0000'0000'0000ULL;
    const std::uint64_t quieted = (bitsOf(x) & 0x7fff'ffff'ffff'ffffULL) | kQuietBit;
    if (std::isnan(x) && (quieted == kUnwrittenBits || quieted == kGuardBits)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return x;
}

/// Reads values from the fuzzer's bytes; once they run out every read gives 0.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool exhausted() const { return position_ >= size_; }

    std::uint8_t byte() { return exhausted() ? 0 : data_[position_++]; }

    /// count bytes (at most 8), little-endian.
    std::uint64_t bits(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

    /// Any double. A selector byte picks a raw 64-bit pattern (every NaN,
    /// infinity and denormal reachable), a value from a table of awkward
    /// numbers, or a moderate value of magnitude up to `scale`.
    double anyDouble(double scale) {
        const std::uint8_t selector = byte();
        switch (selector & 7u) {
            case 0:
                return sanitise(std::bit_cast<double>(bits(8)));
            case 1: {
                const auto& table = specialValues();
                return table[byte() % table.size()];
            }
            default:
                return moderate(scale);
        }
    }

    /// A finite value in [-scale, scale) from two bytes.
    double moderate(double scale) {
        const auto raw = static_cast<std::int16_t>(bits(2));
        return static_cast<double>(raw) / 32768.0 * scale;
    }

    /// Any 32-bit integer, biased towards small and extreme values.
    std::int32_t anyInt32() {
        const std::uint8_t selector = byte();
        switch (selector & 3u) {
            case 0:
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits(4)));
            case 1: {
                static constexpr std::array<std::int32_t, 8> kExtremes = {
                    0, 1, -1, 2, 50, std::numeric_limits<std::int32_t>::max(),
                    std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max() - 1};
                return kExtremes[byte() % kExtremes.size()];
            }
            default:
                return static_cast<std::int32_t>(byte() % 12) - 3;
        }
    }

    /// A count in [0, limit].
    std::size_t count(std::size_t limit) {
        return static_cast<std::size_t>(bits(2)) % (limit + 1);
    }

private:
    static const std::array<double, 24>& specialValues() {
        static const std::array<double, 24> kValues = {
            0.0, -0.0, 1.0, -1.0,
            std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
            -std::numeric_limits<double>::max(), 1e300, -1e300, 1e-300,
            0.5, 2.0, 3.141592653589793, 1.5707963267948966,
            1.3407807929942596e154,  // sqrt of the largest double: squares overflow above it
            4503599627370496.0,      // 2^52
            90.0, -180.0};
        return kValues;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

/// An array of `count` doubles with guard cells on both sides, one heap
/// block, so that writes past either end land on a guard rather than in
/// another allocation (AddressSanitizer covers the block's own ends).
class GuardedArray {
public:
    /// Outputs start as kUnwrittenBits; pass initial values for in/out arrays.
    explicit GuardedArray(std::size_t count, const double* initial = nullptr)
        : count_(count), cells_(count + 2 * kGuardCells) {
        for (auto& cell : cells_) cell = std::bit_cast<double>(kGuardBits);
        for (std::size_t i = 0; i < count; ++i) {
            data()[i] = initial != nullptr ? initial[i] : std::bit_cast<double>(kUnwrittenBits);
        }
    }

    double* data() { return cells_.data() + kGuardCells; }
    const double* data() const { return cells_.data() + kGuardCells; }
    std::size_t size() const { return count_; }
    double operator[](std::size_t i) const { return data()[i]; }

    bool guardsIntact() const {
        for (std::size_t i = 0; i < kGuardCells; ++i) {
            if (bitsOf(cells_[i]) != kGuardBits) return false;
            if (bitsOf(cells_[kGuardCells + count_ + i]) != kGuardBits) return false;
        }
        return true;
    }

    bool allWritten() const {
        for (std::size_t i = 0; i < count_; ++i) {
            if ((bitsOf(data()[i]) & 0x7fff'ffff'ffff'ffffULL) == kUnwrittenBits) return false;
        }
        return true;
    }

    /// Traps unless the guards are intact (and, for pure outputs, every cell
    /// was written).
    void verify(const char* name, bool mustBeWritten) const {
        if (!guardsIntact()) fail(name);
        if (mustBeWritten && !allWritten()) fail(name);
    }

private:
    std::size_t count_;
    std::vector<double> cells_;
};

/// A calibration result: hsiMatrix (9) and hsiVector (3), guarded.
struct GuardedResult {
    GuardedArray matrix{9};
    GuardedArray vector{3};

    void verify() const {
        matrix.verify("hsiMatrix guard or unwritten cell", true);
        vector.verify("hsiVector guard or unwritten cell", true);
    }

    bool sameBitsAs(const GuardedResult& other) const {
        return sameBits(matrix.data(), other.matrix.data(), 9) &&
               sameBits(vector.data(), other.vector.data(), 3);
    }
};

/// A magnetic set of N rows and an attitude set of R >= N rows, both N×3 /
/// R×3 column-major in exactly sized heap storage (so AddressSanitizer sees
/// any read past their ends).
struct MeasurementSets {
    std::size_t readings = 0;       // N
    std::size_t attitudeRows = 0;   // R
    std::vector<double> magnetic;   // 3N
    std::vector<double> attitude;   // 3R

    /// The attitude set cut down to its first N rows.
    std::vector<double> compactAttitude() const {
        std::vector<double> compact(3 * readings);
        for (std::size_t k = 0; k < 3; ++k) {
            for (std::size_t i = 0; i < readings; ++i) {
                compact[i + readings * k] = attitude[i + attitudeRows * k];
            }
        }
        return compact;
    }
};

/// Owner of a wrapper record made by the public API.
class Wrapper {
public:
    Wrapper(double* data, std::size_t rows, std::size_t cols)
        : record_(emxCreateWrapper_real_T(data, static_cast<std::int32_t>(rows),
                                          static_cast<std::int32_t>(cols))) {
        check(record_ != nullptr, "emxCreateWrapper_real_T returned null");
    }
    ~Wrapper() { emxDestroyArray_real_T(record_); }
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;
    const emxArray_real_T* get() const { return record_; }

private:
    emxArray_real_T* record_;
};

/// C·f with C = Rx(roll)·Ry(pitch)·Rz(yaw): a local-level vector f in the
/// axes of a sensor at that attitude (radians).
inline std::array<double, 3> rotateToBody(double yaw, double pitch, double roll,
                                          const std::array<double, 3>& f) {
    const double sy = std::sin(yaw), cy = std::cos(yaw);
    const double sp = std::sin(pitch), cp = std::cos(pitch);
    const double sr = std::sin(roll), cr = std::cos(roll);
    const double c[9] = {cy * cp,           cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,
                         sy * cp,           sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,
                         -sp,               cp * sr,                cp * cr};
    std::array<double, 3> body{};
    for (int r = 0; r < 3; ++r) body[r] = c[r] * f[0] + c[r + 3] * f[1] + c[r + 6] * f[2];
    return body;
}

/// Builds measurement sets from the bytes. Either every element is an
/// arbitrary double, or the set is plausible data (a distorted field seen at
/// varied attitudes; `planar` keeps the tilt small and turns about the
/// vertical, as the 2D calibration expects) with a few elements then
/// replaced by arbitrary doubles. Extra attitude rows beyond N are arbitrary:
/// the entry points must not read them.
inline MeasurementSets readMeasurementSets(ByteReader& in, std::size_t maxReadings, bool planar) {
    MeasurementSets sets;
    const std::uint8_t mode = in.byte();
    sets.readings = in.count(maxReadings);
    sets.attitudeRows = sets.readings + ((mode & 0x10u) != 0 ? in.count(8) : 0);
    const std::size_t n = sets.readings;
    const std::size_t r = sets.attitudeRows;
    sets.magnetic.assign(3 * n, 0.0);
    sets.attitude.assign(3 * r, 0.0);

    if ((mode & 3u) == 0) {
        for (auto& value : sets.magnetic) value = in.anyDouble(100.0);
        for (auto& value : sets.attitude) value = in.anyDouble(4.0);
        return sets;
    }

    // Plausible data: raw = A·C·f + h with A near the identity.
    const std::array<double, 3> field = {20.0 + in.moderate(10.0), 0.0, 45.0 + in.moderate(10.0)};
    double a[9];
    for (int i = 0; i < 9; ++i) a[i] = ((i % 4) == 0 ? 1.0 : 0.0) + in.moderate(0.2);
    const double h[3] = {in.moderate(30.0), in.moderate(30.0), in.moderate(30.0)};
    const double tilt[2] = {in.moderate(0.2), in.moderate(0.2)};
    const double yawStep = 6.283185307179586 / static_cast<double>(n == 0 ? 1 : n);
    for (std::size_t i = 0; i < r; ++i) {
        double yaw = 0.0, pitch = 0.0, roll = 0.0;
        if (planar) {
            yaw = static_cast<double>(i) * yawStep + in.moderate(0.05);
            pitch = tilt[0] + in.moderate(0.02);
            roll = tilt[1] + in.moderate(0.02);
        } else {
            yaw = in.moderate(3.14159);
            pitch = in.moderate(1.5);
            roll = in.moderate(3.14159);
        }
        sets.attitude[i] = yaw;
        sets.attitude[i + r] = pitch;
        sets.attitude[i + 2 * r] = roll;
        if (i >= n) continue;
        const auto body = rotateToBody(yaw, pitch, roll, field);
        for (int k = 0; k < 3; ++k) {
            sets.magnetic[i + n * k] =
                a[k] * body[0] + a[k + 3] * body[1] + a[k + 6] * body[2] + h[k];
        }
    }
    // A few corrupted elements, anywhere in either set.
    const std::size_t corruptions = (mode >> 2) & 3u;
    for (std::size_t c = 0; c < corruptions && n > 0; ++c) {
        const std::size_t index = in.count(0xffff);
        const double value = in.anyDouble(100.0);
        if ((in.byte() & 1u) != 0) {
            sets.magnetic[index % sets.magnetic.size()] = value;
        } else {
            sets.attitude[index % sets.attitude.size()] = value;
        }
    }
    return sets;
}

}  // namespace thulcara::fuzz
