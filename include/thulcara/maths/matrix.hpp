/// @file
/// 3×3 matrix of the host mathematics library, as the calibration object
/// layer uses it. A host with a matrix type of its own adapts here: the layer
/// writes element (row, column) through operator() and needs nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <ios>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "thulcara/maths/vector3.hpp"

namespace Thulcara::Maths::LinearAlgebra {

/// A 3×3 matrix of doubles addressed by (row, column), 0 ≤ row, column ≤ 2.
/// Stored row by row; the storage order is not part of the interface.
class Matrix {
public:
    /// The zero matrix.
    constexpr Matrix() = default;

    /// The matrix with the given rows.
    constexpr Matrix(const Vector3& row0, const Vector3& row1, const Vector3& row2)
        : elements_{row0[0], row0[1], row0[2], row1[0], row1[1], row1[2],
                    row2[0], row2[1], row2[2]} {}

    /// The identity matrix.
    static constexpr Matrix identity() {
        return Matrix(Vector3(1.0, 0.0, 0.0), Vector3(0.0, 1.0, 0.0), Vector3(0.0, 0.0, 1.0));
    }

    /// Element (row, column). Unchecked, as std::array::operator[].
    constexpr double& operator()(std::size_t row, std::size_t column) {
        return elements_[3 * row + column];
    }
    constexpr const double& operator()(std::size_t row, std::size_t column) const {
        return elements_[3 * row + column];
    }

    /// Element (row, column); throws std::out_of_range unless both are < 3.
    constexpr double& at(std::size_t row, std::size_t column) {
        checkIndex(row, column);
        return elements_[3 * row + column];
    }
    constexpr const double& at(std::size_t row, std::size_t column) const {
        checkIndex(row, column);
        return elements_[3 * row + column];
    }

    /// Number of rows and of columns (3).
    static constexpr std::size_t rows() { return 3; }
    static constexpr std::size_t columns() { return 3; }

    /// Element-wise IEEE comparison: NaN differs from everything, -0 equals +0.
    friend constexpr bool operator==(const Matrix&, const Matrix&) = default;

    /// Writes "[[a, b, c], [d, e, f], [g, h, i]]" row by row with enough
    /// digits to tell any two doubles apart.
    friend std::ostream& operator<<(std::ostream& stream, const Matrix& matrix) {
        const std::streamsize precision =
            stream.precision(std::numeric_limits<double>::max_digits10);
        stream << '[';
        for (std::size_t row = 0; row < 3; ++row) {
            stream << (row == 0 ? "[" : ", [") << matrix(row, 0) << ", " << matrix(row, 1) << ", "
                   << matrix(row, 2) << ']';
        }
        stream << ']';
        stream.precision(precision);
        return stream;
    }

private:
    static constexpr void checkIndex(std::size_t row, std::size_t column) {
        if (row >= 3 || column >= 3) {
            throw std::out_of_range("Matrix: element index out of range (3x3)");
        }
    }

    std::array<double, 9> elements_{};
};

}  // namespace Thulcara::Maths::LinearAlgebra
