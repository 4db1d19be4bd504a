// The sequential filter: initialise (or take an arbitrary state and
// covariance), run a run of steps on arbitrary readings, in place or into a
// separate array, and extract the result after every step.
//
// Besides the common checks: the in-place step gives the same bits as the
// step into a separate array, and the extraction is the exact row-major copy
// of the state.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "thulcara/hsi.h"

using namespace thulcara::fuzz;

namespace {

constexpr std::size_t kState = 13;
constexpr std::size_t kCovariance = 169;
constexpr int kMaxSteps = 32;
// Row-major S from the state layout, then h.
constexpr int kRowMajorSource[9] = {0, 3, 4, 5, 1, 6, 7, 8, 2};

void verifyExtraction(const std::vector<double>& state) {
    GuardedArray matrix(9);
    GuardedArray vector(3);
    TCHSI_extractHsi(state.data(), matrix.data(), vector.data());
    matrix.verify("extractHsi matrix", true);
    vector.verify("extractHsi vector", true);
    for (int i = 0; i < 9; ++i) {
        check(bitsOf(matrix[i]) == bitsOf(state[kRowMajorSource[i]]), "extractHsi matrix copy");
    }
    for (int i = 0; i < 3; ++i) {
        check(bitsOf(vector[i]) == bitsOf(state[9 + i]), "extractHsi vector copy");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ThulcaraAlgorithms_initialize();
    ByteReader in(data, size);
    const std::uint8_t mode = in.byte();

    std::vector<double> state(kState);
    std::vector<double> covariance(kCovariance);
    {
        GuardedArray x0(kState);
        GuardedArray p0(kCovariance);
        TCHSI3DSEQ_initialize(x0.data(), p0.data());
        x0.verify("initialize x0", true);
        p0.verify("initialize p0", true);
        state.assign(x0.data(), x0.data() + kState);
        covariance.assign(p0.data(), p0.data() + kCovariance);
    }
    if ((mode & 1u) != 0) {
        for (auto& value : state) value = in.anyDouble(2.0);
    }
    if ((mode & 2u) != 0) {
        // Perturb a few covariance cells (possibly breaking its symmetry or
        // definiteness).
        const std::size_t changes = in.count(8);
        for (std::size_t c = 0; c < changes; ++c) {
            covariance[in.count(0xffff) % kCovariance] = in.anyDouble(1.0);
        }
    }

    for (int step = 0; step < kMaxSteps && !in.exhausted(); ++step) {
        const std::vector<double> magnetic = {in.anyDouble(100.0), in.anyDouble(100.0),
                                              in.anyDouble(100.0)};
        const std::vector<double> gravity = {in.anyDouble(1.5), in.anyDouble(1.5),
                                             in.anyDouble(1.5)};
        const std::vector<double> magneticBefore = magnetic;
        const std::vector<double> gravityBefore = gravity;

        // Into a separate array.
        const std::vector<double> stateBefore = state;
        GuardedArray pkm(kCovariance, covariance.data());
        GuardedArray updated(kState);
        TCHSI3DSEQ_runFilterStep(magnetic.data(), gravity.data(), state.data(), pkm.data(),
                                 updated.data());
        pkm.verify("runFilterStep pkm guard", false);
        updated.verify("runFilterStep updatedX", true);
        check(sameBits(stateBefore.data(), state.data(), kState), "runFilterStep modified x0");
        check(sameBits(magneticBefore.data(), magnetic.data(), 3), "magnetic modified");
        check(sameBits(gravityBefore.data(), gravity.data(), 3), "gravity modified");

        if ((mode & 4u) != 0) {
            // In place: the state array is both x0 and updatedX.
            GuardedArray inPlaceState(kState, state.data());
            GuardedArray inPlaceCovariance(kCovariance, covariance.data());
            TCHSI3DSEQ_runFilterStep(magnetic.data(), gravity.data(), inPlaceState.data(),
                                     inPlaceCovariance.data(), inPlaceState.data());
            inPlaceState.verify("in-place state guard", false);
            inPlaceCovariance.verify("in-place pkm guard", false);
            check(sameBits(inPlaceState.data(), updated.data(), kState),
                  "in-place step differs (state)");
            check(sameBits(inPlaceCovariance.data(), pkm.data(), kCovariance),
                  "in-place step differs (covariance)");
        }

        state.assign(updated.data(), updated.data() + kState);
        covariance.assign(pkm.data(), pkm.data() + kCovariance);
        verifyExtraction(state);
    }
    ThulcaraAlgorithms_terminate();
    return 0;
}
