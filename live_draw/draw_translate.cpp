/*
 * Turns one guest draw into recorded GPU commands. ld_translate_draw fetches the vertices, finds
 * the fragment program, derives masks and state record, gets a pipeline by key, and then binds
 * targets, textures, constants and buffers before it issues the draw. Most stages can end the draw
 * early, often with a counter and a CSV outcome. Results are kept between draws in file-level
 * state: pipelines by key, the reuse state, the constant memos and the binding cache that skips
 * calls whose values have not changed. ld_translate_start prepares the lasting objects once, and
 * ld_translate_frame_end must run between frames.
 */
#include "live_draw/draw_translate.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include "display/live_draw_state.h"
#include "display/pacing_clock.h"
#include "display/picture_widening.h"
#include "live_draw/always_left.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/depth_tracking.h"
#include "live_draw/draw_csv.h"
#include "live_draw/draw_diag.h"
#include "live_draw/draw_reuse.h"
#include "live_draw/draw_targets.h"
#include "live_draw/draw_translate_state.h"
#include "live_draw/fetch_draw.h"
#include "live_draw/frame_number.h"
#include "live_draw/gpu_passes.h"
#include "live_draw/list_calls.h"
#include "live_draw/prim_note.h"
#include "live_draw/programs.h"
#include "live_draw/pso_build.h"
#include "live_draw/pso_trace.h"
#include "live_draw/render_thread.h"
#include "live_draw/scene_rules.h"
#include "live_draw/stage_blur.h"
#include "live_draw/state_cache.h"
#include "live_draw/surfaces.h"
#include "live_draw/trace_gate.h"
#include "live_draw/unit_reports.h"
#include "live_draw/vertex_textures.h"
#include "live_draw/vp_constants.h"
#include "live_draw/world_ready_reports.h"
#include "rsx/fp_analysis.h"
#include "rsx/vertex_fetch.h"
#include "src/core/process/env.h"

namespace {

constexpr uint32_t kVpStartLimit = 544;
constexpr uint32_t kAllAttributes = 0xFFFF;
// 16 attributes of 16 bytes. A fetch with this stride has each attribute at its own number, and
// another stride means the packed layout.
constexpr uint32_t kFullStride = 256;
constexpr uint32_t kAttributeBytes = 16;
constexpr uint8_t kNoSlot = 0xFF;
// Place 0, the 128 key places and 16 spare. A table starting at place 128 reads up to 143 and so
// stays inside the heap's 145 places.
constexpr uint32_t kSamplerPlaces = 1 + LD_SAMPLER_KEYS + LD_UNITS;
constexpr uint32_t kStencilRefReg = 0x334, kScissorH = 0x8C0, kScissorV = 0x8C4;
constexpr uint32_t kByte = 0xFF;
constexpr float kChannel = 255.0f;
// Parameter indexes in the root signature. They must match the order in which the signature was
// built.
constexpr uint32_t kRootVertexCbv = 0, kRootSrv = 1, kRootSampler = 2, kRootVertexSrv = 3,
                   kRootFragmentCbv = 4;
constexpr uint32_t kBaseCalls = 11;

LdTranslateCounters g_n;
std::unique_ptr<LdPsoCache> g_psos;
std::unique_ptr<LdProgramTexts> g_texts;
std::unique_ptr<LdFpMemo> g_fp_memo;
std::unique_ptr<LdPrewarmTable> g_prewarm_table;
std::unique_ptr<LdPsoKeyMemo> g_key_memo;
// Never destroyed: their threads may still be running when the process ends.
LdPrewarm& g_prewarm = *new LdPrewarm;
LdPsoLibrary& g_library = *new LdPsoLibrary;
// The list and pass counts seen by the last draw. UINT32_MAX makes the first draw find a different
// list and reset the binding cache.
uint32_t g_list = UINT32_MAX, g_copies = 0, g_passes = 0;
LdPsoBuilder g_builder{};
VpProgramInfo g_vp{};
VpConstantMemo g_vp_memo{};
PsConstantMemo g_ps_memo{};
LdBindingCache g_bind{};
LdDrawReuse g_reuse{};
uint64_t g_memo_uses = 0; // lookups in g_key_memo, each of which may replace a slot
GpuViewHeap* g_samplers = nullptr;
// How many sampler places have been written. A place's description does not change, so each is
// written once.
uint32_t g_samplers_written = 0;
bool g_started = false;
std::atomic<bool> g_cache_full_note{false};

bool buffered_mode() {
    // Read once at the first call: the mode then holds for the whole process, and a later change
    // of the variable has no effect.
    static const bool buffered = [] {
        bool unknown = false;
        return std::strcmp(ld_fp_constant_mode(env_get("RSX_FP_CONSTANT_MODE"), &unknown), "buffered") == 0;
    }();
    return buffered;
}

LdFrameSet& frame_set(LiveDrawContext* c) {
    return c->frame_sets[c->set];
}

// Bytes a ring took for a draw; a ring started again during it took what it holds now.
uint64_t ring_growth(uint64_t before, uint64_t after) {
    // From 1000 to 1256 is 256 bytes. From 60000 to 512 means the ring started again, so 512 are
    // counted.
    return after >= before ? after - before : after;
}

// The call counts as made when the cache says it is needed.
bool need(bool cache_on, LdBindSlot slot, const void* value, uint32_t size) {
    if (!ld_bind_needed(&g_bind, cache_on, slot, value, size)) return false;
    g_n.calls_made++;
    return true;
}

// Sampler places 1..128 as the sampler keys were made; written into the shader-visible heap when new.
GpuAddress address_of(uint32_t guest) {
    // The codes are those ld_sampler_desc stores. 3, clamp, is handled by the default.
    switch (guest) {
    case 1:
        return GPU_ADDRESS_WRAP;
    case 2:
        return GPU_ADDRESS_MIRROR;
    case 4:
        return GPU_ADDRESS_BORDER;
    case 5:
        return GPU_ADDRESS_MIRROR_ONCE;
    default:
        return GPU_ADDRESS_CLAMP;
    }
}
void write_samplers(LiveDrawContext* c) {
    // The heap is made at the first need. If creation fails, the draw is later dropped for its
    // tables and the next draw tries again.
    if (!g_samplers) g_samplers = gpu_sampler_heap_create(c->device, kSamplerPlaces);
    if (!g_samplers) return;
    // Sampler places are handed out in order without gaps, so the first one not made ends the
    // work, and the next draw resumes there.
    for (; g_samplers_written < LD_SAMPLER_KEYS; g_samplers_written++) {
        const LdSamplerDesc* d = ld_sampler_made(g_samplers_written + 1);
        if (!d) break;
        GpuSampler s = GPU_SAMPLER_POINT_CLAMP;
        s.min = (d->filter & 0x10) ? GPU_FILTER_LINEAR : GPU_FILTER_POINT;
        s.mag = (d->filter & 0x4) ? GPU_FILTER_LINEAR : GPU_FILTER_POINT;
        s.mip = (d->filter & 0x1) ? GPU_FILTER_LINEAR : GPU_FILTER_POINT;
        s.u = address_of(d->address[0]), s.v = address_of(d->address[1]), s.w = address_of(d->address[2]);
        s.min_lod = d->min_lod, s.max_lod = d->max_lod;
        gpu_write_sampler(g_samplers, g_samplers_written + 1, s);
    }
}

// The tables read places base + unit: the draw's units must sit at one distance from their places
// (one textured unit always does), as the seam copies no views between places.
bool table_base(const uint32_t* places, uint32_t mask, uint32_t* base) {
    bool first = true;
    // Visits the set bits from the lowest up, as `rest & (rest - 1)` clears the lowest one.
    for (uint32_t rest = mask & ((1u << LD_UNITS) - 1); rest; rest &= rest - 1) {
        const auto u = static_cast<uint32_t>(std::countr_zero(rest));
        // The base would be negative. This also refuses the white view 0 for units other than 0.
        if (places[u] < u) return false;
        uint32_t b = places[u] - u;
        // Units 0 and 2 at places 5 and 7 share base 5. At places 5 and 8 they would need bases 5
        // and 6, so no single table can serve them.
        if (!first && b != *base) return false;
        *base = b, first = false;
    }
    // A draw with no units still needs a defined base, since the tables are bound for it as well.
    if (first) *base = 0;
    return true;
}

// The translated texts as the diagnostic switches want them, before the build.
bool translate(const RsxRegisterState* s, const LdFragmentProgram& fp, const LdVariantMasks& masks,
               const LdTranslateInputs& in, uint64_t fingerprint) {
    LdProgramTexts* t = g_texts.get();
    bool ok = ld_translate_programs(s, fp, masks, in, t);
    const LdDrawDiagSettings& d = ld_draw_diag();
    // These edits happen only when a pipeline is built here, and the key does not reflect them. A
    // pipeline that is already cached or prewarmed keeps the shader it has.
    if (t->ps_ok && ld_fingerprint_matches(d.force_green, fingerprint)) ld_force_green(t->ps, sizeof t->ps);
    if (t->vs_ok && ld_fingerprint_matches(d.force_col0, fingerprint)) ld_force_col0(t->vs);
    if (d.hlsl_dir[0]) ld_hlsl_dump(d.hlsl_dir, fingerprint, t->vs, t->vs_ok, t->ps, t->ps_ok);
    return ok;
}

uint64_t pipeline_key(const LdKeyScalars& in, const LdVariantMasks& masks, const PsoStateRecord& record) {
    // Key 0 is the sign for no pipeline, and ld_translate_draw drops the draw on it.
    if (!in.program_hash) return 0;
    LdKeyInputs k{};
    k.program_hash = in.program_hash;
    k.shader_control = in.shader_control;
    k.cube_mask = masks.cube, k.vtex_mask = in.vtex_mask, k.unnormalized_mask = masks.unnormalized;
    std::memcpy(k.size, masks.size, sizeof k.size);
    k.shadow_mask = masks.shadow, k.linear_shadow_mask = masks.linear_shadow;
    std::memcpy(k.shadow_code, masks.shadow_code, sizeof k.shadow_code);
    k.tap_mask = masks.tap, k.buffered = in.buffered;
    k.vp_inputs = in.packed, k.input_mask = in.input_mask, k.vertex_stride = in.vertex_stride,
    k.packed = in.packed;
    // Without the memo the key is computed in full. The caller allows the memo only with buffered
    // constants, no unnormalized units and the state cache on.
    if (!in.memo) return ld_pipeline_key(k, record);
    LdPsoMemoKey memo_key;
    ld_pso_memo_key(k, in.vp_hash, in.fp_hash, record, &memo_key);
    bool hit = false;
    // Counted before the caller stores the key, so the count kept with it includes this very
    // lookup. Any further lookup makes the stored key unusable.
    g_memo_uses++;
    const uint64_t key = ld_pipeline_key_memo(g_key_memo.get(), memo_key, k, record, &hit);
    g_n.key_memo_hits += hit;
    return key;
}

GpuPipeline* pipeline_for(LiveDrawContext* c, uint64_t key, const RsxRegisterState* s,
                          const LdFragmentProgram& fp, const LdVariantMasks& masks,
                          const LdTranslateInputs& in, const PsoStateRecord& record,
                          const LdVertexInputs* inputs, uint64_t fingerprint) {
    // An entry may hold a null pipeline from a failed build. Returning it drops the draw without
    // building again.
    if (const LdPsoEntry* e = ld_pso_cache_find(*g_psos, key)) return e->pipeline;
    // Checked only after the search, so pipelines already in the cache go on being used when it is
    // full.
    if (g_psos->count >= LD_MAX_PSOS) {
        ld_pso_bail_note(&g_cache_full_note, "PSO cache full (MAX_PSOS)");
        return nullptr;
    }
    // A pipeline made ahead of time replaces both translation and build for this key.
    GpuPipeline* p = ld_prewarm_lookup(&g_prewarm, key);
    if (p) {
        g_n.prewarmed++;
    } else {
        g_n.builds++;
        g_builder.has_depth = c->depth_buffer != nullptr;
        // Three clock readings split the time between translation and build, and the differences
        // of create_ticks and library hits belong to this one pipeline.
        const int64_t start = pacing_counter.now(), create_before = g_builder.create_ticks;
        const uint64_t hits_before = g_library.hits.load(std::memory_order_relaxed);
        bool texts = translate(s, fp, masks, in, fingerprint);
        const int64_t translated = pacing_counter.now();
        if (texts)
            p = ld_build_pso(&g_builder, g_texts->vs, g_texts->ps, key, record, inputs, inputs != nullptr);
        if (ld_draw_diag().hitch_log)
            ld_hitch_line(ld_frame_number(), key, translated - start, pacing_counter.now() - translated,
                          g_builder.create_ticks - create_before,
                          static_cast<int64_t>(g_library.hits.load(std::memory_order_relaxed) - hits_before),
                          pacing_counter.frequency());
    }
    // Failures are stored too, as null, so a program that cannot be built costs one attempt and
    // not one per draw.
    ld_pso_cache_add(g_psos.get(), key, p);
    return p;
}

// The draw's CSV row (nothing unless the CSV is on), its counter, and the end of the draw.
void dropped(LiveDrawContext* c, const RsxRegisterState* s, const LdDrawFetch& f, const char* outcome,
             uint64_t* counter) {
    (*counter)++;
    ld_draw_csv_row(c, s, s->primitive, f.vertex_count, outcome);
}

// True means the draw ends here. Only the oversize case also writes a CSV row.
bool drop_fetch(LiveDrawContext* c, const RsxRegisterState* s, const LdDrawFetch& f) {
    switch (f.drop) {
    case LD_DRAWN:
        return false;
    case LD_NOT_TRIANGLES:
        g_n.drop_prim++;
        ld_prim_note(s, s->primitive, f.source_count);
        break;
    case LD_DROP_OVERSIZE:
        dropped(c, s, f, "drop_vbring_oversize", &g_n.drop_ring);
        break;
    // A draw that had vertices or indices but left nothing to draw counts as degenerate. One that
    // had neither counts as a failed fetch.
    case LD_NOT_DRAWN:
        (f.vertex_count || f.index_count ? g_n.drop_degen : g_n.drop_fetch)++;
        break;
    default:
        g_n.drop_fetch++;
        break;
    }
    return true;
}

// Given to ld_reuse_masks as a callback, with the draw context as `context`.
bool is_live_surface(void* context, uint32_t in_main, uint32_t offset) {
    return ld_surface_find(static_cast<const LiveDrawContext*>(context), in_main, offset) >= 0;
}

void note_shadow_maps(const RsxRegisterState* s, uint32_t shadow_mask, uint32_t frame) {
    for (uint32_t u = 0; u < LD_UNITS && shadow_mask; u++)
        if ((shadow_mask >> u) & 1) ld_shadow_map_note(&ld_scene_rules, rsx_state_texture(s, u), frame);
}

// Depth 0 is the shared buffer. A record with no texture of its own falls back to it as well.
GpuTexture* depth_texture(LiveDrawContext* c, uint32_t depth) {
    if (!depth) return c->depth_buffer;
    const LiveZetaEntry* z = ld_zeta_entry(depth);
    return z && z->depth ? z->depth : c->depth_buffer;
}

// Where attribute `a` lies in a vertex of the synchronous fetch; -1 when it was not fetched.
int32_t fetched_at(const LdDrawFetch& f, const RsxVertexLayout& layout, uint32_t a) {
    // At full stride attribute 8 starts at byte 128. In a packed vertex where it holds slot 2, it
    // starts at byte 32.
    if (f.stride == kFullStride) return static_cast<int32_t>(kAttributeBytes * a);
    return layout.attr_slot[a] == kNoSlot ? -1 : static_cast<int32_t>(kAttributeBytes * layout.attr_slot[a]);
}

// The world-ready draw's flag and line, and with RSX_A010_GEOM its geometry (the fetch was synchronous).
void world_ready_check(LiveDrawContext* c, const RsxRegisterState* s, const LdDrawFetch& f,
                       const LdDrawLists& lists, uint32_t surface, uint64_t fingerprint, uint32_t frame) {
    if (!ld_world_ready_draw(surface, fingerprint)) return;
    ld_world_ready_note(&ld_scene_rules, surface, fingerprint, frame);
    if (!ld_a010_geom_on()) return;
    // The scratch holds this draw's vertices only when its fetch ran synchronously, so the caller
    // must rule out a queued job first.
    const LdFetchScratch& sync = ld_fetch_sync_scratch();
    const int32_t position_at = fetched_at(f, sync.fetch.layout, 0);
    if (position_at < 0) return; // no position fetched
    // Only the first range of the draw is reported, taken from the index ranges when there are
    // any.
    const LdRange range = lists.index_count ? lists.indices[0] : lists.arrays[0];
    LdGeomDraw d{s,
                 frame,
                 sync.vertices.empty() ? nullptr : sync.vertices.data(),
                 sync.unique,
                 f.stride,
                 static_cast<uint32_t>(position_at),
                 f.indexed ? f.index_count : f.vertex_count,
                 sync.cut_count,
                 range.first,
                 range.count};
    ld_a010_geom_report(ld_a010_reports(), stderr, d);
}

void uv_report(LiveDrawContext* c, const RsxRegisterState* s, const LdDrawFetch& f, int32_t color,
               const LdFragmentProgram& fp, bool buffered) {
    const LdFetchScratch& sync = ld_fetch_sync_scratch();
    // When the vertices were queued as a job, the scratch does not hold them, so the report gets a
    // null pointer and a count of 0.
    const bool have = !f.job && !sync.vertices.empty();
    const RsxVertexLayout& layout = sync.fetch.layout;
    LdUvDraw d{s,
               color,
               c->surfaces[color].width,
               c->surfaces[color].height,
               fp.constants,
               buffered,
               fp.values,
               have ? sync.vertices.data() : nullptr,
               have ? sync.unique : 0,
               f.stride,
               fetched_at(f, layout, 0),
               fetched_at(f, layout, LD_UV_TEXCOORD)};
    ld_uvdbg_report(ld_unit_reports(), stderr, d);
}

} // namespace

void ld_translate_start(LiveDrawContext* c) {
    // Bring-up has made the register state afresh.
    ld_reuse_forget(&g_reuse);
    // The kept results above are dropped on every call, while everything below is made once.
    // Calling this again after a new bring-up therefore keeps the pipelines.
    if (g_started) return;
    g_started = true;
    g_psos = std::make_unique<LdPsoCache>();
    g_texts = std::make_unique<LdProgramTexts>();
    g_fp_memo = std::make_unique<LdFpMemo>();
    g_prewarm_table = std::make_unique<LdPrewarmTable>();
    g_key_memo = std::make_unique<LdPsoKeyMemo>();
    LdShaderCache* disk = ld_shader_cache();
    ld_pso_library_init(&g_library, c->device, disk, ld_pso_library_switched_off());
    g_builder.device = c->device, g_builder.root = c->root_signature;
    g_builder.has_depth = c->depth_buffer != nullptr;
    g_builder.disk = disk, g_builder.library = &g_library, g_builder.prewarm = &g_prewarm;
    // The table, tag and path must be in place before ld_pso_prewarm_start, because its threads
    // work from them.
    g_prewarm.table = g_prewarm_table.get();
    ld_prewarm_build_tag(g_prewarm.tag);
    if (disk->usable) {
        g_prewarm.path = disk->dir + "/pso_prewarm.bin";
        ld_pso_prewarm_start(&g_prewarm, &g_builder);
    }
}

void ld_translate_frame_end() {
    if (!g_started) return;
    g_builder.frame++;
    // Joined only once the threads report that they have finished, so a frame does not wait for
    // pipelines still being built.
    if (g_prewarm.finished.load(std::memory_order_acquire)) ld_pso_prewarm_join(&g_prewarm);
    ld_pso_library_save(&g_library);
}

const LdTranslateCounters& ld_translate_counters() {
    return g_n;
}

const LdBindingCache& ld_translate_bindings() {
    return g_bind;
}

void ld_translate_draw(LiveDrawContext* c) {
    const LdDrawLists& lists = ld_draw_lists;
    // A draw with no vertex or index ranges is counted as empty and not as seen.
    if (lists.arrays_count + lists.index_count == 0) {
        g_n.empty++;
        return;
    }
    g_n.seen++;
    const RsxRegisterState* s = &ld_rsx_state;
    uint32_t frame = ld_frame_number();
    const LdDrawDiagSettings& diag = ld_draw_diag();
    if (diag.fx_count && ld_is_see_through_effect(c, s)) ld_fx_count_draw(&ld_fx_counts, s);
    // Scene rules can leave a draw out before any vertices are fetched. Such a draw counts as seen
    // but under no drop counter.
    if (ld_skip_shadow_draw(&ld_scene_rules, c, s, frame) ||
        ld_skip_effect_draw(&ld_scene_rules, c, s, frame))
        return;
    if (!g_started) ld_translate_start(c);
    // Must come first among the program steps: the input mask, the program hash, the constant mask
    // and the translation range below are all read from g_vp.
    ld_vp_memo_update(&g_vp, s, ld_vp_memo_on());
    const uint32_t vertex_units = ld_vertex_texture_count(ld_reuse_vertex_units(&g_reuse, s, frame));
    if (g_vp.txl_mask)
        ld_vertex_texture_missing(s, g_vp.txl_mask, vertex_units, g_vp.start, g_vp.count,
                                  ld_vtex_trace_on() ? stderr : nullptr);
    // With a start out of range or an empty program the input mask cannot be relied on, so all 16
    // attributes are fetched.
    uint32_t mask = g_vp.start < kVpStartLimit && g_vp.count ? g_vp.input_mask : kAllAttributes;
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, mask);
    // Ring positions from before the fetch. The end of the draw compares them with the new ones to
    // count the bytes taken.
    const uint64_t vertex_at = frame_set(c).rings[LD_RING_VERTEX].offset;
    const uint64_t index_at = frame_set(c).rings[LD_RING_INDEX].offset;
    LdDrawFetch f = ld_fetch_draw(c, s, lists, s->primitive, &layout);
    if (drop_fetch(c, s, f)) return;
    if (f.job) g_n.jobs_queued++;

    bool buffered = buffered_mode();
    const bool cache_on = ld_state_cache_on();
    LdFragmentProgram fp;
    // The memo is offered only in buffered mode. Otherwise the program is read without it.
    if (ld_fragment_program(s, c->resolve, c->resolve_context, buffered ? g_fp_memo.get() : nullptr, &fp) !=
        LD_FP_OK) {
        dropped(c, s, f, "drop_pso", &g_n.drop_pso);
        return;
    }
    // Read once for the variant masks and the bindings, and kept while their registers hold.
    const RsxTextureUnits& texture_units = ld_reuse_units(&g_reuse, s, frame);
    const LdVariantMasks& masks = ld_reuse_masks(&g_reuse, s, frame, fp.bytes, fp.length, !c->shadows,
                                                 !c->stage_blur, is_live_surface, c);
    // The record and the masks must both be current before ld_reuse_key is asked, as it sees them
    // only through their serials. The references stay valid for this draw, since nothing below
    // remakes them.
    const PsoStateRecord& record = ld_reuse_record(&g_reuse, s, frame);
    // Left out on request, counted nowhere.
    if (diag.skip_sampling && ld_draw_samples_offset(s, diag.skip_offset)) return;
    // Hashing both programs for each draw is costly, so it is done only when a diagnostic asks. 0
    // means it was not computed.
    const uint64_t fingerprint = ld_draw_diag_wants_fingerprint(diag)
                                     ? ld_program_fingerprint(s, c->resolve, c->resolve_context, record)
                                     : 0;
    // Vertices laid out attribute after attribute (the compact fetch, and the jobs') need the
    // pipeline's inputs to match.
    bool packed = f.stride != kFullStride;
    LdVertexInputs inputs{layout.count, {}};
    for (uint32_t i = 0; i < layout.count && i < GPU_MAX_INPUTS; i++)
        inputs.reg[i] = layout.slot_attr[i];
    // Filled by position, so the order must follow the fields of LdKeyScalars. The last value
    // decides whether the key memo may be used.
    const LdKeyScalars key_in{ld_program_hash(g_vp.hash, buffered, fp.hash, fp.bytes, fp.length),
                              g_vp.hash,
                              fp.hash,
                              rsx_state_shader_control(s),
                              vertex_units,
                              layout.mask,
                              f.stride,
                              packed,
                              buffered,
                              buffered && !masks.unnormalized && cache_on};
    uint64_t key = 0;
    if (ld_reuse_key(g_reuse, key_in, g_memo_uses, &key)) {
        // The memo still holds the key: no draw has used it since.
        g_n.key_memo_hits += key_in.program_hash && key_in.memo;
    } else {
        key = pipeline_key(key_in, masks, record);
        // g_memo_uses is read after pipeline_key, which may have raised it. The stored count thus
        // covers this draw's own lookup.
        ld_reuse_key_made(&g_reuse, key_in, g_memo_uses, key);
    }
    // The low byte as a fraction of 255: 128 becomes about 0.502.
    float alpha_ref = static_cast<float>(record.w[LD_PSO_ALPHA_REF] & kByte) / kChannel;
    LdTranslateInputs in{g_vp.start,
                         g_vp.count,
                         vertex_units,
                         packed,
                         layout.mask,
                         key_in.shader_control,
                         buffered,
                         fp.constants,
                         record.w[LD_PSO_ALPHA_TEST] != 0,
                         record.w[LD_PSO_ALPHA_FUNC],
                         alpha_ref};
    GpuPipeline* pipeline =
        key ? pipeline_for(c, key, s, fp, masks, in, record, packed ? &inputs : nullptr, fingerprint)
            : nullptr;
    if (!pipeline) {
        dropped(c, s, f, "drop_pso", &g_n.drop_pso);
        return;
    }
    // Tracing comes before the skip below, so a draw selected by both is still traced.
    if (ld_fingerprint_matches(diag.trace_pso, fingerprint)) {
        ld_pso_trace_draw(ld_pso_trace(), stderr,
                          {s, frame, lists.inline_data, lists.inline_bytes, lists.inline_stride, fp.bytes,
                           fp.location, fp.offset, fp.length, ld_fetch_resolve, c});
    }
    if (ld_fingerprint_matches(diag.skip_pso, fingerprint)) return;

    LdFrameSet& set = frame_set(c);
    LdUploadRing& fr = set.rings[LD_RING_FP_CONSTANTS];
    uint32_t ps_at = 0;
    if (buffered) {
        // Works on a local position. The ring's own offset moves only after the constants were
        // placed, so a failure here leaves the ring as it was.
        auto ring_at = static_cast<uint32_t>(fr.offset);
        if (!ld_ps_constants_place(&g_ps_memo, cache_on, 0, fr.mapped, static_cast<uint32_t>(fr.size),
                                   &ring_at, fp.values, fp.constants, alpha_ref, &ps_at)) {
            dropped(c, s, f, "drop_ps_cbring", &g_n.drop_ring);
            return;
        }
        // Must run before the offset is updated, since it compares the old position with the new
        // one.
        g_n.ps_constant_bytes += ring_growth(fr.offset, ring_at);
        fr.offset = ring_at;
    }
    LdDrawTargets targets{};
    // The pipeline writes as many targets as COLOR_TARGET asks; fewer bound would leave its
    // outputs without attachments.
    if (!ld_choose_targets(c, s, &targets) ||
        targets.color_count != ld_color_target_count(rsx_state_surface(s).color_target)) {
        dropped(c, s, f, "drop_surface", &g_n.drop_surface);
        return;
    }
    // This rule needs the chosen colour surface and the pipeline key, so it cannot run with the
    // earlier skips.
    if (ld_skip_glow_draw(&ld_scene_rules, c, s, targets.color, fp.texture_mask, key)) return;
    // Limited to synchronous fetches, because the geometry report reads the synchronous scratch.
    // The fingerprint is computed here since the diagnostic one may be 0.
    if (!f.job && ld_world_ready_candidate(s->primitive, f.indexed ? f.index_count : f.vertex_count))
        world_ready_check(c, s, f, lists, c->surfaces[targets.color].offset,
                          ld_program_fingerprint(s, c->resolve, c->resolve_context, record), frame);
    LdUnitBindings units; // cleared whole by ld_bind_texture_units, its first step
    ld_bind_texture_units(c, s, texture_units, targets, fp.texture_mask, &units);
    ld_bind_vertex_textures(c, s, vertex_units, &units);
    if (ld_uvdbg_on()) uv_report(c, s, f, targets.color, fp, buffered);
    if (!c->shadows) note_shadow_maps(s, masks.shadow, frame);
    // Saved before ld_filter_reads, which may replace views in units.srv. The table check below
    // can then go back to the original places.
    uint32_t surface_places[LD_UNITS];
    std::memcpy(surface_places, units.srv, sizeof surface_places);
    // Only a draw that samples a live surface can be a filter read.
    bool filter_read =
        units.sampled_count && ld_filter_reads(&ld_scene_rules, c, s, targets.color,
                                               shader_fp_texture_reuse_mask(fp.bytes, fp.length), key,
                                               units.srv);
    ld_note_blur_target(c, targets.color, filter_read);
    // Has to follow the texture binding, which may have created new sampler keys, and come before
    // the sampler table is bound.
    write_samplers(c);
    uint32_t srv_base = 0, sampler_base = 0, vertex_base = 0;
    // A guest-size view whose place leaves the units off one table gives way to its surface.
    if (filter_read && !table_base(units.srv, units.given_mask, &srv_base) &&
        table_base(surface_places, units.given_mask, &srv_base))
        std::memcpy(units.srv, surface_places, sizeof units.srv);
    // Each table is bound by one base, so a single unit out of line drops the draw. A missing
    // sampler heap ends here too.
    if (!table_base(units.srv, units.given_mask, &srv_base) ||
        !table_base(units.sampler, units.given_mask, &sampler_base) ||
        !table_base(units.vertex_srv, ld_vertex_units_given(units), &vertex_base) || !g_samplers) {
        dropped(c, s, f, "drop_tables", &g_n.drop_tables);
        return;
    }

    // A new list, or a copy or compute pass recorded since the last draw, leaves nothing of the bindings.
    if (g_list != c->list_opens || g_copies != c->copy_views_used || g_passes != c->passes_outside)
        ld_binding_cache_reset(&g_bind);
    // The counts are remembered for the next draw's comparison. g_copies is brought up to date
    // only at the end of the draw.
    g_list = c->list_opens, g_passes = c->passes_outside;
    const LdListCalls& calls = ld_list_calls();
    LiveSurface& color = c->surfaces[targets.color];
    // Sampled surfaces must be readable before the draw. The matching call near the end returns
    // them to the render target state.
    ld_transition_sampled(c, units, true);
    ld_implicit_depth_clear(c, targets.depth);
    GpuTexture* depth = depth_texture(c, targets.depth);
    // Compared as raw bytes by the binding cache. Unused colours are null and the count is 64 bits
    // wide, so no stale pointer or padding can make equal targets look different.
    struct {
        GpuTexture* colors[GPU_MAX_TARGETS];
        GpuTexture* depth;
        uint64_t count;
    } rt{{}, depth, targets.color_count};
    static_assert(sizeof rt <= LD_BIND_VALUE_BYTES, "the binding cache compares every target");
    for (uint32_t i = 0; i < targets.color_count; i++)
        rt.colors[i] = c->surfaces[targets.colors[i]].texture;
    if (need(cache_on, LD_BIND_TARGETS, &rt, sizeof rt))
        calls.set_render_targets(c->list, rt.colors, targets.color_count, depth);
    gpu_pass_target(c, targets.color, targets.depth, targets.color_count);

    RsxSurfaceInfo si = rsx_state_surface(s);
    uint32_t W = 0, H = 0;
    ld_draw_extent(si.clip_width, si.clip_height, c->guest_w, c->guest_h, &W, &H);
    const RsxViewportInfo viewport = rsx_state_viewport(s);
    PostTransform post = ld_post_transform(viewport, W, H);
    // A viewport size of 0 falls back to the guest picture's size.
    const float vw = static_cast<float>(viewport.width ? viewport.width : c->guest_w);
    const float vh = static_cast<float>(viewport.height ? viewport.height : c->guest_h);
    const bool trace = ld_trace_gate();
    AlwaysLeftDraw al_draw{c,
                           s,
                           &lists,
                           ld_fetch_resolve,
                           c,
                           frame,
                           targets.color,
                           units.sampled,
                           units.sampled_count,
                           vw,
                           vh,
                           ld_mirrored_picture(),
                           trace,
                           fp.bytes,
                           fp.length};
    AlwaysLeftResult al{};
    // Also runs while its state is active without a request from this draw. It may change the
    // position scale and offset, so it has to come before the constants are uploaded.
    if (al_draw.request || always_left_state.active || trace)
        al = always_left_apply(&always_left_state, &hud_defer_list, al_draw, post.posscale, post.posoffset);
    if (const float widen = ld_picture_widening();
        widen != 1.0f &&
        picture_widen_test(c, targets.color, units.sampled, units.sampled_count, -1, vw, vh)) {
        // Only the horizontal entries change, both by the same factor, so scale and offset keep
        // their ratio.
        post.posscale[0] *= widen, post.posoffset[0] *= widen;
        g_n.widened++;
        ld_picture_widened_copy();
    }
    LdUploadRing& vr = set.rings[LD_RING_VP_CONSTANTS];
    auto vp_at = static_cast<uint32_t>(vr.offset);
    if (vp_at + LD_VP_BLOCK_BYTES > vr.size) {
        dropped(c, s, f, "drop_cbring_invalid", &g_n.drop_ring);
        return;
    }
    // Uploads the final position transform with the vertex constants. `up.start` is the block's
    // place in the ring and is used both for the binding and for the deferred patch below.
    LdVpUpload up = ld_vp_const_upload(&g_vp_memo, vr.mapped, &vp_at, s, g_vp.const_mask, post.posscale,
                                       post.posoffset, al.deferred);
    vr.offset = vp_at;
    g_n.vp_constant_bytes += up.copied;

    if (need(cache_on, LD_BIND_PIPELINE, &pipeline, sizeof pipeline)) calls.set_pipeline(c->list, pipeline);
    // Comes before the constant buffers and tables, which are addressed by parameter indexes of
    // this signature.
    if (need(cache_on, LD_BIND_ROOT_SIGNATURE, &c->root_signature, sizeof c->root_signature))
        calls.set_root_signature(c->list, c->root_signature);
    uint64_t vcb = up.start;
    if (need(cache_on, LD_BIND_CBV_VERTEX, &vcb, sizeof vcb))
        calls.set_root_cbv(c->list, kRootVertexCbv, vr.buffer, vcb);
    if (buffered) {
        uint64_t pcb = ps_at;
        if (need(cache_on, LD_BIND_CBV_FRAGMENT, &pcb, sizeof pcb))
            calls.set_root_cbv(c->list, kRootFragmentCbv, fr.buffer, pcb);
    }
    if (need(cache_on, LD_BIND_TABLE_SRV, &srv_base, sizeof srv_base))
        calls.set_root_table(c->list, kRootSrv, c->staging_views, srv_base);
    if (need(cache_on, LD_BIND_TABLE_SAMPLER, &sampler_base, sizeof sampler_base))
        calls.set_root_table(c->list, kRootSampler, g_samplers, sampler_base);
    // The vertex texture table is bound only for draws that use such units.
    if (vertex_units && need(cache_on, LD_BIND_TABLE_VERTEX, &vertex_base, sizeof vertex_base))
        calls.set_root_table(c->list, kRootVertexSrv, c->staging_views, vertex_base);
    LdViewport vp =
        ld_draw_viewport(W, H, color.scale, color.width, color.height, color.host_w, color.host_h);
    if (need(cache_on, LD_BIND_VIEWPORT, &vp, sizeof vp)) calls.set_viewport(c->list, 0, 0, vp.w, vp.h);
    LdScissorInputs sc{};
    sc.horizontal = s->regs[kScissorH / 4], sc.vertical = s->regs[kScissorV / 4];
    // Both registers at 0 are taken as a scissor that was not written.
    sc.written = sc.horizontal || sc.vertical;
    sc.w = W, sc.h = H, sc.s = 1.0f;
    // The guest's own rectangle at scale 1, worked out before mirror and shift are filled in. The
    // cover test and the trace need it unmoved.
    const LdRect game = ld_draw_scissor(sc);
    float shift = al.pixel_shift;
    if (al.deferred) {
        // True when the scissor spans the whole draw extent: for 1280 by 720, from 0,0 to at least
        // 1280,720.
        const bool covers = game.left <= 0 && game.top <= 0 && game.right >= static_cast<int32_t>(W) &&
                            game.bottom >= static_cast<int32_t>(H);
        // Points at the position scale inside the block just uploaded, in mapped ring memory, so
        // the deferral works on the values this draw will read.
        auto* at = reinterpret_cast<float*>(vr.mapped + up.start + LD_VP_POSSCALE_AT);
        shift = always_left_defer(&always_left_state, &hud_defer_list, at, post.posscale[0],
                                  post.posoffset[0], covers, static_cast<float>(W), frame);
    }
    sc.mirror = al.mirrored, sc.shift = shift;
    if (trace) {
        const LdRect placed = ld_draw_scissor(sc);
        always_left_trace_line(&always_left_state, al_draw, {game.left, game.top, game.right, game.bottom},
                               {placed.left, placed.top, placed.right, placed.bottom}, al.mirrored, shift);
    }
    // From here the rectangle is in host pixels of the colour surface, with mirror and shift
    // applied.
    sc.s = color.scale, sc.iw = color.host_w, sc.ih = color.host_h;
    LdRect r = ld_draw_scissor(sc);
    if (need(cache_on, LD_BIND_SCISSOR, &r, sizeof r))
        calls.set_scissor(c->list, r.left, r.top, static_cast<uint32_t>(r.right - r.left),
                          static_cast<uint32_t>(r.bottom - r.top));
    // The stencil reference is set on the list and is not part of the record, so changing it needs
    // no other pipeline.
    uint32_t sref = s->regs[kStencilRefReg / 4] & kByte;
    if (need(cache_on, LD_BIND_STENCIL_REF, &sref, sizeof sref)) calls.set_stencil_ref(c->list, sref);
    // Ring views: the whole ring bound once, each draw addressed by its first vertex and index.
    const bool ring_views = ld_ring_views_on();
    LdUploadRing& vb = set.rings[LD_RING_VERTEX];
    const LdRingView vv =
        ld_vertex_view(vb.size, f.vertex_offset, uint64_t{f.vertex_count} * f.stride, f.stride, ring_views);
    // Both fields are 64 bits wide, so the byte comparison in the binding cache sees no padding.
    const struct {
        uint64_t offset;
        uint64_t stride;
    } vb_view{vv.offset, f.stride};
    // A stride of 0 means there are no vertex attributes and so no buffer to bind.
    if (f.stride && need(cache_on, LD_BIND_VERTEX_BUFFER, &vb_view, sizeof vb_view))
        calls.set_vertex_buffer(c->list, vb.buffer, vv.offset, f.stride);
    uint32_t topo = GPU_TOPOLOGY_TRIANGLE_LIST;
    if (need(cache_on, LD_BIND_TOPOLOGY, &topo, sizeof topo))
        calls.set_topology(c->list, GPU_TOPOLOGY_TRIANGLE_LIST);
    // The figure to set against calls_made. Optional bindings are added only for draws that have
    // them.
    g_n.calls_possible +=
        kBaseCalls + (vertex_units ? 1 : 0) + (buffered ? 1 : 0) + (f.stride ? 1 : 0) + (f.indexed ? 1 : 0);
    LdGpuPasses& passes = ld_gpu_passes();
    // Takes the diagnostic fingerprint when there is one and computes it otherwise.
    if (passes.per_draw)
        gpu_pass_fingerprint(c, targets.color,
                             fingerprint ? fingerprint
                                         : ld_program_fingerprint(s, c->resolve, c->resolve_context, record));
    if (f.indexed) {
        LdUploadRing& ib = set.rings[LD_RING_INDEX];
        const LdRingView iv =
            ld_index_view(ib.size, f.index_offset, uint64_t{f.index_count} * sizeof(uint32_t), ring_views);
        if (need(cache_on, LD_BIND_INDEX_BUFFER, &iv.offset, sizeof iv.offset))
            calls.set_index_buffer(c->list, ib.buffer, iv.offset, GPU_INDEX_32);
        // The indices count from the draw's own first vertex, so vv.start is added as the base
        // vertex when the whole ring is bound.
        calls.draw_indexed(c->list, f.index_count, iv.start, static_cast<int32_t>(vv.start));
    } else {
        calls.draw(c->list, f.vertex_count, vv.start);
    }
    // Noted only for depth records. The shared target, 0, has none.
    if (record.w[LD_PSO_DEPTH_WRITE] && targets.depth) zeta_note_depth_write(targets.depth);
    // The drawn part in guest pixels: the scissor at scale 1.
    LdScissorInputs guest_sc = sc;
    // Mirror and shift are kept from the host scissor, so the extent covers where the pixels
    // landed and not where the guest placed them.
    guest_sc.s = 1.0f, guest_sc.iw = W, guest_sc.ih = H;
    const LdRect drawn = ld_draw_scissor(guest_sc);
    for (uint32_t i = 0; i < targets.color_count; i++) {
        if (targets.colors[i] < 0 || static_cast<uint32_t>(targets.colors[i]) >= LD_MAX_SURFACES) continue;
        LiveSurface& t = c->surfaces[targets.colors[i]];
        // Each written surface gets a new serial, which shows that its contents changed.
        t.serial = ++c->content_serial;
        // Negative edges are raised to 0 before the cast, as -5 would turn into 4294967291.
        ld_note_drawn_extent(t, static_cast<uint32_t>(std::max(drawn.right, 0)),
                             static_cast<uint32_t>(std::max(drawn.bottom, 0)));
    }
    ld_gpu_pass_draw(&passes);
    g_n.exec++;
    g_n.vertex_bytes += ring_growth(vertex_at, set.rings[LD_RING_VERTEX].offset);
    g_n.index_bytes += ring_growth(index_at, set.rings[LD_RING_INDEX].offset);
    ld_transition_sampled(c, units, false);
    // Taken after all of this draw's work, so a copy it made itself does not make the next draw
    // reset the binding cache again.
    g_copies = c->copy_views_used;
    ld_draw_csv_row(c, s, s->primitive, f.vertex_count, "execute");
    // Its pictures end the list, so they come once the draw is wholly recorded.
    if (ld_a010_eager_dump_on())
        ld_a010_eager_step(ld_a010_reports(), stderr, c, g_n.exec, ld_scene_rules.world_ready.load() != 0);
}
