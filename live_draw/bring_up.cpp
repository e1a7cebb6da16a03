/*
 * Brings the Direct3D 12 renderer up on the game's window and records everything in one shared
 * context. Settings are read from the environment first; then each step builds on the one before:
 * factory, device, swap chain, upload rings, command list and fence, root signature, pipelines,
 * and last the flag that marks the renderer as ready. A step that fails ends the bring-up with
 * what was made still in the context, and a later attempt reuses the factory, the device and the
 * first set of rings. Fullscreen wishes are only noted in the context.
 */
#include "live_draw/bring_up.h"

#include <cstdio>
#include <cstring>

#include "display/window_host.h"
#include "live_draw/callbacks.h"
#include "live_draw/context.h"
#include "live_draw/copies.h"
#include "live_draw/depth_snapshot_pass.h"
#include "live_draw/draw_translate.h"
#include "live_draw/fatal.h"
#include "live_draw/gpu_hold.h"
#include "live_draw/gpu_time.h"
#include "live_draw/internal_res.h"
#include "live_draw/present_pacing.h"
#include "live_draw/present_pass.h"
#include "live_draw/present_times.h"
#include "live_draw/render_thread.h"
#include "live_draw/staging.h"
#include "live_draw/swap_chain.h"
#include "live_draw/text_match.h"
#include "live_draw/view.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

LiveDrawContext ld_ctx;
RsxRegisterState ld_rsx_state;

namespace {

// Upper bound of each walk over the adapters; a walk also ends at the first index the factory does
// not report.
constexpr uint32_t kMaxAdapters = 16;
constexpr uint32_t kAdapterText = 64;
constexpr uint32_t kErrorBytes = 512;
// A shift count, not a size: bytes >> 20 gives the megabytes printed in the adapter lines.
constexpr uint32_t kMiB = 20;
// kVertexConstants is a register number, the other three are counts. Vertex textures begin at
// register 16, right after the fragment textures in 0 to 15, and so take 16 to 19.
constexpr uint32_t kVertexConstants = 0, kFragmentTextures = 16, kFragmentSamplers = 16, kVertexTextures = 4;
constexpr uint32_t kVertexTextureBase = 16, kVertexStaticSamplers = 4;

const char kNoDeviceCaption[] = "QVRA Online - Direct3D 12 not available";
const char kNoDeviceText[] =
    "The game needs a graphics card with Direct3D 12 (feature level 11_0 or newer) and a current graphics "
    "driver. Windows found none that works.\n\nInstall the newest driver for your graphics card from AMD, "
    "Intel "
    "or NVIDIA (not only Windows Update) and start the game again. Remote desktop sessions and some virtual "
    "machines cannot run it.";

// The result of the adapter choice. `reason` points at a string literal and is only printed; the
// device passes on to the context.
struct Chosen {
    GpuDevice* device;
    GpuAdapterInfo info;
    const char* reason;
};

// `value` names adapter `index` (a number) or is part of its name, either case.
bool names_adapter(const char* value, uint32_t index, const GpuAdapterInfo& info) {
    // A value that begins with a digit is taken as an index only and never compared with names:
    // "1" means the second adapter.
    if (value[0] >= '0' && value[0] <= '9') return std::strtoul(value, nullptr, 10) == index;
    // Both buffers start zeroed and both loops stop one short of the end, so the folded copies
    // stay terminated for strstr. A wanted name longer than 63 characters is compared by its first
    // 63.
    char want[kAdapterText] = "", name[sizeof info.name] = "";
    for (uint32_t i = 0; value[i] && i + 1 < sizeof want; i++)
        want[i] = ld_fold(value[i]);
    for (uint32_t i = 0; info.name[i] && i + 1 < sizeof name; i++)
        name[i] = ld_fold(info.name[i]);
    return std::strstr(name, want) != nullptr;
}

// `out` is written only when a device was really created, so callers can go on to the next adapter
// after a failure without clearing anything.
bool try_adapter(GpuFactory* f, uint32_t i, const GpuAdapterInfo& info, const char* reason, Chosen* out) {
    uint32_t code = 0;
    GpuDevice* d = gpu_device_create(f, static_cast<int32_t>(i), false, &code);
    if (!d) return false;
    *out = {d, info, reason};
    return true;
}

// Steps 12 and 13 of bring-up: the named adapter, else the first hardware one, else (when asked
// for) a software one. The registry's preference is a Windows setting the seam does not read.
bool choose_adapter(GpuFactory* f, Chosen* out) {
    // Test switch: acts as if no adapter worked, which leads ld_init into its no-device path.
    if (env_get("RSX_TEST_NO_D3D12")) return false;
    GpuAdapterInfo info{};
    const char* named = env_get("RSX_ADAPTER");
    if (named && *named) {
        // "warp" selects by the software flag instead of by name. Either way a matching adapter
        // must also yield a device; if it does not, the walk goes on, since several adapters can
        // match part of a name.
        bool warp = ld_text_is(named, "warp");
        for (uint32_t i = 0; i < kMaxAdapters && gpu_factory_adapter(f, i, false, &info); i++) {
            bool match = warp ? info.software : names_adapter(named, i, info);
            if (match &&
                try_adapter(f, i, info, warp ? "RSX_ADAPTER=warp (software renderer, slow)" : "RSX_ADAPTER",
                            out))
                return true;
        }
        std::fprintf(stderr,
                     "[gpu] RSX_ADAPTER=%s: that adapter cannot run Direct3D 12 here -- using the default\n",
                     named);
    }
    // The default choice takes the first hardware adapter that yields a device, in the order the
    // factory lists them. Software ones are passed over here so that the slow renderer is not
    // picked unnoticed.
    for (uint32_t i = 0; i < kMaxAdapters && gpu_factory_adapter(f, i, false, &info); i++)
        if (!info.software && try_adapter(f, i, info, "the high-performance GPU", out)) return true;
    // Software rendering as a fallback has to be asked for; otherwise the caller learns that there
    // is no device.
    if (!env_get("RSX_TEST_SOFTWARE_FALLBACK")) return false;
    for (uint32_t i = 0; i < kMaxAdapters && gpu_factory_adapter(f, i, false, &info); i++)
        if (info.software &&
            try_adapter(f, i, info, "no graphics card with Direct3D 12 found -- software renderer, very slow",
                        out))
            return true;
    return false;
}

// Resolves the two shader modes and logs them. An unknown value is reported and replaced by a
// default, so a typing error does not stop the start. Of the results only the vertex features are
// kept in the context.
void read_modes() {
    bool unknown = false;
    const char* fp_value = env_get("RSX_FP_CONSTANT_MODE");
    const char* fp = ld_fp_constant_mode(fp_value, &unknown);
    if (unknown)
        std::fprintf(stderr, "[rsx-fp-constants] unknown RSX_FP_CONSTANT_MODE='%s'; using buffered\n",
                     fp_value);
    std::fprintf(
        stderr, "[rsx-fp-constants] mode=%s (startup-selected) d3dcompile_flags1=0x0 d3dcompile_flags2=0x0\n",
        fp);
    const char* vm_value = env_get("RSX_VERTEX_MODE");
    LdVertexMode vm = ld_vertex_mode(vm_value, env_get("RSX_VERTEX_PATH"));
    if (vm.unknown) std::fprintf(stderr, "[rsx-vertex] unknown RSX_VERTEX_MODE='%s'; using C\n", vm_value);
    std::fprintf(stderr, "[rsx-vertex] mode=%s features=0x%X (startup-selected)\n", vm.label, vm.features);
    ld_ctx.vertex_features = vm.features;
}

// The shared root signature of the draw side.
GpuRootSignature* draw_root(GpuDevice* d) {
    // The array position is the root parameter's number, so code that binds by number depends on
    // this order. The two constant buffers are bound directly, the textures and samplers through
    // tables.
    GpuRootSignatureDesc r{};
    r.params[0] = {GPU_ROOT_CBV, GPU_STAGE_VERTEX, GPU_REG_CBV, kVertexConstants, 0, 0};
    r.params[1] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SRV, 0, 0, kFragmentTextures};
    r.params[2] = {GPU_ROOT_TABLE, GPU_STAGE_PIXEL, GPU_REG_SAMPLER, 0, 0, kFragmentSamplers};
    r.params[3] = {GPU_ROOT_TABLE, GPU_STAGE_VERTEX, GPU_REG_SRV, kVertexTextureBase, 0, kVertexTextures};
    r.params[4] = {GPU_ROOT_CBV, GPU_STAGE_PIXEL, GPU_REG_CBV, 1, 0, 0};
    r.param_count = 5;
    // Vertex texture reads use fixed point samplers in registers 0 to 3. The pixel sampler table
    // also starts at 0; the two do not clash because each is visible to its own stage only.
    for (uint32_t i = 0; i < kVertexStaticSamplers; i++)
        r.samplers[i] = {i, 0, GPU_STAGE_VERTEX, GPU_FILTER_POINT, GPU_ADDRESS_CLAMP};
    r.sampler_count = kVertexStaticSamplers;
    char error[kErrorBytes] = "";
    // The error text stays in the local buffer; the caller only sees the null result.
    return gpu_root_signature_create(d, r, error, sizeof error);
}

// Needs scale, vsync and the scene switches to be in the context already. Sizes are the guest's
// after scaling, not the window's.
void print_settings(LiveDrawContext& c) {
    float scale = c.scale;
    uint32_t dw = ld_scaled_size(c.guest_w, scale), dh = ld_scaled_size(c.guest_h, scale);
    std::fprintf(stderr, "[display] internal resolution %s from %s: display buffers %ux%u%s\n",
                 ld_internal_res_label(), ld_internal_res_source(), dw, dh,
                 scale < 1 ? ", full-screen 3D targets scaled below native" : "");
    std::fprintf(stderr, "[display] res_scale=%.3g vsync=%d tearing=%d fullscreen=%s present filter=%s\n",
                 scale, c.vsync ? 1 : 0, c.present.chain_tearing ? 1 : 0,
                 c.exclusive ? "exclusive" : "borderless", c.point_filter ? "point" : "linear");
    // Off wins over the scale. When on, the text depends on whether targets are scaled up: only
    // above 1 do filters read guest-size views.
    std::fprintf(stderr, "[display] stage blur/glow: %s\n",
                 !c.stage_blur ? "off (PS3_STAGE_BLUR): filters read one tap, glow composites skipped"
                 : scale > 1 ? "on (filters read guest-size views of scaled targets)"
                             : "on");
    if (!c.shadows)
        std::fprintf(
            stderr,
            "[display] shadows: off (PS3_SHADOWS): shadow samplers read an empty map, draws into the map "
            "skipped\n");
    if (!c.effects)
        std::fprintf(stderr,
                     "[display] effects: off (PS3_EFFECTS): see-through effects of the 3D scene skipped\n");
}

// Settles the present mode, then the size, then makes the chain and fetches its buffers. Both
// results are in the context before it is handed to ld_make_swap_chain. Returns false only when
// the chain itself cannot be made.
bool make_swap_chain(LiveDrawContext& c) {
    LdPresentInputs in{env_get("RSX_PRESENT_MODE"),
                       env_get("RSX_PRESENT_INTERVAL"),
                       env_get("RSX_TEST_DISPLAY_HZ"),
                       env_get("RSX_FRAME_LATENCY"),
                       c.vsync,
                       false, // tearing is the DXGI factory's to tell; the seam does not ask it
                       env_get("RSX_NO_WAITABLE_SWAPCHAIN") != nullptr};
    c.present = ld_present_mode(in);
    const char* mode = env_get("RSX_PRESENT_MODE");
    // Without RSX_PRESENT_MODE the name is printed as "vsync", as a null pointer must not reach
    // %s.
    std::fprintf(stderr, "[pacing] present mode=%s interval=%u tearing-supported=%d\n", mode ? mode : "vsync",
                 c.present.interval, c.present.chain_tearing ? 1 : 0);
    ld_client_size(c.window, c.guest_w, c.guest_h, &c.client_w, &c.client_h);
    uint32_t code = 0;
    c.swap_chain = ld_make_swap_chain(&c, c.client_w, c.client_h, &code);
    if (!c.swap_chain) return false;
    for (uint32_t i = 0; i < LD_BACK_BUFFERS; i++)
        c.back_buffers[i] = gpu_swapchain_buffer(c.swap_chain, i);
    if (c.present.waitable)
        std::fprintf(stderr, "[pacing] max frame latency %u (waitable swap chain)\n", c.present.max_latency);
    return true;
}

// False when not even one set of upload rings can be made.
bool choose_frames_in_flight(LiveDrawContext& c) {
    // The request and its reason come from the environment and the kind of adapter; what is really
    // used can be lower, see the second set below.
    LdFramesInFlight f =
        ld_frames_in_flight(env_get("RSX_FRAMES_IN_FLIGHT"), env_get("RSX_ASYNC_PRESENT"), c.integrated);
    c.frames_in_flight = f.count;
    // The first ring's buffer serves as the mark that the sets exist. Making them again would
    // overwrite the handles still held here.
    if (c.frame_sets[0].rings[0].buffer) return true; // made by an earlier bring-up of this run
    if (!ld_frame_set_create(c.device, f.count, &c.frame_sets[0])) return false;
    // Failing to make the second set is not an error: the count drops to 1 and the renderer runs
    // with the first set alone. Only the first set is required.
    if (f.count > 1 && !ld_frame_set_create(c.device, f.count, &c.frame_sets[1])) {
        c.frames_in_flight = 1;
        std::fprintf(stderr, "[pacing] frames in flight: 1 (the second set of rings could not be created)\n");
        return true;
    }
    if (f.count == 1)
        std::fprintf(stderr, "[pacing] frames in flight: 1 (%s)\n", f.reason);
    else
        std::fprintf(
            stderr,
            "[pacing] frames in flight: 2 (%s: the next frame is recorded while the GPU draws this one; "
            "RSX_FRAMES_IN_FLIGHT=1 = one)\n",
            f.reason);
    return true;
}

// Puts counters and pacing back to their starting values. ld_init calls it before reading the
// fullscreen settings, because it sets the wish to -1, none, and would otherwise wipe out the wish
// noted there.
void reset_run_state(LiveDrawContext& c) {
    c.last_flipped = c.last_presented = UINT32_MAX;
    c.draws_this_frame = c.draws_last_frame = 0;
    c.present_failures_in_row = 0;
    c.presents = 0;
    c.swapchain_wait_ticks = 0;
    ld_present_times_clear();
    // The whole struct is replaced first and the switch set afterwards; the other way round the
    // setting would be lost.
    ld_pacing = LdPacing{};
    ld_pacing.keep_slow_vsync = env_get("RSX_SLOW_DISPLAY_VSYNC") != nullptr;
    ld_schedule_diag = env_get("RSX_SCHEDULE_DIAG") != nullptr;
    // The display buffers stay: the game may register them before the renderer is up.
    c.fullscreen_wanted.store(-1);
    // Only an epoch that has never been set is raised to 1. One that is already counting keeps its
    // value across bring-ups.
    if (c.surface_epoch == 0) c.surface_epoch = 1;
}

EnvSwitch g_enabled{"RSX_LIVE_DRAW", ENV_SET_NOT_0};

} // namespace

void ld_client_size(uintptr_t window, uint32_t default_w, uint32_t default_h, uint32_t* width,
                    uint32_t* height) {
    // -1 means not looked up yet, 0 no fixed size, 1 a fixed size in the two variables below. The
    // environment is therefore parsed on the first call only, and later changes to it have no
    // effect.
    static int32_t fixed = -1;
    static uint32_t fixed_w, fixed_h;
    if (fixed < 0) fixed = ld_parse_client_size(env_get("RSX_TEST_CLIENT_SIZE"), &fixed_w, &fixed_h) ? 1 : 0;
    *width = default_w, *height = default_h;
    // A fixed test size wins over the real window, which is then not asked at all.
    if (fixed) {
        *width = fixed_w, *height = fixed_h;
        return;
    }
    // The window's size is taken only when both sides are non-zero. A minimised window has an
    // empty client area, and the default then stands in for it.
    uint32_t w = 0, h = 0;
    if (window && ld_window_client_size(&w, &h) && w && h) *width = w, *height = h;
}

// Only leaves a note in `fullscreen_wanted`; the mode does not change inside this call. Any
// non-zero flag is stored as 1, and a later request replaces one not yet taken up.
int32_t ld_request_fullscreen(int32_t flag) {
    if (!ld_ctx.exclusive || !gpu_swapchain_exclusive_available(ld_ctx.swap_chain)) return 0;
    ld_ctx.fullscreen_wanted.exchange(flag ? 1 : 0);
    return 1;
}

int32_t ld_init(uintptr_t window, uint32_t width, uint32_t height, LdGuestResolver resolve, void* context) {
    LiveDrawContext& c = ld_ctx;
    // A second call while the renderer is up changes nothing, not even the window or the resolver.
    if (!g_enabled.on() || c.ready.load()) return 0;
    c.window = window, c.guest_w = width, c.guest_h = height, c.resolve = resolve,
    c.resolve_context = context;
    read_modes();
    reset_run_state(c);
    bool debug = env_get("RSX_D3D_DEBUG") != nullptr;
    uint32_t code = 0;
    // A factory left by an earlier attempt is used again; `debug_on` and `code` are then not
    // written by this call.
    if (!c.factory) c.factory = gpu_factory_create(debug, &c.debug_on, &code);
    if (debug)
        std::fprintf(stderr,
                     c.debug_on ? "[d3d-debug] validation layer enabled\n"
                                : "[d3d-debug] validation layer unavailable hr=0x%08lX\n",
                     static_cast<unsigned long>(code));
    // The seam carries no removed-device data: said once, as the Part's unavailable line.
    std::fprintf(stderr, "[dred] settings unavailable hr=0x%08lX\n", 0ul);
    if (!c.factory) return -1;
    Chosen chosen{};
    // Adapter details are filled in together with the device, so a device kept from an earlier
    // attempt keeps its details too, and `chosen` stays empty.
    if (!c.device) {
        if (!choose_adapter(c.factory, &chosen)) {
            // With this variable set the caller gets -1 instead of the error box. Otherwise the
            // code below goes on to use chosen.device, so it relies on ld_fatal_error not
            // returning.
            if (env_get("RSX_NO_D3D12_FATAL")) return -1;
            ld_fatal_error(LD_EXIT_NO_DEVICE, kNoDeviceCaption, kNoDeviceText);
        }
        c.device = chosen.device;
        c.adapter = chosen.info;
        c.binding_tier = gpu_device_binding_tier(c.device);
        c.integrated = chosen.info.software ? 1 : 0;
        std::fprintf(
            stderr,
            "[gpu] adapter: %s (vendor %04X, %llu MB, feature level %u_%u, resource binding tier %u, heap "
            "tier %u, %s) -- %s\n",
            c.adapter.name, c.adapter.vendor, static_cast<unsigned long long>(c.adapter.dedicated_memory >> kMiB),
            11u, 0u, c.binding_tier, 1u, c.integrated ? "integrated" : "dedicated", chosen.reason);
        sched_note_integrated_gpu(c.integrated == 1, c.adapter.name);
    }
    // Read before the settings are printed and before the depth buffer is made, as both take their
    // sizes from it.
    c.scale = ld_internal_res_scale();
    c.vsync = !ld_starts_0(env_get("PS3_VSYNC"));
    c.exclusive =
        ld_fullscreen_exclusive(env_get("PS3_FULLSCREEN"), env_get("QV_CTL_DIR"), env_get("QV_NET_MODE"));
    // Exclusive mode starts with the wish for fullscreen already noted, replacing the -1 from
    // reset_run_state, unless the window is to stay in the background.
    if (c.exclusive && !env_get("PS3_WINDOW_BACKGROUND")) c.fullscreen_wanted.store(1);
    c.point_filter = ld_text_is(env_get("PS3_PRESENT_FILTER"), "point");
    c.stage_blur = ld_scene_switch(env_get("PS3_STAGE_BLUR"));
    c.shadows = ld_scene_switch(env_get("PS3_SHADOWS"));
    c.effects = ld_scene_switch(env_get("PS3_EFFECTS"));
    print_settings(c);
    if (!make_swap_chain(c)) return -1;
    // Must come before the command list, which is made for `frames_in_flight` sets; this call may
    // still lower that number.
    if (!choose_frames_in_flight(c)) return -1;
    c.list = gpu_list_create(c.device, c.frames_in_flight);
    c.fence = gpu_fence_create(c.device, 0);
    if (!c.list || !c.fence) return -1;
    // The new fence starts at 0, so the counters go back with it. A value remembered from an
    // earlier fence might never be reached by this one, and a wait for it would not end.
    c.fence_value = 0;
    std::memset(c.set_fence, 0, sizeof c.set_fence);
    c.set = 0;
    c.recording = false;
    // One depth format for the renderer's pipelines: D24S8, else D32S8 (the seam picks).
    c.depth_buffer =
        gpu_texture_create(c.device, GPU_FORMAT_D24S8, ld_scaled_size(width, c.scale),
                           ld_scaled_size(height, c.scale), GPU_USAGE_DEPTH_STENCIL, GPU_STATE_DEPTH_WRITE);
    // Made before the pipelines that follow, since a Direct3D 12 pipeline is built against a root
    // signature.
    if (!(c.root_signature = draw_root(c.device))) return -1;
    // The callbacks get the context's address, which stays valid because the context is a global.
    // From here on the register state can call into the renderer.
    RsxRendererCallbacks callbacks = ld_callback_table(&c);
    rsx_state_init(&ld_rsx_state, &callbacks);
    ld_present_pipeline_init(&c);
    // Made here rather than at the first scaled copy: no pipeline is made beside a replay.
    ld_copy_pipeline_init(&c);
    ld_gpu_hold_init(&c);
    ld_gpu_time_init(&c);
    ld_staging_init(&c);
    // After the staging heap: the pass reads and writes views there. Without it draws sampling a
    // zeta buffer read guest memory.
    ld_depth_snapshot_set_ops(&ld_depth_snapshot_pass);
    depth_snapshot_init(&c);
    ld_translate_start(&c);
    std::fprintf(stderr, "[display] adapter: %s (%llu MB)\n", c.adapter.name,
                 static_cast<unsigned long long>(c.adapter.dedicated_memory >> kMiB));
    ld_view_install();
    // Set only after all the steps that can return -1, so a failed attempt leaves it at 0 and
    // ld_init can be called again.
    c.ready.store(1);
    ld_overlap_init(&c);
    return 0;
}
