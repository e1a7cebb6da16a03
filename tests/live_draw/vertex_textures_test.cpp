// Vertex textures: their float formats, the units that count, the guest span and its FNV-1a hash,
// the byte reversal, and on the GPU back end the 63-entry cache at places 1153 + entry.
#include <gtest/gtest.h>

#include "fetch_helpers.h"
#include "frame_helpers.h"
#include "live_draw/draw_targets.h"
#include "live_draw/vertex_textures.h"
#include "texture_units.h"

namespace {

// Writes into the register state it is given, so it serves both a test's own state and the live
// one. The layout differs from the ordinary texture units: the word at 0x10 is the pitch here,
// where set_unit puts the remap.
void set_vertex_unit(RsxRegisterState* s, uint32_t u, uint32_t offset, uint32_t format, uint32_t w,
                     uint32_t h, uint32_t pitch = 0, uint32_t dimension = 2) {
    uint32_t base = kVertexTextureOffset + kUnitStride * u;
    rsx_dispatch_method(s, base, offset);
    rsx_dispatch_method(s, base + 4, format << 8 | dimension << 4 | 1);
    rsx_dispatch_method(s, base + 0xC, 0x80000000u);
    rsx_dispatch_method(s, base + 0x10, pitch);
    rsx_dispatch_method(s, base + 0x18, w << 16 | h);
}

RsxVertexTextureInfo vtex(uint32_t offset, uint32_t format, uint32_t w, uint32_t h, uint32_t pitch) {
    RsxVertexTextureInfo t{};
    t.enabled = 1, t.offset = offset, t.format = format, t.dimension = 2;
    t.width = w, t.height = h, t.pitch = pitch;
    return t;
}

TEST(LdVertexTex, UnitsFormatsAndSpans) {
    FetchState st;
    set_vertex_unit(st.s.get(), 0, 0x1000, 0x9A, 4, 4);
    set_vertex_unit(st.s.get(), 1, 0x1000, 0x9F, 4, 4);       // no two-channel half format
    set_vertex_unit(st.s.get(), 2, 0x1000, 0x9C, 4, 4, 0, 3); // not 2D
    set_vertex_unit(st.s.get(), 3, 0x1000, 0xBB, 4, 4);       // linear W32Z32Y32X32
    // Taken before the scan because the counter is shared by the process; the test looks at the
    // increase.
    uint64_t unsupported = ld_vertex_texture_stats().unsupported;
    // One bit per usable unit: units 0 and 3 give 0b1001. Units 1 and 2 are enabled but refused,
    // for their format and dimension, and each adds one to the unsupported count.
    EXPECT_EQ(ld_vertex_texture_count(ld_vertex_texture_scan(st.s.get())), 0b1001u);
    EXPECT_EQ(ld_vertex_texture_stats().unsupported, unsupported + 2);

    FetchMemory m;
    // Each byte holds its own distance from 0x1000, so the expected hash and the reversed bytes
    // below can be worked out from the index.
    for (uint32_t i = 0; i < 32; i++)
        m.bytes[0x1000 + i] = static_cast<uint8_t>(i);
    struct Case {
        const char* name;
        RsxVertexTextureInfo t;
        bool readable;
        uint64_t pitch;
    } cases[] = {
        {"X32 2x2, a row's pitch", vtex(0x1000, 0x9C, 2, 2, 0), true, 8},
        {"a pitch below a row", vtex(0x1000, 0x9C, 2, 2, 4), false, 0},
        {"past 4 GB", vtex(0xFFFFFFF0u, 0x9C, 4, 4, 0), false, 0},
        {"a side of 4097", vtex(0x1000, 0x9C, 4097, 1, 0), false, 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a refused texture cannot pass on the pointer of the case
        // before.
        const uint8_t* bytes = nullptr;
        uint64_t pitch = 0;
        uint64_t h = ld_vertex_texture_source(c.t, FetchMemory::resolve, &m, &bytes, &pitch);
        EXPECT_EQ(bytes != nullptr, c.readable) << c.name;
        if (!c.readable) {
            EXPECT_EQ(h, 0u) << c.name;
            continue;
        }
        EXPECT_EQ(pitch, c.pitch) << c.name;
        // The hash is worked out afresh, XOR before multiply as in FNV-1a. A 2x2 X32 texture has
        // two rows of 8 bytes, so 16 bytes enter it, and i is the byte's value as well as its
        // index.
        uint64_t want = 0x14650FB0739D0383ull;
        for (uint32_t i = 0; i < 16; i++)
            want = (want ^ i) * 0x100000001B3ull;
        EXPECT_EQ(h, want) << c.name;
    }
    // Each element byte-reversed: half floats two bytes at a time, X32 four.
    uint8_t out[16] = {};
    // One texel of 0x9A takes 8 bytes, 0 to 7, and comes out as 1 0 3 2 5 4 7 6.
    RsxVertexTextureInfo half = vtex(0x1000, 0x9A, 1, 1, 0);
    ld_vertex_texture_convert(half, &m.bytes[0x1000], 8, out, 16);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[6], 7);
    // Two 4-byte texels from the same bytes come out as 3 2 1 0 7 6 5 4. Reversing in pairs would
    // put 1 first.
    RsxVertexTextureInfo x32 = vtex(0x1000, 0x9C, 2, 1, 0);
    ld_vertex_texture_convert(x32, &m.bytes[0x1000], 8, out, 16);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[4], 7);
}

// Entry i is viewed at 1153 + i, whichever unit binds it; the 64th distinct texture gets 0.
TEST(LdVertexTex, CacheEntriesAndTheirPlaces) {
    RUN_ISOLATED((with({})), [] {
        guest().bytes.assign(0x200000, 0x3C);
        ISO_CHECK(ld_init(0, 1280, 720, FetchMemory::resolve_ld, &guest()) == 0);
        // Unit 2 binds first and still gets the first place: entries are handed out in order of
        // arrival, not by unit number.
        set_vertex_unit(&ld_rsx_state, 2, 0x1000, 0x9A, 4, 4);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 2) == LD_VERTEX_TEXTURE_VIEW_BASE);
        set_vertex_unit(&ld_rsx_state, 0, 0x2000, 0x9C, 4, 4);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 0) == LD_VERTEX_TEXTURE_VIEW_BASE + 1);
        // Unit 0 now describes the texture unit 2 bound earlier and must find that entry instead
        // of making another.
        set_vertex_unit(&ld_rsx_state, 0, 0x1000, 0x9A, 4, 4);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 0) == LD_VERTEX_TEXTURE_VIEW_BASE);
        // Changed bytes are seen once the frame moves on.
        guest().bytes[0x1000] = 0x11;
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 0) == LD_VERTEX_TEXTURE_VIEW_BASE);
        // The changed byte is not noticed while the frame stays the same; after the counter moves,
        // the same entry is refreshed in place.
        ISO_CHECK(ld_vertex_texture_stats().refreshes == 0);
        ld_frame_counter.fetch_add(1);
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 0) == LD_VERTEX_TEXTURE_VIEW_BASE);
        ISO_CHECK(ld_vertex_texture_stats().refreshes == 1);
        // Two entries exist already, so this fills the rest. The textures are 0x100 apart and 16
        // bytes long, which keeps them distinct and free of overlap.
        for (uint32_t i = 2; i < LD_VERTEX_TEXTURE_ENTRIES; i++) {
            set_vertex_unit(&ld_rsx_state, 1, 0x10000 + 0x100 * i, 0x9C, 2, 2);
            ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 1) == LD_VERTEX_TEXTURE_VIEW_BASE + i);
        }
        set_vertex_unit(&ld_rsx_state, 1, 0x80000, 0x9C, 2, 2);
        // A full cache refuses the newcomer and keeps its entries, unlike the ordinary texture
        // cache, which evicts the least recently used.
        ISO_CHECK(ld_vertex_texture_bind(&ld_ctx, &ld_rsx_state, 1) == 0);
        // The draw's vertex places: units 0 and 2 cached, 1 past the cache, 3 off.
        LdUnitBindings b{};
        // Unit 1 still counts as usable in the scan, as its format is supported; its place is 0
        // because the cache has no room for it.
        ld_bind_vertex_textures(&ld_ctx, &ld_rsx_state, ld_vertex_texture_count(ld_vertex_texture_scan(&ld_rsx_state)), &b);
        ISO_CHECK(b.vertex_srv[0] == LD_VERTEX_TEXTURE_VIEW_BASE && b.vertex_srv[1] == 0);
        ISO_CHECK(b.vertex_srv[2] == LD_VERTEX_TEXTURE_VIEW_BASE && b.vertex_srv[3] == 0);
        return true;
    });
}

} // namespace
