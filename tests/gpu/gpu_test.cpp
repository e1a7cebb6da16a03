// The graphics seam drawn and read back: orientation, culling, root constants and constant
// buffers at offsets, copies at the row pitch, fences, queue waits and timestamps.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu_fixture.h"

namespace {

// A vertex program placing its square by root constants, at depth z.
std::string place_vs(const char* z) {
    // `z` is pasted into the shader as source text, so it must be a valid HLSL expression such as
    // "0.5". The first half of `place` is an offset and the second a scale: with place (-1, -1, 2,
    // 2), a unit square covers all of clip space.
    return std::string(R"(
GPU_ROOT_CONSTANTS cbuffer Place : register(b0) { float4 place; };
struct VsOut { float4 pos : SV_Position; float4 col : COLOR0; };
VsOut main(float2 p : POSITION) {
    VsOut o;
    o.pos = float4(p * place.zw + place.xy, )") +
           z + R"(, 1);
    o.col = float4(p, 0, 1);
    return o;
}
)";
}
// Register b1 is filled by root parameter 1, a buffer offset chosen per draw, while b0 belongs to
// the vertex stage.
const char kPaintPs[] = R"(
cbuffer Paint : register(b1) { float4 paint; };
float4 main(float4 pos : SV_Position, float4 col : COLOR0) : SV_Target { return paint; }
)";

// A multiple of 256 satisfies the offset alignment that D3D12 and Vulkan ask of constant buffers,
// so each 16-byte colour takes a full 256-byte slot.
constexpr uint32_t kCbvStride = 256;

// The buffers stay mapped: tests write their shape through vertex_data before submitting, then
// pick one of four ready colours by its offset in `paints`.
struct DrawFixture : GpuFixture {
    GpuRootSignature* root = nullptr;
    GpuShader *vs = nullptr, *ps = nullptr;
    GpuBuffer *vertices = nullptr, *paints = nullptr;
    float* vertex_data = nullptr;
    float* paint_data = nullptr;

    void SetUp() override {
        GpuFixture::SetUp();
        GpuRootSignatureDesc d{};
        // Parameter 0 carries the four floats of `place` and parameter 1 the address of a colour;
        // draws refer to them by these positions.
        d.params[0] = {GPU_ROOT_CONSTANTS, GPU_STAGE_VERTEX, GPU_REG_CBV, 0, 0, 4};
        d.params[1] = {GPU_ROOT_CBV, GPU_STAGE_PIXEL, GPU_REG_CBV, 1, 0, kCbvStride};
        d.param_count = 2;
        char error[512] = "";
        root = gpu_root_signature_create(device, d, error, sizeof error);
        ASSERT_NE(root, nullptr) << error;
        vs = gpu_compile_hlsl(device, place_vs("0").c_str(), GPU_STAGE_VERTEX, root, error, sizeof error);
        ASSERT_NE(vs, nullptr) << error;
        ps = gpu_compile_hlsl(device, kPaintPs, GPU_STAGE_PIXEL, root, error, sizeof error);
        ASSERT_NE(ps, nullptr) << error;
        void* mapped = nullptr;
        vertices = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 4096, &mapped);
        vertex_data = static_cast<float*>(mapped);
        paints = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 4 * kCbvStride, &mapped);
        paint_data = static_cast<float*>(mapped);
        ASSERT_TRUE(vertices && paints);
        const float colours[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
        // paint_data counts floats, so the byte offset is divided by 4: colour 2 starts at float
        // 128, which is byte 512.
        for (uint32_t i = 0; i < 4; i++)
            std::memcpy(paint_data + i * kCbvStride / 4, colours[i], sizeof colours[i]);
    }
    void TearDown() override {
        // Released in reverse order of creation, all before the device goes in the base TearDown.
        gpu_buffer_destroy(paints);
        gpu_buffer_destroy(vertices);
        gpu_shader_destroy(ps);
        gpu_shader_destroy(vs);
        gpu_root_signature_destroy(root);
        GpuFixture::TearDown();
    }
    GpuPipeline* pipeline(GpuCull cull) { return gpu_test_pipeline(device, root, vs, ps, cull); }
    // No constants are set here, so each test must supply parameters 0 and 1 before its first
    // draw.
    void begin_draws(GpuPipeline* p) { begin_triangles(root, p, vertices, 0, 8); }
};

TEST_F(DrawFixture, QuadrantsKeepTheirPlaceAndConstantOffsets) {
    // A unit square from (0,0) to (1,1), placed by root constants, painted from a constant buffer offset.
    const float square[12] = {0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1};
    // The GPU reads this memory when the list runs, not when a draw is recorded, so it must stay
    // unchanged until read_target() returns.
    std::memcpy(vertex_data, square, sizeof square);
    GpuPipeline* p = pipeline(GPU_CULL_NONE);
    ASSERT_NE(p, nullptr);
    begin_draws(p);
    struct Quadrant {
        float x, y;
        uint32_t paint;
    };
    // An offset of (-1, 0) moves the unit square to x from -1 to 0 and y from 0 to 1, the top left
    // quadrant, painted red by colour 0.
    const Quadrant quadrants[] = {{-1, 0, 0}, {0, 0, 1}, {-1, -1, 2}, {0, -1, 3}};
    for (const Quadrant& q : quadrants) {
        const float place[4] = {q.x, q.y, 1, 1};
        // Root constants are recorded into the list by value, so the four draws keep their own
        // places although `place` is rewritten on each pass.
        gpu_set_root_constants(list, 0, place, 4);
        gpu_set_root_cbv(list, 1, paints, q.paint * kCbvStride);
        gpu_draw(list, 6, 0);
    }
    read_target();
    // Up in clip space is the top of the picture.
    EXPECT_EQ(pixel(16, 16), kRed);
    // Four different colours tell a mirrored picture from a wrong constant offset: a flip swaps
    // quadrants, while an ignored offset paints them all red.
    EXPECT_EQ(pixel(48, 16), kGreen);
    EXPECT_EQ(pixel(16, 48), kBlue);
    EXPECT_EQ(pixel(48, 48), kWhite);
    gpu_pipeline_destroy(p);
}

TEST_F(DrawFixture, BackFacesAreCulledWithClockwiseFront) {
    // Left half: clockwise on screen (front); right half: the same triangle wound the other way.
    const float triangles[12] = {0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1};
    std::memcpy(vertex_data, triangles, sizeof triangles);
    GpuPipeline* p = pipeline(GPU_CULL_BACK);
    ASSERT_NE(p, nullptr);
    begin_draws(p);
    // Scaling y by 2 from -1 stretches each triangle over the full height, while x covers half the
    // width.
    const float left[4] = {-1, -1, 1, 2}, right[4] = {0, -1, 1, 2};
    gpu_set_root_cbv(list, 1, paints, 0);
    gpu_set_root_constants(list, 0, left, 4);
    gpu_draw(list, 3, 0);
    gpu_set_root_constants(list, 0, right, 4);
    gpu_draw(list, 3, 3);
    read_target();
    // Both probes sit near the right angle at a triangle's bottom left corner, 32 pixels apart.
    // They would show the same colour if culling did nothing.
    EXPECT_EQ(pixel(4, 56), kRed) << "front face drawn";
    EXPECT_EQ(pixel(36, 56), 0xFF000000u) << "back face culled";
    gpu_pipeline_destroy(p);
}

// A depth buffer cleared to 0 and then to 1 inside a rectangle: a quad at depth 0.5 over the whole
// target shows inside the rectangle (clamped to the texture) and nowhere else.
TEST_F(DrawFixture, DepthClearedInsideTheRectangleOnly) {
    GpuTexture* depth = gpu_texture_create(device, GPU_FORMAT_D24S8, GPU_TEST_SIZE, GPU_TEST_SIZE,
                                           GPU_USAGE_DEPTH_STENCIL, GPU_STATE_DEPTH_WRITE);
    ASSERT_NE(depth, nullptr);
    char error[512] = "";
    // Compiled against the fixture's root signature so that it can share the fixture's pixel
    // shader and parameters.
    GpuShader* half =
        gpu_compile_hlsl(device, place_vs("0.5").c_str(), GPU_STAGE_VERTEX, root, error, sizeof error);
    ASSERT_NE(half, nullptr) << error;
    // The last argument turns on both the depth test and depth writes. At 0.5 the quad passes
    // where the depth is 1 and fails where it is 0.
    GpuPipeline* p = gpu_test_pipeline(device, root, half, ps, GPU_CULL_NONE, true);
    ASSERT_NE(p, nullptr);
    const float square[12] = {0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1};
    std::memcpy(vertex_data, square, sizeof square);
    struct Case {
        const char* name;
        uint32_t x, y, w, h;
        uint32_t right, bottom; // clamped
    };
    // For the first case 16 + 24 = 40 and 8 + 40 = 48. In the second, 40 + 0xFFFFFFFF would wrap
    // to 39 in 32 bits, so the clamp must hold even when the plain sum overflows. The empty and
    // outside cases leave no pixel with x below `right`, so the whole target must stay black.
    for (const Case& c : {
             Case{"inside", 16, 8, 24, 40, 40, 48},
             Case{"past the edges", 48, 40, 1000, 0xFFFFFFFF, 64, 64},
             Case{"empty", 10, 10, 0, 5, 10, 10},
             Case{"outside", 64, 0, 8, 8, 64, 8},
         }) {
        SCOPED_TRACE(c.name);
        const float black[4] = {0, 0, 0, 1}, place[4] = {-1, -1, 2, 2};
        gpu_set_render_targets(list, target, depth);
        gpu_clear_rtv(list, target, black);
        // Both clears are repeated for each case because the previous draw left 0.5 inside its
        // rectangle. The full clear has to come first, or it would wipe out the rectangle.
        gpu_clear_dsv(list, depth, 0.0f, 0);
        gpu_clear_dsv_rect(list, depth, 1.0f, 0, c.x, c.y, c.w, c.h);
        gpu_set_root_signature(list, root);
        gpu_set_pipeline(list, p);
        gpu_set_topology(list, GPU_TOPOLOGY_TRIANGLE_LIST);
        gpu_set_vertex_buffer(list, vertices, 0, 8);
        gpu_set_root_constants(list, 0, place, 4);
        gpu_set_root_cbv(list, 1, paints, 1 * kCbvStride);
        gpu_draw(list, 6, 0);
        read_target();
        // Mismatches are counted over the whole target, so a wrong rectangle gives one failure
        // with its size instead of thousands of messages.
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < GPU_TEST_SIZE; y++)
            for (uint32_t x = 0; x < GPU_TEST_SIZE; x++) {
                bool inside = x >= c.x && x < c.right && y >= c.y && y < c.bottom;
                wrong += pixel(x, y) != (inside ? kGreen : 0xFF000000u);
            }
        EXPECT_EQ(wrong, 0u);
    }
    // read_target() has waited for the last submission, so nothing on the GPU still uses these
    // objects.
    gpu_pipeline_destroy(p);
    gpu_shader_destroy(half);
    gpu_texture_destroy(depth);
}

// Squares as per-instance records: a clip-space rectangle and a uint colour each, six vertices
// an instance, the corner taken from the vertex id.
const char kInstanceVs[] = R"(
struct Square { float4 r : SQUARE_RECT; uint colour : SQUARE_COLOUR; };
struct VsOut { float4 pos : SV_Position; nointerpolation uint colour : TEXCOORD0; };
VsOut main(Square s, uint id : SV_VertexID) {
    float2 t = float2(0, 0);
    if (id == 1 || id == 4 || id == 5) t.x = 1;
    if (id == 2 || id == 3 || id == 5) t.y = 1;
    VsOut o;
    o.pos = float4(lerp(s.r.xy, s.r.zw, t), 0, 1);
    o.colour = s.colour;
    return o;
}
)";
// The low byte becomes red and the top byte alpha, the same order pixel() returns, so a record's
// colour constant can be compared directly with what is read back.
const char kInstancePs[] = R"(
float4 main(float4 pos : SV_Position, nointerpolation uint colour : TEXCOORD0) : SV_Target {
    return float4(colour & 255, (colour >> 8) & 255, (colour >> 16) & 255, colour >> 24) / 255.0;
}
)";

// Vertex ids 0 to 5 give the corners (0,0), (1,0), (0,1), (0,1), (1,0), (1,1), two triangles that
// span the record's rectangle.
TEST_F(GpuFixture, PerInstanceRecordsPlaceTheirSquares) {
    // Four floats and a uint make 20 bytes without padding; the attribute offsets 0 and 16 below
    // depend on this layout.
    struct Square {
        float r[4];
        uint32_t colour;
    };
    // From the second record on (the first is skipped by the buffer offset).
    const Square squares[] = {
        {{-1, 1, 1, -1}, kWhite}, {{-1, 1, 0, 0}, kRed}, {{0, 1, 1, 0}, kGreen}, {{-1, 0, 0, -1}, kBlue}};
    // An empty root signature suffices because the shaders read nothing but the vertex records.
    GpuTestProgram program(device, GpuRootSignatureDesc{}, kInstanceVs, kInstancePs);
    ASSERT_TRUE(program.ok()) << program.error;
    void* mapped = nullptr;
    GpuBuffer* records = gpu_buffer_create(device, GPU_HEAP_UPLOAD, sizeof squares, &mapped);
    ASSERT_NE(records, nullptr);
    std::memcpy(mapped, squares, sizeof squares);
    GpuPipelineDesc d{};
    d.root = program.root, d.vs = program.vs, d.ps = program.ps;
    d.inputs[0] = {"SQUARE_RECT", GPU_VERTEX_FLOAT4, 0};
    d.inputs[1] = {"SQUARE_COLOUR", GPU_VERTEX_UINT1, 16};
    d.input_count = 2;
    d.stride = sizeof(Square);
    // The record advances once per instance, so all six vertices of a square see the same
    // rectangle and colour.
    d.per_instance = true;
    d.topology_class = GPU_CLASS_TRIANGLE;
    d.blend.write_mask = 15;
    uint32_t code = 0;
    GpuPipeline* p = gpu_pipeline_create(device, d, &code);
    ASSERT_NE(p, nullptr) << code;
    // Starting 20 bytes in passes over the white record, which would otherwise cover the whole
    // target.
    begin_triangles(program.root, p, records, sizeof(Square), sizeof(Square));
    // Three instances consume exactly the three records left after the offset, leaving the bottom
    // right quadrant at the clear colour.
    gpu_draw_instanced(list, 6, 3);
    read_target();
    EXPECT_EQ(pixel(16, 16), kRed);
    EXPECT_EQ(pixel(48, 16), kGreen);
    EXPECT_EQ(pixel(16, 48), kBlue);
    EXPECT_EQ(pixel(48, 48), 0xFF000000u) << "no fourth instance";
    gpu_pipeline_destroy(p);
    gpu_buffer_destroy(records);
}

TEST_F(GpuFixture, CopiesKeepTheRowPitch) {
    // A width of 10 gives rows of 40 bytes, far short of the 256-byte pitch, so each row has
    // padding to watch.
    GpuTexture* small = gpu_texture_create(device, GPU_FORMAT_RGBA8, 10, 3, GPU_USAGE_RENDER_TARGET,
                                           GPU_STATE_RENDER_TARGET);
    ASSERT_NE(small, nullptr);
    void* mapped = nullptr;
    GpuBuffer* pattern = gpu_buffer_create(device, GPU_HEAP_UPLOAD, GPU_ROW_PITCH_ALIGN * 3, &mapped);
    ASSERT_NE(pattern, nullptr);
    std::memset(mapped, 0xEE, GPU_ROW_PITCH_ALIGN * 3);
    // The readback buffer is filled with 0xEE first, in the same list, so any byte the texture
    // copy leaves alone can be recognised. Recorded after that copy, it would erase the result.
    gpu_copy_buffer(list, readback, 0, pattern, 0, GPU_ROW_PITCH_ALIGN * 3);
    const float teal[4] = {0, 1, 1, 1};
    gpu_clear_rtv(list, small, teal);
    gpu_transition(list, small, GPU_STATE_RENDER_TARGET, GPU_STATE_COPY_SRC);
    gpu_copy_texture_to_buffer(list, small, readback, 0, GPU_ROW_PITCH_ALIGN);
    finish();
    // Green, blue and alpha at 255 with red at 0 read as 0xFFFFFF00. Pixel (9, 2) is the last
    // texel of the last row.
    EXPECT_EQ(pixel(9, 2), 0xFFFFFF00u);
    EXPECT_EQ(pixel(0, 1), 0xFFFFFF00u);
    // Byte 40 is the first one after the row's ten texels, and pixel (63, 1) is the last word of a
    // row's padding.
    EXPECT_EQ(pixel(10, 0), 0xEEEEEEEEu) << "past the row: untouched";
    EXPECT_EQ(pixel(63, 1), 0xEEEEEEEEu);
    gpu_buffer_destroy(pattern);
    gpu_texture_destroy(small);
}

// Sampled formats and slices go up and come back byte for byte; a view heap takes views of them.
TEST_F(GpuFixture, SampledFormatsAndSlicesRoundTrip) {
    struct Case {
        const char* name;
        GpuFormat format;
        // A compressed block covers 4 x 4 texels, so a side of 8 gives two rows of two blocks. At
        // 8 bytes per BC1 block a row is 16 bytes, at 16 per BC3 block it is 32.
        uint32_t side, layers, row_bytes, rows;  // rows of texels, or of blocks
    };
    const Case cases[] = {
        {"r8", GPU_FORMAT_R8, 8, 1, 8, 8},
        {"rg8", GPU_FORMAT_RG8, 8, 1, 16, 8},
        {"bc1: two rows of two blocks", GPU_FORMAT_BC1, 8, 1, 16, 2},
        {"bc3", GPU_FORMAT_BC3, 8, 1, 32, 2},
        {"six rgba8 slices", GPU_FORMAT_RGBA8, 4, 6, 16, 4},
    };
    GpuViewHeap* heap = gpu_view_heap_create(device, 4);
    ASSERT_NE(heap, nullptr);
    void* mapped = nullptr;
    // Room for six slices of eight rows, more than any case needs: the six-slice case uses only 24
    // rows.
    GpuBuffer* upload = gpu_buffer_create(device, GPU_HEAP_UPLOAD, 6 * 8 * GPU_ROW_PITCH_ALIGN, &mapped);
    ASSERT_NE(upload, nullptr);
    auto* bytes = static_cast<uint8_t*>(mapped);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuTexture* t =
            gpu_texture_create_layers(device, c.format, c.side, c.side, c.layers, GPU_USAGE_SAMPLED, GPU_STATE_COPY_DST);
        ASSERT_NE(t, nullptr);
        uint32_t slice = c.rows * GPU_ROW_PITCH_ALIGN;
        // The row number is added because 256 * 7 is a multiple of 256: without it every row would
        // hold the same bytes, and a copy from the wrong row would pass. Row 0 starts with 0, row
        // 1 with 1.
        for (uint32_t i = 0; i < c.layers * slice; i++)
            bytes[i] = static_cast<uint8_t>(i * 7 + i / GPU_ROW_PITCH_ALIGN);
        // Slices lie one after another in the upload buffer; with 4 rows each, slice 2 starts at
        // byte 2048.
        for (uint32_t f = 0; f < c.layers; f++)
            gpu_copy_buffer_to_layer(list, upload, f * slice, GPU_ROW_PITCH_ALIGN, t, f);
        gpu_copy_buffer_to_layer(list, upload, 0, GPU_ROW_PITCH_ALIGN, t, c.layers);  // past the slices: ignored
        gpu_transition(list, t, GPU_STATE_COPY_DST, GPU_STATE_COPY_SRC);
        // Only slice 0 is compared below, so a later slice written over it would show up as a
        // mismatch.
        gpu_copy_texture_to_buffer(list, t, readback, 0, GPU_ROW_PITCH_ALIGN);  // slice 0
        gpu_transition(list, t, GPU_STATE_COPY_SRC, GPU_STATE_PS_RESOURCE);
        // Six layers make the faces of a cube; the single-layer textures get a plain 2D view. Slot
        // 0 is rewritten for each case.
        gpu_write_view(heap, 0, {t, c.format, c.layers == 6 ? GPU_VIEW_CUBE : GPU_VIEW_2D, GPU_MAPPING_IDENTITY});
        gpu_write_view(heap, 4, {t, c.format, GPU_VIEW_2D, GPU_MAPPING_IDENTITY});  // past the heap: ignored
        // The wait lets the next case refill the upload buffer and allows this texture to be
        // destroyed.
        finish();
        // Only row_bytes of each row are compared, as the rest of the 256-byte pitch is padding
        // the texture never held.
        for (uint32_t r = 0; r < c.rows; r++)
            EXPECT_EQ(std::memcmp(pixels + r * GPU_ROW_PITCH_ALIGN, bytes + r * GPU_ROW_PITCH_ALIGN, c.row_bytes), 0)
                << "row " << r;
        gpu_texture_destroy(t);
    }
    gpu_buffer_destroy(upload);
    gpu_view_heap_destroy(heap);
}

// Without the debug layer: its timeline tracking (Vulkan 1.3.239) stalls on a wait that timed out
// before the signal came.
struct PlainFixture : GpuFixture {
    // The constructor runs before SetUp, which reads `debug` when it creates the factory; setting
    // it later would have no effect.
    PlainFixture() { debug = false; }
};

// The fence is signalled directly here, past the fixture's fence_value. finish() must not follow
// in this test, since it would signal 1 on a fence already at 5.
TEST_F(PlainFixture, FenceWaitsTimeOutAndComplete) {
    EXPECT_EQ(gpu_fence_completed(fence), 0u);
    // A timeout of 0 only polls, while 20 really waits; both must report a timeout because nothing
    // has signalled the fence yet.
    EXPECT_EQ(gpu_fence_wait(fence, 1, 0), GPU_WAIT_TIMED_OUT);
    EXPECT_EQ(gpu_fence_wait(fence, 1, 20), GPU_WAIT_TIMED_OUT);
    ASSERT_TRUE(gpu_fence_signal(device, fence, 5));
    // A fence counts upwards, so reaching 5 also satisfies a wait for 3. The wait comes before the
    // value is read because the queue signals asynchronously.
    EXPECT_EQ(gpu_fence_wait(fence, 3, 10000), GPU_WAIT_DONE);
    EXPECT_EQ(gpu_fence_completed(fence), 5u);
    EXPECT_EQ(gpu_device_removed_reason(device), 0u);
}

// A queue-side wait holds what was submitted after it until another fence is set from the CPU,
// here from a thread of its own.
TEST_F(PlainFixture, QueueWaitsHoldLaterWorkUntilTheCpuSignals) {
    GpuFence* hold = gpu_fence_create(device, 0);
    ASSERT_NE(hold, nullptr);
    // The wait enters the queue ahead of the signal below, and that order is what holds the signal
    // back.
    ASSERT_TRUE(gpu_queue_wait(device, hold, 1));
    ASSERT_TRUE(gpu_fence_signal(device, fence, 1));
    // The signal was accepted but has not run: 50 ms pass and the fence still reads 0. A queue
    // that ignored the wait would have completed it by now.
    EXPECT_EQ(gpu_fence_wait(fence, 1, 50), GPU_WAIT_TIMED_OUT);
    EXPECT_EQ(gpu_fence_completed(fence), 0u);
    // Setting `hold` to 1 from the CPU releases the queue. Joining first means the call has
    // returned before the long wait begins.
    std::thread signaller([&] { EXPECT_TRUE(gpu_fence_signal_cpu(hold, 1)); });
    signaller.join();
    EXPECT_EQ(gpu_fence_wait(fence, 1, 10000), GPU_WAIT_DONE);
    EXPECT_EQ(gpu_fence_completed(hold), 1u);
    // `fence` reached 1, so the queue has passed its wait and no longer needs `hold`.
    gpu_fence_destroy(hold);
}

TEST_F(GpuFixture, TimestampsAdvance) {
    GpuQueryHeap* heap = gpu_query_heap_create(device, 2);
    ASSERT_NE(heap, nullptr);
    gpu_timestamp(list, heap, 0);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    // The clears give the GPU some work between the two timestamps.
    for (int i = 0; i < 8; i++)
        gpu_clear_rtv(list, target, grey);
    gpu_timestamp(list, heap, 1);
    gpu_timestamp(list, heap, 2);  // past the heap: ignored
    // Two 64-bit ticks land in the first 16 bytes of the readback buffer, where they can be read
    // once finish() has waited.
    gpu_resolve_timestamps(list, heap, 0, 2, readback, 0);
    finish();
    uint64_t t[2];
    std::memcpy(t, pixels, sizeof t);
    EXPECT_GT(t[0], 0u);
    // Equality is accepted, since a coarse clock may give both timestamps the same tick.
    EXPECT_GE(t[1], t[0]);
    EXPECT_GT(gpu_timestamp_frequency(device), 0u);
    gpu_query_heap_destroy(heap);
}

} // namespace
