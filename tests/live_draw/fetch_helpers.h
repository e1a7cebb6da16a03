#pragma once
// Guest memory, register state and rings of the fetch tests: a flat buffer with a closed range,
// arrays and index formats set as methods, and a context whose rings are host memory.
#include <cstring>
#include <memory>
#include <vector>

#include "live_draw/context.h"
#include "live_draw/fetch.h"
#include "rsx/method_state.h"

struct FetchMemory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x40000);
    uint32_t closed_from = UINT32_MAX, closed_to = UINT32_MAX; // [from, to) cannot be read
    static const uint8_t* resolve(void* c, uint32_t, uint32_t offset, uint32_t length) {
        auto* m = static_cast<FetchMemory*>(c);
        uint64_t end = uint64_t{offset} + length;
        if (end > m->bytes.size()) return nullptr;
        if (offset < m->closed_to && end > m->closed_from) return nullptr;
        return m->bytes.data() + offset;
    }
    static void* resolve_ld(void* c, int32_t io, uint32_t offset, uint32_t size) {
        return const_cast<uint8_t*>(resolve(c, static_cast<uint32_t>(io), offset, size));
    }
    void be16(uint32_t at, uint16_t v) { bytes[at] = v >> 8, bytes[at + 1] = v & 0xFF; }
    void be32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    void bef(uint32_t at, float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        be32(at, v);
    }
};

// The guest memory a case's renderer is brought up over.
inline FetchMemory& guest() {
    static FetchMemory m;
    return m;
}

constexpr uint32_t kTypeFloat = 2;
constexpr uint32_t kIndex16 = 0x10, kIndex32 = 0;
constexpr uint32_t kPositions = 0x1000, kIndices = 0x20000;

struct FetchState {
    std::unique_ptr<RsxRegisterState> s = std::make_unique<RsxRegisterState>();
    FetchState() { rsx_state_init(s.get(), nullptr); }
    void array(uint32_t attr, uint32_t type, uint32_t size, uint32_t stride, uint32_t offset) {
        rsx_dispatch_method(s.get(), RSX_RAW_ARRAY_FORMAT + 4 * attr, stride << 8 | size << 4 | type);
        rsx_dispatch_method(s.get(), RSX_RAW_ARRAY_OFFSET + 4 * attr, offset);
    }
    void indices(uint32_t offset, uint32_t format) {
        rsx_dispatch_method(s.get(), RSX_RAW_INDEX_ADDRESS, offset);
        rsx_dispatch_method(s.get(), RSX_RAW_INDEX_FORMAT, format);
    }
    void restart(uint32_t enable, uint32_t index) {
        rsx_dispatch_method(s.get(), RSX_RAW_RESTART_ENABLE, enable);
        rsx_dispatch_method(s.get(), RSX_RAW_RESTART_INDEX, index);
    }
};

// Position i of the test's vertex array is (i, 2i, 0.5, 1) as float4.
inline void fill_positions(FetchMemory& m, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        uint32_t at = kPositions + 16 * i;
        m.bef(at, static_cast<float>(i));
        m.bef(at + 4, 2.0f * i);
        m.bef(at + 8, 0.5f);
        m.bef(at + 12, 1.0f);
    }
}

// A context whose vertex and index rings are host buffers of the given sizes.
struct FetchRings {
    std::unique_ptr<LiveDrawContext> c = std::make_unique<LiveDrawContext>();
    std::vector<uint8_t> vertex, index;
    FetchRings(FetchMemory* m, size_t vertex_bytes = 1 << 20, size_t index_bytes = 1 << 18)
        : vertex(vertex_bytes), index(index_bytes) {
        c->resolve = FetchMemory::resolve_ld;
        c->resolve_context = m;
        LdUploadRing& v = c->frame_sets[0].rings[LD_RING_VERTEX];
        LdUploadRing& x = c->frame_sets[0].rings[LD_RING_INDEX];
        v.mapped = vertex.data(), v.size = vertex.size();
        x.mapped = index.data(), x.size = index.size();
    }
    const uint32_t* indices_at(uint64_t offset) const {
        return reinterpret_cast<const uint32_t*>(index.data() + offset);
    }
    const float* vertex_at(uint64_t offset) const {
        return reinterpret_cast<const float*>(vertex.data() + offset);
    }
};
