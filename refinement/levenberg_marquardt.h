// Damped least squares (Levenberg–Marquardt) with optional robust weights,
// for the small dense problems of the calibrations (at most 13 parameters,
// one or two residuals per reading).
//
// Minimises  F(x) = Σᵢ Σⱼ ρ(rᵢⱼ(x) / σⱼ)·σⱼ²  over x, where ρ(u) = u²/2 for
// the plain loss, and Huber's or Cauchy's ρ for robust fits; σⱼ is the robust
// scale of residual kind j (1.4826 · median |r|, recomputed after each
// accepted step), times the loss's tuning constant. Robust losses are applied
// as iteratively reweighted least squares: each step solves
//
//     (JᵀWJ + λ·diag(JᵀWJ)) δ = −JᵀW r
//
// with W the loss's weights ρ'(u)/u at the current residuals. Marquardt's
// scaling diag(JᵀWJ) keeps the step invariant to the parameters' units. The
// damping follows Nielsen's rule: an accepted step with gain ratio ϱ (actual
// over predicted decrease) sets λ ← λ·max(1/3, 1 − (2ϱ − 1)³), ν ← 2; a
// rejected one sets λ ← λ·ν, ν ← 2ν. (K. Madsen, H. B. Nielsen, O. Tingleff,
// "Methods for non-linear least squares problems", 2nd ed., IMM, DTU, 2004,
// section 3.2.)
//
// Stopping rules, each named in the result:
//   gradient      ‖JᵀW r‖∞ ≤ kGradientTolerance · (1 + F)
//   step          ‖δ‖ ≤ kStepTolerance · (‖x‖ + kStepTolerance)
//   cost          accepted decrease ≤ kCostTolerance · F
//   iterations    kIterationLimit evaluations of the normal equations
//   damping       λ above kDampingLimit (no step decreases the cost)
#pragma once

#include <cstddef>

namespace thulcara {

inline constexpr int kMaxLeastSquaresParameters = 13;
inline constexpr int kMaxResidualsPerBlock = 2;

/// The robust losses (none = plain least squares).
enum class LeastSquaresLoss { kPlain, kHuber, kCauchy };

/// A least-squares problem of blocks of residuals, one block per reading.
class LeastSquaresProblem {
public:
    virtual ~LeastSquaresProblem() = default;
    /// Number of parameters (1 … kMaxLeastSquaresParameters).
    [[nodiscard]] virtual int parameterCount() const = 0;
    /// Residuals per block (1 … kMaxResidualsPerBlock).
    [[nodiscard]] virtual int residualsPerBlock() const = 0;
    /// Number of blocks.
    [[nodiscard]] virtual std::size_t blockCount() const = 0;
    /// Residuals (out, residualsPerBlock) and their Jacobian rows (out,
    /// residualsPerBlock × parameterCount, row-major) of block i at x (in).
    virtual void evaluate(std::size_t i, const double* x, double* residuals,
                          double* jacobian) const = 0;
};

struct LeastSquaresOptions {
    LeastSquaresLoss loss = LeastSquaresLoss::kPlain;
    /// Tuning constant of the loss in robust standard deviations; 0 takes
    /// the loss's 95 %-efficiency constant (Huber 1.345, Cauchy 2.385).
    double lossScale = 0.0;
    int iterationLimit = 200;
    double initialDamping = 1e-4;
};

/// Why the refinement stopped.
enum class LeastSquaresStop { kGradient, kStep, kCost, kIterations, kDamping, kNotFinite };

struct LeastSquaresResult {
    double initialCost = 0.0;  ///< F at the start (plain: ½ Σ r²), with the start's scale
    double finalCost = 0.0;    ///< F at the end, with the final scale
    double plainInitialCost = 0.0;  ///< ½ Σ r² at the start, whatever the loss
    double plainFinalCost = 0.0;    ///< ½ Σ r² at the end
    int iterations = 0;        ///< accepted and rejected steps
    LeastSquaresStop stop = LeastSquaresStop::kIterations;
};

/// Refines x (in/out, parameterCount doubles) by the rules above. A start
/// whose residuals are not finite stops at once (kNotFinite) with x as given;
/// x is never replaced by a state of higher cost than the start.
LeastSquaresResult refineLeastSquares(const LeastSquaresProblem& problem, double* x,
                                      const LeastSquaresOptions& options);

/// ½ Σ r² of the problem at x (NaN when a residual is not finite).
double plainCost(const LeastSquaresProblem& problem, const double* x);

}  // namespace thulcara
