// Record-list switches: for finding which record of a frame draws a fault, by listing, cutting
// and reordering what the replay draws.
#include "display/renderer/record_filters.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "display/renderer/replay_settings.h"
#include "display/renderer/state.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int kRttFramesDefault = 14, kRttUploads = 6;
constexpr uint32_t kRowBytesShown = 8, kRowShown = 240, kMidPixel = 320;

std::atomic<int> g_rtt_frames{0}, g_rtt_uploads{0};

// A hexadecimal setting, read once: whether it is set, and its value.
struct HexSetting {
    bool on;
    uint32_t value;
};
// Each name makes its own instantiation, which env_cached can take as a separate template
// argument; for that the names must be arrays with static storage, not string literals.
template <const char* Name> HexSetting read_hex() {
    HexSetting h{};
    h.on = d3d12_parse_hex(env_get(Name), &h.value);
    return h;
}
constexpr char kViewRt[] = "RTT_VIEWRT", kSkipTex[] = "DRAW_SKIP_TEX", kKeepTex[] = "DRAW_KEEP_TEX",
               kLastTex[] = "DRAW_LAST_TEX";
int read_limit() {
    return env_int("DRAW_LIMIT", 0);
}
int read_keep_noclear() {
    return env_int("DRAW_KEEP_NOCLEAR", 0);
}
int read_keep_blend() {
    return env_int("DRAW_KEEP_BLEND", -1);
}

// The number of frames to list: 0 when RTT_DUMP is unset, 14 when it is below 2 or not a number,
// so RTT_DUMP=1 lists 14 frames and RTT_DUMP=5 lists 5.
int rtt_frames() {
    const char* v = env_get("RTT_DUMP");
    if (!v) return 0;
    int n = std::atoi(v);
    return n < 2 ? kRttFramesDefault : n;
}

bool is_draw(const D3d12DrawRecord& r) {
    return !r.is_clear;
}
bool is_vp_draw(const D3d12DrawRecord& r) {
    return r.is_vp && !r.is_clear;
}

void rtt_dump(const D3d12DrawRecord* records, uint32_t count) {
    if (!count || !report_turn(g_rtt_frames, rtt_frames())) return;
    std::fprintf(stderr, "[RTT] frame %d: %u ops\n", static_cast<int>(d3d12_backend.frame_counter), count);
    for (uint32_t i = 0; i < count; i++) {
        const D3d12DrawRecord& r = records[i];
        std::fprintf(
            stderr,
            "[RTT]  op%02u %s rt=0x%X mrt=0x%X/0x%X/0x%X t0=0x%X fp=0x%X n=%u cmask=%X vp=%u,%u %ux%u "
            "blend=%d\n",
            i,
            r.is_clear ? "CLR "
            : r.is_vp  ? "draw"
                       : "leg ",
            r.rt, r.mrt[0], r.mrt[1], r.mrt[2], r.t0.raw, r.fp, r.cnt, r.cmask, r.vp[0], r.vp[1], r.vp[2],
            r.vp[3], static_cast<int>(r.blend));
    }
}

// RTT_PASS n: the list ends with the n-th VP draw, which draws to the back buffer; with RTT_VIEWRT
// the first later VP draw into the back buffer is kept behind it instead.
uint32_t rtt_pass(D3d12DrawRecord* records, uint32_t count, bool view_rt) {
    const char* v = env_get("RTT_PASS");
    if (!v) return count;
    int n = std::atoi(v);
    int seen = -1;
    for (uint32_t i = 0; i < count; i++) {
        // n counts from 0, and the || keeps clears and non-VP draws from advancing seen: with
        // RTT_PASS=2 the third VP draw matches. A negative n, or one past the last VP draw,
        // matches nothing and the list stays whole.
        if (!is_vp_draw(records[i]) || ++seen != n) continue;
        if (!view_rt) {
            records[i].rt = 0;
            records[i].mrt[0] = records[i].mrt[1] = records[i].mrt[2] = 0;
            return i + 1;
        }
        for (uint32_t k = i + 1; k < count; k++)
            if (is_vp_draw(records[k]) && !records[k].rt) {
                // k is at least i + 1, so the copy stays inside the list; it overwrites the record
                // that followed the n-th draw.
                records[i + 1] = records[k];
                return i + 2;
            }
        return i + 1;
    }
    return count;
}

// Moves the records that pass to the front and returns how many there are. The others stay behind
// them, also in list order, which DRAW_LAST_TEX relies on.
template <typename Keep> uint32_t keep_if(D3d12DrawRecord* records, uint32_t count, Keep keep) {
    return static_cast<uint32_t>(std::stable_partition(records, records + count, keep) - records);
}

} // namespace

void d3d12_filter_records() {
    D3d12BackendState& b = d3d12_backend;
    D3d12DrawRecord* r = b.records;
    uint32_t n = b.record_count < D3D12_MAX_RECORDS ? b.record_count : D3D12_MAX_RECORDS;
    // Listed before any cut, so the op numbers are positions in the frame's full list.
    rtt_dump(r, n);
    const HexSetting& view = env_cached<HexSetting, read_hex<kViewRt>>();
    n = rtt_pass(r, n, view.on);
    if (view.on)
        for (uint32_t i = 0; i < n; i++)
            if (is_vp_draw(r[i]) && !r[i].rt) r[i].t0.raw = view.value, r[i].t0.addr = 0, r[i].t0.valid = 1;
    int limit = env_cached<int, read_limit>();
    // Clears count toward the limit, and it is taken before the texture filters: DRAW_LIMIT=10
    // with DRAW_SKIP_TEX leaves ten records at most, fewer if some of those ten are skipped.
    if (limit > 0 && static_cast<uint32_t>(limit) < n) n = static_cast<uint32_t>(limit);
    if (const HexSetting& skip = env_cached<HexSetting, read_hex<kSkipTex>>(); skip.on)
        n = keep_if(r, n, [&](const D3d12DrawRecord& x) { return !is_draw(x) || x.t0.raw != skip.value; });
    if (const HexSetting& keep = env_cached<HexSetting, read_hex<kKeepTex>>(); keep.on) {
        bool clears = !env_cached<int, read_keep_noclear>();
        int blend = env_cached<int, read_keep_blend>();
        auto matches = [&](const D3d12DrawRecord& x) {
            return is_draw(x) && x.t0.raw == keep.value &&
                   (blend < 0 || x.blend == static_cast<uint32_t>(blend));
        };
        // Clears first, then the matching draws, each in list order.
        uint32_t kept_clears =
            clears ? keep_if(r, n, [](const D3d12DrawRecord& x) { return x.is_clear != 0; }) : 0;
        // The second pass works on the records behind the clears. When A matches and B does not,
        // C1 A B C2 A becomes C1 C2 A B A, then C1 C2 A A, and n is 2 + 2. With DRAW_KEEP_NOCLEAR
        // kept_clears is 0 and matches rejects the clears.
        n = kept_clears + keep_if(r + kept_clears, n - kept_clears, matches);
    }
    // The returned count is not used: nothing is cut, the matching draws just move behind the rest
    // and n stays as it is.
    if (const HexSetting& last = env_cached<HexSetting, read_hex<kLastTex>>(); last.on && n > 1)
        keep_if(r, n, [&](const D3d12DrawRecord& x) { return !is_draw(x) || x.t0.raw != last.value; });
    b.record_count = n;
}

void d3d12_rtt_dump_upload(uint32_t offset, uint32_t format, uint32_t source, uint32_t level, uint32_t pitch,
                           uint32_t bpp) {
    if (!rtt_frames() || !report_turn(g_rtt_uploads, kRttUploads)) return;
    // Bytes past the level (a small texture has no row 240) are shown as "--".
    auto bytes = [&](uint64_t at) {
        std::string s;
        char hex[8];
        for (uint32_t k = 0; k < kRowBytesShown; k++) {
            // The sums are 64-bit, so a large offset fails the tests and does not wrap back into
            // range; vm_base is read below just where inside holds.
            bool inside = at + k < level && vm_base && vm_in_guest_space(uint64_t{source} + at + k, 1);
            std::snprintf(hex, sizeof hex, inside ? " %02X" : " --",
                          inside ? vm_base[uint64_t{source} + at + k] : 0);
            s += hex;
        }
        return s;
    };
    // With a pitch of 5120 and 4 bytes a texel, row 240 starts at byte 1228800 and mid, its texel
    // 320, at 1230080.
    uint64_t row = uint64_t{kRowShown} * pitch;
    std::fprintf(stderr, "[TEXUP] off=0x%X fmt=0x%X row0:%s  row240:%s  mid:%s\n", offset, format,
                 bytes(0).c_str(), bytes(row).c_str(), bytes(row + uint64_t{kMidPixel} * bpp).c_str());
}
