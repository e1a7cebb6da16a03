#pragma once
// Draws of a primitive with no triangle topology here (points, lines, quad strips, polygons) are
// not drawn; the first few of each kind say so with where they came from in the FIFO.
#include <cstdint>

#include "rsx/rsx_state.h"

constexpr uint32_t LD_PRIM_KINDS = 16;
constexpr uint32_t LD_PRIM_NOTES = 3;
constexpr uint32_t LD_PRIM_RING_CHARS = 512;

struct LdPrimNotes {
    uint32_t count[LD_PRIM_KINDS];
    uint32_t limit; // RSX_PRIM_NOTES, read at the first note
    bool limit_read;
};
// The name of primitive 1-10 ("points" ... "polygon"), "?" otherwise.
const char* ld_prim_name(uint32_t primitive);
// Counts `primitive` (16 and above under 0); true while it is among the first `limit` of its kind.
bool ld_prim_note_due(LdPrimNotes* notes, uint32_t primitive);
// The " ring at" words: 25 from 48 bytes before `at` (rounded down to 4), `at` itself bracketed,
// each read through `word` (false: unmapped, left out); at most LD_PRIM_RING_CHARS characters.
void ld_prim_ring_words(uint32_t at, bool (*word)(uint32_t io, uint32_t* value), char* out, uint32_t size);

// The translator's note for a draw of `primitive` that is not drawn, of `vertices` vertices.
void ld_prim_note(const RsxRegisterState* state, uint32_t primitive, uint32_t vertices);
// The run's counters (tests start them again).
LdPrimNotes* ld_prim_notes();
