// Diagnostic logs of the method processor, each switched by its own environment variable (read
// once). The processor asks one cached question per method and hands the rest over here.
#include "rsx/method_state.h"

#include <atomic>
#include <bit>
#include <cstdio>

#include "rsx/gcm_env.h"
#include "src/core/env.h"
#include "src/core/report_cap.h"

namespace {

constexpr int kTraceDefault = 250;
constexpr int kVdataCap = 400, kLoadCap = 200, kTconstCap = 400, kSeqCap = 500;
constexpr int kTargetCap = 24, kShaderControlCap = 12, kSurfaceValues = 32;
// Inclusive window of the slots that TCONST_DBG logs when TCONST_ALL is not set.
constexpr uint32_t kTconstFirstSlot = 12, kTconstLastSlot = 30;
constexpr uint32_t kSeqConstant = 256;
// MVPDBG waits for a draw whose colour A offset equals this before it dumps the constants.
constexpr uint32_t kMvpSurface = 0xCC0000;

// tconst_all and tconst_max only shape the tconst log; alone they switch nothing on, so they take
// no part in any.
struct Settings {
    int trace;  // methods to log, 0 = off
    bool vdata, load, tconst, tconst_all;
    int tconst_max;
    bool seq, mvp, rtt, surf;
    bool any;
};

Settings read_settings() {
    Settings s{};
    int64_t trace = gcm_env_number("RSX_TRACE", -1);
    // A negative number, which is also the default, means off; 0 and 1 both give 250, and 40 gives
    // 40.
    s.trace = trace < 0 ? 0 : trace < 2 ? kTraceDefault : static_cast<int>(trace);
    s.vdata = env_get("VDATA_DBG") != nullptr;
    s.load = env_get("LOAD_DBG") != nullptr;
    s.tconst = env_get("TCONST_DBG") != nullptr;
    s.tconst_all = env_get("TCONST_ALL") != nullptr;
    s.tconst_max = static_cast<int>(gcm_env_number("TCONST_MAX", 64));
    s.seq = env_get("SEQ_DBG") != nullptr;
    s.mvp = env_get("MVPDBG") != nullptr;
    s.rtt = env_get("RTT_DUMP") != nullptr;
    s.surf = env_get("SURFDBG") != nullptr;
    s.any = s.trace || s.vdata || s.load || s.tconst || s.seq || s.mvp || s.rtt || s.surf;
    return s;
}

const Settings& settings() { return env_cached<Settings, read_settings>(); }

std::atomic<int> g_trace{0}, g_vdata{0}, g_load{0}, g_tconst{0}, g_seq_upload{0}, g_seq_draw{0};
std::atomic<int> g_target{0}, g_shader_control{0}, g_mvp{0};
std::atomic<uint32_t> g_surface_values[kSurfaceValues];
std::atomic<int> g_surface_count{0};

// Reinterprets the register's bits without converting them: 0x3F800000 gives 1.0.
float as_float(uint32_t bits) { return std::bit_cast<float>(bits); }

// Repeats the slot arithmetic of rsx_method_constant. With const_load 10, the word 0x24 bytes past
// RSX_TRANSFORM_CONSTANT is slot 12, lane 1.
void note_constant(const RsxMethodState* s, uint32_t m, uint32_t v) {
    uint32_t slot = s->const_load + (m - RSX_TRANSFORM_CONSTANT) / 16, lane = (m / 4) & 3;
    const Settings& d = settings();
    if (d.tconst) {
        // The window is tested before report_turn, so slots outside it use up none of the
        // kTconstCap turns.
        bool shown = d.tconst_all ? report_turn(g_tconst, d.tconst_max)
                                  : slot >= kTconstFirstSlot && slot <= kTconstLastSlot && report_turn(g_tconst, kTconstCap);
        if (shown)
            std::fprintf(stderr, "[TCONST] load=%u slot=%u lane=%u = %.4f\n", s->const_load, slot, lane, as_float(v));
    }
    if (d.seq && slot == kSeqConstant && lane == 0 && report_turn(g_seq_upload, kSeqCap))
        std::fprintf(stderr, "[SEQ] upload c256.x=%.4f (load=%u)\n", as_float(v), s->const_load);
}

// Runs after the draw method was applied, so any back-end call for that draw has already been
// made.
void note_draw(const RsxMethodState* s) {
    const Settings& d = settings();
    if (d.seq && report_turn(g_seq_draw, kSeqCap))
        std::fprintf(stderr, "[SEQ] DRAW surf0=0x%X c256.x=%.4f c257.y=%.4f\n", s->color_offset[0],
                     as_float(s->constants[kSeqConstant][0]), as_float(s->constants[kSeqConstant + 1][1]));
    // The turn is asked for last, so that a draw to another surface does not spend the single
    // dump.
    if (!d.mvp || s->color_offset[0] != kMvpSurface || !report_turn(g_mvp, 1)) return;
    for (uint32_t i = 0; i < RSX_CONSTANTS; i++) {
        const uint32_t* c = s->constants[i];
        // Works on raw bits: only a constant whose four words are all zero is skipped, and one
        // holding -0.0 still prints.
        if (c[0] | c[1] | c[2] | c[3])
            std::fprintf(stderr, "[MVP] c[%3d] = %10.4f %10.4f %10.4f %10.4f\n", i, as_float(c[0]), as_float(c[1]),
                         as_float(c[2]), as_float(c[3]));
    }
}

// Once per distinct value, for the first 32 values.
void note_surface(uint32_t v) {
    int n = g_surface_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n && i < kSurfaceValues; i++)
        if (g_surface_values[i].load(std::memory_order_relaxed) == v) return;
    if (n >= kSurfaceValues) return;
    g_surface_values[n].store(v, std::memory_order_relaxed);
    g_surface_count.store(n + 1, std::memory_order_relaxed);
    std::fprintf(stderr, "[SURF] color offset -> 0x%08X%c", v, '\n');
}

} // namespace

// rsx_process_method keeps this answer in a static, so with no switch set a method costs one extra
// predicted branch.
bool rsx_method_diag_on() { return settings().any; }

// Called whatever rsx_method_apply returned, so the trace also lists methods that were refused.
void rsx_method_diag_note(const RsxMethodState* s, uint32_t m, uint32_t v) {
    const Settings& d = settings();
    if (d.trace && report_turn(g_trace, d.trace)) std::fprintf(stderr, "[rsxm] method=0x%04X data=0x%08X\n", m, v);
    // 0x100 bytes are 16 attributes of four words; 0x34 past the base is attribute 3, lane 1.
    if (m >= RSX_VERTEX_DATA4F && m < RSX_VERTEX_DATA4F + 0x100) {
        if (d.vdata && report_turn(g_vdata, kVdataCap))
            std::fprintf(stderr, "[VDATA4F] attr=%u lane=%u = %.4f%c", (m - RSX_VERTEX_DATA4F) / 16, (m / 4) & 3,
                         as_float(v), '\n');
    } else if (m >= RSX_TRANSFORM_CONSTANT && m <= RSX_TRANSFORM_CONSTANT_LAST) {
        note_constant(s, m, v);
    } else if (m == RSX_TRANSFORM_CONSTANT_LOAD) {
        if (d.load && report_turn(g_load, kLoadCap)) std::fprintf(stderr, "[LOAD] transform_constant_load = %u\n", v);
    } else if (m == RSX_DRAW_ARRAYS) {
        note_draw(s);
    } else if (m == RSX_SURFACE_TARGET) {
        // The four offsets are those in the state now; one sent after the target does not show in
        // this line.
        if (d.rtt && report_turn(g_target, kTargetCap))
            std::fprintf(stderr, "[RSXCT] color_target=0x%X offA=0x%X offB=0x%X offC=0x%X offD=0x%X%s", v,
                         s->color_offset[0], s->color_offset[1], s->color_offset[2], s->color_offset[3], "\n");
    } else if (m == RSX_SHADER_CONTROL) {
        if (d.rtt && report_turn(g_shader_control, kShaderControlCap))
            std::fprintf(stderr, "[RSXSC] shader_control=0x%X\n", v);
    } else if (m == RSX_SURFACE_COLOR_A) {
        if (d.surf) note_surface(v);
    }
}
