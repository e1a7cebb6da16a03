#pragma once
// The draw translator's switches for finding rendering faults: draws left out by fingerprint or by
// a sampled offset, translated programs forced green or to a white colour, the translated texts
// dumped, pipeline builds timed, inline alpha forced opaque, one texture offset read elsewhere.
// Each switch is read once; none is on by default.
#include <atomic>
#include <cstdint>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_DIAG_DIR_BYTES = 1024;

// A fingerprint switch: off, every draw ("1" where the switch allows it) or one fingerprint.
struct LdFingerprintMatch {
    bool on, every;
    uint64_t fingerprint;
};
// `every_allowed`: the value "1" means every draw rather than the fingerprint 1.
LdFingerprintMatch ld_fingerprint_match_of(const char* value, bool every_allowed);
bool ld_fingerprint_matches(const LdFingerprintMatch& m, uint64_t fingerprint);

struct LdDrawDiagSettings {
    LdFingerprintMatch skip_pso, force_green, force_col0, trace_pso;
    bool skip_sampling;
    uint32_t skip_offset;
    char hlsl_dir[LD_DIAG_DIR_BYTES]; // empty: no dumps
    bool hitch_log, force_va, ps1_buf0;
    bool fx_count; // RSX_FX_COUNT beginning with '1' while the latency log is on
};
// LD_SKIP_PSO, LD_TRACE_PSO, LD_SKIP_SAMPLING, LD_FORCE_GREEN, LD_FORCE_COL0, LD_HLSL_DUMP, RSX_HITCH_LOG,
// LD_FORCE_VA, LD_PS1_BUF0 and RSX_FX_COUNT as the environment has them now; and the run's copy, read once
// (RSX_FX_COUNT's line with it).
LdDrawDiagSettings ld_draw_diag_read();
const LdDrawDiagSettings& ld_draw_diag();
// A test's own settings for the run's copy.
void ld_draw_diag_set_for_test(const LdDrawDiagSettings& s);
// Whether a draw's fingerprint is needed at all.
bool ld_draw_diag_wants_fingerprint(const LdDrawDiagSettings& s);

// RSX_FX_COUNT's one line: "on" only for a value beginning with '1' while the latency log is on.
const char* ld_fx_count_word(const char* value, bool latency_log);
// The effect draws of the frame for the latency log: see-through effects, and those of them whose
// unit 0 is a 64 x 64 block-compressed texture. Counted on the translation thread, taken by the
// frame end (which may run on the render thread); `on` once the translator counts.
struct LdFxCounts {
    std::atomic<bool> on;
    std::atomic<uint32_t> effects, small_blocks;
};
extern LdFxCounts ld_fx_counts;
bool ld_fx_small_block_texture(const RsxTextureInfo& t);
// One see-through effect draw.
void ld_fx_count_draw(LdFxCounts* n, const RsxRegisterState* s);
// The frame's two counts, cleared; false while nothing is counted.
bool ld_fx_count_take(LdFxCounts* n, uint32_t out[2]);

// Whether any enabled texture unit samples guest offset `offset`.
bool ld_draw_samples_offset(const RsxRegisterState* state, uint32_t offset);

// The fragment text's edit: every "discard;" blanked, the first return statement returning green
// (only when the text then still fits in `capacity`). True when it changed.
bool ld_force_green(char* text, uint32_t capacity);
// The vertex text's edit: the first colour output becomes white.
bool ld_force_col0(char* text);
// "<dir>/hlsl_<fingerprint>.vs.txt" and ".ps.txt" (binary, replaced), "<vp fail>" / "<fp fail>" for
// a text that failed.
void ld_hlsl_dump(const char* dir, uint64_t fingerprint, const char* vs, bool vs_ok, const char* ps,
                  bool ps_ok);

// Inline vertices whose attribute 3 is four unsigned bytes and whose alpha bytes are all 0 get 255
// there (`offset3`: attribute 3's place in a vertex). True when it changed the bytes.
bool ld_force_inline_alpha(uint8_t* data, uint32_t bytes, uint32_t stride, uint32_t offset3);

// "[hitch]" line of one pipeline build; times in counter ticks of `frequency` a second.
void ld_hitch_line(uint32_t frame, uint64_t key, int64_t decompile, int64_t build, int64_t create,
                   int64_t library_hits, int64_t frequency);

// LD_PS1_BUF0: a unit's offset as the draw reads it.
constexpr uint32_t LD_PS1_BUF0_FROM = 0x4003C0, LD_PS1_BUF0_TO = 0x400000;
uint32_t ld_ps1_buf0_offset(uint32_t offset, bool in_main);
