// Per-pass GPU timestamps: the room a list has (4096 of its own, 64 lists outstanding, 16382 ahead
// of the oldest), the target binding that one record stands for, the fold and the report's text
// over made-up ticks; then the sky's clears and presents on the GPU back end.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frame_helpers.h"
#include "live_draw/draw_translate.h"
#include "live_draw/gpu_pass_report.h"
#include "live_draw/gpu_passes.h"

namespace {

std::unique_ptr<LdGpuPasses> passes_on() {
    auto p = std::make_unique<LdGpuPasses>();
    p->on = true;
    return p;
}

LdGpuPassRecord rec(uint8_t kind, uint32_t key1 = 0) {
    return {kind, 0, 0, 0, key1, 0, 0, 0};
}

// Timestamps a list manages to write when it tries `tries`, its start included.
uint32_t list_of(LdGpuPasses* p, uint32_t tries, uint64_t fence) {
    ld_gpu_pass_list_open(p, nullptr, 0);
    uint32_t written = p->timed ? 1 : 0;
    for (uint32_t i = 1; i < tries; i++)
        written += ld_gpu_pass_write(p, nullptr, rec(LD_PASS_COLOR_CLEAR)) ? 1 : 0;
    ld_gpu_pass_list_close(p, nullptr);
    ld_gpu_pass_list_submitted(p, fence);
    return written;
}

TEST(LdGpuPasses, RoomOfAList) {
    struct Case {
        const char* name;
        uint32_t lists_before, stamps_before; // outstanding lists of this many timestamps each
        uint32_t tries, written;
    } cases[] = {
        {"a list writes 4096 and no more", 0, 0, 5000, LD_GPU_PASS_LIST_LIMIT},
        {"63 outstanding: the 64th still writes", 63, 2, 10, 10},
        {"64 outstanding: nothing", 64, 2, 10, 0},
        // Three full lists and one of 4094 before: 16382 ahead of the oldest's first.
        {"16382 ahead of the oldest", 3, LD_GPU_PASS_LIST_LIMIT, 5000,
         LD_GPU_PASS_SPAN - 3 * LD_GPU_PASS_LIST_LIMIT},
    };
    for (const Case& c : cases) {
        auto p = passes_on();
        for (uint32_t i = 0; i < c.lists_before; i++)
            list_of(p.get(), c.stamps_before, 100);
        EXPECT_EQ(list_of(p.get(), c.tries, 100), c.written) << c.name;
        // Once the oldest is done and folded there is room again.
        ld_gpu_pass_fold(p.get(), 100, std::vector<uint64_t>(LD_GPU_PASS_QUERIES).data());
        EXPECT_EQ(p->lists_read, p->lists_written) << c.name;
        EXPECT_GT(list_of(p.get(), 2, 200), 0u) << c.name;
    }
}

// The renderer's own calls on its pass state (no heap: nothing reaches a list).
TEST(LdGpuPasses, OneRecordATargetBinding) {
    EXPECT_EQ(ld_gpu_pass_target_key(3, 2, 1), 3u | 2u << 12 | 1u << 24);
    RUN_ISOLATED((Env{}), [] {
        LdGpuPasses& p = ld_gpu_passes();
        p.on = true, p.per_draw = true;
        LiveSurface& t = ld_ctx.surfaces[3];
        t.offset = 0x400000, t.host_w = 1280, t.host_h = 720, t.format = GPU_FORMAT_RGBA16F;
        ld_gpu_pass_list_open(&p, &ld_ctx, 0);
        struct Step {
            const char* name;
            uint8_t kind; // LD_PASS_TARGET: surface 3 with `count` targets
            uint32_t count;
            uint64_t records;
        } steps[] = {
            {"the first binding", LD_PASS_TARGET, 1, 2},
            {"the same again", LD_PASS_TARGET, 1, 2},
            {"a pipeline keeps the target", LD_PASS_PIPELINE, 0, 3},
            {"the same after a pipeline", LD_PASS_TARGET, 1, 3},
            {"another count is another binding", LD_PASS_TARGET, 2, 4},
            {"a clear forgets it", LD_PASS_COLOR_CLEAR, 0, 5},
            {"so the same makes a record", LD_PASS_TARGET, 2, 6},
            {"a copy forgets it", LD_PASS_SCALED_COPY, 0, 7},
            {"a record again", LD_PASS_TARGET, 2, 8},
        };
        for (const Step& s : steps) {
            if (s.kind == LD_PASS_TARGET)
                gpu_pass_target(&ld_ctx, 3, 0, s.count);
            else if (s.kind == LD_PASS_PIPELINE)
                gpu_pass_fingerprint(&ld_ctx, 3, 0x0123456789ABCDEFull);
            else
                gpu_pass_record(&ld_ctx, s.kind, 0, 0, 0, 0, 0, 0);
            ISO_CHECK(p.counter == s.records);
        }
        const LdGpuPassRecord& first = p.records[1];
        ISO_CHECK(first.kind == LD_PASS_TARGET && first.key1 == 0x400000 &&
                  first.key2 == LD_GPU_PASS_NO_DEPTH);
        ISO_CHECK(first.key3_lo == 1280 && first.key3_hi == 720 && first.flag_a == 1 && first.flag_b == 1);
        const LdGpuPassRecord& pso = p.records[2];
        ISO_CHECK(pso.key1 == 0x01234567 && pso.key2 == 0x89ABCDEF && pso.key3_lo == 0x400000);
        ISO_CHECK(pso.key3_hi == (1280u << 16 | 720));
        // A new list starts its targets again.
        ld_gpu_pass_list_close(&p, &ld_ctx);
        ld_gpu_pass_list_open(&p, &ld_ctx, 0);
        ISO_CHECK(!p.has_target);
        return true;
    });
}

TEST(LdGpuPasses, FoldAndReportText) {
    auto p = passes_on();
    p->stamps.frequency = 1000000; // a tick is a microsecond
    std::vector<uint64_t> ticks(LD_GPU_PASS_QUERIES);
    // Two lists: start, target, pipeline (2 draws), clear, end; the second's ticks run backwards
    // once, which charges nothing.
    const LdGpuPassRecord target{LD_PASS_TARGET, 0, 1, 0, 0x400000, LD_GPU_PASS_NO_DEPTH, 1280, 720};
    const LdGpuPassRecord pso{LD_PASS_PIPELINE, 0, 0, 0, 0x12345678, 0x9ABCDEF0, 0x400000, 1280u << 16 | 720};
    const uint64_t at[2][5] = {{1000, 1100, 1400, 2400, 2500}, {5000, 5100, 5000, 5500, 5600}};
    for (uint32_t l = 0; l < 2; l++) {
        ld_gpu_pass_list_open(p.get(), nullptr, 0);
        ld_gpu_pass_write(p.get(), nullptr, target);
        ld_gpu_pass_write(p.get(), nullptr, pso);
        ld_gpu_pass_draw(p.get());
        ld_gpu_pass_draw(p.get());
        ld_gpu_pass_write(p.get(), nullptr, {LD_PASS_COLOR_CLEAR, 1, 0, 0, 0x800000, 0, 640, 360});
        ld_gpu_pass_list_close(p.get(), nullptr);
        ld_gpu_pass_list_submitted(p.get(), l + 1);
        for (uint32_t i = 0; i < 5; i++)
            ticks[p->lists[l].first + i] = at[l][i];
    }
    ld_gpu_pass_fold(p.get(), 1, ticks.data()); // only the first is done
    EXPECT_EQ(p->lists_folded, 1u);
    ld_gpu_pass_fold(p.get(), 2, ticks.data());
    EXPECT_EQ(p->lists_folded, 2u);
    EXPECT_EQ(p->table_count, 4u);
    EXPECT_EQ(p->total_ticks, 200u + 300 + 1500 + 200); // start, target, pipeline, clear
    LdGpuPassCounters growth{};
    growth.draws = 4, growth.srv_tables = 2, growth.sampler_tables = 2, growth.root_signatures = 2;
    growth.cbvs = 4, growth.vertex_bytes = 2 * 1024 * 1024;
    const std::string text = ld_gpu_pass_report_text(*p, 2, growth);
    EXPECT_EQ(
        text,
        "[gpu-pass] 2 frames, 1.100 ms GPU per frame in 1.0 lists; per frame: binding 2 draws, tables set 2 "
        "(textures 1, samplers 1, vertex textures 0), root signatures 1, descriptor heaps 0.0 of 2.0, "
        "constant buffers 2; tables copied: textures 0, samplers 0.0; units not sampled 0, tables kept 0 "
        "(tier-1 path on) | pso 123456789ABCDEF0 on 0x00400000 1280x720: 0.750 ms (1.0x, 2 draws) | "
        "0x00400000 1280x720 rgba8: 0.150 ms (0.5x, 0 draws) | list start: 0.100 ms (1.0x, 0 draws) | "
        "clear 0x00800000 640x360 fp16: 0.100 ms (1.0x, 0 draws) | read from system memory per frame: "
        "vertices 1.00 MB, indices 0.00, vertex constants 0.00, pixel constants 0.00, texture uploads 0.00\n"
        "[gpu-pass] draws per target: | 0x00400000 1280x720: 0.900 ms (2 draws)\n");
    ld_gpu_pass_report_reset(p.get());
    EXPECT_EQ(p->table_count, 0u);
    EXPECT_EQ(p->total_ticks, 0u);
}

// The sky, then a frame that is the 600th: its clears and presents reported.
TEST(LdGpuPasses, TheSkyReported) {
    RUN_ISOLATED_MATCHING(
        (with({{"RSX_GPU_PASSES", "1"}, {"RSX_FRAMES_IN_FLIGHT", "1"}, {"RSX_OFFSCREEN", "1"}})),
        // One line, in the syntax GoogleTest's Windows regular expressions know.
        "\\[gpu-pass\\] 600 frames, .* ms GPU per frame in .* lists; per frame: binding .* \\| clear "
        "0x00000000 "
        "1280x720 rgba8: .* ms \\(.*x, 0 draws\\) .*\\| read from system memory per frame: vertices 0.00 MB",
        [] {
            Picture back;
            ISO_CHECK(sky_frame(&back));
            sky_flip();
            ld_gpu_passes_collect(&ld_ctx);
            const LdGpuPasses& p = ld_gpu_passes();
            ISO_CHECK(p.on && !p.per_draw && p.lists_folded >= 2);
            uint32_t kinds = 0;
            for (uint32_t i = 0; i < p.table_count; i++)
                kinds |= 1u << p.table[i].key.kind;
            const uint32_t want =
                1u << LD_PASS_FRAME_START | 1u << LD_PASS_COLOR_CLEAR | 1u << LD_PASS_PRESENT;
            ISO_CHECK((kinds & want) == want);
            ld_frame_counter.store(LD_GPU_PASS_REPORT_FRAMES - 1);
            sky_flip();
            ISO_CHECK(ld_gpu_passes().table_count == 0);
            return true;
        });
}

TEST(LdGpuPasses, OffWithZero) {
    RUN_ISOLATED((with({{"RSX_GPU_PASSES", "0"}, {"RSX_OFFSCREEN", "1"}})), [] {
        Picture back;
        ISO_CHECK(sky_frame(&back));
        ISO_CHECK(!ld_gpu_passes().on && ld_gpu_passes().counter == 0);
        return true;
    });
}

} // namespace
