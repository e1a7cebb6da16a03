// Guest-supplied texture words and sizes into the layout and the level conversion, and guest
// vertex arrays and index arrays into the attribute fetch, the host vertex and the strip expansion.
// Nothing may be read outside guest memory or the texture's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "display/renderer/guest_formats.h"
#include "display/renderer/record_vertices.h"
#include "display/renderer/renderer.h"
#include "display/renderer/texture_cache.h"
#include "host/vm.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kMaxSource = 1 << 20;
constexpr uint32_t kGuestData = 0x10000000;
constexpr uint32_t kExpandRoom = 64;  // vertices of room left in the VP half

struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t u32() {
        uint32_t v = 0;
        size_t k = n < 4 ? n : 4;
        if (!k) return 0;
        std::memcpy(&v, p, k);
        p += k, n -= k;
        return v;
    }
};

void textures(Reader& r) {
    uint32_t format = r.u32() & 0xFF, size = r.u32(), pitch = r.u32(), remap = r.u32();
    uint32_t w = size & 0xFFFF, h = size >> 16;
    uint32_t mapping[4];
    rsx_tex_remap_mapping(remap, format, mapping);
    RsxTexLayout l;
    if (rsx_tex_layout_pitched(format, w, h, pitch, &l) != 0 || l.src_size > kMaxSource) return;
    uint64_t dst_pitch = l.compressed ? l.src_pitch : l.dst_row_bytes;
    uint64_t dst_rows = l.compressed ? l.rows : h;
    if (dst_pitch * dst_rows > 4 * kMaxSource) return;
    std::vector<uint8_t> src(l.src_size), dst(dst_pitch * dst_rows + 16);
    if (r.n && !src.empty()) std::memcpy(src.data(), r.p, r.n < src.size() ? r.n : src.size());
    rsx_tex_convert_level(dst.data(), static_cast<uint32_t>(dst_pitch), src.data(), w, h, &l, static_cast<int32_t>(remap & 1));
    // The cache's hash reads the level's own bytes only; a cube's face stride (the remap word's
    // unused high half as the mip count) never wraps.
    d3d12_tex_hash(src.data(), l.src_size);
    if (d3d12_tex_face_stride(format, w, h, remap >> 16) > UINT32_MAX) __builtin_trap();
}

void vertices(Reader& r, RsxMethodState* s) {
    rsx_method_state_init(s);
    for (uint32_t a = 0; a < 4; a++)
        s->vertex_arrays[a * 3] = {0, r.u32(), r.u32() & 0xFF, r.u32() & 0xF, r.u32() & 0xF, r.u32() & 0xFFFF, 1};
    s->frequency_divider_op = r.u32();
    s->index_array_address = r.u32();
    s->index_array_dma = r.u32();
    s->restart_index_enable = r.u32() & 1;
    s->restart_index = r.u32();
    uint32_t first = r.u32() & 0xFFFFFF, count = r.u32() & 0xFF;
    if (r.n) std::memcpy(vm_base + kGuestData, r.p, r.n < 4096 ? r.n : 4096);
    float out[RSX_ATTRIBUTES][4];
    vertex_fetch_all(s, first, out);
    D3d12HostVertex host;
    d3d12_host_vertex_fetch(s, first, &host);
    d3d12_backend.vp_write_offset = D3D12_VP_HALF_BYTES - kExpandRoom * D3D12_VP_VERTEX_BYTES;
    d3d12_expand_strip_fan(s, first, count, count & 1);
    d3d12_backend.vp_write_offset = D3D12_VP_HALF_BYTES - kExpandRoom * D3D12_VP_VERTEX_BYTES;
    d3d12_vp_indexed(s, count & 2 ? D3D12_SHAPE_QUADS : D3D12_SHAPE_LIST, first, count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<RsxMethodState> state = std::make_unique<RsxMethodState>();
    static std::unique_ptr<uint8_t[]> half{new uint8_t[D3D12_VP_HALF_BYTES]};
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    d3d12_backend.vp_vertices = half.get();
    d3d12_backend.vp_parity = 0;
    Reader r{data, size};
    textures(r);
    vertices(r, state.get());
    return 0;
}
