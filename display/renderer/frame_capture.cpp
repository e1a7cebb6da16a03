// Whole-frame captures for finding rendering faults offline: what was drawn, into what, with
// which textures, and the pictures that came of it.
#include "display/renderer/frame_capture.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "display/renderer/dump.h"
#include "display/renderer/replay_settings.h"
#include "display/renderer/state.h"
#include "host/fs.h"
#include "src/core/process/env.h"

namespace {

// Writes one folder per captured frame, holding a text manifest and BMPs of the back buffer and
// the used off-screen targets. d3d12_cap_frame decides from the RSX_CAP setting, the frame counter
// and g_captures whether a capture is due, then saves the manifest and passes each picture to
// d3d12_dump_resource_bmp. The manifest is built by helpers that append to one string from the
// records, target slots and constants left in d3d12_backend. It must therefore run after the
// frame's list has executed and before those records are overwritten.
constexpr uint32_t kLinearBit = 0x20, kUnnormalisedBit = 0x40;
constexpr uint32_t kConstantDraws = 4, kConstants = 512;
constexpr float kNonZero = 0.0f;
// The path buffer exceeds the folder buffer by kFileBytes, so a folder name that fits leaves room
// for the longest file part, "/rt_XXXXXXXX.bmp", at 16 characters.
constexpr uint32_t kPathBytes = 512, kFileBytes = 32; // a folder, and a file name in it
constexpr const char* kDefaultDir = "rsxcap";

// Captures made so far. It serves as the folder number, as the limit check against cap.count and
// as the k that sets when the next one is due.
uint32_t g_captures;

// printf onto the end of `out`.
void appendf(std::string& out, const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    // The measuring pass uses up args, so the writing pass needs a copy of its own.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        size_t at = out.size();
        // vsnprintf also writes a terminating zero, so the string is grown by one extra byte and
        // then trimmed. Appending 3 characters to 10 resizes to 14, then to 13.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

void unit_lines(std::string& out, const D3d12DrawRecord& r) {
    const D3d12TexUnit* units[4] = {&r.t0, &r.t1, &r.t2, &r.t3};
    for (int u = 0; u < 4; u++) {
        const D3d12TexUnit& t = *units[u];
        if (!t.valid) continue;
        // A fmt of 0xA5 has bit 0x20 set and bit 0x40 clear, so it prints as "(LN)". With both
        // bits set it would be "(LN,NR)".
        appendf(out, "      t%d off=0x%08X fmt=0x%02X (%s%s) %ux%u remap=0x%04X\n", u, t.raw, t.fmt & 0xFF,
                t.fmt & kLinearBit ? "LN" : "SZ", t.fmt & kUnnormalisedBit ? ",NR" : "", t.width, t.height,
                t.remap & 0xFFFF);
    }
}

void op_lines(std::string& out, const D3d12BackendState& b, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        // The record index is the op number, and constant_lines uses the same one, so the two
        // sections can be matched by it.
        const D3d12DrawRecord& r = b.records[i];
        if (r.is_clear) {
            appendf(out, "op%03u CLEAR rt=0x%08X mrt=0x%X/0x%X/0x%X cc=(%.3f,%.3f,%.3f,%.3f)\n", i, r.rt,
                    r.mrt[0], r.mrt[1], r.mrt[2], r.cc[0], r.cc[1], r.cc[2], r.cc[3]);
            continue;
        }
        appendf(
            out,
            "op%03u DRAW  rt=0x%08X mrt=0x%X/0x%X/0x%X vp=%u,%u,%ux%u fp=0x%08X vs=%d n=%u cmask=%X blend=%d "
            "bk=0x%X t0=0x%08X t1=0x%08X t2=0x%08X t3=0x%08X\n",
            i, r.rt, r.mrt[0], r.mrt[1], r.mrt[2], r.vp[0], r.vp[1], r.vp[2], r.vp[3], r.fp, r.vs_idx, r.cnt,
            r.cmask, static_cast<int>(r.blend), r.bk, r.t0.raw, r.t1.raw, r.t2.raw, r.t3.raw);
        unit_lines(out, r);
    }
}

// The constants of the first off-screen draws, from the half the frame just wrote.
void constant_lines(std::string& out, const D3d12BackendState& b, uint32_t count) {
    if (!b.vp_constants) return;
    appendf(out, "--- vp constants (first offscreen geometry draws) ---\n");
    // With vp_parity now 1, the finished frame's constants lie in half 0. Reading the current half
    // would show another frame's data.
    uint64_t half = (b.vp_parity ^ 1) & 1; // the parity flipped at the frame's end
    uint32_t shown = 0;
    for (uint32_t i = 0; i < count && shown < kConstantDraws; i++) {
        const D3d12DrawRecord& r = b.records[i];
        // Clears, draws to target 0 and slots beyond the array are passed over without counting
        // towards the four draws shown.
        if (r.is_clear || !r.rt || r.cb_slot >= D3D12_MAX_RECORDS) continue;
        D3d12VpConstants c;
        std::memcpy(&c, b.vp_constants + (half * D3D12_MAX_RECORDS + r.cb_slot) * D3D12_VP_CONST_SLOT_BYTES,
                    sizeof c);
        // Stays -1 if every constant is zero, and then the listing loop below doesn't run at all.
        int last = -1;
        float maxabs = 0;
        for (uint32_t k = 0; k < kConstants; k++)
            for (float v : c.vp_c[k]) {
                // A NaN compares unequal to zero, so it moves the last slot, but it fails the
                // comparison below and leaves maxabs alone.
                if (v != kNonZero) last = static_cast<int>(k);
                if (std::fabs(v) > maxabs) maxabs = std::fabs(v);
            }
        appendf(out, "op%03u vs=%d lastNZslot=%d maxabs=%.3f\n", i, r.vs_idx, last, maxabs);
        // The first draw shown gets its full listing, up to its last nonzero row and without the
        // all-zero rows in between. The others get the summary line alone.
        if (!shown)
            for (int k = 0; k <= last; k++) {
                const float* v = c.vp_c[k];
                if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) continue;
                appendf(out, "   c[%3d] = %9.4f %9.4f %9.4f %9.4f\n", k, v[0], v[1], v[2], v[3]);
            }
        shown++;
    }
}

} // namespace

std::string d3d12_cap_manifest() {
    const D3d12BackendState& b = d3d12_backend;
    // The draw count can exceed the record array, so the loops use the capped value while the
    // header line prints the full number.
    uint32_t count = b.last_draw_count < D3D12_MAX_RECORDS ? b.last_draw_count : D3D12_MAX_RECORDS;
    std::string out;
    appendf(out, "frame_count=%llu draws=%u backbuffer=%ux%u\n",
            static_cast<unsigned long long>(b.frame_counter), b.last_draw_count, b.width, b.height);
    for (uint32_t s = 0; s < D3D12_RT_SLOTS; s++) {
        const D3d12RtSlot& slot = b.rt_slots[s];
        if (!slot.texture || !slot.used) continue;
        appendf(out, "offrt[%d] off=0x%08X %ux%u dxgi=%u\n", static_cast<int>(s), slot.offset, slot.width,
                slot.height, d3d12_dxgi_number(slot.format));
    }
    appendf(out, "--- ops ---\n");
    op_lines(out, b, count);
    constant_lines(out, b, count);
    return out;
}

void d3d12_cap_frame(GpuTexture* back) {
    D3d12BackendState& b = d3d12_backend;
    const char* value = env_get("RSX_CAP");
    if (!value) return;
    D3d12CapSetting cap = d3d12_parse_cap(value);
    // With first 100 and interval 50, captures fall due at frames 100, 150 and 200. The test below
    // is "not before", so if frame 100 has no draws the capture is taken at the next frame that
    // has some, and the later due frames don't move.
    uint64_t due = uint64_t{g_captures} * cap.interval + cap.first;
    if (g_captures >= cap.count || b.frame_counter < due || !b.last_draw_count) return;
    const char* dir = env_get("RSX_CAP_DIR");
    if (!dir || !*dir) dir = kDefaultDir;
    char folder[kPathBytes], path[kPathBytes + kFileBytes];
    int n = std::snprintf(folder, sizeof folder, "%s/frame_%02u", dir, g_captures);
    if (n < 0 || static_cast<size_t>(n) >= sizeof folder) return; // a folder name too long to use
    // The parent has to exist before the numbered folder can be created in it.
    host_fs_mkdir(dir);
    host_fs_mkdir(folder);
    std::snprintf(path, sizeof path, "%s/manifest.txt", folder);
    std::string manifest = d3d12_cap_manifest();
    // If the manifest can't be opened, the pictures are still attempted.
    if (std::FILE* f = host_fs_open(path, "wb")) {
        std::fwrite(manifest.data(), 1, manifest.size(), f);
        std::fclose(f);
    }
    std::snprintf(path, sizeof path, "%s/backbuffer.bmp", folder);
    d3d12_dump_resource_bmp(back, b.width, b.height, GPU_FORMAT_RGBA8, GPU_STATE_PRESENT, path);
    for (const D3d12RtSlot& s : b.rt_slots) {
        if (!s.texture || !s.used) continue;
        std::snprintf(path, sizeof path, "%s/rt_%08X.bmp", folder, s.offset);
        // The slot's own format and state are passed on, since the readback needs the true state
        // for its transitions and returns the target to it.
        d3d12_dump_resource_bmp(s.texture, s.width, s.height, s.format, s.state, path);
    }
    std::fprintf(stderr, "[RSXCAP] frame %llu -> %s (%u ops)\n",
                 static_cast<unsigned long long>(b.frame_counter), folder, b.last_draw_count);
    // Advances even if some files failed to write, so a bad folder can't make the same capture
    // repeat every frame.
    g_captures++;
}
