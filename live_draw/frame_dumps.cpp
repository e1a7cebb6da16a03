/*
 * Picks the pictures to dump at the end of a frame, names them, and passes them to the synchronous
 * texture dump or the asynchronous readback queue. Settings come from the environment and are
 * cached on first use. ld_frame_dumps runs before the present pass, when the back buffer does not
 * hold the new picture yet, so it leaves file names in g_state. ld_backbuffer_shot and
 * ld_backbuffer_dump take those names afterwards and clear them, which is why the three must run
 * in that order within a frame. The due and name functions touch no global state and can be
 * reasoned about on their own.
 */
#include "live_draw/frame_dumps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file.h"
#include "host/fs.h"
#include "live_draw/context.h"
#include "live_draw/dump_slots.h"
#include "live_draw/dumps.h"
#include "live_draw/emulated_program.h"
#include "live_draw/flash_check.h"
#include "live_draw/frame_number.h"
#include "live_draw/recorder.h"
#include "live_draw/shot_files.h"
#include "live_draw/surfaces.h"
#include "rsx/gcm_state.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kDefaultDumpEvery = 300;
constexpr uint32_t kDefaultSurfDumpFrame = 1200;
// Room for a directory of 1023 characters, the separator and the longest name built here. The
// surface name needs at most 62 characters with ten-digit numbers, so 1023 + 1 + 62 + 1 = 1087
// bytes fit.
constexpr uint32_t kNameBytes = 1100;
constexpr uint32_t kRsxDumpFirstFrames = 8;
constexpr const char* kScratch = "scratch";

// Only the first character counts: "1" and "10" switch the option on, "true" and an unset variable
// do not.
bool starts_with_1(const char* name) {
    const char* v = env_get(name);
    return v && v[0] == '1';
}

struct SurfaceDump {
    bool read = false;
    char dir[1024] = "";
    const char* gate = nullptr;
    uint32_t frame = kDefaultSurfDumpFrame;
    bool bb_only = false;
    bool on_vram = false;
    // Set once a trigger has been served; only a missing gate file clears it again.
    bool latch = false;
};
SurfaceDump g_surf;

struct DumpState {
    // Candidate frames so far, advanced by ld_frame_dump_due whether or not the frame is dumped.
    uint32_t counter = 0;
    // In both names an empty string means that nothing is pending.
    char pending_bb[kNameBytes] = ""; // the asynchronous back-buffer dump's name
    char shot[kNameBytes] = "";       // the screenshot's, taken after the present pass
};
DumpState g_state;

void read_surface_dump() {
    if (g_surf.read) return;
    g_surf.read = true;
    if (const char* d = env_get("LD_SURF_DUMP")) std::snprintf(g_surf.dir, sizeof g_surf.dir, "%s", d);
    g_surf.gate = env_get("LD_SURF_DUMP_GATE");
    // Base 0 lets the frame be given as decimal or as 0x hexadecimal; an empty value keeps the
    // default.
    if (const char* f = env_get("LD_SURF_DUMP_FRAME"); f && *f)
        g_surf.frame = static_cast<uint32_t>(std::strtoul(f, nullptr, 0));
    g_surf.bb_only = env_get("LD_SURF_DUMP_BB_ONLY") != nullptr;
    g_surf.on_vram = env_get("LD_SURF_DUMP_ON_VRAM") != nullptr;
}

// Phase 2: every live surface once, by frame or each time the gate file appears anew.
void surface_dump(LiveDrawContext* c) {
    read_surface_dump();
    if (!g_surf.dir[0]) return;
    uint32_t frame = ld_frame_number();
    bool trigger;
    // With a gate file the frame number plays no part. A file present during frames 10 to 20 gives
    // one dump at 10; its absence at 21 clears the latch, so its return at 30 gives another.
    if (g_surf.gate && *g_surf.gate) {
        trigger = host_file_exists(g_surf.gate);
        if (!trigger) g_surf.latch = false;
    } else {
        // This trigger does not clear the latch, so the dump happens once per run even though the
        // condition stays true on later frames.
        trigger = ld_surface_dump_due(frame, g_surf.frame, g_surf.on_vram, ld_emu_vram_ready());
    }
    if (!trigger || g_surf.latch) return;
    g_surf.latch = true;
    char sep = host_fs_separator();
    // The back buffer is drawn later in this frame end, so only its path is left here for
    // ld_backbuffer_shot. It is set before the bb_only return because that mode still wants this
    // picture.
    std::snprintf(g_state.shot, sizeof g_state.shot, "%s%cf%06u_backbuffer.ppm", g_surf.dir, sep, frame);
    if (g_surf.bb_only) return;
    for (uint32_t i = 0; i < c->surface_count; i++) {
        const LiveSurface& s = c->surfaces[i];
        if (!s.texture) continue;
        char path[kNameBytes];
        std::snprintf(path, sizeof path, "%s%cf%06u_surf_%02u_%08X_%ux%u.ppm", g_surf.dir, sep, frame, i,
                      s.offset, s.width, s.height);
        // The list index goes into the file name as well, so two surfaces at the same offset and
        // size do not overwrite each other.
        int64_t nonblack = ld_surface_dump(c, path, static_cast<int32_t>(i));
        std::fprintf(stderr, "[surf-dump] slot=%u %u:0x%08X %ux%u nonblack=%llu draw_gen=%u clear_gen=%u\n",
                     i, s.in_main, s.offset, s.width, s.height,
                     static_cast<unsigned long long>(nonblack < 0 ? 0 : nonblack), s.serial, s.cleared);
    }
}

} // namespace

bool ld_surface_dump_due(uint32_t frame, uint32_t at_frame, bool on_vram, bool vram_ready) {
    // Uses "at or after" rather than equality: for at_frame 1200 the answer is true at 1200 and
    // later, and the caller's latch picks the first.
    return on_vram ? vram_ready : frame >= at_frame;
}

LdFrameDumpSettings ld_frame_dump_read() {
    LdFrameDumpSettings s{};
    // Offset 0 is a valid request, so "none" needs a value outside the 32-bit range.
    s.async_surface = -1;
    if (const char* dir = env_get("LD_FRAME_DUMP"); dir && *dir) {
        std::snprintf(s.dir, sizeof s.dir, "%s", dir);
        long every = 0;
        if (const char* e = env_get("LD_FRAME_DUMP_EVERY")) every = std::strtol(e, nullptr, 10);
        // Zero, a negative number and text that does not parse all end up at the default of 300,
        // so a set directory cannot leave dumping off.
        s.every = every > 0 ? static_cast<uint32_t>(every) : kDefaultDumpEvery;
    }
    // Read after LD_FRAME_DUMP so that its folder and its interval of 1 win. The start frame and
    // gate below still apply to the flash check.
    if (const char* flash = env_get("RSX_FLASH_CHECK"); flash && *flash) {
        std::snprintf(s.dir, sizeof s.dir, "%s", flash);
        s.every = 1;
        s.flash = true;
    }
    if (const char* f = env_get("LD_FRAME_DUMP_FROM"))
        s.from = static_cast<uint32_t>(std::strtoul(f, nullptr, 10));
    if (const char* g = env_get("LD_FRAME_DUMP_GATE")) std::snprintf(s.gate, sizeof s.gate, "%s", g);
    s.async = starts_with_1("LD_FRAME_DUMP_ASYNC") || s.flash;
    s.async_bb = starts_with_1("LD_FRAME_DUMP_ASYNC_BB") || s.flash;
    if (const char* o = env_get("LD_FRAME_DUMP_ASYNC_SURF"); o && *o) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(o, &end, 16);
        // Accepts the offset only if at least one hexadecimal digit was read and it fits 32 bits;
        // otherwise the extra surface stays off.
        if (end != o && v <= UINT32_MAX) s.async_surface = static_cast<int64_t>(v);
    }
    return s;
}

namespace {

// The widest live surface at `offset` that has a resource; -1 none.
int32_t widest_at(const LiveDrawContext* c, uint32_t offset) {
    int32_t best = -1;
    for (uint32_t i = 0; i < c->surface_count; i++) {
        const LiveSurface& s = c->surfaces[i];
        // The strict comparison keeps the first of several equally wide surfaces.
        if (s.offset == offset && s.texture && (best < 0 || s.width > c->surfaces[best].width))
            best = static_cast<int32_t>(i);
    }
    return best;
}

void enqueue_surface(LiveDrawContext* c, const char* name, const LiveSurface& s) {
    // A host size of 0 means there is none, and the guest size is used instead.
    uint32_t w = s.host_w ? s.host_w : s.width, h = s.host_h ? s.host_h : s.height;
    frame_dump_async_enqueue(c, name, s.texture, w, h, s.format, s.state);
}

} // namespace

const LdFrameDumpSettings& ld_frame_dump_settings() {
    static const LdFrameDumpSettings s = ld_frame_dump_read();
    return s;
}

bool ld_frame_dump_due(const LdFrameDumpSettings& s, uint32_t frame, bool gate_open, uint32_t* counter) {
    // Rejected frames return before the counter moves, so the interval is counted from the first
    // frame that passes the gate and start frame.
    if (s.every == 0 || (s.gate[0] && !gate_open) || frame < s.from) return false;
    // Tests the old value, then advances: with every = 300 the first candidate is dumped at count
    // 0, the next at count 300.
    return (*counter)++ % s.every == 0;
}

void ld_frame_dump_name(const LdFrameDumpSettings& s, uint32_t counter, uint32_t frame, uint32_t flip,
                        char* out, uint32_t size) {
    char sep = host_fs_separator();
    // The counter has already been advanced by ld_frame_dump_due, hence the minus one: the first
    // two dumps at an interval of 300 are frame_000000 and frame_000300.
    if (!s.gate[0] && !s.flash)
        std::snprintf(out, size, "%s%cframe_%06u.ppm", s.dir, sep, counter - 1);
    else
        std::snprintf(out, size, "%s%cframe_%06u_flip%06u.ppm", s.dir, sep, frame + 1, flip);
}

void ld_set_backbuffer_shot_path(const char* path) {
    std::snprintf(g_state.shot, sizeof g_state.shot, "%s", path);
}

void ld_frame_dumps(LiveDrawContext* c, int32_t surface) {
    surface_dump(c);
    const LdFrameDumpSettings& set = ld_frame_dump_settings();
    const LiveSurface& s = c->surfaces[surface];
    uint32_t w = s.host_w ? s.host_w : s.width, h = s.host_h ? s.host_h : s.height;
    char path[kNameBytes];
    static const char* request = env_get("PS3_SHOT_REQ");
    if (request && ld_take_shot_request(request, path, sizeof path))
        ld_texture_dump(c, s.texture, s.format, s.state, w, h, path, LD_DUMP_REPLACE);
    // Finished readbacks are collected on frames without a dump too, and before this frame queues
    // new ones.
    if (set.every >= 1 && c->fence) ld_dump_slots_collect(gpu_fence_completed(c->fence), flash_check_open());
    uint32_t frame = ld_frame_number();
    // The file system is asked only when a gate is configured.
    bool gate_open = set.gate[0] && host_file_exists(set.gate);
    if (ld_frame_dump_due(set, frame, gate_open, &g_state.counter)) {
        uint32_t flip = gcm_state.lat_walk_seq.get();
        ld_frame_dump_name(set, g_state.counter, frame, flip, path, sizeof path);
        if (set.async) {
            enqueue_surface(c, path, s);
            // The back-buffer picture carries the same frame and flip numbers as the surface
            // picture queued above, so the two files can be paired. This name is set only on the
            // asynchronous path, so LD_FRAME_DUMP_ASYNC_BB has no effect without it.
            std::snprintf(g_state.pending_bb, sizeof g_state.pending_bb, "%s%cframe_%06u_flip%06u_bb.ppm",
                          set.dir, host_fs_separator(), frame + 1, flip);
            int32_t extra =
                set.async_surface >= 0 ? widest_at(c, static_cast<uint32_t>(set.async_surface)) : -1;
            if (extra >= 0) {
                std::snprintf(path, sizeof path, "%s%cframe_%06u_s%08lX.ppm", set.dir, host_fs_separator(),
                              frame + 1, static_cast<unsigned long>(set.async_surface));
                enqueue_surface(c, path, c->surfaces[extra]);
            }
        } else {
            int64_t nonblack = ld_texture_dump(c, s.texture, s.format, s.state, w, h, path);
            std::fprintf(stderr, "[frame-dump] %s %ux%u nonblack=%llu\n", path, w, h,
                         static_cast<unsigned long long>(nonblack < 0 ? 0 : nonblack));
        }
        std::fflush(stderr);
    }
    ld_recorder_frame(c, surface);
}

void ld_backbuffer_shot(LiveDrawContext* c, GpuTexture* back) {
    char path[kNameBytes];
    if (g_state.shot[0]) {
        std::snprintf(path, sizeof path, "%s", g_state.shot);
        // Cleared before the dump is tried, so one stored path gives one attempt. A stored path
        // goes first; the trigger file is then not looked at until a later frame.
        g_state.shot[0] = '\0';
    } else {
        static const char* trigger = env_get("RSX_TEST_BB_SHOT");
        if (!trigger || !ld_take_shot_request(trigger, path, sizeof path)) return;
    }
    uint32_t w = 0, h = 0;
    gpu_texture_size(back, &w, &h);
    if (ld_texture_dump(c, back, GPU_FORMAT_RGBA8, GPU_STATE_COPY_DST, w, h, path, LD_DUMP_REPLACE) >= 0)
        std::fprintf(stderr, "[display] backbuffer %ux%u written to %s\n", w, h, path);
}

void ld_backbuffer_dump(LiveDrawContext* c, GpuTexture* back) {
    if (!ld_frame_dump_settings().async_bb || !g_state.pending_bb[0]) return;
    frame_dump_async_enqueue(c, g_state.pending_bb, back, c->client_w, c->client_h, GPU_FORMAT_RGBA8,
                             GPU_STATE_PRESENT);
    // Clearing the name keeps later frames that are not due from queuing the picture again.
    g_state.pending_bb[0] = '\0';
}

bool ld_rsx_dump_due(uint32_t frame, int32_t every) {
    // The sign test comes first, so the remainder is never taken with a zero or negative interval.
    // With every = 100, frames 1 to 8, 100, 200 and so on are due.
    return (frame >= 1 && frame <= kRsxDumpFirstFrames) ||
           (every > 0 && frame % static_cast<uint32_t>(every) == 0);
}

void ld_rsx_dump(LiveDrawContext* c, uint32_t frame) {
    static const bool on = env_get("RSX_DUMP") != nullptr;
    static const int32_t every = env_int("RSX_DUMP_EVERY", 0);
    if (!on || !ld_rsx_dump_due(frame, every)) return;
    RsxSurfaceInfo si = rsx_state_surface(&ld_rsx_state);
    // Looks the target up by memory location and offset; a target that is not in the surface list
    // is skipped without a message.
    int32_t i = ld_surface_find(c, si.color_in_main[0], si.color_offset[0]);
    if (i < 0) return;
    host_fs_mkdir(kScratch);
    char path[kNameBytes];
    std::snprintf(path, sizeof path, "%s%cld_frame_%02u.ppm", kScratch, host_fs_separator(), frame);
    ld_surface_dump(c, path, i);
}
