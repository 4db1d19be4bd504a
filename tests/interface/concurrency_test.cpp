// Concurrent calls on separate data: eight threads run every C entry point and
// every object-layer method at once, and each must reproduce, bit for bit,
// what the same work gave on one thread. Under ThreadSanitizer the same test
// shows the absence of data races in the core and the layer.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include "tests/interface/interface_test_support.h"
#include "thulcara/hard_soft_iron_calibration.hpp"
#include "thulcara/hsi.h"

namespace thulcara::interface_test {
namespace {

using Thulcara::Algorithms::Matlab::HardSoftIronCalibration2d;
using Thulcara::Algorithms::Matlab::HardSoftIronCalibration3d;

constexpr std::size_t kThreadCount = 8;
// The single-thread reference is computed once; each round repeats the threaded run, giving the
// scheduler another chance to interleave the calls differently.
constexpr std::size_t kRounds = 3;
constexpr std::size_t kSamplesPerThread = 120;

/// One thread's inputs: its own stretch of the recording.
struct WorkItem {
    std::vector<LogSample> samples;
    // Both vectors are derived from samples in the same order, so index i means the same instant
    // in all three.
    std::vector<Vector3> magnetic;
    std::vector<YawPitchRoll> attitudes;
};

WorkItem workItem(std::size_t index) {
    WorkItem item;
    // Starting points lie 1000 apart, from 0 for the first item to 7000 for the eighth, so a
    // result that leaked in from another thread would show as a difference.
    item.samples = logSlice(1000 * index, kSamplesPerThread, 7);
    item.magnetic = magneticOf(item.samples);
    item.attitudes = attitudesOf(item.samples);
    return item;
}

void append(std::vector<double>& out, std::span<const double> values) {
    out.insert(out.end(), values.begin(), values.end());
}

// Flattens the object layer's types to nine matrix values by column and then three vector values,
// the same count a C entry point's matrix and vector give.
void append(std::vector<double>& out, const Matrix& matrix, const Vector3& vector) {
    append(out, columnMajorOf(matrix));
    append(out, elementsOf(vector));
}

// The recorded attitudes are in radians, as the gravity functions take them, while the measurement
// selection takes degrees: π/2 becomes 90.
std::array<double, 3> degreesOf(const YawPitchRoll& ypr) {
    return {ypr[0] * 180.0 / std::numbers::pi, ypr[1] * 180.0 / std::numbers::pi,
            ypr[2] * 180.0 / std::numbers::pi};
}

/// Readings scaled to about unit field, and the unit accelerometer direction.
std::array<double, 3> scaledMagnetic(const LogSample& sample) {
    return {sample.magnetic[0] / 50.0, sample.magnetic[1] / 50.0, sample.magnetic[2] / 50.0};
}
std::array<double, 3> unitAcceleration(const LogSample& sample) {
    const Vector3& a = sample.acceleration;
    // The acceleration must not be all zero, since 0/0 would turn the direction into NaN.
    const double g = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return {a[0] / g, a[1] / g, a[2] / g};
}

/// Every C entry point on the item's data; every output appended to out.
void runEntryPoints(const WorkItem& item, std::vector<double>& out) {
    // Every thread opens and closes the library itself, so one thread's
    // ThulcaraAlgorithms_terminate can run while others are in the middle of a call. The results
    // must not depend on that.
    ThulcaraAlgorithms_initialize();
    const NativeSet magneticSet(item.magnetic);  // emxCreateWrapper_real_T / emxDestroyArray_real_T
    const NativeSet attitudeSet(item.attitudes);
    // These two buffers are reused by each fit and by the extraction, so every result has to be
    // appended before the next call overwrites it.
    std::array<double, 9> matrix{};
    std::array<double, 3> vector{};

    TCHSI3DBULK_process(magneticSet.get(), attitudeSet.get(), kLogLatitude, kLogLongitude, 2,
                        matrix.data(), vector.data());
    append(out, matrix);
    append(out, vector);

    const std::array<double, 13> x0 = {0.01, 0.01, 0.01, 0, 0, 0, 0, 0, 0, 1.4, 14.0, -41.9, -0.3};
    TCHSI3DBULK_process_x0(x0.data(), magneticSet.get(), attitudeSet.get(), kLogLatitude,
                           kLogLongitude, matrix.data(), vector.data());
    append(out, matrix);
    append(out, vector);

    TCHSI2D_bulkProcess(magneticSet.get(), attitudeSet.get(), kLogLatitude, kLogLongitude,
                        matrix.data(), vector.data());
    append(out, matrix);
    append(out, vector);

    // The new state goes to separate storage here and is copied back after each step, while
    // runObjectLayer updates its state in place, so the threads exercise both ways of calling.
    std::array<double, 13> state{};
    std::array<double, 13> updated{};
    std::array<double, 169> covariance{};
    TCHSI3DSEQ_initialize(state.data(), covariance.data());
    for (const LogSample& sample : item.samples) {
        const std::array<double, 3> magnetic = scaledMagnetic(sample);
        const std::array<double, 3> gravity = unitAcceleration(sample);
        TCHSI3DSEQ_runFilterStep(magnetic.data(), gravity.data(), state.data(), covariance.data(),
                                 updated.data());
        state = updated;
    }
    append(out, state);
    append(out, covariance);
    TCHSI_extractHsi(state.data(), matrix.data(), vector.data());
    append(out, matrix);
    append(out, vector);

    // The count, mean gravity and turn carry the selection's memory from sample to sample. They
    // are locals, so each thread has its own, and they must start at zero for each run to repeat
    // the reference.
    std::int32_t kept = 0;
    std::array<double, 3> meanGravity{};
    double turn = 0.0;
    for (const LogSample& sample : item.samples) {
        const std::array<double, 3> ypr = {sample.attitude[0], sample.attitude[1],
                                           sample.attitude[2]};
        std::array<double, 3> gravity{};
        TCHSI_computeGravityFromYpr(ypr.data(), gravity.data());
        append(out, gravity);

        // The C entry point takes one array of nine: magnetic reading in 0 to 2, acceleration in 3
        // to 5, angular rate in 6 to 8. The object layer takes the same three as separate
        // arguments.
        std::array<double, 9> packed{};
        for (std::size_t k = 0; k < 3; ++k) {
            packed[k] = sample.magnetic[k];
            packed[3 + k] = sample.acceleration[k];
            packed[6 + k] = sample.angularRate[k];
        }
        const std::array<double, 3> yprDegrees = degreesOf(sample.attitude);
        // The count passed in covers earlier samples only and is raised after the call: if the
        // first two samples were kept, the third call gets 2.
        const std::uint32_t keep = TCHSI2D_shouldKeepMeasurement(
            packed.data(), yprDegrees.data(), kept, meanGravity.data(), &turn, 50);
        kept += keep != 0 ? 1 : 0;
        out.push_back(static_cast<double>(keep));
        // Recording the running values after every sample, not just at the end, lets a mismatch
        // point to the sample where the runs parted.
        append(out, meanGravity);
        out.push_back(turn);
    }
    // The same thread goes on to runObjectLayer after this, so the object layer cannot rely on
    // this initialise and terminate pair.
    ThulcaraAlgorithms_terminate();
}

/// Every object-layer method on the item's data; every output appended to out.
void runObjectLayer(const WorkItem& item, std::vector<double>& out) {
    Matrix matrix;
    Vector3 vector;
    for (const int computeMethod : {1, 2}) {
        HardSoftIronCalibration3d::BulkProcess(item.magnetic, item.attitudes, kLogLatitude,
                                               kLogLongitude, matrix, vector, computeMethod);
        append(out, matrix, vector);
    }
    const std::array<double, 13> x0 = {0.01, 0.01, 0.01, 0, 0, 0, 0, 0, 0, 1.4, 14.0, -41.9, -0.3};
    HardSoftIronCalibration3d::BulkProcess(x0, item.magnetic, item.attitudes, matrix, vector,
                                           kLogLatitude, kLogLongitude);
    append(out, matrix, vector);

    std::array<double, 9> hsiMatrix{};
    std::array<double, 3> hsiVector{};
    HardSoftIronCalibration2d::ComputeHsi(item.magnetic, item.attitudes, kLogLatitude,
                                          kLogLongitude, hsiMatrix, hsiVector);
    append(out, hsiMatrix);
    append(out, hsiVector);

    std::array<double, HardSoftIronCalibration3d::X0Size> state{};
    std::array<double, HardSoftIronCalibration3d::P0Size> covariance{};
    HardSoftIronCalibration3d::Initialize(state, covariance);
    for (const LogSample& sample : item.samples) {
        // The state is both input and output here, so each step overwrites the estimate it started
        // from.
        HardSoftIronCalibration3d::RunFilterStep(scaledMagnetic(sample), unitAcceleration(sample),
                                                 state, covariance, state);
    }
    append(out, state);
    append(out, covariance);
    HardSoftIronCalibration3d::ExtractHsi(state, matrix, vector);
    append(out, matrix, vector);

    int kept = 0;
    std::array<double, 3> meanGravity{};
    std::array<double, 1> turn = {0.0};
    for (const LogSample& sample : item.samples) {
        const std::array<double, 3> ypr = {sample.attitude[0], sample.attitude[1],
                                           sample.attitude[2]};
        std::array<double, 3> gravity{};
        HardSoftIronCalibration3d::ComputeGravityFromYpr(ypr, gravity);
        append(out, gravity);

        const bool keep = HardSoftIronCalibration2d::ShouldKeepMeasurement(
            elementsOf(sample.magnetic), elementsOf(sample.acceleration),
            elementsOf(sample.angularRate), degreesOf(sample.attitude), kept, meanGravity, turn);
        kept += keep ? 1 : 0;
        out.push_back(keep ? 1.0 : 0.0);
        append(out, meanGravity);
        append(out, turn);
    }
}

// The order of the calls is fixed, so a position in the result always means the same output. With
// 120 samples the entry points give 1190 values and the object layer 1202, 2392 in all.
std::vector<double> runAll(const WorkItem& item) {
    std::vector<double> out;
    runEntryPoints(item, out);
    runObjectLayer(item, out);
    return out;
}

TEST(ConcurrencyTest, EightThreadsOnSeparateDataMatchASingleThreadBitForBit) {
    std::vector<WorkItem> items;
    std::vector<std::vector<std::uint64_t>> reference;
    for (std::size_t t = 0; t < kThreadCount; ++t) {
        items.push_back(workItem(t));
        // Without this check a missing recording would leave the threads with little or no data to
        // compare, and the test could pass without proving anything.
        ASSERT_EQ(items.back().samples.size(), kSamplesPerThread) << "recorded log missing";
        reference.push_back(bitsOf(runAll(items.back())));
    }

    for (std::size_t round = 0; round < kRounds; ++round) {
        // Sized before any thread starts, so each thread assigns only its own element and the
        // outer vector never reallocates under them.
        std::vector<std::vector<double>> results(kThreadCount);
        // Holds every thread until the eighth arrives, so that their work overlaps instead of
        // running one after another. A latch cannot be reset, so each round makes a new one.
        std::latch start(static_cast<std::ptrdiff_t>(kThreadCount));
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreadCount; ++t) {
            // The index is captured by value because the loop changes t while threads run.
            // Everything else is taken by reference and outlives the threads, which are joined
            // before the round ends.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                results[t] = runAll(items[t]);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (std::size_t t = 0; t < kThreadCount; ++t) {
            const std::vector<std::uint64_t> bits = bitsOf(results[t]);
            // Equal sizes must be established first, since the loop below indexes the reference
            // with positions from bits.
            ASSERT_EQ(bits.size(), reference[t].size()) << "round " << round << ", thread " << t;
            std::size_t mismatch = 0;
            while (mismatch < bits.size() && bits[mismatch] == reference[t][mismatch]) {
                ++mismatch;
            }
            // Equal runs carry the count to the end; otherwise it stops at the first difference. A
            // value of 12, for example, is the first matrix element from TCHSI3DBULK_process_x0,
            // after the twelve values of the first fit.
            EXPECT_EQ(mismatch, bits.size())
                << "round " << round << ", thread " << t << ": first differing output";
        }
    }
}

}  // namespace
}  // namespace thulcara::interface_test
