// Frame capture on the GPU back end: the back-buffer screenshot named by a trigger file and the
// asynchronous dumps through the eight readback slots.
#include "frame_helpers.h"

#include <fstream>

#include "live_draw/dump_slots.h"
#include "live_draw/flash_check.h"
#include "live_draw/recording.h"

namespace {

TEST(LdFrameCapture, ATriggerFileNamesTheScreenshotAndIsGone) {
    std::filesystem::path dir = test_temp_dir("ld_bb_shot");
    std::filesystem::create_directories(dir);
    std::string trigger = (dir / "trigger.txt").string(), shot = (dir / "shot one.ppm").string();
    // The path has a space in it and a line end after it, so the whole line must be taken as the
    // name, without its newline.
    std::ofstream(trigger, std::ios::binary) << shot << "\n";
    RUN_ISOLATED((with({{"RSX_TEST_BB_SHOT", trigger.c_str()}})), [&] {
        Picture back;
        ISO_CHECK(sky_frame(&back));
        ISO_CHECK(!std::filesystem::exists(trigger));
        Picture got;
        ISO_CHECK(read_ppm(shot, &got));
        // Picture::at gives 0xRRGGBB, so the alpha byte of kSky is masked off before comparing:
        // 0xFF284060 becomes 0x284060.
        ISO_CHECK(got.w == back.w && got.h == back.h && got.at(640, 100) == (kSky & 0xFFFFFF));
        return true;
    });
    std::filesystem::remove_all(dir);
}

TEST(LdFrameCapture, NineDumpsBeforeTheGpuFinishesRecordEightAndSkipOne) {
    RUN_ISOLATED((with({})), [] {
        Picture back;
        ISO_CHECK(sky_frame(&back));
        std::filesystem::path dir = test_temp_dir("ld_async_dumps");
        std::filesystem::create_directories(dir);
        LiveDrawContext* c = &ld_ctx;
        ld_begin_recording(c);
        const LiveSurface& s = c->surfaces[0];
        // Nothing is submitted inside the loop, so no slot comes free: dumps 0 to 7 take the eight
        // slots and i = 8 is turned down.
        for (int i = 0; i < 9; i++) {
            std::string name = (dir / ("d" + std::to_string(i) + ".ppm")).string();
            bool taken =
                frame_dump_async_enqueue(c, name.c_str(), s.texture, s.width, s.height, s.format, s.state);
            ISO_CHECK(taken == (i < 8));
        }
        ISO_CHECK(ld_dump_jobs_skipped() == 1);
        // Nothing is collected before the GPU is past the copies.
        ISO_CHECK(ld_dump_slots_collect(gpu_fence_completed(c->fence), false) == 0);
        ISO_CHECK(ld_submit_frame(c, LD_SUBMIT_READBACK));
        ISO_CHECK(ld_dump_slots_collect(gpu_fence_completed(c->fence), false) == 8);
        // Collecting only turns the finished slots into jobs; the files appear as those jobs are
        // written, so they must be drained before any is read.
        ISO_CHECK(ld_dump_jobs_drain(10000));
        for (int i = 0; i < 8; i++) {
            Picture p;
            ISO_CHECK(read_ppm((dir / ("d" + std::to_string(i) + ".ppm")).string(), &p));
            ISO_CHECK(p.w == 1280 && p.h == 720 && p.at(640, 360) == (kSky & 0xFFFFFF));
        }
        ISO_CHECK(!std::filesystem::exists(dir / "d8.ppm"));
        return true;
    });
}

TEST(LdFrameCapture, ASlotTheWriterStillHoldsIsNotTaken) {
    RUN_ISOLATED((with({})), [] {
        Picture back;
        ISO_CHECK(sky_frame(&back));
        LiveDrawContext* c = &ld_ctx;
        ld_begin_recording(c);
        const LiveSurface& s = c->surfaces[0];
        FrameDumpSlot* slots = ld_dump_slots.slots;
        // Set by hand, this stands for a writer still reading slot 0's rows.
        slots[0].held.store(true);
        ISO_CHECK(frame_dump_async_enqueue(c, "held.ppm", s.texture, s.width, s.height, s.format, s.state));
        // A zero busy_fence means no copy is pending in the slot. The search must look at held as
        // well, or a new copy would overwrite rows still being read.
        ISO_CHECK(slots[0].busy_fence == 0 && slots[1].busy_fence != 0);
        // Handed back, the slot is the first free one again.
        slots[0].held.store(false);
        ISO_CHECK(frame_dump_async_enqueue(c, "free.ppm", s.texture, s.width, s.height, s.format, s.state));
        ISO_CHECK(slots[0].busy_fence != 0);
        // These two copies are never submitted here. Clearing the fences marks both slots free, so
        // neither held.ppm nor free.ppm is left pending.
        slots[0].busy_fence = slots[1].busy_fence = 0;
        return true;
    });
}

} // namespace
