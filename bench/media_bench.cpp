// The ATRAC paths' hot spots against plain host work in the same run: cellAtracDecode of one stereo
// frame through a fake decoder (interleave, byte swap, guest stores) against a byte-swapping copy of
// the same 16 KB; cellAdec's 16-bit conversion of a stereo frame against a scalar float-to-s16 loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "host/process.h"
#include "host/vm.h"
#include "libs/cellAdec.h"
#include "libs/cellAtrac.h"
#include "src/core/memory/vm.h"
#include "tests/libs/atrac_fake.h"

namespace {

// Offsets from vm_base, spaced so that the buffers don't overlap: kPcm has 0xFF000 bytes before
// kFile, far more than one 16 KB frame.
constexpr uint32_t kHandle = 0x20000000, kOut = 0x20000100, kPcm = 0x20001000, kFile = 0x20100000;
constexpr uint32_t kFrameBytes = 2 * ATRAC3P_FRAME_SAMPLES * 4;

void guest_memory() {
    // The static's initialiser runs once a process, so the benchmarks that write guest memory
    // share one reservation, and the fake decoder is in place before the first atrac call.
    static bool once = [] {
        host_setenv("PS3_VERBOSE", "0");
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        atrac3p_set_ops(&FAKE_ATRAC_OPS);
        return true;
    }();
    (void)once;
}

std::vector<float> plane(float scale) {
    std::vector<float> p(ATRAC3P_FRAME_SAMPLES);
    // The cast to int comes before the subtraction because i is unsigned and would wrap for
    // remainders below 488. Values span -0.976 to 0.976 times scale: 1.2 peaks near 1.17 and so
    // reaches the clamps, while -0.7 stays within 0.69.
    for (uint32_t i = 0; i < p.size(); i++)
        p[i] = scale * static_cast<float>(static_cast<int>(i % 977) - 488) / 500.0f;
    return p;
}

void BM_AtracDecodeStereoFrame(benchmark::State& state) {
    guest_memory();
    Atrac3pFileShape shape;
    shape.frames = 64;
    shape.block_align = 384;
    shape.loop_begin = 1;
    shape.loop_end = 63;
    std::vector<uint8_t> file = fake_atrac_file(shape);
    std::memcpy(vm_base + kFile, file.data(), file.size());
    uint32_t n = static_cast<uint32_t>(file.size());
    atrac_set_data(kHandle, kFile, n, n, 0);
    atrac_create_decoder(kHandle);
    // A loop count of -1 repeats without end, so the timed loop can decode far more frames than
    // the 64 in the file.
    atrac_set_loop_num(kHandle, -1);
    // Two decodes before timing keep the first calls' work out of the measurement.
    for (int i = 0; i < 2; i++)
        atrac_decode(kHandle, kPcm, kOut, 0, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(atrac_decode(kHandle, kPcm, kOut, 0, 0));
        benchmark::ClobberMemory();
    }
    // The library may call this function several times with growing iteration counts; each run
    // sets up the same handle again, so its decoder is released here.
    atrac_delete_decoder(kHandle);
}
BENCHMARK(BM_AtracDecodeStereoFrame);

void BM_ByteSwapCopy16K(benchmark::State& state) {
    guest_memory();
    std::vector<uint32_t> src(kFrameBytes / 4);
    for (uint32_t i = 0; i < src.size(); i++)
        src[i] = i * 2654435761u;
    for (auto _ : state) {
        // The same guest destination as the decode benchmark, so both store to the same pages.
        uint8_t* out = vm_base + kPcm;
        for (uint32_t i = 0; i < src.size(); i++) {
            uint32_t w = __builtin_bswap32(src[i]);
            std::memcpy(out + 4 * i, &w, 4);
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ByteSwapCopy16K);

void BM_Adec16BitFrame(benchmark::State& state) {
    std::vector<float> p0 = plane(1.2f), p1 = plane(-0.7f);
    std::vector<uint8_t> out(ATRAC3P_FRAME_SAMPLES * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(adec_convert(p0.data(), p1.data(), ATRAC3P_FRAME_SAMPLES, 2, 2, out.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Adec16BitFrame);

void BM_ScalarFloatToS16(benchmark::State& state) {
    std::vector<float> p0 = plane(1.2f), p1 = plane(-0.7f);
    std::vector<int16_t> out(ATRAC3P_FRAME_SAMPLES * 2);
    auto s16 = [](float x) -> int16_t {
        // Clamping comes first because 1.0 * 32768 does not fit an int16_t. In range, the cast
        // truncates toward zero: 0.5 gives 16384.
        if (x >= 1.0f) return 32767;
        if (x <= -1.0f) return -32768;
        return static_cast<int16_t>(x * 32768.0f);
    };
    for (auto _ : state) {
        for (uint32_t i = 0; i < ATRAC3P_FRAME_SAMPLES; i++) {
            out[2 * i] = s16(p0[i]);
            out[2 * i + 1] = s16(p1[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScalarFloatToS16);

} // namespace
