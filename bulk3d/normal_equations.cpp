#include "bulk3d/normal_equations.h"

#include <cmath>
#include <cstdint>

#include "bulk3d/reading_model.h"

namespace thulcara {

namespace {

constexpr int kN = kBulkStateSize;

inline double& at(double* a, int row, int col) { return a[row + kN * col]; }

}  // namespace

void solveNormalEquations(double* a, double* y) {
    int interchange[kN - 1];
    for (int k = 0; k < kN - 1; ++k) {
        int pivot = k;
        double largest = std::fabs(at(a, k, k));
        for (int i = k + 1; i < kN; ++i) {
            const double magnitude = std::fabs(at(a, i, k));
            if (magnitude > largest) {
                largest = magnitude;
                pivot = i;
            }
        }
        interchange[k] = k;
        if (at(a, pivot, k) != 0.0) {
            if (pivot != k) {
                interchange[k] = pivot;
                for (int j = 0; j < kN; ++j) {
                    const double t = at(a, k, j);
                    at(a, k, j) = at(a, pivot, j);
                    at(a, pivot, j) = t;
                }
            }
            for (int i = k + 1; i < kN; ++i) at(a, i, k) /= at(a, k, k);
        }
        // Also with a zero pivot, then with the unscaled column.
        for (int j = k + 1; j < kN; ++j) {
            const double ukj = at(a, k, j);
            if (ukj != 0.0) {
                for (int i = k + 1; i < kN; ++i) at(a, i, j) -= at(a, i, k) * ukj;
            }
        }
    }
    for (int k = 0; k < kN - 1; ++k) {
        const int p = interchange[k];
        if (p != k) {
            const double t = y[k];
            y[k] = y[p];
            y[p] = t;
        }
    }
    for (int k = 0; k < kN; ++k) {
        if (y[k] != 0.0) {
            for (int i = k + 1; i < kN; ++i) y[i] -= y[k] * at(a, i, k);
        }
    }
    for (int k = kN - 1; k >= 0; --k) {
        if (y[k] != 0.0) {
            y[k] /= at(a, k, k);
            for (int i = 0; i < k; ++i) y[i] -= y[k] * at(a, i, k);
        }
    }
}

double formNormalEquations(const emxArray_real_T* jacobian, const emxArray_real_T* residuals,
                           double* normalMatrix, double* rightSide) {
    const std::int64_t rows = jacobian->extents[0];
    const double* jac = jacobian->elements;
    const double* res = residuals->elements;
    for (int i = 0; i < kN; ++i) {
        const double* ci = jac + i * rows;
        for (int j = i; j < kN; ++j) {
            const double* cj = jac + j * rows;
            double sum = 0.0;
            for (std::int64_t k = 0; k < rows; ++k) sum += ci[k] * cj[k];
            at(normalMatrix, i, j) = sum;
            at(normalMatrix, j, i) = sum;  // the products commute, so this is the same sum
        }
        double sum = 0.0;
        for (std::int64_t k = 0; k < rows; ++k) sum += ci[k] * res[k];
        rightSide[i] = sum;
    }
    double cost = 0.0;
    for (std::int64_t k = 0; k < rows; ++k) cost += res[k] * res[k];
    return cost;
}

}  // namespace thulcara
