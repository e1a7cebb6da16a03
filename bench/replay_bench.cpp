// The replay recorder's speed goals: recording a frame (inputs, the interval hash, the frame end)
// within 5x of appending its 12 bytes to a preallocated array; writing a one-hour recording within
// 1.3x of stb's compressor over the same raw payload; opening it within 1.3x of a plain inflate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "netplay/session.h"
#include "replay/payload.h"
#include "replay/recorder.h"
#include "replay/replay_file.h"
#include "replay_test_support.h"
#include "src/core/replay_slots.h"
#include "src/platform/zlib_codec.h"

namespace {

constexpr uint32_t kHourFrames = 216000;
constexpr uint32_t kRecordSpan = kHourFrames; // frames per recording (a session) before a fresh one

NetInput held(uint32_t f, int p) {
    return rpt::input_of(f, p);
}

void start_recording() {
    // No match is recorded, so nothing is ever written there.
    static const std::string dir = (std::filesystem::temp_directory_path() / "qvra-replay-bench").string();
    net_env_override_set("QV_REPLAY_DIR", dir.c_str());
    replay_recorder_start(0, "bench", 1);
}

void BM_RecordFrame(benchmark::State& state) {
    net_log_quiet = true;
    start_recording();
    const NetInput a = held(1, 0), b = held(1, 1);
    uint32_t f = 0;
    for (auto _ : state) {
        replay_record_inputs(f, a, b);
        replay_record_hash(f, f);
        replay_frame_end(f);
        if (++f == kRecordSpan) {
            state.PauseTiming();
            start_recording();
            f = 0;
            state.ResumeTiming();
        }
    }
    replay_recorder_stop(nullptr);
}
BENCHMARK(BM_RecordFrame);

void BM_AppendTwelveBytes(benchmark::State& state) {
    std::vector<uint8_t> array(size_t{kRecordSpan} * 12);
    const NetInput in[2] = {held(1, 0), held(1, 1)};
    uint32_t f = 0;
    for (auto _ : state) {
        std::memcpy(array.data() + size_t{f} * 12, in, 12);
        benchmark::ClobberMemory();
        if (++f == kRecordSpan) f = 0;
    }
}
BENCHMARK(BM_AppendTwelveBytes);

const ReplayContent& hour() {
    static const ReplayContent c = rpt::sample_content(kHourFrames, true);
    return c;
}

void BM_WriteHour(benchmark::State& state) {
    rpt::ListSource src(hour());
    for (auto _ : state) {
        ReplayFileParts parts;
        benchmark::DoNotOptimize(replay_file_build(hour(), src, true, &parts));
    }
}
BENCHMARK(BM_WriteHour)->Unit(benchmark::kMillisecond);

void BM_StbCompressHour(benchmark::State& state) {
    rpt::ListSource src(hour());
    std::vector<uint8_t> raw;
    replay_payload_build(hour(), src, &raw);
    for (auto _ : state) {
        std::vector<uint8_t> z;
        benchmark::DoNotOptimize(zlib_deflate(raw.data(), raw.size(), &z, ZLIB_QUALITY_DEFAULT));
    }
}
BENCHMARK(BM_StbCompressHour)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> hour_file(std::vector<uint8_t>* raw) {
    rpt::ListSource src(hour());
    replay_payload_build(hour(), src, raw);
    ReplayFileParts parts;
    replay_file_build(hour(), src, true, &parts);
    return replay_file_bytes(parts);
}

void BM_OpenHour(benchmark::State& state) {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> file = hour_file(&raw);
    for (auto _ : state) {
        ReplayContent c;
        std::string error;
        benchmark::DoNotOptimize(replay_file_parse(file.data(), file.size(), &c, &error));
    }
}
BENCHMARK(BM_OpenHour)->Unit(benchmark::kMillisecond);

void BM_InflateHour(benchmark::State& state) {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> file = hour_file(&raw);
    size_t at = static_cast<size_t>(std::find(file.begin() + REPLAY_FILE_MAGIC_BYTES, file.end(), '\n') -
                                    file.begin()) +
                1;
    // The open's own inflate, into memory it does not clear first.
    for (auto _ : state) {
        ZlibBuffer out;
        uint32_t trailer = 0;
        benchmark::DoNotOptimize(
            zlib_inflate_bounded_unchecked(file.data() + at, file.size() - at, REPLAY_PAYLOAD_MAX, &out, &trailer));
    }
}
BENCHMARK(BM_InflateHour)->Unit(benchmark::kMillisecond);

} // namespace
