#pragma once
// Reports around the game's world-ready draw: the geometry of its first draws (RSX_A010_GEOM) and
// pictures of the scene's main targets at four points after it (RSX_A010_EAGER_DUMP).
// Translation thread only.
#include <cstdint>
#include <cstdio>

#include "rsx/rsx_state.h"

struct LiveDrawContext;

constexpr uint32_t LD_A010_GEOM_REPORTS = 8;
constexpr uint32_t LD_A010_CONST_FIRST = 108, LD_A010_CONST_LAST = 115, LD_A010_CONST_EXTRA = 467;
constexpr uint32_t LD_A010_SAMPLES = 4;
constexpr uint32_t LD_A010_SAMPLE_GAP = 32; // executed draws between samples
constexpr uint32_t LD_A010_SURFACES = 5;
extern const uint32_t LD_A010_SURFACE_OFFSETS[LD_A010_SURFACES];

bool ld_a010_geom_on();
bool ld_a010_eager_dump_on();

// One world-ready draw as the synchronous fetch left it.
struct LdGeomDraw {
    const RsxRegisterState* state;
    uint32_t frame;
    const uint8_t* vertices; // `fetched` vertices `stride` bytes apart
    uint32_t fetched, stride;
    uint32_t position_at;  // attribute 0's float4 within a vertex
    uint32_t expanded;     // indices drawn
    uint32_t cuts;         // restart cuts of the fetch list
    uint32_t first, count; // the draw's first index (or vertex) range
};
// The picture writer of a sample (the surface dump; a test's own).
using LdA010Dump = int64_t (*)(LiveDrawContext* c, const char* path, int32_t surface);
struct LdA010Reports {
    uint32_t geom_reports;
    bool eager_started;
    uint64_t eager_first; // executed draws when the world-ready flag was first seen
    uint32_t samples;
    const char* root; // the folder the probe folder goes into
    LdA010Dump dump;
};
// The run's reports: under "scratch", written with the surface dump.
LdA010Reports* ld_a010_reports();

// The geometry lines of one world-ready draw, while fewer than LD_A010_GEOM_REPORTS were printed.
// The census projects each position with c108..c111 as the rows of the clip transform: finite
// (all four clip values), front (and w above 0), view (and |x|, |y| at most w); the screen box of
// the front ones through the RSX viewport's scale and offset, the w range of the finite ones.
void ld_a010_geom_report(LdA010Reports* r, FILE* out, const LdGeomDraw& d);
// After each executed draw (`executed` of the run so far) once the world-ready flag is set: the
// samples at the first count seen and 32, 64 and 96 draws later.
void ld_a010_eager_step(LdA010Reports* r, FILE* out, LiveDrawContext* c, uint64_t executed, bool world_ready);
