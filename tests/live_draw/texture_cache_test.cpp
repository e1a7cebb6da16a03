// The texture cache: spans in 64 bits, the content hash, the index's home slot, and on the GPU
// back end the lookups (refresh once a frame, RSX_NO_TEX_REFRESH, the 1025th texture, 3 x 4
// swizzled and linear, unmapped sources, a remap) and the pool's reuse.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "display/renderer/guest_formats.h"
#include "fetch_helpers.h"
#include "frame_helpers.h"
#include "live_draw/texture_cache.h"
#include "live_draw/texture_pool.h"
#include "live_draw/texture_source.h"

namespace {

// kLinear is a flag added to a format value; without it the cases' textures are swizzled.
constexpr uint32_t kA8R8G8B8 = 0x85, kLinear = 0x20;

// The fields not set here, such as the mip count and the cube flag, stay zero. The description is
// returned by value, so a case can alter its copy before use.
RsxTextureInfo texture(uint32_t offset, uint32_t format, uint32_t w, uint32_t h, uint32_t pitch = 0,
                       uint32_t remap = RSX_TEX_REMAP_IDENTITY) {
    RsxTextureInfo t{};
    t.enabled = 1, t.offset = offset, t.format = format, t.dimension = LD_TEX_DIMENSION_2D;
    t.width = w, t.height = h, t.pitch = pitch, t.control1 = remap;
    return t;
}

TEST(LdTexSource, SpansInSixtyFourBits) {
    struct Case {
        const char* name;
        RsxTextureInfo t;
        // A span in bytes, where 0 means the texture is refused. 4096 rows of 0xFFFFF bytes make
        // 4294963200, more than a signed 32-bit product can hold, hence the 64-bit factor. In the
        // next case a row of 16 texels needs 64 bytes, so the pitch of 8 is replaced by 64.
        uint64_t want;
    } cases[] = {
        {"linear 4096 rows of a 20-bit pitch", texture(0, kA8R8G8B8 | kLinear, 16, 4096, 0xFFFFF),
         uint64_t{4096} * 0xFFFFF},
        {"pitch below a row: a row", texture(0, kA8R8G8B8 | kLinear, 16, 4, 8), 4 * 64},
        {"swizzled 4x4 with 3 levels",
         [] {
             // Swizzled levels lie one after another without padding: 16, 4 and 1 texels of 4
             // bytes, 84 bytes in all.
             RsxTextureInfo t = texture(0, kA8R8G8B8, 4, 4);
             t.mipmaps = 3;
             return t;
         }(),
         4 * (16 + 4 + 1)},
        {"DXT1 8x8 cube, 2 levels",
         [] {
             // Compressed sizes go by 4x4 blocks of 8 bytes: four blocks for 8x8 and one for 4x4
             // make 40 bytes a face, so six faces take 240.
             RsxTextureInfo t = texture(0, 0x86, 8, 8);
             t.cube_map = 1;
             return t;
         }(),
         6 * (8 * 4 + 8)},
        {"a side of 4097", texture(0, kA8R8G8B8, 4097, 1), 0},
        {"not 2D",
         [] {
             RsxTextureInfo t = texture(0, kA8R8G8B8, 4, 4);
             t.dimension = 3;
             return t;
         }(),
         0},
        {"unknown format", texture(0, 0x9C, 4, 4), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ld_texture_source_span(c.t), c.want) << c.name;
}

// Fixed results pin the hash itself, so a change to its steps fails here even if it would still
// tell contents apart. The sizes include the empty input, whole multiples of 8 and lengths that
// leave a tail, such as 13 and 45.
TEST(LdTexSource, ContentHashValues) {
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i);
    struct Case {
        uint64_t size, want;
    } cases[] = {{0, 0xF47D9E01173513F2ull},  {5, 0x51DD89E2A57F8E72ull},  {8, 0xF21B5BA159953136ull},
                 {13, 0xCD6A6E846A3B67AEull}, {32, 0x8A61605466A5387Aull}, {45, 0x76F1129D68FB1A66ull},
                 {100, 0xE2ED3B8849C292ADull}};
    for (const Case& c : cases)
        EXPECT_EQ(ld_tex_content_hash(bytes.data(), c.size), c.want) << c.size;
}

// A span past guest memory is never handed to the resolver.
TEST(LdTexSource, PastGuestMemoryIsUnreadable) {
    // Static, so the lambda can count calls without capturing anything.
    static uint32_t calls = 0;
    auto resolve = [](void*, uint32_t, uint32_t, uint32_t) -> const uint8_t* {
        calls++;
        static uint8_t byte;
        return &byte;
    };
    // Four rows of 4096 bytes from 0xFFFFF000 end at 0x100003000, past the 32-bit address range.
    // An end computed in 32 bits would wrap to 0x3000 and look harmless.
    RsxTextureInfo t = texture(0xFFFFF000u, kA8R8G8B8 | kLinear, 1024, 4, 4096);
    // Starts as true so that the check below proves the call wrote false.
    bool readable = true;
    EXPECT_EQ(ld_texture_source_hash(t, resolve, nullptr, &readable), 0u);
    EXPECT_FALSE(readable);
    RsxTextureInfo cube = texture(0, kA8R8G8B8 | kLinear, 16, 4096, 0xFFFFF);
    cube.cube_map = 1; // six faces of 4 GB less a little: past 32 bits
    EXPECT_EQ(ld_texture_source_hash(cube, resolve, nullptr, &readable), 0u);
    // The refusal comes from the span alone; the resolver was not asked about either texture.
    EXPECT_EQ(calls, 0u);
}

TEST(LdTexSource, HomeSlotsSpread) {
    // The same key the same slot; keys a texel apart elsewhere, within the index.
    LdTexKey a{0, 0x1000, kA8R8G8B8, 64, 64, 0, RSX_TEX_REMAP_IDENTITY, 0};
    LdTexKey b = a;
    b.offset += 4;
    EXPECT_EQ(ld_tex_home_slot(a), ld_tex_home_slot(a));
    // This holds for these two neighbouring keys. Different keys may in general share a home slot,
    // as the index has a limited number of them.
    EXPECT_NE(ld_tex_home_slot(a), ld_tex_home_slot(b));
    EXPECT_LT(ld_tex_home_slot(b), LD_TEX_INDEX_SLOTS);
}

// The renderer brought up over the guest memory of the GPU cases.
bool bring_up() {
    guest().bytes.assign(0x400000, 0);
    // The top megabyte is closed to the resolver, which gives the unmapped case an offset,
    // 0x300000, that lies inside the array and yet cannot be read.
    guest().closed_from = 0x300000, guest().closed_to = 0x400000;
    if (ld_init(0, 1280, 720, FetchMemory::resolve_ld, &guest()) != 0) return false;
    // Set after the start so each case begins from the same switches, with refreshing on.
    ld_tex_switches_set_for_test({false, false, true, true});
    return true;
}
void put_argb(uint32_t at, uint32_t argb) {
    guest().be32(at, argb);
}
// Texel (x, y) of the entry's texture as 0xRRGGBB, through a dump.
uint32_t texel_of(uint32_t slot, uint32_t x, uint32_t y) {
    // A lookup returns a view place, not an entry index; the base is taken off to reach the entry.
    const LdTexEntry* e = ld_tex_entry(slot - LD_TEX_VIEW_BASE);
    // 0xDEAD marks a missing entry or an unreadable dump. As a colour it would be 0x00DEAD, which
    // none of the cases expects.
    if (!e || !e->texture) return 0xDEAD;
    std::string path = test_temp_file("ld_tex_cache_texel.ppm");
    ld_texture_dump(&ld_ctx, e->texture, e->format, GPU_STATE_PS_RESOURCE, e->tex_w, e->tex_h, path.c_str());
    Picture p;
    bool ok = read_ppm(path, &p);
    std::remove(path.c_str());
    // The bounds are checked before the texel is read, so a dump smaller than expected gives the
    // marker value too.
    return ok && x < p.w && y < p.h ? p.at(x, y) : 0xDEAD;
}

TEST(LdTexCache, RefreshOncePerFrame) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up());
        put_argb(0x1000, 0xFF102030);
        RsxTextureInfo t = texture(0x1000, kA8R8G8B8 | kLinear, 1, 1);
        uint32_t slot = ld_texture_cache_lookup(&ld_ctx, t);
        ISO_CHECK(slot == LD_TEX_VIEW_BASE);
        ISO_CHECK(texel_of(slot, 0, 0) == 0x102030);
        put_argb(0x1000, 0xFF405060);
        ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, t) == slot); // checked in this frame already
        // The changed bytes went unnoticed because the entry had already been checked in this
        // frame; the refresh count proves the hash was not acted on.
        ISO_CHECK(ld_tex_cache_stats().refreshes == 0);
        // A new frame makes the entry due for one more check. Of the two lookups that follow, the
        // first finds the new bytes and refreshes, the second is spared, so the count ends at 1.
        ld_frame_counter.fetch_add(1);
        ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, t) == slot);
        ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, t) == slot);
        ISO_CHECK(ld_tex_cache_stats().refreshes == 1);
        ISO_CHECK(texel_of(slot, 0, 0) == 0x405060);
        // The old texture went back to the pool once the GPU was done: the next one takes it.
        ld_tex_pool_collect(UINT64_MAX);
        // The refresh decoded into another texture and gave up the old one, while the entry kept
        // its slot. The collection with the highest fence value treats all GPU work as finished,
        // which moves the old texture to the free list.
        ISO_CHECK(ld_tex_pool_stats().free == 1);
        put_argb(0x1000, 0xFF708090);
        ld_frame_counter.fetch_add(1);
        ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, t) == slot);
        ISO_CHECK(ld_tex_pool_stats().reused == 1);
        ISO_CHECK(texel_of(slot, 0, 0) == 0x708090);
        return true;
    });
}

TEST(LdTexCache, NoRefreshKeepsTheFirstContent) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up());
        // This must follow bring_up, which sets the switches itself and would undo an earlier
        // call. The first switch is the one that turns refreshing off.
        ld_tex_switches_set_for_test({true, false, true, true});
        put_argb(0x1000, 0xFF102030);
        RsxTextureInfo t = texture(0x1000, kA8R8G8B8 | kLinear, 1, 1);
        uint32_t slot = ld_texture_cache_lookup(&ld_ctx, t);
        put_argb(0x1000, 0xFF405060);
        ld_frame_counter.fetch_add(1);
        ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, t) == slot);
        ISO_CHECK(ld_tex_cache_stats().refreshes == 0 && texel_of(slot, 0, 0) == 0x102030);
        return true;
    });
}

TEST(LdTexCache, The1025thTextureEvictsTheLeastRecentlyUsed) {
    RUN_ISOLATED_MATCHING((with({})), "\\[texture-cache\\] FULL cap=1024 lru-evictions=1\n", [] {
        ISO_CHECK(bring_up());
        // Fills the cache exactly, with entry i at offset 0x10000 + 4 * i. The last one lies at
        // 0x10FFC, so 0x20000 below is a new key. The test does not advance the frame, so the
        // order of use has to be told apart within a single frame.
        for (uint32_t i = 0; i < LD_TEX_ENTRIES; i++)
            ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, texture(0x10000 + 4 * i, kA8R8G8B8 | kLinear, 1, 1)) ==
                      LD_TEX_VIEW_BASE + i);
        // Entry 0 used again: entry 1 is now the oldest.
        ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, texture(0x10000, kA8R8G8B8 | kLinear, 1, 1)) ==
                  LD_TEX_VIEW_BASE);
        put_argb(0x20000, 0xFFABCDEF);
        RsxTextureInfo fresh = texture(0x20000, kA8R8G8B8 | kLinear, 1, 1);
        uint32_t slot = ld_texture_cache_lookup(&ld_ctx, fresh);
        // The newcomer takes over the evicted entry's index, and with it the view place, so a
        // place may show a different texture after an eviction.
        ISO_CHECK(slot == LD_TEX_VIEW_BASE + 1);
        ISO_CHECK(ld_tex_entry(1)->key.offset == 0x20000 && texel_of(slot, 0, 0) == 0xABCDEF);
        // Read before the lookups below, since the miss on 0x10004 comes with the cache full again
        // and needs room of its own.
        ISO_CHECK(ld_tex_cache_stats().evictions == 1);
        // The evicted texture is a miss again; the one that stayed is a hit.
        uint64_t misses = ld_tex_cache_stats().misses;
        ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, texture(0x10000, kA8R8G8B8 | kLinear, 1, 1)) ==
                  LD_TEX_VIEW_BASE);
        ISO_CHECK(ld_tex_cache_stats().misses == misses);
        ld_texture_cache_lookup(&ld_ctx, texture(0x10004, kA8R8G8B8 | kLinear, 1, 1));
        ISO_CHECK(ld_tex_cache_stats().misses == misses + 1);
        return true;
    });
}

TEST(LdTexCache, DecodesAndRefusals) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up());
        struct Case {
            const char* name;
            RsxTextureInfo t;
            bool bound;
        } cases[] = {
            {"swizzled 3x4: no", texture(0x1000, kA8R8G8B8, 3, 4), false},
            {"linear 3x4", texture(0x2000, kA8R8G8B8 | kLinear, 3, 4), true},
            {"unmapped", texture(0x300000, kA8R8G8B8 | kLinear, 4, 4), false},
            {"past guest memory", texture(0xFFFFFFF0u, kA8R8G8B8 | kLinear, 64, 1), false},
            {"X32 float: no RGBA8 decode", texture(0x3000, 0x9C | kLinear, 4, 4), false},
            {"DXT1 4x4", texture(0x4000, 0x86, 4, 4), true},
        };
        // The running total the cache should report. It goes 1, 1, 2, 3, 4, 4 through the table,
        // as the linear 3x4 and the DXT1 case add nothing.
        uint64_t failures = 0;
        for (const Case& c : cases) {
            uint32_t slot = ld_texture_cache_lookup(&ld_ctx, c.t);
            // A refused texture yields 0, which is not a valid view place. The case's name is
            // printed here because the loop runs the same checks for each row.
            if ((slot != 0) != c.bound) {
                std::fprintf(stderr, "case %s: slot %u\n", c.name, slot);
                return false;
            }
            failures += c.bound ? 0 : 1;
            ISO_CHECK(ld_tex_cache_stats().decode_failures == failures);
            // A second lookup finds the failed entry: no second decode, no second count.
            ISO_CHECK(ld_texture_cache_lookup(&ld_ctx, c.t) == slot);
            ISO_CHECK(ld_tex_cache_stats().decode_failures == failures);
        }
        return true;
    });
}

TEST(LdTexCache, RemapSwapsChannels) {
    RUN_ISOLATED((with({})), [] {
        ISO_CHECK(bring_up());
        put_argb(0x1000, 0xFF102030);
        // Each pair of bits in the low byte names the source of one output channel, in the order
        // alpha, red, green, blue. The identity choice would be 0, 1, 2, 3; here the second and
        // fourth are exchanged, so 0x102030 reads back as 0x302010.
        constexpr uint32_t kSwapRedBlue = 0 | 3 << 2 | 2 << 4 | 1 << 6 | 0xAA00;
        uint32_t slot =
            ld_texture_cache_lookup(&ld_ctx, texture(0x1000, kA8R8G8B8 | kLinear, 1, 1, 0, kSwapRedBlue));
        ISO_CHECK(texel_of(slot, 0, 0) == 0x302010);
        // Another remap of the same bytes is another entry.
        uint32_t plain = ld_texture_cache_lookup(&ld_ctx, texture(0x1000, kA8R8G8B8 | kLinear, 1, 1));
        // The remap is part of the key and is applied when the texture is decoded, so the two
        // variants must not share an entry.
        ISO_CHECK(plain != slot && texel_of(plain, 0, 0) == 0x102030);
        return true;
    });
}

// Textures returned on the translating thread are collected by another (the render thread's frame
// end) and handed out again: the two lists under one lock. The textures are stand-ins the pool
// never looks into while it has room for them.
TEST(LdTexPool, ReturnsCollectedOnAnotherThread) {
    // An unusual side length keeps these entries apart from other pooled sizes, so a take of the
    // same size and format is met by what this test returned.
    constexpr uint32_t kTextures = 256, kSide = 7777;
    // One byte each is enough to give every texture an address of its own, and one array lets the
    // takes below be checked by address range.
    static uint8_t stand_ins[kTextures];
    // The pool's counters outlive a single test, so results are compared with the values found at
    // the start.
    LdTexPoolStats before = ld_tex_pool_stats();
    std::atomic<bool> done{false};
    std::thread render([&] {
        // Collects with a rising fence while the other thread is still returning, so both work on
        // the lists at once. Return i carries fence i and becomes free once the collector's value
        // has reached it.
        for (uint64_t fence = 0; !done.load(); fence++)
            ld_tex_pool_collect(fence);
        // Runs after done is seen, hence after the last return, and picks up whatever the loop's
        // fence had not reached yet. Without it the free count checked after the join would depend
        // on timing.
        ld_tex_pool_collect(UINT64_MAX);
    });
    for (uint32_t i = 0; i < kTextures; i++)
        ASSERT_TRUE(ld_tex_pool_return(reinterpret_cast<GpuTexture*>(&stand_ins[i]), GPU_FORMAT_RGBA8, kSide,
                                       1, 1, i));
    done.store(true);
    render.join();
    ASSERT_EQ(ld_tex_pool_stats().free, before.free + kTextures);
    for (uint32_t i = 0; i < kTextures; i++) {
        // The null first argument gives the pool nothing to create a texture with: each take has
        // to be met from the free list, which the reused flag confirms.
        LdPooledTexture t = ld_tex_pool_take(nullptr, GPU_FORMAT_RGBA8, kSide, 1, 1, true);
        ASSERT_TRUE(t.reused);
        ASSERT_GE(reinterpret_cast<uint8_t*>(t.texture), stand_ins);
        ASSERT_LT(reinterpret_cast<uint8_t*>(t.texture), stand_ins + kTextures);
    }
    EXPECT_EQ(ld_tex_pool_stats().reused, before.reused + kTextures);
    // All that was returned has been taken out again, so none of these addresses stays behind in
    // the pool for a later user.
    EXPECT_EQ(ld_tex_pool_stats().free, before.free);
}

} // namespace
