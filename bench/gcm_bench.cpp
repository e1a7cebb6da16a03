// The FIFO walker's per-word walk over 1 MB of title-like frames (a renderer table of empty
// operations) against a plain loop that decodes the same headers and stores the byte-swapped data
// words in a 16K-word register array; cellGcmResolveOffset against a plain page-table lookup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <initializer_list>

#include "host/vm.h"
#include "rsx/fifo_walker.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_state.h"
#include "src/core/vm.h"

namespace {

constexpr uint32_t kIoArea = 0x30000000;
constexpr uint32_t kIoSize = 0x200000;
// Half of kIoSize, so the walked stream stays within the IO area set up for it.
constexpr uint32_t kStream = 0x100000;  // the walked megabyte
constexpr uint32_t kRegisters = 0x4000;

// Appends words to the stream through vm_base, which must be reserved first. The position counts
// bytes from the start of the IO area, so its final value can serve directly as put.
struct Writer {
    uint32_t at = 0;
    void word(uint32_t w) {
        // Guest memory is big-endian, so words are swapped on the way in and the decode loop swaps
        // them back.
        uint32_t be = __builtin_bswap32(w);
        std::memcpy(vm_base + kIoArea + at, &be, 4);
        at += 4;
    }
    void method(uint32_t m, std::initializer_list<uint32_t> data) {
        // The count comes from the list itself, so a header cannot disagree with the data that
        // follows it.
        word(fifo_header(m, static_cast<uint32_t>(data.size())));
        for (uint32_t d : data) word(d);
    }
};

// One frame as the stand-in title writes it: surface, viewport, clear, programs, constants, a
// vertex array, three quads, two label releases and a report.
void frame(Writer& w, uint32_t n) {
    w.method(RSX_SURFACE_CLIP_H, {1280u << 16, 720u << 16, 0x121, 5120, 0, 0x400000});
    w.method(RSX_SURFACE_TARGET, {1});
    w.method(RSX_VIEWPORT_H, {1280u << 16, 720u << 16});
    w.method(RSX_VIEWPORT_OFFSET, {0x44200000, 0x43B40000, 0x3F000000, 0, 0x44200000, 0xC3B40000, 0x3F000000, 0});
    w.method(RSX_ZSTENCIL_CLEAR_VALUE, {0xFFFFFF00, 0xFF284060, 0xF3});
    w.method(RSX_SHADER_PROGRAM, {0x800001});
    w.method(RSX_TRANSFORM_CONSTANT_LOAD, {0});
    w.method(RSX_TRANSFORM_CONSTANT, {0x3F800000, 0, 0, 0, 0, 0x3F800000, 0, 0, 0, 0, 0x3F800000, 0, 0, 0, 0, 0x3F800000});
    w.method(RSX_VERTEX_ARRAY_FORMAT, {0x1042});
    w.method(RSX_VERTEX_ARRAY_OFFSET, {0x80100000});
    for (uint32_t q = 0; q < 3; q++) {
        w.method(RSX_TRANSFORM_CONSTANT_LOAD, {4});
        w.method(RSX_TRANSFORM_CONSTANT, {0x3E800000, 0xBE99999A, 0, 0});
        w.method(RSX_VERTEX_DATA4F + 48, {0x3F800000, 0x3F19999A, 0x3DCCCCCD, 0x3F800000});
        w.method(RSX_BEGIN_END, {8});
        // The low bits step by four, so the quads start at vertices 0, 4 and 8; the last one sends
        // 0x03000008.
        w.method(RSX_DRAW_ARRAYS, {3u << 24 | 4 * q});
        w.method(RSX_BEGIN_END, {0});
    }
    w.method(RSX_SEMAPHORE_OFFSET, {0x10});
    w.method(RSX_BACKEND_RELEASE, {n});
    w.method(RSX_FIFO_SEMAPHORE_OFFSET, {0x20});
    w.method(RSX_FIFO_SEMAPHORE_RELEASE, {n});
    // The offset cycles through sixteen 16-byte steps: frame 17 uses 0x10 again, as frame 1 did.
    w.method(RSX_GET_REPORT, {1u << 24 | (n % 16) << 4});
}

void empty_state(void*, const RsxMethodState*) {}
void empty_draw(void*, uint32_t, uint32_t, uint32_t) {}
void empty_clear(void*, uint32_t, uint32_t, float, uint32_t) {}
void empty_texture(void*, uint32_t, const RsxTextureRecord*) {}

// Entries are matched by position, so a change to the order of members in RsxBackendOps must be
// repeated here.
const RsxBackendOps kEmptyOps = {nullptr,     nullptr,     nullptr,     nullptr,     nullptr,    nullptr,
                                 empty_state, empty_state, empty_state, empty_state, empty_state, empty_state,
                                 empty_state, empty_state, empty_clear, empty_draw,  empty_draw, empty_texture};

// The stream ends with put: whole frames up to the megabyte, then headers without data.
uint32_t set_up_stream() {
    // The static initialiser runs once, so the benchmarks share one stream and one mapping however
    // often they are entered.
    static uint32_t put = [] {
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        cellGcmInit(GCM_MIN_COMMAND_SIZE, kIoSize, kIoArea);
        cellGcmMapMainMemory(0x10800000, 0x100000, 0x0F000000);
        gcm_state.context_addr.set(0x0F000010);
        rsx_set_backend_ops(&kEmptyOps);
        Writer w;
        // A frame takes 114 words, or 456 bytes, so the 0x400 bytes kept free are enough for a
        // whole one. The loop writes 2298 frames and stops at byte 1047888; 172 empty headers fill
        // the remaining 688 bytes. A frame grown past 0x400 bytes could run over the megabyte.
        for (uint32_t n = 1; w.at + 0x400 < kStream; n++) frame(w, n);
        while (w.at < kStream) w.word(fifo_header(RSX_SURFACE_PITCH_A, 0));
        return w.at;
    }();
    return put;
}

void BM_WalkerPerWord(benchmark::State& state) {
    uint32_t put = set_up_stream();
    for (auto _ : state) {
        // Set again on every pass, because the rates below count the whole stream once per
        // iteration.
        cellGcm_syscall_set_fifo(put, 0);
        cellGcm_rsx_process_fifo();
    }
    state.SetBytesProcessed(state.iterations() * put);
    // Headers count as words too: a full megabyte is 262144 words per pass.
    state.counters["words"] = benchmark::Counter(static_cast<double>(state.iterations()) * (put / 4),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkerPerWord);

void BM_PlainDecodeLoop(benchmark::State& state) {
    uint32_t put = set_up_stream();
    static uint32_t registers[kRegisters];
    for (auto _ : state) {
        const uint8_t* p = vm_base + kIoArea;
        for (uint32_t at = 0; at < put;) {
            uint32_t w;
            std::memcpy(&w, p + at, 4);
            w = __builtin_bswap32(w);
            // These undo fifo_header, the sole source of headers in this stream, so the loop
            // handles no other kind of command.
            uint32_t method = fifo_method(w), count = fifo_count(w);
            for (uint32_t k = 0; k < count; k++) {
                uint32_t v;
                std::memcpy(&v, p + at + 4 + 4 * k, 4);
                // Methods are byte addresses, hence the division: method 0x200 with k = 2 lands in
                // register 0x82. The modulo keeps the index inside the array.
                registers[(method / 4 + k) % kRegisters] = __builtin_bswap32(v);
            }
            // Steps over the header and its data, 28 bytes for a count of 6. A count of zero still
            // advances by 4, so the padding cannot stall the loop.
            at += 4 + 4 * count;
        }
        // Keeps the stores from being discarded, as nothing else reads the array.
        benchmark::DoNotOptimize(registers);
    }
    state.SetBytesProcessed(state.iterations() * put);
    state.counters["words"] = benchmark::Counter(static_cast<double>(state.iterations()) * (put / 4),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainDecodeLoop);

// 4096 offsets spread over the mapped IO pages.
constexpr uint32_t kOffsets = 4096;
const uint32_t* offsets() {
    static uint32_t list[kOffsets];
    // Consecutive entries move to a different megabyte, and the product scatters them within it.
    // For i = 5 the parts are 0x200000 and 0x5B04, giving 0x205B04.
    for (uint32_t i = 0; i < kOffsets; i++) list[i] = (i % 3) << 20 | (i * 0x1234) % 0x100000;
    return list;
}

void BM_ResolveOffset(benchmark::State& state) {
    set_up_stream();
    const uint32_t* o = offsets();
    for (auto _ : state)
        for (uint32_t i = 0; i < kOffsets; i++) benchmark::DoNotOptimize(cellGcmResolveOffset(o[i]));
    // Counted per offset, not per pass over the list, so the result reads as lookups per second.
    state.SetItemsProcessed(state.iterations() * kOffsets);
}
BENCHMARK(BM_ResolveOffset);

void BM_PlainPageLookup(benchmark::State& state) {
    // The mapping must exist before the page table is copied below.
    set_up_stream();
    static uint16_t table[GCM_PAGE_TABLE_SIZE];
    // Copied before timing starts, so the loop measures a bare array lookup without the accessor.
    // An entry holds the upper bits of an address in 1 MB units: if entry 2 is 0x108, offset
    // 0x205B04 resolves to 0x10805B04.
    for (uint32_t i = 0; i < GCM_PAGE_TABLE_SIZE; i++) table[i] = gcm_state.io_to_ea[i].get();
    const uint32_t* o = offsets();
    for (auto _ : state)
        for (uint32_t i = 0; i < kOffsets; i++)
            benchmark::DoNotOptimize(static_cast<uint32_t>(table[o[i] >> 20]) << 20 | (o[i] & 0xFFFFF));
    state.SetItemsProcessed(state.iterations() * kOffsets);
}
BENCHMARK(BM_PlainPageLookup);

} // namespace
