/*
 * Logs hashes and sample values of guest memory so that separate runs of one frame can be
 * compared. rb_shadow_init checks the setting and the gate, then opens the log and detours the
 * fit; from then on each fit writes an "S" line and each frame boundary within the limit a "B"
 * line. Both carry the frame number and a 0 or 1 for re-simulation. The open log in the shared
 * g_sh is the switch for both writers, and guest memory is only read.
 */
#include "rollback/shadow_pose.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/fs.h"
#include "rollback/state_store.h"
#include "src/core/process/env.h"
#include "src/platform/detour.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"
#include "src/platform/rb_mode.h"

namespace {

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull, kFnvPrime = 0x100000001B3ull;
constexpr uint32_t kPage = 0x1000;
constexpr const char* kLog = "rb_shadow.log";

struct Area {
    uint32_t address, length;
};
const Area kFrameAreas[] = {
    {0x1008E000, 0x4000}, {0x10099600, 0x600}, {0x100A0900, 0x200}, {0x100A3B00, 0x300}};
const uint32_t kFrameWords[] = {0x1008F0D0, 0x1008F0C4, 0x100901B4, 0x10090A84,
                                0x1008FF00, 0x1008FFB0, 0x1008FFF0};
const uint32_t kPosePoints[] = {0x100, 0x220, 0x4F0, 0x730, 0xA00, 0xC40};
constexpr uint32_t kEye = 0x50, kTarget = 0x60, kDirection = 0x70, kExtent = 0x80;

struct Shadow {
    bool done = false;
    std::FILE* log = nullptr;
    // The function behind the detour. It outlives rb_shadow_stop, so a later start finds it set
    // and does not detour a second time.
    PpuHostFunction fit = nullptr;
    bool list_read = false;
    std::string dump_list;
    // 0 means not read yet. A setting that parses to 0 is therefore read again each frame, and
    // lets only frame 0 through.
    long limit = 0;
};
Shadow g_sh;

float peek_float(uint32_t address) {
    uint32_t bits = game_peek32(address);
    float f;
    // Copying the bits reinterprets the word without breaking the aliasing rules that a pointer
    // cast would.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Lines grow with their parts; each is written in one call, so "S" lines of the fit's thread and
// "B" lines of the boundary never interleave within a line.
struct Line {
    std::string text;
    // The attribute counts the hidden this pointer as argument 1, hence 2 and 3. One part is cut
    // at 255 characters, so long lines are built from several calls.
    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
        char part[256];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(part, sizeof part, format, ap);
        va_end(ap);
        text += part;
    }
    void write(std::FILE* f) {
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), f);
        // Flushed per line, so that lines already written survive if the process dies.
        std::fflush(f);
    }
};

// Players count from 1: player 2's pointer is read from 0x10091AB0 + 4 = 0x10091AB4. 0 comes back
// when that word is null.
uint32_t player(int n) {
    return game_peek32(RB_POSE_PLAYERS + 4 * static_cast<uint32_t>(n - 1));
}

// Packs two facts into one number: how many pages of the hashed range are excluded, plus 100 when
// the block's own page is. The 0xD00 hashed bytes touch at most two 0x1000 pages, so the parts
// cannot mix. A buffer at 0x10000800 ends at 0x10001500 and touches pages 0x10000000 and
// 0x10001000; with both excluded and the block too, the result is 102.
uint32_t excluded_pages(uint32_t block, uint32_t buffer) {
    uint32_t x = 0;
    // The 64-bit counter keeps the end of the range from wrapping for a buffer near the top of the
    // address space.
    if (buffer)
        for (uint64_t p = buffer & ~(kPage - 1); p < uint64_t{buffer} + RB_POSE_HASHED; p += kPage)
            x += rb_state_is_excluded(static_cast<uint32_t>(p)) ? 1 : 0;
    if (rb_state_is_excluded(block & ~(kPage - 1))) x += RB_POSE_EXCLUDED_BLOCK;
    return x;
}

void fit_line(uint32_t obj) {
    Line l;
    l.add("S %u %d ph %u obj %08X ext %.6f %.6f %.6f %.6f eye %.6f %.6f %.6f tgt %.6f %.6f %.6f dir %.6f "
          "%.6f %.6f",
          hook_rb_frame(), hook_rb_resim() ? 1 : 0, game_peek32(RB_POSE_PHASE), obj,
          peek_float(obj + kExtent), peek_float(obj + kExtent + 4), peek_float(obj + kExtent + 8),
          peek_float(obj + kExtent + 12), peek_float(obj + kEye), peek_float(obj + kEye + 4),
          peek_float(obj + kEye + 8), peek_float(obj + kTarget), peek_float(obj + kTarget + 4),
          peek_float(obj + kTarget + 8), peek_float(obj + kDirection), peek_float(obj + kDirection + 4),
          peek_float(obj + kDirection + 8));
    for (int n = 1; n <= 2; n++) {
        uint32_t p = player(n);
        if (!p) continue;
        uint32_t block = game_peek32(p + RB_POSE_BLOCK_AT);
        // Player, block and buffer are followed in turn, and a null link turns what depends on it
        // into 0, so the player's part is still printed.
        uint32_t buffer = block ? game_peek32(block + RB_POSE_CURRENT_AT) : 0;
        uint32_t x = block ? excluded_pages(block, buffer) : 0;
        uint64_t h = buffer ? rb_pose_hash(buffer, RB_POSE_HASHED) : 0;
        l.add(" | P%d %08X sk %08X b %08X x %u h %016llx", n, p, block, buffer, x,
              static_cast<unsigned long long>(h));
        if (buffer)
            for (uint32_t at : kPosePoints)
                l.add(" %.4f,%.4f,%.4f", peek_float(buffer + at), peek_float(buffer + at + 4),
                      peek_float(buffer + at + 8));
    }
    l.add(" | rec %.6f %.6f %.6f %.6f | jobpages %u", peek_float(RB_POSE_RECORD_FLOATS),
          peek_float(RB_POSE_RECORD_FLOATS + 4), peek_float(RB_POSE_RECORD_FLOATS + 8),
          peek_float(RB_POSE_RECORD_FLOATS + 12), rb_job_pages_count());
    l.write(g_sh.log);
}

void dump(const char* name, uint32_t address, uint32_t length) {
    std::FILE* f = host_fs_open(name, "wb");
    // A file that cannot be opened is skipped silently; the trace lines do not depend on the
    // dumps.
    if (!f) return;
    std::vector<uint8_t> bytes(length);
    game_peek_bytes(address, bytes.data(), length);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Writes up to three files per player, such as pose_f120_P1_cur.bin. A null buffer drops only its
// own file, a null player or block all three.
void dump_frame(uint32_t f) {
    for (int n = 1; n <= 2; n++) {
        uint32_t p = player(n);
        uint32_t block = p ? game_peek32(p + RB_POSE_BLOCK_AT) : 0;
        if (!block) continue;
        char name[64];
        const struct {
            const char* tag;
            uint32_t at;
        } buffers[] = {{"cur", RB_POSE_CURRENT_AT}, {"prev", RB_POSE_PREVIOUS_AT}};
        for (const auto& b : buffers)
            if (uint32_t buffer = game_peek32(block + b.at)) {
                std::snprintf(name, sizeof name, "pose_f%u_P%d_%s.bin", f, n, b.tag);
                dump(name, buffer, RB_POSE_DUMP_BUFFER);
            }
        std::snprintf(name, sizeof name, "pose_f%u_P%d_sk.bin", f, n);
        dump(name, block, RB_POSE_DUMP_BLOCK);
    }
}

} // namespace

uint64_t rb_pose_hash(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    game_peek_bytes(address, bytes.data(), length);
    // Length 0 returns the basis itself, so the plain 0 printed for a null buffer differs from the
    // hash of an empty range.
    uint64_t h = kFnvBasis;
    for (uint8_t b : bytes)
        h = (h ^ b) * kFnvPrime;
    return h;
}

bool rb_shadow_dump_has(const char* list, uint32_t frame) {
    if (!list || !*list) return false;
    // The added commas force whole-number matches: "12,340" becomes ",12,340,", where frame 340 is
    // found but 34 is not. Spaces are not stripped, so "12, 340" misses 340.
    std::string text = std::string(",") + list + ",";
    return text.find("," + std::to_string(frame) + ",") != std::string::npos;
}

long rb_shadow_frame_limit(const char* text) {
    return text && *text ? std::atol(text) : RB_SHADOW_FRAME_LIMIT;
}

void rb_shadow_start(const char* path) {
    Shadow& s = g_sh;
    s.log = host_fs_open(path, "w");
    if (!s.log) return;
    // An existing detour is reused. When none can be installed the log stays open, and the "B"
    // lines are still written.
    if (hook_detours_ready() && (s.fit || hook_detour(RB_SHADOW_FIT, rb_shadow_fit_trace, &s.fit)))
        rb_log("shadow trace: the shadow box fit 0x15A3A0 -> rb_shadow.log");
    else
        rb_log("shadow trace: 0x15A3A0 not detourable");
}

void rb_shadow_init() {
    Shadow& s = g_sh;
    // done is set only once detours are ready, so a call made too early can be repeated; after
    // that the outcome stands until rb_shadow_stop.
    if (s.done || !hook_detours_ready()) return;
    s.done = true;
    const char* on = env_get("QV_RB_SHADOW_TRACE");
    if (!on || on[0] != '1' || !hook_feature_gate_us("shadow trace (QV_RB_SHADOW_TRACE)")) return;
    rb_shadow_start(kLog);
}

bool rb_shadow_active() {
    return g_sh.log != nullptr;
}

void rb_shadow_fit_trace(PpuContext* ctx) {
    // r3 is saved before the fit runs, because the call may replace it with its return value. The
    // line is written afterwards so that it shows the box the fit produced.
    auto obj = static_cast<uint32_t>(ctx->gpr[3]);
    if (g_sh.fit) g_sh.fit(ctx);
    if (g_sh.log) fit_line(obj);
}

void rb_pose_frame(uint32_t f, bool r) {
    Shadow& s = g_sh;
    if (!s.log) return;
    if (!s.list_read) {
        s.list_read = true;
        const char* list = env_get("QV_RB_SHADOW_DUMP");
        s.dump_list = list ? list : "";
    }
    // Dumps come from first runs only and are checked before the frame limit, so a listed frame
    // beyond the limit is still dumped.
    if (!r && rb_shadow_dump_has(s.dump_list.c_str(), f)) dump_frame(f);
    if (s.limit == 0) s.limit = rb_shadow_frame_limit(env_get("QV_RB_SHADOW_TRACE_TO"));
    if (static_cast<long>(f) > s.limit) return;
    Line l;
    l.add("B %u %d ph %u r", f, r ? 1 : 0, game_peek32(RB_POSE_PHASE));
    for (const Area& a : kFrameAreas)
        l.add(" %016llx", static_cast<unsigned long long>(rb_pose_hash(a.address, a.length)));
    for (int n = 1; n <= 2; n++) {
        uint32_t p = player(n);
        if (!p) {
            // A missing player leaves a dash here, whereas the "S" line omits the player.
            l.add(" | P%d -", n);
            continue;
        }
        uint32_t block = game_peek32(p + RB_POSE_BLOCK_AT);
        uint32_t buffer = block ? game_peek32(block + RB_POSE_CURRENT_AT) : 0;
        l.add(" | P%d %016llx b %016llx", n,
              static_cast<unsigned long long>(rb_pose_hash(p, RB_POSE_PLAYER_HASHED)),
              static_cast<unsigned long long>(buffer ? rb_pose_hash(buffer, RB_POSE_HASHED) : 0));
    }
    l.add(" | w");
    for (uint32_t w : kFrameWords)
        l.add(" %08X", game_peek32(w));
    // The hash covers 44 words, 176 bytes; the words follow it so that a differing hash can be
    // traced to the word that changed.
    l.add(" | prj %016llx",
          static_cast<unsigned long long>(rb_pose_hash(RB_POSE_PROJECTION, RB_POSE_PROJECTION_WORDS * 4)));
    for (uint32_t i = 0; i < RB_POSE_PROJECTION_WORDS; i++)
        l.add(" %08X", game_peek32(RB_POSE_PROJECTION + 4 * i));
    l.write(s.log);
}

void rb_shadow_stop() {
    Shadow& s = g_sh;
    if (s.log) std::fclose(s.log);
    s.log = nullptr;
    s.list_read = false;
    s.dump_list.clear();
    s.limit = 0;
    // Allows rb_shadow_init to read the setting and start again.
    s.done = false;
}
