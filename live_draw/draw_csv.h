#pragma once
// The draw CSV: one row per translated or dropped draw (its state, hashes of the registers,
// programs, constants and fetched vertices, its textures) for comparing runs, with pictures of
// chosen draws' targets and sources. Off unless RSX_DRAW_CSV names a file; meant for short runs.
#include <cstdint>
#include <cstdio>

#include "rsx/rsx_state.h"
#include "rsx/vertex_fetch.h"

constexpr uint32_t LD_CSV_GATE_EVERY = 512; // calls between looks at the gate file
constexpr uint32_t LD_CSV_DUMP_EVERY = 10;
constexpr uint32_t LD_CSV_TEX_GAP = 30;
constexpr uint32_t LD_CSV_PATH_BYTES = 1024;

struct LdDrawCsvSettings {
    char path[LD_CSV_PATH_BYTES]; // empty: off for the run
    uint32_t from;
    char gate[LD_CSV_PATH_BYTES];
    bool has_tex;
    uint32_t tex, tex_max, tex_gap;
    char dump_dir[LD_CSV_PATH_BYTES];
    uint32_t dump_every;
    bool dump_src;
    bool world_ready_only; // rows only once the world-ready draw was seen
};
// RSX_DRAW_CSV, RSX_DRAW_CSV_FROM, RSX_DRAW_CSV_GATE, RSX_DRAW_CSV_A010_ONLY,
// LD_DRAW_DUMP_TEX(_MAX, _GAP), LD_DRAW_DUMP, LD_DRAW_DUMP_EVERY, LD_DRAW_DUMP_SRC as the
// environment has them now.
LdDrawCsvSettings ld_draw_csv_read();

struct LdDrawCsv {
    LdDrawCsvSettings s;
    FILE* file;
    bool tried; // the file was opened (or failed to open) once
    uint64_t row;
    uint32_t frame_rows, rows_frame; // rows written in frame `rows_frame`
    uint32_t captures, capture_frame;
    bool capturing; // capture_frame is chosen
    bool dump_frame_chosen;
    uint32_t dump_frame;
    uint32_t calls;
    bool gate_open;
};

// Whether the draw of `frame` gets a row: the texture trigger (which it may arm on `state`'s units),
// the first frame, the gate file (looked at through `exists` every LD_CSV_GATE_EVERY calls), the
// world-ready flag of the scene rules.
bool ld_draw_csv_wanted(LdDrawCsv* csv, const RsxRegisterState* state, uint32_t frame,
                        bool (*exists)(const char* path));

// What a row is made of beyond the register state.
struct LdCsvDraw {
    uint32_t primitive, vertices;
    const char* outcome;
    uint32_t surf;
    uint64_t pso_key;
    const uint32_t* pso; // the draw's 32-word state record
    // The fetched vertices (a synchronous fetch) and how to read the attributes not fetched.
    const uint8_t* vertices_data;
    uint32_t stride; // 256: every attribute at 16 x its number
    const RsxVertexLayout* layout;
    const RsxVertexFetch* fetch;
    const RsxVertexRef* refs;
    const RsxVertexDedupe* dedupe;
    uint32_t pre_dedupe, fetched;
    bool remapped;
    const uint8_t* inline_data;
    uint32_t inline_bytes, inline_stride;
};
// The header line.
extern const char LD_CSV_HEADER[];
// Writes one row of `d` (row number `row`, `frame`) and flushes.
void ld_draw_csv_write(FILE* f, uint64_t row, uint32_t frame, const RsxRegisterState* state,
                       const LdCsvDraw& d);

struct LiveDrawContext;
// The translator's call for every draw it issues ("execute") or drops; nothing unless the CSV is on.
void ld_draw_csv_row(LiveDrawContext* c, const RsxRegisterState* state, uint32_t primitive, uint32_t vertices,
                     const char* outcome);
// The run's CSV state (tests start it again with `settings`).
LdDrawCsv* ld_draw_csv_state();
void ld_draw_csv_reset(const LdDrawCsvSettings& settings);
