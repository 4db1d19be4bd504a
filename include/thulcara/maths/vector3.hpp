/// @file
/// Three-component vector of the host mathematics library, as the calibration
/// object layer uses it. A host with a vector type of its own adapts here: the
/// layer reads and writes elements 0, 1, 2 through operator[] and needs
/// nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <ios>
#include <limits>
#include <ostream>

namespace Thulcara::Maths::LinearAlgebra {

/// Three doubles x, y, z in the caller's units (raw magnetometer units for
/// readings and hard-iron offsets). A plain value type: copyable, comparable,
/// no invariants.
class Vector3 {
public:
    /// The zero vector.
    constexpr Vector3() = default;

    /// The vector (x, y, z).
    constexpr Vector3(double x, double y, double z) : elements_{x, y, z} {}

    /// Element index (0 = x, 1 = y, 2 = z). Unchecked, as std::array::operator[].
    constexpr double& operator[](std::size_t index) { return elements_[index]; }
    constexpr const double& operator[](std::size_t index) const { return elements_[index]; }

    /// Element index; throws std::out_of_range unless index < 3.
    constexpr double& at(std::size_t index) { return elements_.at(index); }
    constexpr const double& at(std::size_t index) const { return elements_.at(index); }

    constexpr double x() const { return elements_[0]; }
    constexpr double y() const { return elements_[1]; }
    constexpr double z() const { return elements_[2]; }

    /// Number of elements (3).
    static constexpr std::size_t size() { return 3; }

    /// The three elements, contiguous, in the order x, y, z.
    constexpr double* data() { return elements_.data(); }
    constexpr const double* data() const { return elements_.data(); }

    /// Element-wise IEEE comparison: NaN differs from everything, -0 equals +0.
    friend constexpr bool operator==(const Vector3&, const Vector3&) = default;

    /// Writes "(x, y, z)" with enough digits to tell any two doubles apart.
    friend std::ostream& operator<<(std::ostream& stream, const Vector3& vector) {
        const std::streamsize precision =
            stream.precision(std::numeric_limits<double>::max_digits10);
        stream << '(' << vector[0] << ", " << vector[1] << ", " << vector[2] << ')';
        stream.precision(precision);
        return stream;
    }

private:
    std::array<double, 3> elements_{};
};

}  // namespace Thulcara::Maths::LinearAlgebra
