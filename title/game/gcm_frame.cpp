// One frame of the title's RSX commands: surface, viewport, clear, programs, constants and the
// vertex array, the stage and two fighters as quads, two label releases and a report.
#include <iterator>

#include "title/game/gcm.h"

namespace title {

namespace {

// o[0] = v0 + c4 (the quad's place), o[1] = v3 (its colour): two instructions of four words.
constexpr uint32_t kVertexProgram[] = {0x401F9C6C, 0x00C0400D, 0x8106C043, 0x6061FF80,
                                       0x401F9C6C, 0x0040030D, 0x8106C043, 0x6021FF85};
constexpr uint32_t kOffsetConstant = 4;
constexpr uint32_t kColourAttribute = 3;
constexpr uint32_t kLocationLocal = 1;
constexpr uint32_t kLocationMainBit = 0x80000000;
constexpr uint32_t kSurfaceFormat = 0x121;  // colour A8R8G8B8, depth 24 + stencil 8
constexpr uint32_t kSurfaceTargetA = 1;
constexpr uint32_t kShaderControl = 0x40;
constexpr uint32_t kDepthClear = 0xFFFFFF00;
constexpr uint32_t kVertexFormat = 16 << 8 | 4 << 4 | 2;  // stride 16, four floats
constexpr uint32_t kVerticesPerQuad = 4;
constexpr uint32_t kDrawCountShift = 24;
constexpr uint32_t kReportIndexShift = 4, kReportTypeShift = 24;
constexpr uint32_t kPitch = kGcmWidth * 4;

constexpr float kColours[kGcmQuads][4] = {{0.35f, 0.25f, 0.15f, 1}, {1.0f, 0.6f, 0.1f, 1}, {0.1f, 0.7f, 0.7f, 1}};

uint32_t label_offset(uint32_t index) { return index * 16; }

void surface(GcmCommands& c, uint32_t buffer) {
    c.method(TM_SURFACE_CLIP_H, {kGcmWidth << 16, kGcmHeight << 16, kSurfaceFormat, kPitch, buffer, kGcmDepthOffset});
    c.method(TM_SURFACE_TARGET, {kSurfaceTargetA});
    c.method(TM_SURFACE_PITCH_Z, {kPitch});
}

void viewport(GcmCommands& c) {
    float w = kGcmWidth / 2.0f, h = kGcmHeight / 2.0f;
    c.method(TM_VIEWPORT_H, {kGcmWidth << 16, kGcmHeight << 16});
    c.floats(TM_VIEWPORT_OFFSET, {w, h, 0.5f, 0, w, -h, 0.5f, 0});
}

void clear(GcmCommands& c) { c.method(TM_ZSTENCIL_CLEAR_VALUE, {kDepthClear, kGcmClearColor, kGcmClearMask}); }

void programs(GcmCommands& c, uint32_t frame) {
    c.method(TM_SHADER_PROGRAM, {(kGcmFragmentProgram - kGcmLocalMemory) | kLocationLocal});
    c.method(TM_SHADER_CONTROL, {kShaderControl});
    if (frame != 1) return;
    c.method(TM_TRANSFORM_PROGRAM_LOAD, {0});
    c.word(static_cast<uint32_t>(std::size(kVertexProgram)) << 18 | TM_TRANSFORM_PROGRAM);
    for (uint32_t w : kVertexProgram) c.word(w);
    c.method(TM_TRANSFORM_PROGRAM_START, {0});
}

// Constants 0-3: the identity, for programs that transform.
void constants(GcmCommands& c) {
    c.method(TM_TRANSFORM_CONSTANT_LOAD, {0});
    c.floats(TM_TRANSFORM_CONSTANT, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
}

void vertex_array(GcmCommands& c) {
    c.method(TM_VERTEX_ARRAY_FORMAT, {kVertexFormat});
    c.method(TM_VERTEX_ARRAY_OFFSET, {kLocationMainBit | kGcmMainOffset});
}

// The stage stays; the fighters sway towards each other and back.
void quads(GcmCommands& c, uint32_t frame) {
    float sway = static_cast<float>(static_cast<int>(frame % 120) - 60) / 300.0f;
    const float places[kGcmQuads][2] = {{0, 0}, {-0.5f + sway, -0.3f}, {0.5f - sway, -0.3f}};
    for (uint32_t q = 0; q < kGcmQuads; q++) {
        c.method(TM_TRANSFORM_CONSTANT_LOAD, {kOffsetConstant});
        c.floats(TM_TRANSFORM_CONSTANT, {places[q][0], places[q][1], 0, 0});
        const float* rgb = kColours[q];
        c.floats(TM_VERTEX_DATA4F + 16 * kColourAttribute, {rgb[0], rgb[1], rgb[2], rgb[3]});
        c.method(TM_BEGIN_END, {kPrimitiveQuads});
        c.method(TM_DRAW_ARRAYS, {(kVerticesPerQuad - 1) << kDrawCountShift | q * kVerticesPerQuad});
        c.method(TM_BEGIN_END, {0});
    }
}

// The back end's release of label 1 and the FIFO's of label 2, both with the frame number, and
// the occlusion report of this frame's slot.
void frame_end(GcmCommands& c, uint32_t frame) {
    c.method(TM_SEMAPHORE_OFFSET, {label_offset(kGcmBackendLabel)});
    c.method(TM_BACKEND_RELEASE, {frame});
    c.method(TM_FIFO_SEMAPHORE_OFFSET, {label_offset(kGcmFifoLabel)});
    c.method(TM_FIFO_SEMAPHORE_RELEASE, {frame});
    c.method(TM_GET_REPORT, {kReportZpass << kReportTypeShift | (frame % kGcmReports) << kReportIndexShift});
}

// The context's callback wraps the ring to its start and returns once the RSX has followed.
uint32_t wrap(PpuContext* ctx, uint32_t context) {
    uint32_t begin = vm_read32(context);
    set_gcm_word(GX_WRAPS, gcm_word(GX_WRAPS) + 1);
    ctx->gpr[3] = context;
    ctx->gpr[4] = kGcmRingSlack;
    call_through_opd(ctx, vm_read32(context + 12));
    ctx->gpr[2] = kToc;
    uint32_t current = vm_read32(context + 8);
    uint32_t io_begin = gcm_word(GX_IO_BEGIN);
    // The callback returns once the walker is there; the control register's get follows it.
    if (current == begin && gcm_wait(ctx, [&] { return gcm_get() == io_begin; }))
        set_gcm_word(GX_WRAPS_FOLLOWED, gcm_word(GX_WRAPS_FOLLOWED) + 1);
    return current;
}

} // namespace

void gcm_frame(PpuContext* ctx, uint32_t frame) {
    gcm_display_frame_begin(ctx, frame);
    if (frame > 1) gcm_wait(ctx, [&] { return gcm_label(ctx, kGcmFifoLabel) == frame - 1; });
    uint32_t context = gcm_word(GX_CONTEXT_PTR);
    uint32_t begin = vm_read32(context), end = vm_read32(context + 4), current = vm_read32(context + 8);
    if (end - current < kGcmRingSlack) current = wrap(ctx, context);
    GcmCommands c{current};
    surface(c, gcm_display_buffer(frame));
    viewport(c);
    clear(c);
    programs(c, frame);
    constants(c);
    vertex_array(c);
    quads(c, frame);
    gcm_display_commands(c, frame);
    frame_end(c, frame);
    vm_write32(context + 8, c.at);
    gcm_set_put(gcm_word(GX_IO_BEGIN) + (c.at - begin));
    gcm_display_frame_end(ctx, frame);
}

} // namespace title
