// Translation time of typical RSX programs: fragment programs of 64 and 300 instructions and one
// of 100 inline constants, vertex programs of 128 and 512 instructions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "rsx/fp_analysis.h"
#include "rsx/fp_translate.h"
#include "rsx/vp_translate.h"

namespace {

// Builds synthetic RSX programs and times their translation to HLSL. Both generators derive their
// fields from the instruction index, so a given length yields the same program on each run;
// fragment code is emitted as bytes through put_fp_word, vertex code as 32-bit words. Programs and
// output buffers are made before the loops, which leaves the translator calls as the timed work.
// One benchmark goes through shader_fp_to_hlsl_consts instead and adds a hash of the code to each
// iteration.
void put_fp_word(std::vector<uint8_t>& out, uint32_t w) {
    // The 16-bit halves are swapped and each is big-endian: 0x11223344 becomes 33 44 11 22.
    const uint8_t b[4] = {uint8_t(w >> 8), uint8_t(w), uint8_t(w >> 24), uint8_t(w >> 16)};
    out.insert(out.end(), b, b + 4);
}

// Source word: type, index, identity or rotated swizzle.
uint32_t fp_src(uint32_t type, uint32_t index, bool rotate) {
    // Two bits per component, the first lowest: identity packs to 0xE4, the rotation 1, 2, 3, 0 to
    // 0x39.
    const uint32_t swz = rotate ? (1 | (2 << 2) | (3 << 4) | (0 << 6)) : (0 | (1 << 2) | (2 << 4) | (3 << 6));
    return type | (index << 2) | (swz << 9);
}

// Texture fetches, arithmetic on temporaries and inputs, every `constant_every`th instruction
// with a constant of varied values.
std::vector<uint8_t> typical_fp(uint32_t count, uint32_t constant_every = 8) {
    static const uint32_t ops[] = {23, 4, 5, 2, 3, 1, 8, 9, 26, 31, 4, 16};
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t op = ops[i % 12];
        const bool last = i + 1 == count;
        // Reducing the 3 as well lets an interval of 1 match every instruction, since i % 1 is 0.
        // With 8 it picks 3, 11, 19 and so on. The interval must not be zero.
        const bool constant = i % constant_every == 3 % constant_every;
        // The last instruction writes register 0 and sets bit 0 of its first word; the others
        // cycle through registers 1 to 12.
        const uint32_t dst = last ? 0 : 1 + i % 12;
        put_fp_word(out, uint32_t(last) | (dst << 1) | (uint32_t(i % 5 == 0) << 9) | ((i % 4) << 17) |
                             (op << 24) | (uint32_t(i % 7 == 0) << 31));
        put_fp_word(out, fp_src(i % 3 == 0 ? 1 : 0, i % 3 == 0 ? 4 + i % 4 : i % 10, i & 1) | (7u << 18));
        put_fp_word(out, fp_src(constant ? 2 : 0, (i + 3) % 10, false));
        put_fp_word(out, fp_src(0, (i + 5) % 10, true));
        // The four floats directly follow their instruction, which then takes 32 bytes instead of
        // 16. Dividing by i + 3 keeps the value finite at instruction 0.
        if (constant)
            for (float f : {0.5f, 1.0f + float(i) / 7.0f, 2.0f * float(i), -1.0f / float(i + 3)}) {
                uint32_t bits;
                std::memcpy(&bits, &f, 4);
                put_fp_word(out, bits);
            }
    }
    return out;
}

// A transform-and-light shape: DP4s into outputs, MADs and MULs on temporaries, scalar RSQ/RCP.
std::vector<uint32_t> typical_vp(uint32_t count) {
    static const uint32_t vec_ops[] = {7, 4, 2, 5, 3, 1, 10, 7};
    std::vector<uint32_t> out;
    auto src = [](uint32_t type, uint32_t temp) { return type | (temp << 2) | (0x1B << 8); };
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t vop = vec_ops[i % 8];
        // Scalar operations fall on odd indices, so they never share an instruction with an output
        // write, which needs a multiple of 8.
        const uint32_t sop = i % 4 == 1 ? 4 : (i % 4 == 3 ? 2 : 0);
        const bool to_output = i % 8 == 0;
        const uint32_t s0 = src(i % 2 ? 2 : 1, i % 16), s1 = src(3, 0), s2 = src(1, (i + 1) % 16);
        const uint32_t d0 = ((to_output ? 63 : i % 24) << 15) | (uint32_t(to_output) << 30);
        // Sources straddle words: s0 has its upper bits here and its low 9 in d2, s2 its upper
        // bits in d2 and its low 11 in d3. At i = 0, s0 is 0x1B01 and is stored as 0xD and 0x101.
        const uint32_t d1 = (s0 >> 9) | ((i % 16) << 8) | ((i * 4 % 512) << 12) | (vop << 22) | (sop << 27);
        const uint32_t d2 = (s2 >> 11) | (s1 << 6) | ((s0 & 511) << 23);
        // The output index advances every 8 instructions and wraps after 15 values, so i = 120
        // writes output 0 again. Scalar results go to 25, 27, 29 or 31, clear of the vector
        // temporaries 0 to 23.
        const uint32_t d3 = uint32_t(i + 1 == count) | ((to_output ? (i / 8) % 15 : 31) << 2) |
                            ((sop ? 24 + i % 8 : 63) << 7) | (0xFu << 13) | (sop ? 0x1u << 20 : 0) |
                            ((s2 & 0x7FF) << 21);
        out.insert(out.end(), {d0, d1, d2, d3});
    }
    return out;
}

void translate_fp(benchmark::State& state, const std::vector<uint8_t>& code) {
    std::vector<char> out(256 * 1024);
    for (auto _ : state) {
        uint32_t n = shader_fp_to_hlsl_basic(code.data(), uint32_t(code.size()), 0xFFFFFFFFu, out.data(),
                                             uint32_t(out.size()));
        benchmark::DoNotOptimize(n);
    }
}

void BM_FragmentProgram64(benchmark::State& state) {
    translate_fp(state, typical_fp(64));
}
BENCHMARK(BM_FragmentProgram64)->Unit(benchmark::kMicrosecond);

void BM_FragmentProgram300(benchmark::State& state) {
    translate_fp(state, typical_fp(300));
}
BENCHMARK(BM_FragmentProgram300)->Unit(benchmark::kMicrosecond);

// Every instruction carries a literal constant.
void BM_FragmentProgram100Constants(benchmark::State& state) {
    // With 16 bytes of constants after each instruction, the 100 instructions make 3200 bytes of
    // code.
    translate_fp(state, typical_fp(100, 1));
}
BENCHMARK(BM_FragmentProgram100Constants)->Unit(benchmark::kMicrosecond);

void BM_FragmentProgram64Consts(benchmark::State& state) {
    const std::vector<uint8_t> code = typical_fp(64);
    std::vector<char> out(32 * 1024);
    uint32_t constants = 0;
    for (auto _ : state) {
        uint32_t n = shader_fp_to_hlsl_consts(code.data(), uint32_t(code.size()), 0x40, 0x2, out.data(),
                                              uint32_t(out.size()), &constants);
        benchmark::DoNotOptimize(n);
        // The hash counts towards the measured time, so this result is not translation alone.
        benchmark::DoNotOptimize(shader_fp_hash64(code.data(), uint32_t(code.size()), 0));
    }
}
BENCHMARK(BM_FragmentProgram64Consts)->Unit(benchmark::kMicrosecond);

void translate_vp(benchmark::State& state, uint32_t count) {
    const std::vector<uint32_t> words = typical_vp(count);
    std::vector<char> out(256 * 1024);
    for (auto _ : state) {
        // The length is passed in bytes: 128 instructions of four words make 2048.
        uint32_t n = shader_vp_to_hlsl_basic(words.data(), uint32_t(words.size() * 4), out.data(),
                                             uint32_t(out.size()));
        benchmark::DoNotOptimize(n);
    }
}

void BM_VertexProgram128(benchmark::State& state) {
    translate_vp(state, 128);
}
BENCHMARK(BM_VertexProgram128)->Unit(benchmark::kMicrosecond);

void BM_VertexProgram512(benchmark::State& state) {
    translate_vp(state, 512);
}
BENCHMARK(BM_VertexProgram512)->Unit(benchmark::kMicrosecond);

} // namespace
