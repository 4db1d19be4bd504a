// Outputs that share storage with inputs: each call the header says
// tolerates it gives the same bits as with separate storage. The C entry
// points that read every input before their first write (gravity, the filter
// step, the bulk fits) tolerate it; TCHSI_extractHsi, TCHSI3DSEQ_initialize
// and TCHSI2D_shouldKeepMeasurement do not, and the object layer makes the
// last one safe by copying its inputs first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "tests/interface/interface_test_support.h"
#include "thulcara/hard_soft_iron_calibration.hpp"
#include "thulcara/hsi.h"

namespace thulcara::interface_test {
namespace {

using Thulcara::Algorithms::Matlab::HardSoftIronCalibration2d;
using Thulcara::Algorithms::Matlab::HardSoftIronCalibration3d;

constexpr int kState = 13;
constexpr int kCovariance = 169;

/// A library bracket for the raw entry points.
struct Bracket {
    Bracket() { ThulcaraAlgorithms_initialize(); }
    ~Bracket() { ThulcaraAlgorithms_terminate(); }
};

/// A state and covariance some steps into a run on the recorded log, so that
/// every element is a general value.
struct FilterFixture {
    std::array<double, kState> state{};
    std::array<double, kCovariance> covariance{};
    std::array<double, 3> magnetic{};
    std::array<double, 3> gravity{};
};
FilterFixture filterFixture() {
    Bracket bracket;
    FilterFixture f;
    TCHSI3DSEQ_initialize(f.state.data(), f.covariance.data());
    const std::vector<LogSample> samples = logSlice(0, 6, 37);
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        double up[3];
        const double ypr[3] = {samples[i].attitude[0], samples[i].attitude[1],
                               samples[i].attitude[2]};
        TCHSI_computeGravityFromYpr(ypr, up);
        const double m[3] = {samples[i].magnetic[0] / 50.0, samples[i].magnetic[1] / 50.0,
                             samples[i].magnetic[2] / 50.0};
        TCHSI3DSEQ_runFilterStep(m, up, f.state.data(), f.covariance.data(), f.state.data());
    }
    const LogSample& last = samples.back();
    const double ypr[3] = {last.attitude[0], last.attitude[1], last.attitude[2]};
    TCHSI_computeGravityFromYpr(ypr, f.gravity.data());
    f.magnetic = {last.magnetic[0] / 50.0, last.magnetic[1] / 50.0, last.magnetic[2] / 50.0};
    return f;
}

TEST(Aliasing, GravityMayBeWrittenOverItsAttitude) {
    Bracket bracket;
    const double ypr[3] = {0.7, -0.4, 2.9};
    double expected[3];
    TCHSI_computeGravityFromYpr(ypr, expected);
    for (std::size_t shift : {0, 1, 2}) {
        std::array<double, 5> buffer{};
        std::copy(ypr, ypr + 3, buffer.begin() + 2);
        TCHSI_computeGravityFromYpr(buffer.data() + 2, buffer.data() + shift);
        EXPECT_EQ(bitsOf(std::span<const double>(buffer.data() + shift, 3)),
                  bitsOf(std::span<const double>(expected, 3)))
            << "gravity written " << 2 - shift << " elements before the attitude";
    }
}

TEST(Aliasing, FilterStepInputsMayOverlapEitherOutput) {
    const FilterFixture f = filterFixture();
    Bracket bracket;
    // Each layout: where the reading, gravity and state sit, given the
    // state output and the covariance that may hold them.
    struct Layout {
        const char* name;
        bool inputsInState;  // reading and gravity inside the state output
        bool inputsInCovariance;
        bool stateInCovariance;
    };
    const Layout layouts[] = {
        {"StateUpdatedInPlace", false, false, false},
        {"ReadingAndGravityInTheStateOutput", true, false, false},
        {"ReadingAndGravityInTheCovariance", false, true, false},
        {"StateInTheCovariance", false, false, true},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::array<double, kState> stateBuffer{};
        std::array<double, kCovariance> covariance = f.covariance;
        std::array<double, kState> separateState = f.state;
        std::copy(f.state.begin(), f.state.end(), stateBuffer.begin());
        const double* magnetic = f.magnetic.data();
        const double* gravity = f.gravity.data();
        const double* state = stateBuffer.data();
        // Inputs placed inside an output are the output's current values:
        // the covariance's own first elements, say. The expected result is
        // the call on separate copies of exactly those values.
        std::array<double, 3> m = f.magnetic;
        std::array<double, 3> g = f.gravity;
        if (layout.inputsInState) {
            magnetic = stateBuffer.data() + 6;
            gravity = stateBuffer.data() + 9;
            std::copy(stateBuffer.begin() + 6, stateBuffer.begin() + 9, m.begin());
            std::copy(stateBuffer.begin() + 9, stateBuffer.begin() + 12, g.begin());
        }
        if (layout.inputsInCovariance) {
            magnetic = covariance.data() + 14;
            gravity = covariance.data() + 40;
            std::copy(covariance.begin() + 14, covariance.begin() + 17, m.begin());
            std::copy(covariance.begin() + 40, covariance.begin() + 43, g.begin());
        }
        if (layout.stateInCovariance) {
            state = covariance.data() + 100;
            std::copy(covariance.begin() + 100, covariance.begin() + 113, separateState.begin());
        }
        std::array<double, kCovariance> referenceCovariance = f.covariance;
        std::array<double, kState> referenceState{};
        TCHSI3DSEQ_runFilterStep(m.data(), g.data(), separateState.data(),
                                 referenceCovariance.data(), referenceState.data());
        TCHSI3DSEQ_runFilterStep(magnetic, gravity, state, covariance.data(), stateBuffer.data());
        EXPECT_EQ(bitsOf(std::span<const double>(stateBuffer.data(), kState)),
                  bitsOf(std::span<const double>(referenceState)));
        EXPECT_EQ(bitsOf(std::span<const double>(covariance)),
                  bitsOf(std::span<const double>(referenceCovariance)));
    }
}

/// Readings and attitudes of the recorded log as one buffer holding both
/// N×3 column-major sets, readings first, with wrappers over them.
struct BulkFixture {
    std::vector<double> buffer;
    std::int32_t rows = 0;
};
BulkFixture bulkFixture() {
    const std::vector<LogSample> samples = logSlice(0, 60, 23);
    BulkFixture f;
    f.rows = static_cast<std::int32_t>(samples.size());
    const std::size_t n = samples.size();
    f.buffer.resize(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            f.buffer[i + n * k] = samples[i].magnetic[k];
            f.buffer[3 * n + i + n * k] = samples[i].attitude[k];
        }
    }
    return f;
}

TEST(Aliasing, BulkFitsMayWriteOverTheirInputs) {
    // The results go over the first readings, the first attitudes and the
    // start state; every input is read before the first result is written.
    struct Fit {
        const char* name;
        void (*call)(const double* x0, const emxArray_real_T* m, const emxArray_real_T* a,
                     double* matrix, double* vector);
    };
    const Fit fits[] = {
        {"Bulk3dFromState",
         [](const double* x0, const emxArray_real_T* m, const emxArray_real_T* a, double* matrix,
            double* vector) {
             TCHSI3DBULK_process_x0(x0, m, a, kLogLatitude, kLogLongitude, matrix, vector);
         }},
        {"Bulk3dMethod2",
         [](const double*, const emxArray_real_T* m, const emxArray_real_T* a, double* matrix,
            double* vector) {
             TCHSI3DBULK_process(m, a, kLogLatitude, kLogLongitude, 2, matrix, vector);
         }},
        {"Bulk2d",
         [](const double*, const emxArray_real_T* m, const emxArray_real_T* a, double* matrix,
            double* vector) {
             TCHSI2D_bulkProcess(m, a, kLogLatitude, kLogLongitude, matrix, vector);
         }},
    };
    const std::array<double, kState> x0{0.02, 0.02, 0.02, 0, 0, 0, 0, 0, 0, 20, -10, 5, 0};
    for (const Fit& fit : fits) {
        SCOPED_TRACE(fit.name);
        Bracket bracket;
        BulkFixture separate = bulkFixture();
        const std::size_t n = static_cast<std::size_t>(separate.rows);
        std::array<double, 9> expectedMatrix{};
        std::array<double, 3> expectedVector{};
        {
            emxArray_real_T* m = emxCreateWrapper_real_T(separate.buffer.data(), separate.rows, 3);
            emxArray_real_T* a =
                emxCreateWrapper_real_T(separate.buffer.data() + 3 * n, separate.rows, 3);
            fit.call(x0.data(), m, a, expectedMatrix.data(), expectedVector.data());
            emxDestroyArray_real_T(a);
            emxDestroyArray_real_T(m);
        }
        ASSERT_TRUE(std::all_of(expectedMatrix.begin(), expectedMatrix.end(),
                                [](double v) { return std::isfinite(v); }));
        for (int target = 0; target < 3; ++target) {
            BulkFixture shared = bulkFixture();
            std::array<double, kState> state = x0;
            emxArray_real_T* m = emxCreateWrapper_real_T(shared.buffer.data(), shared.rows, 3);
            emxArray_real_T* a =
                emxCreateWrapper_real_T(shared.buffer.data() + 3 * n, shared.rows, 3);
            double* out = target == 0   ? shared.buffer.data()
                          : target == 1 ? shared.buffer.data() + 3 * n
                                        : state.data();
            fit.call(state.data(), m, a, out, out + 9);
            emxDestroyArray_real_T(a);
            emxDestroyArray_real_T(m);
            EXPECT_EQ(bitsOf(std::span<const double>(out, 9)),
                      bitsOf(std::span<const double>(expectedMatrix)))
                << "written over " << (target == 0 ? "readings" : target == 1 ? "attitudes" : "x0");
            EXPECT_EQ(bitsOf(std::span<const double>(out + 9, 3)),
                      bitsOf(std::span<const double>(expectedVector)));
        }
    }
}

TEST(Aliasing, ObjectLayerSelectionCopiesItsInputsBeforeWriting) {
    // The entry point reads the angular rate after it has updated the mean
    // gravity (called so, the turn comes out 0.019960927418901511 rad instead
    // of 0.01997158978467424); the object layer copies the rate first, so a
    // gravity span over the caller's rate gives the result of separate
    // storage.
    const std::array<double, 3> magnetic{20.0, -5.0, 40.0};
    const std::array<double, 3> acceleration{0.1, 0.2, 9.8};
    const std::array<double, 3> ypr{10.0, 2.0, -3.0};
    const std::array<double, 3> meanGravity{0.03, -0.05, -0.998};
    std::array<double, 3> separateGravity = meanGravity;
    std::array<double, 1> separateTurn{0.0};
    std::array<double, 3> rate = meanGravity;  // the shared storage holds the mean
    const bool expected = HardSoftIronCalibration2d::ShouldKeepMeasurement(
        magnetic, acceleration, rate, ypr, 5, separateGravity, separateTurn);
    std::array<double, 1> turn{0.0};
    const bool kept = HardSoftIronCalibration2d::ShouldKeepMeasurement(magnetic, acceleration, rate,
                                                                      ypr, 5, rate, turn);
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(bitsOf(std::span<const double>(rate)),
              bitsOf(std::span<const double>(separateGravity)));
    EXPECT_EQ(bitsOf(turn[0]), bitsOf(separateTurn[0]));
}

TEST(Aliasing, ObjectLayerStepTakesItsInputsFromItsOwnOutputs) {
    const FilterFixture f = filterFixture();
    // The state updated in place and the reading inside the covariance.
    std::array<double, kCovariance> expectedCovariance = f.covariance;
    std::array<double, kState> expectedState{};
    const std::array<double, 3> m{f.covariance[20], f.covariance[21], f.covariance[22]};
    HardSoftIronCalibration3d::RunFilterStep(m, f.gravity, f.state, expectedCovariance,
                                             expectedState);
    std::array<double, kCovariance> covariance = f.covariance;
    std::array<double, kState> state = f.state;
    HardSoftIronCalibration3d::RunFilterStep(std::span<const double>(covariance.data() + 20, 3),
                                             f.gravity, state, covariance, state);
    EXPECT_EQ(bitsOf(std::span<const double>(state)),
              bitsOf(std::span<const double>(expectedState)));
    EXPECT_EQ(bitsOf(std::span<const double>(covariance)),
              bitsOf(std::span<const double>(expectedCovariance)));
}

}  // namespace
}  // namespace thulcara::interface_test
