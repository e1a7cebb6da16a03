// The live-draw feed and vertex fetch: a 64-word constant upload through the block path, word by
// word and as a plain byte-swapping copy; one vertex of three attributes fetched against plain
// big-endian loads of the same bytes.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "rsx/rsx_state.h"
#include "rsx/vertex_fetch.h"

namespace {

// Times two RSX register-state paths against hand-written baselines. The upload benchmarks start
// from the same byte-swapped words and write them to vp_constants as one block, as single method
// calls or by a direct loop. The fetch benchmarks share a fixture that programs the vertex arrays
// through register methods, then prepares the layout, the fetch and the vertex mapping in that
// order; the baseline reads the same buffer itself. Setup stays outside the timed loops.
constexpr uint32_t kWords = 64;

struct Upload {
    std::unique_ptr<RsxRegisterState> state = std::make_unique<RsxRegisterState>();
    uint32_t words[kWords];
    Upload() {
        rsx_state_init(state.get(), nullptr);
        for (uint32_t i = 0; i < kWords; i++)
            words[i] = __builtin_bswap32(std::bit_cast<uint32_t>(i * 0.5f));
    }
};

void upload_block(benchmark::State& st) {
    Upload u;
    for (auto _ : st) {
        rsx_dispatch_block(u.state.get(), RSX_RAW_CONSTANT, true, u.words, kWords);
        benchmark::DoNotOptimize(u.state->vp_constants[0][0]);
    }
}

void upload_per_word(benchmark::State& st) {
    Upload u;
    for (auto _ : st) {
        // The words are stored swapped, so each is swapped back before the call. Method offsets
        // count bytes: word 63 goes to RSX_RAW_CONSTANT + 252.
        for (uint32_t i = 0; i < kWords; i++)
            rsx_dispatch_method(u.state.get(), RSX_RAW_CONSTANT + 4 * i, __builtin_bswap32(u.words[i]));
        benchmark::DoNotOptimize(u.state->vp_constants[0][0]);
    }
}

void upload_copy(benchmark::State& st) {
    Upload u;
    uint32_t* out = &u.state->vp_constants[0][0];
    for (auto _ : st) {
        // Makes the compiler assume the words may have changed, so it cannot swap them once and
        // reuse the results; the clobber below keeps the stores.
        benchmark::DoNotOptimize(u.words);
        for (uint32_t i = 0; i < kWords; i++)
            out[i] = __builtin_bswap32(u.words[i]);
        benchmark::ClobberMemory();
    }
}

// Three float attributes (position, normal, colour) of 12, 12 and 16 bytes, interleaved.
struct Vertices {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(40 * 1024);
    std::unique_ptr<RsxRegisterState> state = std::make_unique<RsxRegisterState>();
    RsxVertexFetch fetch{};
    static const uint8_t* resolve(void* c, uint32_t, uint32_t offset, uint32_t length) {
        auto* v = static_cast<Vertices*>(c);
        // The sum is 64-bit, so an offset near 2^32 cannot wrap and pass. Offset 40920 with length
        // 40 ends exactly at 40960 and passes; one byte more gives null.
        return uint64_t{offset} + length <= v->bytes.size() ? v->bytes.data() + offset : nullptr;
    }
    // The fetch gets this object's address as the context for resolve, so a Vertices must stay
    // where it was built.
    Vertices() {
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<uint8_t>(i * 7);
        rsx_state_init(state.get(), nullptr);
        const uint32_t sizes[] = {3, 3, 4}, offsets[] = {0, 12, 24};
        for (uint32_t a = 0; a < 3; a++) {
            // Stride from bit 8, component count from bit 4, type below: three floats at stride 40
            // give 0x2830 | RSX_VERTEX_F.
            rsx_dispatch_method(state.get(), RSX_RAW_ARRAY_FORMAT + 4 * a,
                                40 << 8 | sizes[a] << 4 | RSX_VERTEX_F);
            rsx_dispatch_method(state.get(), RSX_RAW_ARRAY_OFFSET + 4 * a, offsets[a]);
        }
        RsxVertexLayout layout;
        rsx_vertex_layout_from_mask(&layout, 0b111);
        rsx_vertex_fetch_setup(&fetch, state.get(), &layout, resolve, this);
        std::vector<RsxVertexRef> refs;
        // Maps vertices 0 to 1023 in order; the timed loops mask their index with 1023 to stay
        // within them.
        for (uint32_t i = 0; i < 1024; i++)
            refs.push_back({i, 0});
        rsx_vertex_fetch_map(&fetch, refs.data(), 1024);
    }
};

void fetch_one(benchmark::State& st) {
    Vertices v;
    float out[3][4];
    uint32_t i = 0;
    for (auto _ : st) {
        rsx_vertex_fetch_one(&v.fetch, {i++ & 1023, 0}, out);
        benchmark::DoNotOptimize(out);
    }
}

float load_be(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return std::bit_cast<float>(__builtin_bswap32(w));
}

void fetch_plain(benchmark::State& st) {
    Vertices v;
    float out[3][4];
    uint32_t i = 0;
    const uint32_t sizes[] = {3, 3, 4}, offsets[] = {0, 12, 24};
    for (auto _ : st) {
        const uint8_t* vertex = v.bytes.data() + 40 * (i++ & 1023);
        for (uint32_t a = 0; a < 3; a++) {
            // Components an attribute lacks read as 0, 0, 0, 1, so the two three-float attributes
            // keep 1 in the last place and the third overwrites all four.
            out[a][0] = out[a][1] = out[a][2] = 0;
            out[a][3] = 1;
            for (uint32_t k = 0; k < sizes[a]; k++)
                out[a][k] = load_be(vertex + offsets[a] + 4 * k);
        }
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(upload_block)->Name("rsx_dispatch_block/constants64");
BENCHMARK(upload_per_word)->Name("rsx_dispatch_block/constants64/per_word");
BENCHMARK(upload_copy)->Name("rsx_dispatch_block/constants64/bswap_copy");
BENCHMARK(fetch_one)->Name("rsx_vertex_fetch_one/three_attributes");
BENCHMARK(fetch_plain)->Name("rsx_vertex_fetch_one/three_attributes/plain_loads");
