#include "refinement/bulk_refinement.h"

#include "bulk3d/reading_model.h"

namespace thulcara {

namespace {

class BulkProblem final : public LeastSquaresProblem {
public:
    BulkProblem(std::span<const Vec3> readings, std::span<const Vec3> gravity, double intensity)
        : readings_(readings), gravity_(gravity), referenceSquared_(intensity * intensity) {}
    int parameterCount() const override { return 13; }
    int residualsPerBlock() const override { return 2; }
    std::size_t blockCount() const override { return readings_.size(); }
    void evaluate(std::size_t i, const double* x, double* residuals,
                  double* jacobian) const override {
        double magnitudeRow[13];
        double verticalRow[13];
        evaluateReading(x, readings_[i].data(), gravity_[i].data(), referenceSquared_, residuals,
                        magnitudeRow, verticalRow);
        // The rows are derivatives of the model; the residuals are target − model.
        for (int k = 0; k < 13; ++k) {
            jacobian[k] = -magnitudeRow[k];
            jacobian[13 + k] = -verticalRow[k];
        }
    }

private:
    std::span<const Vec3> readings_;
    std::span<const Vec3> gravity_;
    double referenceSquared_;
};

}  // namespace

BulkRefinement refineBulk3d(const std::array<double, 13>& x0, std::span<const Vec3> readings,
                            std::span<const Vec3> gravity, double referenceIntensity,
                            const LeastSquaresOptions& options) {
    BulkRefinement out;
    out.state = x0;
    const BulkProblem problem(readings, gravity, referenceIntensity);
    out.result = refineLeastSquares(problem, out.state.data(), options);
    return out;
}

double bulkPlainCost(const std::array<double, 13>& state, std::span<const Vec3> readings,
                     std::span<const Vec3> gravity, double referenceIntensity) {
    const BulkProblem problem(readings, gravity, referenceIntensity);
    return plainCost(problem, state.data());
}

}  // namespace thulcara
