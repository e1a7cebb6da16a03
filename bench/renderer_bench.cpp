// The default renderer's hot paths beside their plain counterparts: sixteen attributes of a vertex
// against big-endian loads of the same bytes, a swizzled 256x256 A8R8G8B8 level against a
// byte-swapping copy, a draw's constant slot against a memcpy of its size, a recorded VP draw
// against the plain fetch of its vertices, the vertex-shader lookup of an unchanged program
// against a 16-entry search; and one empty frame (clear, submit, present, fence) on the host's
// GPU, off screen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "display/renderer/draw_constants.h"
#include "display/renderer/guest_formats.h"
#include "display/renderer/renderer.h"
#include "host/process.h"
#include "host/vm.h"
#include "src/core/memory/vm.h"

namespace {

// Most benchmarks here share one method state and one block of big-endian vertex data, both made
// by the first call to vertex_state. Those that exercise the backend point the global
// d3d12_backend at ordinary host memory, so they need no device. Recording does this for a whole
// draw and wipes the backend when it goes out of scope. The plain counterparts walk data of the
// same size in the same order. The empty frame alone initialises the real renderer, and times its
// frames itself as well.
constexpr uint32_t kVertexData = 0x10000000;  // guest address of the vertex arrays
constexpr uint32_t kVertices = 1024;
constexpr uint32_t kStride = RSX_ATTRIBUTES * 16;
constexpr uint32_t kSide = 256;

// Keeps a reservation that already exists, so it may be called repeatedly.
void guest_memory() {
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
}

// Sixteen float4 attributes interleaved, in main memory (the offsets' location bit).
RsxMethodState* vertex_state() {
    // The state is static, so whatever a benchmark changes in it stays for the ones that run
    // later.
    static std::unique_ptr<RsxMethodState> s = [] {
        guest_memory();
        auto state = std::make_unique<RsxMethodState>();
        rsx_method_state_init(state.get());
        // Float number i lies at byte 4 * i. With 256 bytes a vertex, vertex 1, attribute 2,
        // component 3 is at 256 + 32 + 12 = 300 and holds 75. The largest value, 65535, is still
        // exact in a float.
        for (uint32_t i = 0; i < kVertices * kStride / 4; i++) {
            uint32_t be = __builtin_bswap32(std::bit_cast<uint32_t>(static_cast<float>(i)));
            std::memcpy(vm_base + kVertexData + 4 * i, &be, 4);
        }
        for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++)
            state->vertex_arrays[a] = {0, 0x80000000u | (kVertexData + 16 * a), kStride, 4, 2, 0, 1};
        return state;
    }();
    return s.get();
}

void BM_VertexAttrFetch16(benchmark::State& state) {
    const RsxMethodState* s = vertex_state();
    float out[RSX_ATTRIBUTES][4];
    uint32_t v = 0;
    for (auto _ : state) {
        vertex_fetch_all(s, v, out);
        benchmark::DoNotOptimize(out);
        // Walks all 1024 vertices, 256 KB of data, before starting over.
        v = (v + 1) % kVertices;
    }
}
BENCHMARK(BM_VertexAttrFetch16);

void BM_PlainBigEndianLoads16(benchmark::State& state) {
    vertex_state();
    float out[RSX_ATTRIBUTES][4];
    uint32_t v = 0;
    for (auto _ : state) {
        const uint8_t* p = vm_base + kVertexData + v * kStride;
        for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++)
            for (uint32_t c = 0; c < 4; c++) {
                uint32_t w;
                std::memcpy(&w, p + 16 * a + 4 * c, 4);
                out[a][c] = std::bit_cast<float>(__builtin_bswap32(w));
            }
        benchmark::DoNotOptimize(out);
        v = (v + 1) % kVertices;
    }
}
BENCHMARK(BM_PlainBigEndianLoads16);

void BM_TexConvertSwizzled256(benchmark::State& state) {
    RsxTexLayout l;
    rsx_tex_layout(0x85, kSide, kSide, &l);
    // The source is sized from the layout, so rsx_tex_layout has to run first. A destination row
    // is 256 pixels of 4 bytes, a pitch of 1024.
    std::vector<uint8_t> src(l.src_size, 0x5A), dst(kSide * kSide * 4);
    for (auto _ : state) {
        rsx_tex_convert_level(dst.data(), kSide * 4, src.data(), kSide, kSide, &l, 0);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * l.src_size);
}
BENCHMARK(BM_TexConvertSwizzled256);

void BM_ByteSwapCopy256(benchmark::State& state) {
    std::vector<uint32_t> src(kSide * kSide, 0x5A5A5A5A), dst(kSide * kSide);
    for (auto _ : state) {
        for (size_t i = 0; i < src.size(); i++)
            dst[i] = __builtin_bswap32(src[i]);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(BM_ByteSwapCopy256);

void BM_DrawConstants(benchmark::State& state) {
    static std::vector<uint8_t> slots(2ull * D3D12_MAX_RECORDS * D3D12_VP_CONST_SLOT_BYTES);
    RsxMethodState* s = vertex_state();
    s->viewport_scale[2] = 0.5f;
    d3d12_backend.method_state = s;
    // The draw reads its state and writes its slot through these pointers, so both are set before
    // the loop. The slot pointer is cleared again afterwards.
    d3d12_backend.vp_constants = slots.data();
    uint32_t slot = 0;
    for (auto _ : state) {
        d3d12_draw_constants(slot, -1, nullptr);
        benchmark::DoNotOptimize(slots.data());
        slot = (slot + 1) % D3D12_MAX_RECORDS;
    }
    d3d12_backend.vp_constants = nullptr;
}
BENCHMARK(BM_DrawConstants);

void BM_Memcpy8448(benchmark::State& state) {
    static std::vector<uint8_t> slots(2ull * D3D12_MAX_RECORDS * D3D12_VP_CONST_SLOT_BYTES);
    RsxMethodState* s = vertex_state();
    uint32_t slot = 0;
    for (auto _ : state) {
        // Steps through the slots in the same order as the benchmark above, so both spread their
        // writes over the same amount of memory.
        std::memcpy(slots.data() + slot * D3D12_VP_CONST_SLOT_BYTES, s->constants, D3D12_VP_CONST_SLOT_BYTES);
        benchmark::DoNotOptimize(slots.data());
        slot = (slot + 1) % D3D12_MAX_RECORDS;
    }
}
BENCHMARK(BM_Memcpy8448);

// The backend's recording state over mapped memory of the benchmark's own, no device.
struct Recording {
    // Unlike the constants, this array is not cleared when allocated. Both buffers belong to this
    // object and are freed with it.
    std::unique_ptr<uint8_t[]> vertices{new uint8_t[2ull * D3D12_VP_HALF_BYTES]};
    std::vector<uint8_t> constants = std::vector<uint8_t>(2ull * D3D12_MAX_RECORDS * D3D12_VP_CONST_SLOT_BYTES);
    Recording() {
        D3d12BackendState& b = d3d12_backend;
        RsxMethodState* s = vertex_state();
        s->vp_ucode_bytes = 16;
        b.method_state = s;
        b.vp_vertices = vertices.get(), b.vp_constants = constants.data();
        // These handles only have to be non-null. They point at the backend itself, not at GPU
        // objects, and must not be used as such.
        b.vp_vb = b.host_vb = reinterpret_cast<GpuBuffer*>(&b);
        b.vp_root = reinterpret_cast<GpuRootSignature*>(&b);
        b.pipeline_ready = 1;
    }
    // The destructor's body runs before the members are freed, so the backend loses its pointers
    // to both buffers while they are still valid.
    ~Recording() { std::memset(static_cast<void*>(&d3d12_backend), 0, sizeof d3d12_backend); }
};

// A 256-vertex VP triangle list recorded (vertices, record, constants) against the plain fetch
// of its vertices.
void BM_RecordVpDraw256(benchmark::State& state) {
    Recording r;
    D3d12BackendState& b = d3d12_backend;
    for (auto _ : state) {
        // Starting from zero puts the draw in records[0] in every iteration and keeps the record
        // list and vertex buffer from filling up.
        b.record_count = 0, b.vp_write_offset = 0;
        // The count of 255 makes 85 whole triangles, and the plain fetch below loops over the same
        // 255 vertices.
        d3d12_backend_draw_arrays(5, 0, 255);
        benchmark::DoNotOptimize(b.records[0]);
    }
}
BENCHMARK(BM_RecordVpDraw256);

void BM_PlainFetch256(benchmark::State& state) {
    const RsxMethodState* s = vertex_state();
    static std::vector<float> out(256 * RSX_ATTRIBUTES * 4);
    for (auto _ : state) {
        // Views the flat vector as one block of attributes by four floats per vertex, the shape
        // vertex_fetch_all writes.
        auto* v = reinterpret_cast<float(*)[RSX_ATTRIBUTES][4]>(out.data());
        for (uint32_t i = 0; i < 255; i++)
            vertex_fetch_all(s, i, v[i]);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PlainFetch256);

// An unchanged 8 KB vertex program found in a full cache against a plain 16-entry search.
void BM_VsForDraw8K(benchmark::State& state) {
    Recording r;
    RsxMethodState* s = vertex_state();
    // Fills half of the program store: a count of bytes / 8 in four-byte words is bytes / 2, the
    // length set below.
    for (uint32_t i = 0; i < RSX_VP_UCODE_BYTES / 8; i++)
        s->vp_ucode[i] = i * 2654435761u;
    s->vp_ucode_bytes = RSX_VP_UCODE_BYTES / 2;
    // The program's words and length have changed, so the generation moves on with them. The same
    // is done at the end, when the length goes back to 16.
    s->vp_generation++;
    D3d12VsCache& c = d3d12_backend.vs;
    c.count = D3D12_VS_SLOTS;
    for (uint32_t i = 0; i < D3D12_VS_SLOTS; i++)
        c.entries[i].hash = i + 2;
    // The other slots hold small filler hashes. The real one goes in the last slot, so a search
    // from the front passes over all the others first.
    c.entries[D3D12_VS_SLOTS - 1].hash = d3d12_program_hash(s->vp_ucode, s->vp_ucode_bytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(d3d12_vs_for_draw(s));
    s->vp_ucode_bytes = 16;
    s->vp_generation++;
}
BENCHMARK(BM_VsForDraw8K);

void BM_Search16(benchmark::State& state) {
    uint32_t hashes[D3D12_VS_SLOTS];
    for (uint32_t i = 0; i < D3D12_VS_SLOTS; i++)
        hashes[i] = i + 2;
    // The last slot holds 15 + 2 = 17, which is the value wanted here, so the search takes the
    // full sixteen steps.
    uint32_t want = D3D12_VS_SLOTS + 1;
    for (auto _ : state) {
        // Stops the compiler from working out the answer beforehand from the known table.
        benchmark::DoNotOptimize(hashes);
        int32_t found = -1;
        for (uint32_t i = 0; i < D3D12_VS_SLOTS && found < 0; i++)
            if (hashes[i] == want) found = static_cast<int32_t>(i);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_Search16);

// One empty frame as the title makes it: a display clear, then the gate's replay and present.
void BM_EmptyFrameReplay(benchmark::State& state) {
    guest_memory();
    // Set before the renderer starts, so that it is in place when the backend initialises.
    host_setenv("RSX_OFFSCREEN", "1");
    auto t0 = std::chrono::steady_clock::now();
    if (d3d12_backend_init(1280, 720, "bench") != 0) {
        state.SkipWithError("no renderer");
        return;
    }
    double init_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    RsxBackendOps& ops = d3d12_backend_ops;
    std::vector<double> frames;
    for (auto _ : state) {
        auto f0 = std::chrono::steady_clock::now();
        ops.clear(ops.user_data, 0xF3, 0xFF284060, 1.0f, 0);
        d3d12_present_gate();
        // The elapsed time is taken before push_back stores it, so growing the vector does not
        // count in that frame's figure.
        frames.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
    }
    std::sort(frames.begin(), frames.end());
    state.counters["init_ms"] = init_ms;
    // A few slow frames barely move the median. With 300 frames it is entry 150 of the sorted
    // times, the upper of the middle two; with none it is 0.
    state.counters["median_frame_ms"] = frames.empty() ? 0 : frames[frames.size() / 2];
}
BENCHMARK(BM_EmptyFrameReplay)->Iterations(300);

} // namespace
