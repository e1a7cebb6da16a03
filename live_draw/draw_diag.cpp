/*
 * Turns environment switches into settings and carries out the small edits, tests and log lines
 * they ask for. ld_draw_diag reads the environment on its first call, does the one-time work that
 * goes with it and returns the same copy from then on. The other functions take what they need as
 * arguments and do not look at the switches, so the caller decides when an edit applies. The
 * effect counters are the state meant for two threads: `on` is published last, and the counts are
 * atomics.
 */
#include "live_draw/draw_diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/fs.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kUnits = 16;
constexpr char kDiscard[] = "discard;";
constexpr char kReturn[] = "    return ";
constexpr char kGreen[] = "    return float4(0,1,0,1);";
constexpr char kCol0[] = "Out.col0 = o[1];";
constexpr char kWhite[] = "Out.col0=1+0*_p;";
// The edit overwrites the statement in place, 16 characters over 16, which is why ld_force_col0
// needs no capacity and moves no text.
static_assert(sizeof kCol0 == sizeof kWhite, "the colour edit keeps the text's length");
constexpr uint32_t kUnsignedBytes = 4;
constexpr uint8_t kOpaque = 255;
constexpr double kMsPerSecond = 1000.0;

constexpr uint32_t kSmallBlockSide = 64;
// The mask drops bits 5 and 6 of the format before the range test, so 0xA6 is treated as 0x86.
constexpr uint32_t kBlockFormatBits = 0x9F, kDxt1 = 0x86, kDxt5 = 0x88;

LdDrawDiagSettings g_settings;
bool g_read = false;

void announce_fx_count() {
    const char* v = env_get("RSX_FX_COUNT");
    if (!v) return;
    std::fprintf(stderr, "[live-draw] effect draws per flip in the latency log (RSX_FX_COUNT): %s\n",
                 ld_fx_count_word(v, sched_latency_enabled()));
}

bool write_text(const char* path, const char* text) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    size_t n = std::strlen(text);
    bool ok = std::fwrite(text, 1, n, f) == n;
    // Buffered data may fail to reach the disk only at the close, so its result counts too.
    // Testing fclose first closes the file after a short write as well.
    return std::fclose(f) == 0 && ok;
}

} // namespace

// Reads hexadecimal and ignores text after the digits. With `every_allowed`, "1" means every draw,
// while "01" still picks fingerprint 1 alone.
LdFingerprintMatch ld_fingerprint_match_of(const char* value, bool every_allowed) {
    LdFingerprintMatch m{};
    if (!value || !*value) return m;
    char* end = nullptr;
    m.fingerprint = std::strtoull(value, &end, 16);
    if (end == value) return m; // not a number: off, as no fingerprint can match it
    m.on = true;
    m.every = every_allowed && std::strcmp(value, "1") == 0;
    return m;
}

bool ld_fingerprint_matches(const LdFingerprintMatch& m, uint64_t fingerprint) {
    return m.on && (m.every || m.fingerprint == fingerprint);
}

LdDrawDiagSettings ld_draw_diag_read() {
    LdDrawDiagSettings s{};
    s.skip_pso = ld_fingerprint_match_of(env_get("LD_SKIP_PSO"), false);
    s.force_green = ld_fingerprint_match_of(env_get("LD_FORCE_GREEN"), true);
    s.force_col0 = ld_fingerprint_match_of(env_get("LD_FORCE_COL0"), true);
    s.trace_pso = ld_fingerprint_match_of(env_get("LD_TRACE_PSO"), false);
    LdFingerprintMatch skip = ld_fingerprint_match_of(env_get("LD_SKIP_SAMPLING"), false);
    // Borrows the fingerprint parser for a hexadecimal offset; a value beyond 32 bits turns the
    // switch off rather than matching a cut-down offset.
    s.skip_sampling = skip.on && skip.fingerprint <= UINT32_MAX;
    s.skip_offset = static_cast<uint32_t>(skip.fingerprint);
    const char* dir = env_folder("LD_HLSL_DUMP");
    std::snprintf(s.hlsl_dir, sizeof s.hlsl_dir, "%s", dir ? dir : "");
    s.hitch_log = env_get("RSX_HITCH_LOG") != nullptr;
    s.force_va = env_get("LD_FORCE_VA") != nullptr;
    s.ps1_buf0 = env_get("LD_PS1_BUF0") != nullptr;
    const char* fx = env_get("RSX_FX_COUNT");
    // Derived from the very word the log line prints, so the two cannot disagree; changing the
    // text "on" in ld_fx_count_word means changing it here.
    s.fx_count = std::strcmp(ld_fx_count_word(fx, sched_latency_enabled()), "on") == 0;
    return s;
}

// g_read is a plain flag, so the first call has to be over before another thread makes one.
const LdDrawDiagSettings& ld_draw_diag() {
    if (!g_read) {
        g_settings = ld_draw_diag_read();
        g_read = true;
        if (g_settings.hlsl_dir[0]) host_fs_mkdir(g_settings.hlsl_dir); // one level, as a dump folder is
        announce_fx_count();
        // Released after the settings are stored; ld_fx_count_take reads it with acquire.
        ld_fx_counts.on.store(g_settings.fx_count, std::memory_order_release);
    }
    return g_settings;
}

// Skips the folder creation and the log line that a first read brings.
void ld_draw_diag_set_for_test(const LdDrawDiagSettings& s) {
    g_settings = s;
    g_read = true;
    ld_fx_counts.on.store(s.fx_count, std::memory_order_release);
}

bool ld_draw_diag_wants_fingerprint(const LdDrawDiagSettings& s) {
    return s.skip_pso.on || s.trace_pso.on || s.force_green.on || s.force_col0.on || s.hlsl_dir[0];
}

const char* ld_fx_count_word(const char* value, bool latency_log) {
    return value && value[0] == '1' && latency_log ? "on" : "off (no PS3_LATENCY_LOG)";
}

LdFxCounts ld_fx_counts;

bool ld_fx_small_block_texture(const RsxTextureInfo& t) {
    const uint32_t f = t.format & kBlockFormatBits;
    return t.enabled && t.width == kSmallBlockSide && t.height == kSmallBlockSide && f >= kDxt1 && f <= kDxt5;
}

void ld_fx_count_draw(LdFxCounts* n, const RsxRegisterState* s) {
    n->effects.fetch_add(1, std::memory_order_relaxed);
    if (ld_fx_small_block_texture(rsx_state_texture(s, 0)))
        n->small_blocks.fetch_add(1, std::memory_order_relaxed);
}

// Leaves `out` untouched when it returns false. Each exchange reads and clears in one step, so no
// increment is lost, but the two are separate: a draw counted in between can fall into different
// frames.
bool ld_fx_count_take(LdFxCounts* n, uint32_t out[2]) {
    if (!n->on.load(std::memory_order_acquire)) return false;
    out[0] = n->effects.exchange(0, std::memory_order_relaxed);
    out[1] = n->small_blocks.exchange(0, std::memory_order_relaxed);
    return true;
}

bool ld_draw_samples_offset(const RsxRegisterState* state, uint32_t offset) {
    for (uint32_t u = 0; u < kUnits; u++) {
        RsxTextureInfo t = rsx_state_texture(state, u);
        // Compares the offset alone, so a texture at the same offset in either memory matches.
        if (t.enabled && t.offset == offset) return true;
    }
    return false;
}

bool ld_force_green(char* text, uint32_t capacity) {
    bool changed = false;
    for (char* p = std::strstr(text, kDiscard); p; p = std::strstr(p, kDiscard)) {
        // Spaces keep the length, so nothing moves and the search can go on from the same place.
        std::memset(p, ' ', sizeof kDiscard - 1);
        changed = true;
    }
    char* ret = std::strstr(text, kReturn);
    char* end = ret ? std::strchr(ret, ';') : nullptr;
    if (!end) return changed;
    size_t old_len = static_cast<size_t>(end + 1 - ret), new_len = sizeof kGreen - 1;
    size_t total = std::strlen(text);
    // The 1 is for the terminator. Replacing the 13 characters of "    return x;" with 27 makes a
    // text of 100 need a capacity of 115. If it does not fit, the blanked discards stay and are
    // still reported.
    if (total - old_len + new_len + 1 > capacity) return changed;
    // The tail and its terminator move first, as the longer statement would overwrite them; the
    // ranges overlap, hence memmove.
    std::memmove(ret + new_len, end + 1, total - static_cast<size_t>(end + 1 - text) + 1);
    std::memcpy(ret, kGreen, new_len);
    return true;
}

bool ld_force_col0(char* text) {
    char* p = std::strstr(text, kCol0);
    if (!p) return false;
    std::memcpy(p, kWhite, sizeof kWhite - 1);
    return true;
}

void ld_hlsl_dump(const char* dir, uint64_t fingerprint, const char* vs, bool vs_ok, const char* ps,
                  bool ps_ok) {
    char path[LD_DIAG_DIR_BYTES + 48];
    std::snprintf(path, sizeof path, "%s/hlsl_%016llx.vs.txt", dir,
                  static_cast<unsigned long long>(fingerprint));
    bool ok = write_text(path, vs_ok ? vs : "<vp fail>");
    std::snprintf(path, sizeof path, "%s/hlsl_%016llx.ps.txt", dir,
                  static_cast<unsigned long long>(fingerprint));
    // The write stands before `&& ok` so that the second file is attempted even when the first
    // failed.
    ok = write_text(path, ps_ok ? ps : "<fp fail>") && ok;
    if (!ok) std::fprintf(stderr, "[live-draw] LD_HLSL_DUMP: cannot write %s\n", path);
}

bool ld_force_inline_alpha(uint8_t* data, uint32_t bytes, uint32_t stride, uint32_t offset3) {
    // The four bytes must lie wholly inside one vertex, which keeps every access below within the
    // data.
    if (!data || !stride || offset3 + kUnsignedBytes > stride) return false;
    uint32_t n = bytes / stride;
    if (!n) return false;
    // All vertices are checked before one is changed, so a single non-zero alpha leaves the whole
    // draw as it was.
    for (uint32_t v = 0; v < n; v++)
        if (data[v * stride + offset3 + 3]) return false;
    for (uint32_t v = 0; v < n; v++)
        data[v * stride + offset3 + 3] = kOpaque;
    return true;
}

void ld_hitch_line(uint32_t frame, uint64_t key, int64_t decompile, int64_t build, int64_t create,
                   int64_t library_hits, int64_t frequency) {
    // Ticks per millisecond: at 10000000 ticks a second, 25000 ticks print as 2.50. Without a
    // usable frequency the divisor is 1 and raw ticks are printed.
    const double per_ms = frequency > 0 ? static_cast<double>(frequency) / kMsPerSecond : 1.0;
    std::fprintf(stderr, "[hitch] pso frame=%u key=%016llx decompile=%.2f build=%.2f create=%.2f lib=%d ms\n",
                 frame, static_cast<unsigned long long>(key), static_cast<double>(decompile) / per_ms,
                 static_cast<double>(build) / per_ms, static_cast<double>(create) / per_ms,
                 static_cast<int>(library_hits));
}

uint32_t ld_ps1_buf0_offset(uint32_t offset, bool in_main) {
    // Only this exact offset in main memory is redirected, 0x3C0 bytes down; neighbouring offsets
    // pass through unchanged.
    return in_main && offset == LD_PS1_BUF0_FROM ? LD_PS1_BUF0_TO : offset;
}
