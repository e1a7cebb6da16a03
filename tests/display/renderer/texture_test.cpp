// Textures in the frame replay: each cached format drawn and read back, the cache's hashing,
// victims and limits, render to texture then sampled, and texture words that must not be read.
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "bmp_read.h"
#include "display/renderer/renderer.h"
#include "display/renderer/texture_cache.h"
#include "gpu_readback.h"
#include "texture_fixture.h"

namespace {

// Quadrant centres of the 1280 x 720 back buffer: top left, top right, bottom left, bottom right.
constexpr uint32_t kAt[4][2] = {{320, 180}, {960, 180}, {320, 540}, {960, 540}};

// A W x H texture of four quadrants of texel bytes `q[k]` (k as kAt), laid out as `format` says.
std::vector<uint8_t> quadrants(uint32_t format, uint32_t side, const std::vector<std::vector<uint8_t>>& q) {
    uint32_t bpp = static_cast<uint32_t>(q[0].size());
    std::vector<uint8_t> out(side * side * bpp);
    for (uint32_t y = 0; y < side; y++)
        for (uint32_t x = 0; x < side; x++) {
            uint32_t k = (y >= side / 2) * 2 + (x >= side / 2);
            uint32_t at = format & kLinear ? y * side + x : swizzled(x, y);
            std::memcpy(&out[at * bpp], q[k].data(), bpp);
        }
    return out;
}

// An 8 x 8 block-compressed texture: one block of colour `c[k]` (RGB565) a quadrant.
std::vector<uint8_t> blocks(uint32_t base, const uint16_t c[4]) {
    std::vector<uint8_t> out;
    for (uint32_t k = 0; k < 4; k++) {
        if (base == kDxt3) out.insert(out.end(), 8, 0xFF);                     // explicit alpha, all opaque
        if (base == kDxt5) out.insert(out.end(), {0xFF, 0, 0, 0, 0, 0, 0, 0});  // alpha 0 of 255 everywhere
        out.insert(out.end(), {static_cast<uint8_t>(c[k]), static_cast<uint8_t>(c[k] >> 8), 0, 0, 0, 0, 0, 0});
    }
    return out;
}

TEST(Textures, FormatsDrawnAndReadBack) {
    run_offscreen(textured_up, [](RsxMethodState* s) {
        const std::vector<std::vector<uint8_t>> argb = {
            {0xFF, 0xFF, 0, 0}, {0xFF, 0, 0xFF, 0}, {0xFF, 0, 0, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}};
        const uint16_t rgb565[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
        struct Case {
            const char* name;
            uint32_t format, side;
            std::vector<uint8_t> bytes;
            uint32_t want[4];
        };
        const Case cases[] = {
            {"swizzled A8R8G8B8", kArgb8, 4, quadrants(kArgb8, 4, argb), {kRed, kGreen, kBlue, kWhite}},
            {"linear A8R8G8B8", kArgb8 | kLinear, 6, quadrants(kArgb8 | kLinear, 6, argb), {kRed, kGreen, kBlue, kWhite}},
            {"DXT1", kDxt1, 8, blocks(kDxt1, rgb565), {kRed, kGreen, kBlue, kWhite}},
            {"DXT3", kDxt3, 8, blocks(kDxt3, rgb565), {kRed, kGreen, kBlue, kWhite}},
            {"DXT5", kDxt5, 8, blocks(kDxt5, rgb565), {kRed, kGreen, kBlue, kWhite}},
            // Grey: R in every component.
            {"B8", kB8 | kLinear, 2, quadrants(kB8 | kLinear, 2, {{0x40}, {0x80}, {0xC0}, {0xFF}}),
             {0x40404040, 0x80808080, 0xC0C0C0C0, 0xFFFFFFFF}},
            // The default remap reads G8B8 as (first, second, first, second).
            {"G8B8", kG8B8 | kLinear, 2,
             quadrants(kG8B8 | kLinear, 2, {{0x10, 0x90}, {0x20, 0xA0}, {0x30, 0xB0}, {0x40, 0xC0}}),
             {0x90109010, 0xA020A020, 0xB030B030, 0xC040C040}},
        };
        for (const Case& c : cases) {
            std::memcpy(io_bytes(kTextures), c.bytes.data(), c.bytes.size());
            bind_tex(0, kTextures, c.format, c.side, c.side);
            draw_full_screen();
            for (uint32_t k = 0; k < 4; k++) {
                uint32_t got = presented_pixel(kAt[k][0], kAt[k][1]);
                if (got != c.want[k]) std::fprintf(stderr, "%s quadrant %u: 0x%08X\n", c.name, k, got);
                ISO_CHECK(got == c.want[k]);
            }
        }
        return true;
    });
}

// A title's stage texture: 64 x 64 swizzled A8R8G8B8 in local memory, bound on unit 0 through the
// ops as the method processor binds it, drawn every frame and uploaded once.
TEST(Textures, SwizzledLocalTextureUploadedOnce) {
    run_offscreen(textured_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        constexpr uint32_t kLocalOffset = 0x200000, kLocal = 1;
        const std::vector<std::vector<uint8_t>> argb = {
            {0xFF, 0xFF, 0, 0}, {0xFF, 0, 0xFF, 0}, {0xFF, 0, 0, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}};
        std::vector<uint8_t> texels = quadrants(kArgb8, 64, argb);
        std::memcpy(vm_base + cellGcmResolveLocated(kLocal, kLocalOffset), texels.data(), texels.size());
        RsxTextureRecord t{};
        t.offset = kLocalOffset;
        t.format = 1u << 16 | kArgb8 << 8 | kLocal;
        t.image_rect = 64u << 16 | 64u;
        for (int frame = 0; frame < 5; frame++) {
            d3d12_backend_ops.bind_texture(nullptr, 0, &t);
            draw_full_screen();
            ISO_CHECK(b.tex.stats.uploads == 1);  // from the first frame on
        }
        const uint32_t want[4] = {kRed, kGreen, kBlue, kWhite};
        for (uint32_t k = 0; k < 4; k++)
            ISO_CHECK(presented_pixel(kAt[k][0], kAt[k][1]) == want[k]);
        return true;
    });
}

TEST(Textures, CubeFacesSampledByDirection) {
    run_offscreen(textured_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        // Six 4 x 4 faces 128 bytes apart (64 bytes of texels, rounded up), face f of red 0x20 f.
        for (uint32_t f = 0; f < 6; f++)
            for (uint32_t t = 0; t < 16; t++) {
                uint8_t texel[4] = {0xFF, static_cast<uint8_t>(0x20 * f), 0, 0};
                std::memcpy(io_bytes(kTextures + 128 * f + 4 * t), texel, 4);
            }
        bind_tex(0, kTextures, kArgb8, 4, 4, 1, true);
        const float dirs[4][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};  // faces 0, 1, 4, 5
        const float boxes[4][4] = {{-1, 0, 0, 1}, {0, 0, 1, 1}, {-1, -1, 0, 0}, {0, -1, 1, 0}};
        for (uint32_t k = 0; k < 4; k++) {
            tex_quad(4 * k, boxes[k][0], boxes[k][1], boxes[k][2], boxes[k][3], dirs[k]);
            d3d12_backend_draw_arrays(8, 4 * k, 4);
        }
        d3d12_present_gate();
        ISO_CHECK(b.tex.stats.uploads == 1 && b.tex.entries[0].cube == 1);
        const uint32_t want[4] = {0xFF000000, 0xFF000020, 0xFF000080, 0xFF0000A0};
        for (uint32_t k = 0; k < 4; k++)
            ISO_CHECK(presented_pixel(kAt[k][0], kAt[k][1]) == want[k]);
        return true;
    });
}

TEST(Textures, OneHashForTwentyBindsAndChangesSeenWhereSampled) {
    run_offscreen(textured_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        constexpr uint32_t kSide = 64;  // 16 KB: the hash samples every 16th byte
        std::memset(io_bytes(kTextures), 0xFF, kSide * kSide * 4);
        auto frame = [] {
            tex_quad(0, -1, -1, 1, 1);
            for (int draw = 0; draw < 20; draw++) {
                bind_tex(0, kTextures, kArgb8, kSide, kSide);
                d3d12_backend_draw_arrays(8, 0, 4);
            }
            d3d12_present_gate();
        };
        struct Step {
            const char* name;
            int32_t poke;  // byte written before the frame, -1 none
            uint64_t uploads, hashes;
        };
        const Step steps[] = {
            {"first frame: one upload, nothing hashed", -1, 1, 0},
            {"same bytes: one hash, no upload", -1, 1, 1},
            {"a sampled word changed: uploaded again", 0, 2, 2},
            {"an unsampled byte changed: not seen", 5, 2, 3},
            {"after that: no uploads", -1, 2, 4},
        };
        for (const Step& st : steps) {
            if (st.poke >= 0) io_bytes(kTextures)[st.poke] ^= 0x5A;
            frame();
            if (b.tex.stats.uploads != st.uploads || b.tex.stats.hashes != st.hashes)
                std::fprintf(stderr, "%s: uploads %llu hashes %llu\n", st.name,
                             static_cast<unsigned long long>(b.tex.stats.uploads),
                             static_cast<unsigned long long>(b.tex.stats.hashes));
            ISO_CHECK(b.tex.stats.uploads == st.uploads && b.tex.stats.hashes == st.hashes);
        }
        // Refilled in place: one entry, one pair of resources made.
        ISO_CHECK(b.tex.stats.creations == 1 && b.tex.entries[1].texture == nullptr);
        return true;
    });
}

TEST(Textures, NinetySeventhTextureGetsANullViewAndVictimsAreTheLowestFree) {
    run_offscreen(textured_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        constexpr uint32_t kBytes = 4 * 4 * 4, kCount = D3D12_TEX_CACHE_ENTRIES + 1;
        for (uint32_t i = 0; i < kCount; i++)
            std::memset(io_bytes(kTextures + kBytes * i), 0xFF, kBytes);
        tex_quad(0, -1, -1, 1, 1);
        for (uint32_t i = 0; i < kCount; i++) {
            bind_tex(0, kTextures + kBytes * i, kArgb8, 4, 4);
            d3d12_backend_draw_arrays(8, 0, 4);
        }
        d3d12_present_gate();
        ISO_CHECK(b.tex.stats.uploads == D3D12_TEX_CACHE_ENTRIES && b.tex.stats.null_views == 1);
        ISO_CHECK(presented_pixel(640, 360) == 0);  // the last quad read zeros
        // Next frame the 97th comes first: it takes entry 0, the lowest not validated.
        bind_tex(0, kTextures + kBytes * D3D12_TEX_CACHE_ENTRIES, kArgb8, 4, 4);
        d3d12_backend_draw_arrays(8, 0, 4);
        d3d12_present_gate();
        ISO_CHECK(b.tex.entries[0].key == TEST_IO_AREA + kTextures + kBytes * D3D12_TEX_CACHE_ENTRIES);
        ISO_CHECK(presented_pixel(640, 360) == kWhite);
        return true;
    });
}

TEST(Textures, RenderToTextureThenSampledOverItsSeed) {
    run_offscreen(textured_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        // The surface's guest bytes: blue (A, R, G, B), tightly packed 64 x 64.
        uint8_t* surface = vm_base + cellGcmResolveOffset(kOffscreen);
        for (uint32_t i = 0; i < 64 * 64; i++) {
            const uint8_t blue[4] = {0xFF, 0, 0, 0xFF};
            std::memcpy(surface + 4 * i, blue, 4);
        }
        // Green into the left half of the off-screen surface (FP: the colour).
        FpOp mov = fp_op(FP_MOV, 0, {fin(1)});
        mov.mask = "xyzw";
        constexpr uint32_t kColourFp = kFp + 0x100;
        std::vector<uint8_t> fp = fp_assemble({mov});
        std::memcpy(io_bytes(kColourFp), fp.data(), fp.size());
        s->shader_program = kColourFp | kMainLocation;
        s->color_offset[0] = kOffscreen, s->clip_width = 64, s->clip_height = 64;
        s->viewport_width = 64, s->viewport_height = 64;
        quad(0, -1, -1, 0, 1, 0, 1, 0);
        d3d12_backend_draw_arrays(8, 0, 4);
        // Then the display samples the surface on unit 0.
        s->shader_program = kFp | kMainLocation;
        s->color_offset[0] = TEST_DISPLAY, s->clip_width = 1280, s->clip_height = 720;
        s->viewport_width = 1280, s->viewport_height = 720;
        bind_tex(0, kOffscreen, kArgb8 | kLinear, 64, 64);
        tex_quad(4, -1, -1, 1, 1);
        d3d12_backend_draw_arrays(8, 4, 4);
        d3d12_present_gate();
        int32_t slot = d3d12_rt_slot_find(kOffscreen);
        ISO_CHECK(slot >= 0 && b.rt_slots[slot].state == GPU_STATE_PS_RESOURCE);
        ISO_CHECK(b.tex.stats.uploads == 0);  // the target, not guest memory
        ISO_CHECK(presented_pixel(320, 360) == kGreen);
        ISO_CHECK(presented_pixel(960, 360) == kBlue);
        return true;
    });
}

TEST(Textures, BadTextureWordsGetNullViewsAndAreCounted) {
    run_offscreen(textured_up, [](RsxMethodState* s) {
        D3d12BackendState& b = d3d12_backend;
        constexpr uint32_t kTop = 0xFFFFF000u;  // the last guest page
        struct Case {
            const char* name;
            D3d12TexUnit unit;
            bool refused;
        };
        const Case cases[] = {
            {"width 0", {TEST_IO_AREA + kTextures, kTextures, 0, 4, kArgb8, 0, 1, 0, 1}, false},
            {"height 0", {TEST_IO_AREA + kTextures, kTextures, 4, 0, kArgb8, 0, 1, 0, 1}, false},
            {"width 4097", {TEST_IO_AREA + kTextures, kTextures, 4097, 4, kArgb8, 0, 1, 0, 1}, true},
            {"height 65535", {TEST_IO_AREA + kTextures, kTextures, 4, 65535, kArgb8, 0, 1, 0, 1}, true},
            {"level past the top", {kTop, kTextures, 64, 64, kArgb8, 0, 1, 0, 1}, true},
            {"DXT past the top", {kTop, kTextures, 256, 256, kDxt5, 0, 1, 0, 1}, true},
            // Faces 128 bytes apart: face 0 fits, face 5 ends 4 bytes past the top.
            {"last face past the top", {0xFFFFFFFFu - 699, kTextures, 4, 4, kArgb8, 0, 1, 1, 1}, true},
            {"a cube of 65535 levels", {0xFFF00000u, kTextures, 4, 4, kArgb8, 0, 65535, 1, 1}, true},
            {"garbage format", {TEST_IO_AREA + kTextures, kTextures, 4, 4, 0x99, 0, 1, 0, 1}, false},
            {"no address", {0, kTextures, 4, 4, kArgb8, 0, 1, 0, 1}, false},
        };
        tex_quad(0, -1, -1, 1, 1);
        for (const Case& c : cases) {
            D3d12TexStats before = b.tex.stats;
            b.tex_units[0] = c.unit;
            d3d12_backend_draw_arrays(8, 0, 4);
            d3d12_present_gate();
            bool ok = b.tex.stats.null_views == before.null_views + 1 &&
                      b.tex.stats.refused == before.refused + (c.refused ? 1 : 0) && b.tex.stats.uploads == 0 &&
                      presented_pixel(640, 360) == 0;
            if (!ok) std::fprintf(stderr, "%s: not a counted null view\n", c.name);
            ISO_CHECK(ok);
        }
        // A local offset whose address would wrap past 4 GB resolves to nothing at bind time.
        D3d12TexStats before = b.tex.stats;
        RsxTextureRecord t{};
        t.offset = 0xFFFFFF00u;
        t.format = kArgb8 << 8 | 1;
        t.image_rect = 4 << 16 | 4;
        d3d12_backend_ops.bind_texture(nullptr, 0, &t);
        ISO_CHECK(b.tex.stats.refused == before.refused + 1 && b.tex_units[0].addr == 0);
        return true;
    });
}

// The glyph atlas: a B8 texture uploaded into place 0 and read by textured host-vertex quads as
// the coverage of their colour.
TEST(Textures, GlyphAtlasCoversHostQuads) {
    struct Case {
        const char* name;
        uint8_t coverage;
        uint32_t pixel;
    };
    for (const Case& c : {Case{"no coverage: the clear colour", 0x00, 0xFF604028u}, Case{"full coverage", 0xFF, kRed}}) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED_MATCHING(({{"RSX_OFFSCREEN", "1"}}), "", [&] {
            auto s = std::make_unique<RsxMethodState>();
            ISO_CHECK(bring_up(s.get()));
            D3d12BackendState& b = d3d12_backend;
            std::memset(io_bytes(kTextures), c.coverage, 16 * 16);
            bind_tex(1, kTextures, kB8 | kLinear, 16, 16);
            // Quads without the VP path are host-vertex quads, textured while the atlas is bound.
            GpuRootSignature* vp_root = b.vp_root;
            b.vp_root = nullptr;
            const float sky[4] = {0x28 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f, 1};
            d3d12_backend_clear(sky);
            quad(0, -1, -1, 1, 1, 1, 0, 0);
            d3d12_backend_draw_arrays(8, 0, 4);
            b.vp_root = vp_root;
            ISO_CHECK(b.record_count == 1 && !b.records[0].is_vp && b.records[0].textured == 1);
            testing::internal::CaptureStdout();
            d3d12_present_gate();
            std::string out = testing::internal::GetCapturedStdout();
            ISO_CHECK(out.find("[D3D12] atlas uploaded (16x16 R8) -> textured\n") != std::string::npos);
            ISO_CHECK(b.glyph.uploaded == 1 && presented_pixel(640, 360) == c.pixel);
            return true;
        });
    }
}

// TEX_SAVE: a wide A8R8G8B8 upload as colour and alpha BMP files, a B8 plane as one, in the
// working folder.
TEST(Textures, SavedAsBmpFiles) {
    std::filesystem::path dir = test_temp_dir("qvra_tex_save");
    std::filesystem::create_directories(dir);
    RUN_ISOLATED(({{"RSX_OFFSCREEN", "1"}, {"TEX_SAVE", "1"}}), [&] {
        ISO_CHECK(chdir(dir.c_str()) == 0);
        auto s = std::make_unique<RsxMethodState>();
        ISO_CHECK(textured_up(s.get()));
        constexpr uint32_t kWide = 256, kPlane = kTextures + 0x1000;
        for (uint32_t i = 0; i < 2 * kWide; i++) {
            const uint8_t red_half_alpha[4] = {0x80, 0xFF, 0, 0};
            std::memcpy(io_bytes(kTextures + 4 * i), red_half_alpha, 4);
            io_bytes(kPlane)[i] = static_cast<uint8_t>(i);
        }
        tex_quad(0, -1, -1, 1, 1);
        bind_tex(0, kTextures, kArgb8 | kLinear, kWide, 2);
        d3d12_backend_draw_arrays(8, 0, 4);
        bind_tex(0, kPlane, kB8 | kLinear, kWide, 2);
        d3d12_backend_draw_arrays(8, 0, 4);
        d3d12_present_gate();
        std::vector<uint8_t> rgb = file("tex_30080000_256x2_rgb.bmp"), alpha = file("tex_30080000_256x2_a.bmp");
        std::vector<uint8_t> plane = file("texb8_30081000_256x2_0.bmp");
        ISO_CHECK(bmp_pixel(rgb, 10, 1) == 0xFF0000u && bmp_pixel(alpha, 10, 1) == 0x808080u);
        ISO_CHECK(bmp_pixel(plane, 7, 0) == 0x070707u && bmp_pixel(plane, 8, 1) == 0x080808u);
        return true;
    });
    std::filesystem::remove_all(dir);
}

// The texture switches, each in a process of its own: two frames of one red 4 x 4 texture on unit
// 0 (and, with `second`, a blue one drawn over it), then what the switch changed.
TEST(Textures, Switches) {
    constexpr uint32_t kBytes = 64, kSecond = kTextures + 0x1000;
    struct Case {
        const char* name;
        const char* value;
        bool second;
        void (*prepare)();  // guest bytes beyond the two textures
        uint64_t uploads, hashes;
        uint32_t pixel;
        const char* stderr_regex;
    };
    auto fill = [](uint32_t io, const uint8_t argb[4]) {
        for (uint32_t i = 0; i < 16; i++)
            std::memcpy(io_bytes(io + 4 * i), argb, 4);
    };
    static void (*const nothing)() = [] {};
    const Case cases[] = {
        {"TEX_NOCACHE", "1", false, nothing, 2, 0, kRed, ""},
        {"TEX_BUDGET", "1", true, nothing, 1, 1, 0, ""},  // the blue one is past the budget
        {"TEX_REMAP_ID", "3", false, nothing, 1, 1, kBlue, ""},
        {"TEX_OFF_BIAS", "1", false, [] { std::memset(io_bytes(kTextures - kBytes), 0xFF, kBytes); }, 1, 1, kWhite,
         ""},
        {"TEX_MARKEMPTY", "1", false, [] { std::memset(io_bytes(kTextures), 0, kBytes); }, 1, 1, 0xFF0000FFu,
         "\\[TEXEMPTY\\] off=0x30080000 4x4 fmt=0x85 -> magenta"},
        {"EMPTYTEX", "1", false, [] { std::memset(io_bytes(kTextures), 0, kBytes); }, 1, 1, 0,
         "\\[TEXLOC\\] raw=0x00080000 .*\\[EMPTYTEX\\] fp=0x20002 unit=0 raw=0x00080000 res=0x30080000 4x4 fmt=0x85 "
         "verts=6"},
        // Zeros where the offset resolves (main memory), white in local memory at the same offset.
        {"TEX_PROBE", "1", false,
         [] {
             std::memset(io_bytes(kTextures), 0, kBytes);
             std::memset(vm_base + cellGcmResolveLocated(1, kTextures), 0xFF, kBytes);
         },
         1, 1, kWhite, "\\[TEX_PROBE\\] off=0x80000 0x30080000 is empty -> "},
        {"TEX_AVGDBG", "1", false, nothing, 1, 1, kRed,
         "\\[TEXAVG\\] raw=0x00080000    4x4    fmt=0x85 avgRGBA=\\(255,  0,  0,255\\) alpha\\[255..255\\]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RUN_ISOLATED_MATCHING(({{"RSX_OFFSCREEN", "1"}, {c.name, c.value}}), c.stderr_regex, [&] {
            auto s = std::make_unique<RsxMethodState>();
            ISO_CHECK(textured_up(s.get()));
            D3d12BackendState& b = d3d12_backend;
            const uint8_t red[4] = {0xFF, 0xFF, 0, 0}, blue[4] = {0xFF, 0, 0, 0xFF};
            fill(kTextures, red);
            fill(kSecond, blue);
            c.prepare();
            tex_quad(0, -1, -1, 1, 1);
            for (int frame = 0; frame < 2; frame++) {
                bind_tex(0, kTextures, kArgb8, 4, 4);
                d3d12_backend_draw_arrays(8, 0, 4);
                if (c.second) {
                    bind_tex(0, kSecond, kArgb8, 4, 4);
                    d3d12_backend_draw_arrays(8, 0, 4);
                }
                d3d12_present_gate();
            }
            if (b.tex.stats.uploads != c.uploads || b.tex.stats.hashes != c.hashes)
                std::fprintf(stderr, "uploads %llu hashes %llu\n", static_cast<unsigned long long>(b.tex.stats.uploads),
                             static_cast<unsigned long long>(b.tex.stats.hashes));
            ISO_CHECK(b.tex.stats.uploads == c.uploads && b.tex.stats.hashes == c.hashes);
            ISO_CHECK(presented_pixel(640, 360) == c.pixel);
            return true;
        });
    }
}

} // namespace
