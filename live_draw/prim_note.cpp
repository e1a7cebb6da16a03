#include "live_draw/prim_note.h"

#include <cstdio>
#include <cstring>

#include "live_draw/callbacks.h"
#include "live_draw/frame_number.h"
#include "rsx/fifo_walker.h"
#include "rsx/gcm_flip.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kShaderProgram = 0x8E4, kColorAOffset = 0x210;
constexpr uint32_t kRingBefore = 48, kRingWords = 25;
constexpr uint32_t kByte = 0xFF;
constexpr const char* kNames[] = {"points",         "lines",        "line loop", "line strip", "triangles",
                                  "triangle strip", "triangle fan", "quads",     "quad strip", "polygon"};

LdPrimNotes g_notes{};

bool guest_word(uint32_t io, uint32_t* value) {
    uint32_t ea = cellGcm_walk_io2ea(io);
    if (!ea) return false;
    *value = vm_load_raw<uint32_t>(ea);
    return true;
}

} // namespace

const char* ld_prim_name(uint32_t p) {
    return p >= 1 && p <= sizeof kNames / sizeof kNames[0] ? kNames[p - 1] : "?";
}

bool ld_prim_note_due(LdPrimNotes* notes, uint32_t p) {
    uint32_t& n = notes->count[p < LD_PRIM_KINDS ? p : 0];
    if (n < UINT32_MAX) n++;
    return n <= notes->limit;
}

void ld_prim_ring_words(uint32_t at, bool (*word)(uint32_t, uint32_t*), char* out, uint32_t size) {
    if (!size) return;
    out[0] = 0;
    uint32_t centre = at & ~3u, used = 0;
    for (uint32_t i = 0; i < kRingWords; i++) {
        uint32_t io = centre - kRingBefore + 4 * i, v = 0;
        if (centre < kRingBefore && io > centre) continue; // before the ring's start
        if (!word(io, &v)) continue;
        char item[16];
        int n = io == centre ? std::snprintf(item, sizeof item, " [%08X]", v)
                             : std::snprintf(item, sizeof item, "%s%08X%s", " ", v, "");
        if (n < 0 || used + static_cast<uint32_t>(n) >= size) break;
        std::memcpy(out + used, item, static_cast<size_t>(n) + 1);
        used += static_cast<uint32_t>(n);
    }
}

void ld_prim_note(const RsxRegisterState* s, uint32_t p, uint32_t vertices) {
    const uint32_t at = ld_draw_lists.begin_fifo, frame = ld_frame_number();
    if (sched_latency_enabled())
        sched_latency_event('Z', "%u %u %u 0x%X", frame, p, cellGcm_lat_walk_seq(), at);
    if (!g_notes.limit_read) {
        int limit = env_int("RSX_PRIM_NOTES", LD_PRIM_NOTES);
        g_notes.limit = limit > 0 ? static_cast<uint32_t>(limit) : 0, g_notes.limit_read = true;
    }
    if (!ld_prim_note_due(&g_notes, p)) return;
    RsxTextureInfo t = rsx_state_texture(s, 0);
    std::fprintf(
        stderr,
        "[live-draw] primitive %u (%s) not drawn (no topology for it here): frame %u, %u vertices, "
        "fragment program 0x%08X, texture 0 %s0x%X fmt 0x%02X %ux%u; FIFO 0x%X, flip %u, colour 0x%X\n",
        p, ld_prim_name(p), frame, vertices, s->regs[kShaderProgram / 4], t.enabled ? "" : "(off) ", t.offset,
        t.format & kByte, t.width, t.height, at, cellGcm_lat_walk_seq(), s->regs[kColorAOffset / 4]);
    char ring[LD_PRIM_RING_CHARS + 1];
    ld_prim_ring_words(at, guest_word, ring, sizeof ring);
    std::fprintf(stderr, "[live-draw]   ring at 0x%X:%s\n", at & ~3u, ring);
}

LdPrimNotes* ld_prim_notes() {
    return &g_notes;
}
