#include "refinement/levenberg_marquardt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace thulcara {

namespace {

constexpr int kN = kMaxLeastSquaresParameters;
constexpr int kR = kMaxResidualsPerBlock;
constexpr double kGradientTolerance = 1e-12;
constexpr double kStepTolerance = 1e-12;
constexpr double kCostTolerance = 1e-14;
constexpr double kDampingLimit = 1e16;
// Robust rounds: the scale is re-estimated from the residuals of the last
// round's result until it moves by less than kScaleTolerance.
constexpr int kScaleRounds = 6;
constexpr double kScaleTolerance = 0.01;
// 1.4826·MAD estimates the standard deviation of normal residuals.
constexpr double kMadToSigma = 1.4826;
constexpr double kHuberConstant = 1.345;
constexpr double kCauchyConstant = 2.385;

struct Scale {
    std::array<double, kR> sigma{};  // loss constant × robust SD per residual kind; 0: plain
};

double lossValue(LeastSquaresLoss loss, double r, double c) {
    if (loss == LeastSquaresLoss::kPlain || !(c > 0.0)) return 0.5 * r * r;
    const double u = r / c;
    if (loss == LeastSquaresLoss::kHuber) {
        const double a = std::fabs(u);
        return c * c * (a <= 1.0 ? 0.5 * u * u : a - 0.5);
    }
    return c * c * 0.5 * std::log1p(u * u);
}

double lossWeight(LeastSquaresLoss loss, double r, double c) {
    if (loss == LeastSquaresLoss::kPlain || !(c > 0.0)) return 1.0;
    const double u = r / c;
    if (loss == LeastSquaresLoss::kHuber) {
        const double a = std::fabs(u);
        return a <= 1.0 ? 1.0 : 1.0 / a;
    }
    return 1.0 / (1.0 + u * u);
}

/// Cost at x with the scale; NaN when a residual is not finite.
double costAt(const LeastSquaresProblem& p, const double* x, LeastSquaresLoss loss,
              const Scale& scale) {
    const int m = p.residualsPerBlock();
    std::array<double, kR> r{};
    std::array<double, kR * kN> j{};
    double total = 0.0;
    for (std::size_t i = 0; i < p.blockCount(); ++i) {
        p.evaluate(i, x, r.data(), j.data());
        for (int k = 0; k < m; ++k) {
            if (!std::isfinite(r[k])) return std::numeric_limits<double>::quiet_NaN();
            total += lossValue(loss, r[k], scale.sigma[k]);
        }
    }
    return total;
}

/// Weighted normal equations JᵀWJ (n × n row-major) and gradient JᵀWr at x.
double normalEquations(const LeastSquaresProblem& p, const double* x, LeastSquaresLoss loss,
                       const Scale& scale, double* jtj, double* g) {
    const int n = p.parameterCount();
    const int m = p.residualsPerBlock();
    std::fill(jtj, jtj + n * n, 0.0);
    std::fill(g, g + n, 0.0);
    std::array<double, kR> r{};
    std::array<double, kR * kN> j{};
    double total = 0.0;
    for (std::size_t i = 0; i < p.blockCount(); ++i) {
        p.evaluate(i, x, r.data(), j.data());
        for (int k = 0; k < m; ++k) {
            const double w = lossWeight(loss, r[k], scale.sigma[k]);
            total += lossValue(loss, r[k], scale.sigma[k]);
            const double* row = j.data() + k * n;
            for (int a = 0; a < n; ++a) {
                const double wa = w * row[a];
                g[a] += wa * r[k];
                for (int b = a; b < n; ++b) jtj[a * n + b] += wa * row[b];
            }
        }
    }
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < a; ++b) jtj[a * n + b] = jtj[b * n + a];
    return total;
}

/// Cholesky solve of A·δ = −g (A n × n row-major, symmetric). False when A is
/// not numerically positive definite.
bool solveDamped(const double* a, const double* g, int n, double* delta) {
    std::array<double, kN * kN> l{};
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k <= i; ++k) {
            double sum = a[i * n + k];
            for (int t = 0; t < k; ++t) sum -= l[i * n + t] * l[k * n + t];
            if (i == k) {
                if (!(sum > 0.0)) return false;
                l[i * n + i] = std::sqrt(sum);
            } else {
                l[i * n + k] = sum / l[k * n + k];
            }
        }
    }
    std::array<double, kN> y{};
    for (int i = 0; i < n; ++i) {
        double sum = -g[i];
        for (int t = 0; t < i; ++t) sum -= l[i * n + t] * y[t];
        y[i] = sum / l[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = y[i];
        for (int t = i + 1; t < n; ++t) sum -= l[t * n + i] * delta[t];
        delta[i] = sum / l[i * n + i];
    }
    return true;
}

/// The robust scale of the residuals at x: loss constant × 1.4826 × median |r|
/// per residual kind.
Scale robustScale(const LeastSquaresProblem& p, const double* x, LeastSquaresLoss loss,
                  double lossScale) {
    Scale scale;
    if (loss == LeastSquaresLoss::kPlain) return scale;
    const double constant = lossScale > 0.0 ? lossScale
                            : loss == LeastSquaresLoss::kHuber ? kHuberConstant
                                                               : kCauchyConstant;
    const int m = p.residualsPerBlock();
    std::vector<std::vector<double>> magnitudes(static_cast<std::size_t>(m));
    std::array<double, kR> r{};
    std::array<double, kR * kN> j{};
    for (std::size_t i = 0; i < p.blockCount(); ++i) {
        p.evaluate(i, x, r.data(), j.data());
        for (int k = 0; k < m; ++k) magnitudes[static_cast<std::size_t>(k)].push_back(std::fabs(r[k]));
    }
    for (int k = 0; k < m; ++k) {
        std::vector<double>& v = magnitudes[static_cast<std::size_t>(k)];
        if (v.empty()) continue;
        const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), middle, v.end());
        scale.sigma[k] = constant * kMadToSigma * *middle;
    }
    return scale;
}

/// One Levenberg–Marquardt run at a fixed scale. finalCost: the cost at the
/// x it ends with (NaN when the start is not finite).
LeastSquaresStop runAtScale(const LeastSquaresProblem& p, double* x, LeastSquaresLoss loss,
                            const Scale& scale, const LeastSquaresOptions& options,
                            int& iterations, double& finalCost) {
    const int n = p.parameterCount();
    std::array<double, kN * kN> jtj{};
    std::array<double, kN * kN> damped{};
    std::array<double, kN> g{};
    std::array<double, kN> delta{};
    std::array<double, kN> candidate{};
    double cost = normalEquations(p, x, loss, scale, jtj.data(), g.data());
    finalCost = std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(cost)) return LeastSquaresStop::kNotFinite;
    // Every return below leaves cost at x (each accepted step recomputes it).
    const auto stop = [&](LeastSquaresStop why) {
        finalCost = cost;
        return why;
    };
    double lambda = options.initialDamping;
    double nu = 2.0;
    while (iterations < options.iterationLimit) {
        double gradient = 0.0;
        for (int a = 0; a < n; ++a) gradient = std::max(gradient, std::fabs(g[a]));
        if (gradient <= kGradientTolerance * (1.0 + cost)) return stop(LeastSquaresStop::kGradient);
        ++iterations;
        // Marquardt's scaling, with a floor so that a parameter the data do
        // not see still gets a damped (finite) step.
        double largest = 0.0;
        for (int a = 0; a < n; ++a) largest = std::max(largest, jtj[a * n + a]);
        damped = jtj;
        for (int a = 0; a < n; ++a) {
            damped[a * n + a] += lambda * std::max(jtj[a * n + a], 1e-12 * largest);
        }
        if (!solveDamped(damped.data(), g.data(), n, delta.data())) {
            lambda *= nu;
            nu *= 2.0;
            if (lambda > kDampingLimit) return stop(LeastSquaresStop::kDamping);
            continue;
        }
        double stepNorm = 0.0;
        double xNorm = 0.0;
        for (int a = 0; a < n; ++a) {
            stepNorm += delta[a] * delta[a];
            xNorm += x[a] * x[a];
        }
        if (std::sqrt(stepNorm) <= kStepTolerance * (std::sqrt(xNorm) + kStepTolerance)) {
            return stop(LeastSquaresStop::kStep);
        }
        for (int a = 0; a < n; ++a) candidate[a] = x[a] + delta[a];
        const double next = costAt(p, candidate.data(), loss, scale);
        // Predicted decrease of the quadratic model: ½ δᵀ(λ·D·δ − g).
        double predicted = 0.0;
        for (int a = 0; a < n; ++a) {
            predicted += delta[a] * ((damped[a * n + a] - jtj[a * n + a]) * delta[a] - g[a]);
        }
        predicted *= 0.5;
        if (std::isfinite(next) && next < cost) {
            const double decrease = cost - next;
            const double ratio = predicted > 0.0 ? decrease / predicted : 1.0;
            for (int a = 0; a < n; ++a) x[a] = candidate[a];
            cost = normalEquations(p, x, loss, scale, jtj.data(), g.data());
            const double t = 2.0 * ratio - 1.0;
            lambda *= std::max(1.0 / 3.0, 1.0 - t * t * t);
            nu = 2.0;
            if (decrease <= kCostTolerance * cost) return stop(LeastSquaresStop::kCost);
        } else {
            lambda *= nu;
            nu *= 2.0;
            if (lambda > kDampingLimit) return stop(LeastSquaresStop::kDamping);
        }
    }
    return stop(LeastSquaresStop::kIterations);
}

}  // namespace

double plainCost(const LeastSquaresProblem& problem, const double* x) {
    return costAt(problem, x, LeastSquaresLoss::kPlain, Scale{});
}

LeastSquaresResult refineLeastSquares(const LeastSquaresProblem& problem, double* x,
                                      const LeastSquaresOptions& options) {
    LeastSquaresResult result;
    result.plainInitialCost = plainCost(problem, x);
    if (!std::isfinite(result.plainInitialCost)) {
        result.initialCost = result.finalCost = result.plainFinalCost = result.plainInitialCost;
        result.stop = LeastSquaresStop::kNotFinite;
        return result;
    }
    // With the plain loss the cost is the plain cost: one pass gives both.
    const bool plain = options.loss == LeastSquaresLoss::kPlain;
    Scale scale = robustScale(problem, x, options.loss, options.lossScale);
    result.initialCost = plain ? result.plainInitialCost : costAt(problem, x, options.loss, scale);
    const int rounds = options.loss == LeastSquaresLoss::kPlain ? 1 : kScaleRounds;
    double lastCost = std::numeric_limits<double>::quiet_NaN();
    for (int round = 0; round < rounds; ++round) {
        result.stop = runAtScale(problem, x, options.loss, scale, options, result.iterations, lastCost);
        if (round + 1 == rounds) break;
        const Scale next = robustScale(problem, x, options.loss, options.lossScale);
        bool settled = true;
        for (int k = 0; k < problem.residualsPerBlock(); ++k) {
            if (std::fabs(next.sigma[k] - scale.sigma[k]) > kScaleTolerance * scale.sigma[k]) {
                settled = false;
            }
        }
        scale = next;
        if (settled) break;
    }
    // The plain loss has one round, whose scale is the final one: its last
    // cost is the cost at x (the same sum in the same order).
    result.finalCost = plain && std::isfinite(lastCost) ? lastCost : costAt(problem, x, options.loss, scale);
    result.plainFinalCost = plain ? result.finalCost : plainCost(problem, x);
    return result;
}

}  // namespace thulcara
