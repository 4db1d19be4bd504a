// The library leaves the floating-point environment as it found it.
//
// What that can honestly mean: the CONTROL state (rounding direction, which
// exceptions trap, and on x86-64 the x87 control word and the SSE control
// bits, flush-to-zero and denormals-are-zero included) is the same after
// every entry point as before it, whatever it was; and STATUS flags the
// caller had raised are still raised afterwards (the library clears none).
// The library may raise flags of its own (inexact, overflow, invalid,
// divide-by-zero): its arithmetic is plain IEEE arithmetic on purpose, and
// NaN and infinite results are part of its contract. Traps stay disabled in
// this test for the same reason; that no entry point enables one is part of
// the control state checked.
//
// Each entry point also runs to completion under every rounding direction
// (bounded iterations do not depend on round-to-nearest).
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/bad_input_support.h"
#include "thulcara/hsi.h"

namespace thulcara::bad_input {
namespace {

struct ControlState {
    int rounding = 0;
    int enabledTraps = 0;
    std::uint16_t x87Control = 0;
    std::uint32_t sseControl = 0;

    bool operator==(const ControlState&) const = default;
};

ControlState currentControlState() {
    ControlState state;
    state.rounding = std::fegetround();
#if defined(__GLIBC__)
    state.enabledTraps = fegetexcept();
#endif
#if defined(__x86_64__) || defined(__i386__)
    std::uint16_t x87 = 0;
    std::uint32_t mxcsr = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    state.x87Control = x87;
    state.sseControl = mxcsr & ~std::uint32_t{0x3f};  // bits 0-5 are status flags
#endif
    return state;
}

std::ostream& operator<<(std::ostream& os, const ControlState& s) {
    return os << "{rounding " << s.rounding << ", traps " << s.enabledTraps << ", x87 0x"
              << std::hex << s.x87Control << ", sse 0x" << s.sseControl << std::dec << "}";
}

struct EntryPointCall {
    const char* name;
    std::function<void()> call;
};

// Realistic input for every entry point, so that each runs its full path
// (iterations, decompositions) rather than an early exit.
std::vector<EntryPointCall> everyEntryPoint() {
    static Sets sets3d = generatedSets(60, false);
    static Sets sets2d = generatedSets(60, true);
    std::vector<EntryPointCall> calls;
    calls.push_back({"ThulcaraAlgorithms_initialize", [] { ThulcaraAlgorithms_initialize(); }});
    calls.push_back({"ThulcaraAlgorithms_terminate", [] { ThulcaraAlgorithms_terminate(); }});
    calls.push_back({"emxCreateWrapper_real_T/emxDestroyArray_real_T", [] {
                         double data[6] = {};
                         emxDestroyArray_real_T(emxCreateWrapper_real_T(data, 2, 3));
                     }});
    calls.push_back({"TCHSI_computeGravityFromYpr", [] {
                         const double ypr[3] = {0.3, -0.4, 1.1};
                         double gravity[3];
                         TCHSI_computeGravityFromYpr(ypr, gravity);
                     }});
    calls.push_back({"TCHSI3DSEQ_initialize/runFilterStep/TCHSI_extractHsi", [] {
                         double x[13];
                         double p[169];
                         TCHSI3DSEQ_initialize(x, p);
                         const double m[3] = {2.0, 0.5, -1.0};
                         const double a[3] = {0.0, 0.0, -1.0};
                         for (int step = 0; step < 20; ++step) {
                             TCHSI3DSEQ_runFilterStep(m, a, x, p, x);
                         }
                         double matrix[9];
                         double vector[3];
                         TCHSI_extractHsi(x, matrix, vector);
                     }});
    calls.push_back({"TCHSI2D_shouldKeepMeasurement", [] {
                         const double measurement[9] = {30, -4, 40, 0, 0, 9.81, 0.0, 0.0, 0.5};
                         const double ypr[3] = {10.0, 2.0, -1.0};
                         double gravity[3] = {0.03, 0.02, -0.99};
                         double turn = 0.03;
                         for (std::int32_t n : {0, 5}) {
                             (void)TCHSI2D_shouldKeepMeasurement(measurement, ypr, n, gravity,
                                                                 &turn, 50);
                         }
                     }});
    calls.push_back({"TCHSI3DBULK_process", [] {
                         for (std::int32_t method : {1, 2, 7}) {
                             GuardedResult result;
                             Wrapper magnetic(sets3d.magnetic.data(), sets3d.readings, 3);
                             Wrapper attitude(sets3d.attitude.data(), sets3d.attitudeRows, 3);
                             TCHSI3DBULK_process(magnetic.get(), attitude.get(), 52.5, 13.3,
                                                 method, result.matrix.data(),
                                                 result.vector.data());
                         }
                     }});
    calls.push_back({"TCHSI3DBULK_process_x0", [] {
                         const double x0[13] = {0.02, 0.02, 0.02, 0, 0, 0, 0, 0, 0,
                                                10.0, -5.0, 2.0, -0.9};
                         GuardedResult result;
                         Wrapper magnetic(sets3d.magnetic.data(), sets3d.readings, 3);
                         Wrapper attitude(sets3d.attitude.data(), sets3d.attitudeRows, 3);
                         TCHSI3DBULK_process_x0(x0, magnetic.get(), attitude.get(), 52.5, 13.3,
                                                result.matrix.data(), result.vector.data());
                     }});
    calls.push_back({"TCHSI2D_bulkProcess", [] {
                         GuardedResult result;
                         Wrapper magnetic(sets2d.magnetic.data(), sets2d.readings, 3);
                         Wrapper attitude(sets2d.attitude.data(), sets2d.attitudeRows, 3);
                         TCHSI2D_bulkProcess(magnetic.get(), attitude.get(), 52.5, 13.3,
                                             result.matrix.data(), result.vector.data());
                     }});
    return calls;
}

struct RoundingMode {
    const char* name;
    int mode;
};

constexpr RoundingMode kRoundingModes[] = {{"to nearest", FE_TONEAREST},
                                           {"upward", FE_UPWARD},
                                           {"downward", FE_DOWNWARD},
                                           {"toward zero", FE_TOWARDZERO}};

// Restores the environment the test process started with, whatever a
// failing check left behind.
class FloatingPointEnvironment : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(std::fegetenv(&saved_), 0); }
    void TearDown() override { std::fesetenv(&saved_); }

private:
    std::fenv_t saved_{};
};

TEST_F(FloatingPointEnvironment, ControlStateUnchangedUnderEveryRoundingMode) {
    for (const RoundingMode& rounding : kRoundingModes) {
        for (const EntryPointCall& entry : everyEntryPoint()) {
            ASSERT_EQ(std::fesetround(rounding.mode), 0);
            const ControlState before = currentControlState();
            entry.call();
            const ControlState after = currentControlState();
            EXPECT_EQ(before, after) << entry.name << ", rounding " << rounding.name;
        }
    }
}

TEST_F(FloatingPointEnvironment, FlagsRaisedByTheCallerStayRaised) {
    constexpr int kAllFlags = FE_DIVBYZERO | FE_INEXACT | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW;
    // Emulators such as valgrind do not keep the status flags at all.
    ASSERT_EQ(std::feraiseexcept(kAllFlags), 0);
    if (std::fetestexcept(kAllFlags) != kAllFlags) {
        GTEST_SKIP() << "status flags are not kept on this machine";
    }
    for (const EntryPointCall& entry : everyEntryPoint()) {
        ASSERT_EQ(std::feraiseexcept(kAllFlags), 0);
        entry.call();
        EXPECT_EQ(std::fetestexcept(kAllFlags), kAllFlags) << entry.name;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Flush-to-zero and denormals-are-zero set by the host stay set (and are
// never switched on by the library, which the first test checks).
TEST_F(FloatingPointEnvironment, HostFlushToZeroSettingsSurviveEveryEntryPoint) {
    constexpr std::uint32_t kFlushToZero = 1u << 15;
    constexpr std::uint32_t kDenormalsAreZero = 1u << 6;
    std::uint32_t mxcsr = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    mxcsr |= kFlushToZero | kDenormalsAreZero;
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
    for (const EntryPointCall& entry : everyEntryPoint()) {
        const ControlState before = currentControlState();
        entry.call();
        EXPECT_EQ(before, currentControlState()) << entry.name;
    }
}
#endif

}  // namespace
}  // namespace thulcara::bad_input
