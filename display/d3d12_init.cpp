// Bring-up of the default renderer: window, device, swap chain, depth buffer, the host-vertex
// pipelines, the VP path's root signature and buffers, then the ops table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/d3d12_backend.h"
#include "display/window_fit.h"
#include "src/core/process/env.h"

namespace {

const char kDefaultCaption[] = "tidemill (D3D12)";
constexpr float kInitialClear[4] = {0, 0, 0.1f, 1};
// PRISMOTE_DUMP values below the first are replaced by the second.
constexpr uint32_t kMinDumps = 2, kRaisedDumps = 24;
// Four float4 columns, the whole of cb0 in both host vertex shaders.
constexpr uint32_t kMvpConstants = 16;
constexpr uint64_t kMiB = 1 << 20;
// Two halves, one per parity, so a frame writes one half while the GPU may still read the other.
constexpr uint64_t kVpVbBytes = 2ull * D3D12_VP_HALF_BYTES;
// Each half has one constant slot for every record a frame can hold, so no two draws of a frame
// need to share one.
constexpr uint64_t kVpCbBytes = 2ull * D3D12_MAX_RECORDS * D3D12_VP_CONST_SLOT_BYTES;
constexpr uint64_t kFpCbBytes = 2ull * D3D12_MAX_RECORDS * D3D12_FRAG_CONST_SLOT_BYTES;
// The translated fragment programs declare sixteen units; the replay binds the first four.
constexpr uint32_t kVpTextures = D3D12_VP_TABLE_VIEWS, kVpSamplers = 16;
constexpr uint32_t kErrorBytes = 1024;

// The matrix arrives as columns: each is scaled by one coordinate and the fourth is added
// unscaled, which takes the position's w as 1.
const char kVsBasic[] = R"(GPU_ROOT_CONSTANTS cbuffer cb0 : register(b0) {
    float4 mvp_col0; float4 mvp_col1; float4 mvp_col2; float4 mvp_col3;
};
struct VSOut { float4 pos : SV_Position; float4 col : COLOR; };
VSOut main(float3 pos : POSITION, float4 col : COLOR) {
    VSOut o;
    o.pos = mvp_col0 * pos.x + mvp_col1 * pos.y + mvp_col2 * pos.z + mvp_col3;
    o.col = col;
    return o;
}
)";
const char kPsBasic[] = R"(float4 main(float4 pos : SV_Position, float4 col : COLOR) : SV_Target { return col; }
)";
// The same transform as the basic shader and the same four constants, so one root signature serves
// both; only the texture coordinates are added.
const char kVsTex[] = R"(GPU_ROOT_CONSTANTS cbuffer cb0 : register(b0) { float4 c0; float4 c1; float4 c2; float4 c3; };
struct VSOut { float4 pos : SV_Position; float4 col : COLOR; float2 uv : TEXCOORD; };
VSOut main(float3 pos : POSITION, float4 col : COLOR, float2 uv : TEXCOORD) {
    VSOut o;
    o.pos = c0 * pos.x + c1 * pos.y + c2 * pos.z + c3;
    o.col = col;
    o.uv = uv;
    return o;
}
)";
// The glyph atlas: its red channel is the coverage of the glyph cell the coordinates name.
const char kPsTex[] = R"(Texture2D t0 : register(t0);
SamplerState s0 : register(s0);
float4 main(float4 pos : SV_Position, float4 col : COLOR, float2 uv : TEXCOORD) : SV_Target {
    float coverage = t0.Sample(s0, float2(uv.x * 10.0, uv.y * 8.0 + 0.59)).r;
    return float4(col.rgb, col.a * coverage);
}
)";

// The closing message for a failed device step, whose own message may have come before it; init
// returns the -1 as it is.
int32_t fail() {
    std::printf("[D3D12] ERROR: D3D12 initialization failed\n");
    return -1;
}

// Decimal only. An unset variable and text without a leading number both give 0.
uint32_t env_u32(const char* name) {
    const char* v = env_get(name);
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

// Makes the window that the swap chain is later bound to, so it runs before device_objects. It
// stores the handle in the state, and init stops when there is none.
bool open_window(D3d12BackendState& s, uint32_t width, uint32_t height, const char* title) {
    DisplayShow show = env_get("PS3_WINDOW_BACKGROUND") ? DISPLAY_SHOW_MINIMISED : DISPLAY_SHOW_NORMAL;
    DisplayWindowParams params{"tidemill_d3d12", title ? title : kDefaultCaption, width, height, false, 0, 0,
                               DISPLAY_BASE_DPI, show, true, true};
    if (display_window_ops.start()) s.window = display_window_ops.create(params, d3d12_window_proc, &s);
    if (!s.window) return false;
    display_window_ops.keep_awake();
    return true;
}

// The first hardware adapter that takes a device, else the default adapter.
GpuDevice* make_device(GpuFactory* factory) {
    // Being set is enough. The same preference goes to the enumeration and to the device creation,
    // so the index means the same adapter in both.
    bool low_power = env_get("PRISMOTE_IGPU") != nullptr;
    uint32_t code = 0;
    GpuAdapterInfo info;
    for (uint32_t i = 0; gpu_factory_adapter(factory, i, low_power, &info); i++) {
        // Software adapters are passed over here; a hardware adapter that refuses a device just
        // moves the loop on to the next one.
        if (info.software) continue;
        if (GpuDevice* d = gpu_device_create(factory, static_cast<int32_t>(i), low_power, &code)) {
            std::printf("[D3D12] adapter: %s (VRAM %llu MB)\n", info.name,
                        static_cast<unsigned long long>(info.dedicated_memory >> 20));
            return d;
        }
    }
    // Index -1 asks for the default adapter. Only a failure here is reported, with the code of
    // this last attempt; refusals in the loop stay silent.
    GpuDevice* d = gpu_device_create(factory, -1, low_power, &code);
    if (!d) {
        std::printf("[D3D12] ERROR: D3D12CreateDevice failed (0x%08lX)\n", static_cast<unsigned long>(code));
        return nullptr;
    }
    std::printf("[D3D12] Device created on default adapter (feature level 11.0)\n");
    return d;
}

// Shared by all four host-vertex pipelines: the matrix as root constants at b0, one texture at t0
// for the pixel stage and a fixed sampler at s0. The untextured shaders simply do not read the
// last two. Null on failure, which ends the bring-up.
GpuRootSignature* host_root(GpuDevice* d) {
    GpuRootSignatureDesc r{};
    r.params[0] = {GPU_ROOT_CONSTANTS, GPU_STAGE_VERTEX, GPU_REG_CBV, 0, 0, kMvpConstants};
    r.params[1] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, 1};
    r.param_count = 2;
    r.samplers[0] = {0, 0, GPU_STAGE_PIXEL, GPU_FILTER_LINEAR, GPU_ADDRESS_CLAMP};
    r.sampler_count = 1;
    char error[kErrorBytes] = "";
    GpuRootSignature* root = gpu_root_signature_create(d, r, error, sizeof error);
    if (!root) std::printf("[D3D12] Root signature serialization failed: %s\n", error[0] ? error : "?");
    return root;
}

// `failed` is used as a printf format and must hold exactly one %s; it receives the compiler's
// text, or `unknown` when that is empty. The caller owns the shader and gets null on failure.
GpuShader* compile(GpuDevice* d, const char* text, GpuStage stage, GpuRootSignature* root, const char* failed,
                   const char* unknown) {
    char error[kErrorBytes] = "";
    GpuShader* s = gpu_compile_hlsl(d, text, stage, root, error, sizeof error);
    if (!s) std::printf(failed, error[0] ? error : unknown);
    return s;
}

// The part the host pipelines have in common; callers change blend and depth before make_pso sets
// the topology class. The offsets are running sums: three floats of position end at 12, four of
// colour at 28, two of texture coordinates at 36, so the stride must be at least 36 and the code
// that writes host vertices must keep this layout.
GpuPipelineDesc host_pipeline(GpuRootSignature* root, GpuShader* vs, GpuShader* ps) {
    GpuPipelineDesc p{};
    p.root = root, p.vs = vs, p.ps = ps;
    p.inputs[0] = {"POSITION", GPU_VERTEX_FLOAT3, 0};
    p.inputs[1] = {"COLOR", GPU_VERTEX_FLOAT4, 12};
    p.inputs[2] = {"TEXCOORD", GPU_VERTEX_FLOAT2, 28};
    p.input_count = 3;
    p.stride = D3D12_HOST_VERTEX_BYTES;
    p.blend.write_mask = 15;
    p.depth_test = p.depth_write = true;
    p.has_depth = true;
    return p;
}

// Takes the description by value, so setting the class here leaves the caller's copy fit for the
// next one. `failed` is a printf format with one %lX for the error code; null is returned after
// printing it.
GpuPipeline* make_pso(GpuDevice* d, GpuPipelineDesc p, GpuTopologyClass cls, const char* made, const char* failed) {
    p.topology_class = cls;
    uint32_t code = 0;
    GpuPipeline* pso = gpu_pipeline_create(d, p, &code);
    if (pso)
        std::printf("%s\n", made);
    else
        std::printf(failed, static_cast<unsigned long>(code));
    return pso;
}

// Builds the untextured pipelines for triangles, lines and points from one shader pair, then the
// textured one from a second pair. Nothing here stops the bring-up: a pipeline that fails stays
// null in the state, so its user has to test for that.
void host_pipelines(D3d12BackendState& s) {
    GpuShader* vs = compile(s.device, kVsBasic, GPU_STAGE_VERTEX, s.host_root, "[D3D12] VS compile failed: %s\n", "unknown");
    GpuShader* ps = compile(s.device, kPsBasic, GPU_STAGE_PIXEL, s.host_root, "[D3D12] PS compile failed: %s\n", "unknown");
    if (vs && ps) {
        GpuPipelineDesc p = host_pipeline(s.host_root, vs, ps);
        s.pso_triangle = make_pso(s.device, p, GPU_CLASS_TRIANGLE, "[D3D12] Pipeline state created (triangle class)",
                                  "[D3D12] PSO TRIANGLE creation failed (0x%08lX)\n");
        // Readiness hangs on the triangle pipeline alone; a missing line or point pipeline does
        // not clear it.
        s.pipeline_ready = s.pso_triangle != nullptr;
        s.pso_line = make_pso(s.device, p, GPU_CLASS_LINE, "[D3D12] Pipeline state created (line class)",
                              "[D3D12] PSO LINE creation failed (0x%08lX)\n");
        s.pso_point = make_pso(s.device, p, GPU_CLASS_POINT, "[D3D12] Pipeline state created (point class)",
                               "[D3D12] PSO POINT creation failed (0x%08lX)\n");
    }
    // The pipelines are built by now and no longer need the shader objects, and both variables are
    // about to be reused for the textured pair.
    gpu_shader_destroy(vs);
    gpu_shader_destroy(ps);
    vs = compile(s.device, kVsTex, GPU_STAGE_VERTEX, s.host_root, "[D3D12] VS(tex) compile failed: %s\n", "?");
    ps = compile(s.device, kPsTex, GPU_STAGE_PIXEL, s.host_root, "[D3D12] PS(tex) compile failed: %s\n", "?");
    if (vs && ps) {
        GpuPipelineDesc p = host_pipeline(s.host_root, vs, ps);
        // With a coverage of 0.25 and opaque vertex colour, a quarter of the glyph colour is added
        // to three quarters of what is already there.
        p.blend = {true, 5, 6, 1, 2, 6, 1, 15};  // source alpha over; alpha: one, inverse source alpha
        // Glyphs neither test depth nor leave any behind, so they land over earlier draws in
        // submission order. has_depth stays set, as the pipeline still has to match a bound depth
        // buffer.
        p.depth_test = p.depth_write = false;
        s.pso_textured = make_pso(s.device, p, GPU_CLASS_TRIANGLE, "[D3D12] Pipeline state created (textured class)",
                                  "[D3D12] PSO TEX creation failed (0x%08lX)\n");
    }
    gpu_shader_destroy(vs);
    gpu_shader_destroy(ps);
}

// The layout for translated vertex and fragment programs: vertex constants at b0, fragment
// constants at b1, and a table of textures from t0. The two constant buffers are root views, so a
// draw can point them at its own slot without taking a place in the view heap. The order of the
// parameters is what the replay has to bind by.
GpuRootSignature* vp_root(GpuDevice* d) {
    GpuRootSignatureDesc r{};
    r.params[0] = {GPU_ROOT_CBV, GPU_STAGE_VERTEX, GPU_REG_CBV, 0, 0, D3D12_VP_CONST_SLOT_BYTES};
    r.params[1] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, kVpTextures};
    r.params[2] = {GPU_ROOT_CBV, GPU_STAGE_PIXEL, GPU_REG_CBV, 1, 0, D3D12_FRAG_CONST_SLOT_BYTES};
    r.param_count = 3;
    // Unit 0 is the exception, with point filtering and clamping; the loop starts at 1 to leave it
    // so, and units 1 to 15 filter linearly and wrap.
    r.samplers[0] = {0, 0, GPU_STAGE_PIXEL, GPU_FILTER_POINT, GPU_ADDRESS_CLAMP};
    for (uint32_t i = 1; i < kVpSamplers; i++)
        r.samplers[i] = {i, 0, GPU_STAGE_PIXEL, GPU_FILTER_LINEAR, GPU_ADDRESS_WRAP};
    r.sampler_count = kVpSamplers;
    char error[kErrorBytes] = "";
    GpuRootSignature* root = gpu_root_signature_create(d, r, error, sizeof error);
    if (!root) std::printf("[D3D12] VP root sig: %s\n", error);
    return root;
}

// Creates a CPU-writable buffer and hands out its mapped address for later frames to write
// through. When the creation fails both the result and the address are null, so either one can be
// tested.
GpuBuffer* upload(GpuDevice* d, uint64_t bytes, uint8_t** mapped) {
    void* p = nullptr;
    GpuBuffer* b = gpu_buffer_create(d, GPU_HEAP_UPLOAD, bytes, &p);
    *mapped = b ? static_cast<uint8_t*>(p) : nullptr;
    return b;
}

// Fills in the state for the VP path. None of these failures ends the bring-up: the members stay
// null, and init's resource line shows three of them as pointers.
void vp_path(D3d12BackendState& s) {
    s.vp_root = vp_root(s.device);
    std::printf("[VPVB] per-frame vertex buffer: %llu MB (%u verts, x2 parity)%c",
                static_cast<unsigned long long>(kVpVbBytes / kMiB), D3D12_VP_HALF_VERTICES, '\n');
    s.vp_vb = upload(s.device, kVpVbBytes, &s.vp_vertices);
    if (!s.vp_vb) std::printf("[VPVB] ALLOCATION FAILED -- no VP geometry will render%c", '\n');
    std::printf("[VPCB] per-draw constant buffer: %llu MB (%d draws)%c", static_cast<unsigned long long>(kVpCbBytes / kMiB),
                static_cast<int>(D3D12_MAX_RECORDS), '\n');
    s.vp_cb = upload(s.device, kVpCbBytes, &s.vp_constants);
    s.fp_cb = upload(s.device, kFpCbBytes, &s.fp_constants);
}

// Steps from the factory to the fence; false after the message of the step that failed.
bool device_objects(D3d12BackendState& s) {
    // Two flags, because asking for the debug layer does not mean it is installed; the bring-up
    // goes on without it.
    bool debug = env_get("D3D12_DBG") != nullptr, debug_on = false;
    uint32_t code = 0;
    GpuFactory* factory = gpu_factory_create(debug, &debug_on, &code);
    if (debug && debug_on) std::printf("[D3D12] Debug layer enabled\n");
    if (debug && !debug_on)
        std::printf("[D3D12] Debug layer requested but unavailable (0x%08lX) -- install 'Graphics Tools' optional "
                    "feature\n",
                    static_cast<unsigned long>(code));
    if (!factory) {
        char why[kErrorBytes];
        gpu_factory_failure(code, why, sizeof why);
        std::printf("[D3D12] ERROR: %s\n", why);
        return false;
    }
    // The swap chain, depth buffer, command list and fence below are all made from this device, so
    // it has to come first.
    if (!(s.device = make_device(factory))) return false;
    // Set only once a device exists, since d3d12_validation_frame reads this flag to decide
    // whether to drain that device's messages.
    s.debug_on = debug_on;
    // A size the device cannot make: the largest it can, the window showing it fitted.
    if (display_clamp_size(&s.width, &s.height, gpu_device_max_texture_side(s.device)) && s.window &&
        display_window_ops.client_size(s.window, &s.client_w, &s.client_h))
        s.resize_pending = 1;
    // 0 means no window, which is the off-screen case, and the swap chain is then made without
    // one.
    uintptr_t native = s.window ? display_window_ops.native(s.window) : 0;
    s.swapchain = gpu_swapchain_create(s.device, native, s.width, s.height, D3D12_BACK_BUFFERS, &code);
    if (!s.swapchain) {
        std::printf("[D3D12] ERROR: CreateSwapChainForHwnd failed (0x%08lX)\n", static_cast<unsigned long>(code));
        return false;
    }
    // The swap chain says which back buffer is current; the first frame need not assume it is
    // number 0.
    s.frame_index = gpu_swapchain_index(s.swapchain);
    for (uint32_t i = 0; i < D3D12_BACK_BUFFERS; i++)
        s.back_buffers[i] = gpu_swapchain_buffer(s.swapchain, i);
    // It serves the back buffer too: never smaller than the picture.
    s.depth = gpu_texture_create(s.device, GPU_FORMAT_D24S8, std::max(D3D12_DEPTH_SIDE, s.width),
                                 std::max(D3D12_DEPTH_SIDE, s.height), GPU_USAGE_DEPTH_STENCIL,
                                 GPU_STATE_DEPTH_WRITE);
    if (!s.depth) {
        std::printf("[D3D12] Depth buffer creation failed (0x%08lX)\n", 0ul);
        return false;
    }
    std::printf("[D3D12] Depth buffer created (%ux%u D24S8)\n", s.width, s.height);
    // A recording slot per back buffer lets one frame be recorded while the GPU still works
    // through the other.
    s.list = gpu_list_create(s.device, D3D12_BACK_BUFFERS);
    // Starts at 0, like the zeroed fence_values, so no back buffer seems to have work pending
    // before the first signal.
    s.fence = gpu_fence_create(s.device, 0);
    return s.list && s.fence;
}

} // namespace

// Window, device objects and host root signature are required, and failing one returns -1 before
// the ops table is installed, so the method processor is never pointed at a half-built backend.
// What comes after them may fail with a message or a null member. The ops are installed and ready
// is set only at the end.
int32_t d3d12_backend_init(uint32_t width, uint32_t height, const char* title) {
    D3d12BackendState& s = d3d12_backend;
    std::memset(static_cast<void*>(&s), 0, sizeof s);  // too large for a temporary on the ticker's stack
    s.width = width;
    s.height = height;
    std::memcpy(s.clear_color, kInitialClear, sizeof kInitialClear);
    s.present_flag = 1;
    // An unset variable leaves dumping off. Set to 0, 1 or text without a number it gives 24
    // dumps, while 5 gives 5.
    if (const char* dump = env_get("PRISMOTE_DUMP")) {
        s.dump_count = static_cast<uint32_t>(std::strtoul(dump, nullptr, 10));
        if (s.dump_count < kMinDumps) s.dump_count = kRaisedDumps;
    }
    s.dump_skip = env_u32("PRISMOTE_DUMP_SKIP");
    // Cut to the size of the field. Without a title this falls back to the default title, while
    // the window itself gets kDefaultCaption.
    std::snprintf(s.title, sizeof s.title, "%s", title ? title : DISPLAY_DEFAULT_TITLE);
    // RSX_OFFSCREEN: no window; the swap chain is an image of its own.
    if (!env_get("RSX_OFFSCREEN") && !open_window(s, width, height, title)) {
        std::printf("[D3D12] ERROR: Window creation failed\n");
        return -1;
    }
    // The order matters: the root signature needs the device, and the short circuit skips it when
    // device_objects failed.
    if (!device_objects(s) || !(s.host_root = host_root(s.device))) return fail();
    host_pipelines(s);
    s.views = gpu_view_heap_create(s.device, D3D12_VIEW_HEAP_PLACES);
    if (!s.views) std::printf("[D3D12] SRV heap creation failed (0x%08lX)\n", 0ul);
    // Two halves again, so the size is doubled here while the message gives the size of one.
    s.host_vb = upload(s.device, 2ull * D3D12_HOST_VB_BYTES, &s.host_vertices);
    if (s.host_vb) std::printf("[D3D12] Vertex buffer created (%u KB)\n", D3D12_HOST_VB_BYTES / 1024);
    vp_path(s);
    std::printf("[D3D12] VP path resources: rootsig=%p vb=%p cb=%p\n", static_cast<void*>(s.vp_root),
                static_cast<void*>(s.vp_vb), static_cast<void*>(s.vp_cb));
    // Width and height are the state's, not the arguments: device_objects may have reduced them to
    // what the device can make.
    std::printf("[D3D12] Initialization complete (%ux%u, %u buffers, pipeline=%s)\n", s.width, s.height,
                D3D12_BACK_BUFFERS, s.pipeline_ready ? "ready" : "NOT ready");
    // The callbacks' state pointer goes in before the table is handed over, so no call can arrive
    // without it.
    d3d12_backend_ops.user_data = &s;
    rsx_set_backend_ops(&d3d12_backend_ops);
    s.ready = 1;
    // The first frame-rate interval starts now; left at zero it would span the whole time on the
    // display clock.
    s.fps_tick_ms = display_clock_ms();
    std::printf("[D3D12] Backend ready: %ux%u\n", s.width, s.height);
    return 0;
}
