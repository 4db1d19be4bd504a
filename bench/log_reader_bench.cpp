// The log reader against a plain std::from_chars loop over the same text,
// in the same run: a seeded log of mag_x,mag_y,mag_z,yaw,pitch,roll written
// with 9 significant digits (about 73 bytes a row, as bench/generate_log.py
// writes it), held in memory so that file reading is not measured.
//
//   BM_PlainFromCharsLoop   every number of every row read with from_chars
//                           into a reserved array (the floor of any reader)
//   BM_PlainFromCharsLoopFreshOutput  the same into a new array each time
//                           (its pages faulted in, as a reader's output is)
//   BM_LogReader            thulcara::parseLog with the yaw/pitch/roll
//                           attitude, as calibrate3d asks for it
//   BM_LogReaderKeepRows    the same, keeping row offsets (select, apply)
//   BM_FastFloatLoop        the plain loop with fast_float::from_chars, when
//                           Debian's libfast-float-dev is installed (the reader
//                           keeps std::from_chars, which matched it here)
//
// Counters: rows/s, bytes/s, and the reader's peak heap per row (counted by
// the benchmark's malloc hooks as allocated, reserve included; the text
// itself is not counted). On a busy machine compare ratios from one run with
// --benchmark_enable_random_interleaving=true and several repetitions.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if __has_include(<fast_float/fast_float.h>)
#include <fast_float/fast_float.h>
#define THULCARA_HSI_BENCH_WITH_FAST_FLOAT 1
#endif

#include "bench/heap_counter.h"
#include "thulcara/log_reader.hpp"

namespace thulcara::bench {
namespace {

const std::string& logText(std::int64_t rows) {
    static std::map<std::int64_t, std::string> texts;
    std::string& text = texts[rows];
    if (!text.empty()) return text;
    std::mt19937_64 rng(20261224u);
    std::uniform_real_distribution<double> angle(-3.141592653589793, 3.141592653589793);
    std::normal_distribution<double> field(0.0, 30.0);
    text = "mag_x,mag_y,mag_z,yaw,pitch,roll\n";
    text.reserve(static_cast<std::size_t>(rows) * 80);
    char line[160];
    for (std::int64_t i = 0; i < rows; ++i) {
        const double yaw = angle(rng);
        const double pitch = std::asin(angle(rng) / 3.141592653589793);
        const double roll = angle(rng);
        const int n = std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n",
                                    field(rng) + 12.5, field(rng) - 7.25, field(rng) + 20.0, yaw,
                                    pitch, roll);
        text.append(line, static_cast<std::size_t>(n));
    }
    return text;
}

void setCounters(benchmark::State& state, std::int64_t rows, std::size_t bytes) {
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) *
                                                      static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

template <typename FromChars>
void plainLoop(benchmark::State& state, FromChars fromChars, bool freshOutput = false) {
    const std::int64_t rows = state.range(0);
    const std::string& text = logText(rows);
    const std::size_t count = static_cast<std::size_t>(rows) * 6;
    std::unique_ptr<double[]> values(new double[count]());
    for (auto _ : state) {
        if (freshOutput) {
            // A new, untouched output each time, as a reader's caller gets:
            // its pages are faulted in by the loop's writes.
            values.reset();
            values.reset(new double[count]);
        }
        const char* p = text.data() + text.find('\n') + 1;
        const char* const end = text.data() + text.size();
        std::size_t k = 0;
        while (p < end) {
            double v = 0.0;
            p = fromChars(p, end, v) + 1;  // past ',' or '\n'
            values[k++] = v;
        }
        benchmark::DoNotOptimize(values.get());
        benchmark::ClobberMemory();
    }
    setCounters(state, rows, text.size());
}

void BM_PlainFromCharsLoop(benchmark::State& state) {
    plainLoop(state, [](const char* p, const char* end, double& v) {
        return std::from_chars(p, end, v).ptr;
    });
}

void BM_PlainFromCharsLoopFreshOutput(benchmark::State& state) {
    plainLoop(
        state,
        [](const char* p, const char* end, double& v) { return std::from_chars(p, end, v).ptr; },
        true);
}

#ifdef THULCARA_HSI_BENCH_WITH_FAST_FLOAT
void BM_FastFloatLoop(benchmark::State& state) {
    plainLoop(state, [](const char* p, const char* end, double& v) {
        return fast_float::from_chars(p, end, v).ptr;
    });
}
BENCHMARK(BM_FastFloatLoop)->Arg(1000000)->Unit(benchmark::kMillisecond);
#endif

void runReader(benchmark::State& state, bool keepRows) {
    const std::int64_t rows = state.range(0);
    const std::string& text = logText(rows);
    LogRequest request;
    request.attitude = AttitudeColumns::YawPitchRoll;
    request.keepRows = keepRows;
    std::size_t peak = 0;
    for (auto _ : state) {
        const bool counting = heapCounterAvailable() && peak == 0;
        if (counting) startHeapCount();
        LogParseResult result = parseLog(text, "bench", request);
        if (counting) peak = stopHeapCount();
        if (!result.ok || result.log.magnetic.size() != static_cast<std::size_t>(rows)) {
            state.SkipWithError("the reader failed on the generated log");
            return;
        }
        benchmark::DoNotOptimize(result.log.magnetic.data());
    }
    setCounters(state, rows, text.size());
    if (peak > 0) {
        state.counters["heapBytesPerRow"] =
            static_cast<double>(peak) / static_cast<double>(rows);
    }
}

void BM_LogReader(benchmark::State& state) { runReader(state, false); }
void BM_LogReaderKeepRows(benchmark::State& state) { runReader(state, true); }

BENCHMARK(BM_PlainFromCharsLoop)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFromCharsLoopFreshOutput)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogReader)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogReaderKeepRows)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace thulcara::bench
