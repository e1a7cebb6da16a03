#pragma once
// The graphics seam: a small interface shaped after the parts of Direct3D 12 the renderers use.
// gpu/d3d12/ passes it through to Direct3D 12 and DXGI on Windows; gpu/vulkan/ backs it with
// Vulkan 1.3 on Linux. One back end is linked per target. Calls are made from one thread at a
// time (the renderer's), with one exception both back ends hold: while one thread records or
// executes a command list (the live-draw render thread replaying packets), another may create and
// destroy textures and buffers, write mapped buffers and write view heaps that list does not use
// until the two threads have met again. Pipelines (graphics, compute, through a library) and shaders
// taken back from bytecode may be made on any thread at any time.
#include <cstdint>

struct GpuFactory;
struct GpuDevice;
struct GpuFence;
struct GpuCommandList;
struct GpuBuffer;
struct GpuTexture;
struct GpuSwapChain;
struct GpuQueryHeap;
struct GpuRootSignature;
struct GpuShader;
struct GpuPipeline;
struct GpuViewHeap;
struct GpuPipelineLibrary;

// What a wait for the GPU came to. Lost: the device is gone and never finishes anything again.
enum GpuWait : uint32_t {
    GPU_WAIT_DONE,
    GPU_WAIT_TIMED_OUT,
    GPU_WAIT_LOST,
};

enum GpuHeap : uint32_t {
    GPU_HEAP_DEFAULT,  // device memory
    GPU_HEAP_UPLOAD,   // written by the CPU, mapped once
    GPU_HEAP_READBACK, // read by the CPU, mapped once
};

enum GpuFormat : uint32_t {
    GPU_FORMAT_RGBA8,
    GPU_FORMAT_D24S8, // a depth-stencil format: D24S8, or D32S8 where the device lacks it
    GPU_FORMAT_RGBA16F,
    GPU_FORMAT_RGBA32F,
    GPU_FORMAT_R32F,
    GPU_FORMAT_R8,
    GPU_FORMAT_RG8,
    GPU_FORMAT_BC1, // block-compressed: 4 x 4 texels a block, sampled only
    GPU_FORMAT_BC2,
    GPU_FORMAT_BC3,
};
// Bytes a texel of a colour format takes in copies; for a block-compressed format, a block.
constexpr uint32_t gpu_format_bytes(GpuFormat format) {
    switch (format) {
    case GPU_FORMAT_RGBA16F:
        return 8;
    case GPU_FORMAT_RGBA32F:
        return 16;
    case GPU_FORMAT_R8:
        return 1;
    case GPU_FORMAT_RG8:
        return 2;
    case GPU_FORMAT_BC1:
        return 8;
    case GPU_FORMAT_BC2:
    case GPU_FORMAT_BC3:
        return 16;
    default:
        return 4;
    }
}
// Texels a side of a block: 4 for the block-compressed formats, else 1.
constexpr uint32_t gpu_format_block(GpuFormat format) {
    return format == GPU_FORMAT_BC1 || format == GPU_FORMAT_BC2 || format == GPU_FORMAT_BC3 ? 4 : 1;
}

enum GpuState : uint32_t {
    GPU_STATE_PRESENT, // also the state a texture is made in
    GPU_STATE_RENDER_TARGET,
    GPU_STATE_DEPTH_WRITE,
    GPU_STATE_PS_RESOURCE,
    GPU_STATE_COPY_SRC,
    GPU_STATE_COPY_DST,
    GPU_STATE_NPS_RESOURCE, // read by vertex and compute shaders
    GPU_STATE_UAV,          // read and written by compute shaders
    GPU_STATE_COUNT,
};

enum GpuTextureUsage : uint32_t {
    GPU_USAGE_RENDER_TARGET = 1,
    GPU_USAGE_DEPTH_STENCIL = 2,
    GPU_USAGE_SAMPLED = 4, // of a depth-stencil texture: its depth reads as R32F
    GPU_USAGE_STORAGE = 8, // written through unordered-access views
};

enum GpuStage : uint32_t {
    GPU_STAGE_VERTEX = 1,
    GPU_STAGE_PIXEL = 2,
    GPU_STAGE_ALL = 3, // as Direct3D's "all": compute shaders see it too
    GPU_STAGE_COMPUTE = 4,
};

// Register classes: b, t, s and u.
enum GpuRegisterClass : uint32_t { GPU_REG_CBV, GPU_REG_SRV, GPU_REG_SAMPLER, GPU_REG_UAV };

enum GpuRootKind : uint32_t {
    GPU_ROOT_CONSTANTS, // 32-bit values at one b register (at most one such parameter)
    GPU_ROOT_CBV,       // a constant buffer at a GPU address
    GPU_ROOT_TABLE,     // a range of views in a descriptor heap
    GPU_ROOT_SRV,       // a structured buffer at a GPU address (t register)
};

constexpr uint32_t GPU_MAX_ROOT_PARAMS = 8;
constexpr uint32_t GPU_MAX_STATIC_SAMPLERS = 24;

struct GpuRootParam {
    GpuRootKind kind;
    uint32_t visibility;        // GpuStage bits
    GpuRegisterClass reg_class; // tables: the class of their one range
    uint32_t reg, space;
    uint32_t count; // constants: 32-bit values; tables: registers; buffers: bytes read past the address
};

enum GpuFilter : uint32_t { GPU_FILTER_POINT, GPU_FILTER_LINEAR };
enum GpuAddress : uint32_t {
    GPU_ADDRESS_CLAMP,
    GPU_ADDRESS_WRAP,
    GPU_ADDRESS_MIRROR,
    GPU_ADDRESS_MIRROR_ONCE,
    GPU_ADDRESS_BORDER, // transparent black outside
};

struct GpuStaticSampler {
    uint32_t reg, space, visibility;
    GpuFilter filter;
    GpuAddress address;
};

struct GpuRootSignatureDesc {
    GpuRootParam params[GPU_MAX_ROOT_PARAMS];
    uint32_t param_count;
    GpuStaticSampler samplers[GPU_MAX_STATIC_SAMPLERS];
    uint32_t sampler_count;
};

enum GpuTopologyClass : uint32_t { GPU_CLASS_POINT, GPU_CLASS_LINE, GPU_CLASS_TRIANGLE };
enum GpuTopology : uint32_t {
    GPU_TOPOLOGY_UNDEFINED,
    GPU_TOPOLOGY_POINT_LIST,
    GPU_TOPOLOGY_LINE_LIST,
    GPU_TOPOLOGY_LINE_STRIP,
    GPU_TOPOLOGY_TRIANGLE_LIST,
    GPU_TOPOLOGY_TRIANGLE_STRIP,
};
// The UINT forms are read as uint, uint2 or uint4.
enum GpuVertexFormat : uint32_t {
    GPU_VERTEX_FLOAT2,
    GPU_VERTEX_FLOAT3,
    GPU_VERTEX_FLOAT4,
    GPU_VERTEX_UINT1,
    GPU_VERTEX_UINT2,
    GPU_VERTEX_UINT4,
};
enum GpuCull : uint32_t { GPU_CULL_NONE, GPU_CULL_FRONT, GPU_CULL_BACK };

constexpr uint32_t GPU_MAX_INPUTS = 16;
constexpr uint32_t GPU_MAX_TARGETS = 4; // colour targets a pipeline writes at most

struct GpuInputElement {
    const char* semantic; // name with its index, as HLSL writes it: "POSITION", "TEXCOORD0"
    GpuVertexFormat format;
    uint32_t offset;
};

struct GpuBlend {
    bool enable;
    uint32_t src, dst, op, src_alpha, dst_alpha, op_alpha; // Direct3D 12 blend and blend-op numbers
    uint32_t write_mask;                                   // red 1, green 2, blue 4, alpha 8
};

// Comparison functions as Direct3D 12 numbers them: never 1, less 2, equal 3, less-equal 4,
// greater 5, not-equal 6, greater-equal 7, always 8.
constexpr uint32_t GPU_COMPARE_NEVER = 1, GPU_COMPARE_LESS = 2, GPU_COMPARE_LESS_EQUAL = 4,
                   GPU_COMPARE_ALWAYS = 8;
// Stencil operations as Direct3D 12 numbers them: keep 1, zero 2, replace 3, increment-saturate 4,
// decrement-saturate 5, invert 6, increment 7, decrement 8; 0 is keep.
constexpr uint32_t GPU_STENCIL_KEEP = 1, GPU_STENCIL_REPLACE = 3, GPU_STENCIL_INCR = 7;
struct GpuStencilFace {
    uint32_t fail, depth_fail, pass; // operations
    uint32_t func;                   // comparison; 0 is always
};
struct GpuStencil {
    bool enable;
    uint8_t read_mask, write_mask;
    GpuStencilFace front, back;
};

struct GpuPipelineDesc {
    GpuRootSignature* root;
    GpuShader* vs;
    GpuShader* ps;
    GpuInputElement inputs[GPU_MAX_INPUTS];
    uint32_t input_count;
    uint32_t stride;   // bytes a vertex (slot 0)
    bool per_instance; // slot 0 steps once an instance instead of once a vertex
    GpuTopologyClass topology_class;
    GpuBlend blend;
    GpuCull cull;
    bool front_ccw;
    bool depth_test, depth_write;
    bool has_depth;   // a depth-stencil target is bound with it
    bool depth_clamp; // depth clipping off
    uint32_t
        color_count; // colour targets (up to GPU_MAX_TARGETS), each with `blend` and `color_format`; 0 is 1
    GpuFormat color_format;
    uint32_t depth_func; // comparison; 0 is less-equal
    GpuStencil stencil;  // against the device's one depth-stencil format, as `has_depth` says
    // The index that cuts triangle and line strips: 0xFFFF (16-bit indices), 0xFFFFFFFF (32-bit), or 0 for
    // none.
    uint32_t strip_cut;
};

// Copies between textures and buffers use rows aligned to this many bytes.
constexpr uint32_t GPU_ROW_PITCH_ALIGN = 256;

struct GpuAdapterInfo {
    char name[128];
    uint64_t dedicated_memory; // bytes
    bool software;             // a CPU rasteriser
    uint32_t vendor;           // PCI vendor id
};

// ---- factory and device ----
// `debug`: the validation layer; *debug_on tells whether it came up. Null on failure (*code set).
// A factory lives for the process, one for each value of `debug`: the driver stays loaded.
GpuFactory* gpu_factory_create(bool debug, bool* debug_on, uint32_t* code);
// Adapter `index` in order of preference (low power first when asked); false past the last.
bool gpu_factory_adapter(GpuFactory* factory, uint32_t index, bool low_power, GpuAdapterInfo* out);
// On adapter `index` of that order, or the default adapter for -1. Null on failure (*code set).
GpuDevice* gpu_device_create(GpuFactory* factory, int32_t index, bool low_power, uint32_t* code);
void gpu_device_destroy(GpuDevice* device);
// The device's resource binding tier (1-3) where its API has tiers (Direct3D 12); 0 where it has
// none (Vulkan).
uint32_t gpu_device_binding_tier(GpuDevice* device);
// Debug-layer messages queued since the last call, handed to `sink` one line each; their count.
uint32_t gpu_device_messages(GpuDevice* device, void (*sink)(void* context, const char* line), void* context);
// The reason the device was lost, 0 while it works.
uint32_t gpu_device_removed_reason(GpuDevice* device);
// Loses the device on purpose, to test the loss path: later waits and presents report it lost.
// False when the back end cannot.
bool gpu_device_remove_for_test(GpuDevice* device);
// What a loss code of this back end means, as one text ("NAME: what happened"); null for a code
// it does not know.
const char* gpu_loss_text(uint32_t code);

// ---- fences ----
GpuFence* gpu_fence_create(GpuDevice* device, uint64_t initial);
void gpu_fence_destroy(GpuFence* fence);
// Queues a signal to `value` behind the work submitted so far.
bool gpu_fence_signal(GpuDevice* device, GpuFence* fence, uint64_t value);
uint64_t gpu_fence_completed(GpuFence* fence);
GpuWait gpu_fence_wait(GpuFence* fence, uint64_t value, uint32_t timeout_ms);
// The queue holds the work submitted after this until `fence` reaches `value`.
bool gpu_queue_wait(GpuDevice* device, GpuFence* fence, uint64_t value);
// Sets `fence` to `value` from the CPU. Unlike the other calls, any thread may make it at any time.
bool gpu_fence_signal_cpu(GpuFence* fence, uint64_t value);

// ---- resources ----
// Mapped for upload and readback buffers (*mapped), never unmapped.
GpuBuffer* gpu_buffer_create(GpuDevice* device, GpuHeap heap, uint64_t size, void** mapped);
void gpu_buffer_destroy(GpuBuffer* buffer);
// Render targets clear to (0, 0, 0, 0) and depth to 1 as their optimised value.
GpuTexture* gpu_texture_create(GpuDevice* device, GpuFormat format, uint32_t width, uint32_t height,
                               uint32_t usage, GpuState initial);
// The same with `layers` array slices (6 can be viewed as a cube), one mip level each.
GpuTexture* gpu_texture_create_layers(GpuDevice* device, GpuFormat format, uint32_t width, uint32_t height,
                                      uint32_t layers, uint32_t usage, GpuState initial);
void gpu_texture_destroy(GpuTexture* texture);
void gpu_texture_size(const GpuTexture* texture, uint32_t* width, uint32_t* height);

// ---- command lists ----
// One recording target per frame slot; reset begins recording again once its last submission is done.
GpuCommandList* gpu_list_create(GpuDevice* device, uint32_t slots);
void gpu_list_destroy(GpuCommandList* list);
bool gpu_list_reset(GpuCommandList* list, uint32_t slot);
bool gpu_list_close(GpuCommandList* list);
bool gpu_list_execute(GpuDevice* device, GpuCommandList* list);
// The calls a list took since its last reset, as its caller made them: how often the renderers
// change state is theirs to keep low.
struct GpuListCounts {
    uint32_t pipelines, topologies, draws;
};
GpuListCounts gpu_list_counts(const GpuCommandList* list);
void gpu_transition(GpuCommandList* list, GpuTexture* texture, GpuState from, GpuState to);
void gpu_clear_rtv(GpuCommandList* list, GpuTexture* texture, const float rgba[4]);
void gpu_clear_dsv(GpuCommandList* list, GpuTexture* texture, float depth, uint8_t stencil);
// The same inside the rectangle (x, y, w, h) only, clamped to the texture. `texture` is the
// depth-stencil of the targets last set, and the rectangle lies inside the first colour target.
void gpu_clear_dsv_rect(GpuCommandList* list, GpuTexture* texture, float depth, uint8_t stencil, uint32_t x,
                        uint32_t y, uint32_t w, uint32_t h);
// The whole texture into `buffer` at `offset`, rows `pitch` bytes apart (a multiple of GPU_ROW_PITCH_ALIGN).
void gpu_copy_texture_to_buffer(GpuCommandList* list, GpuTexture* texture, GpuBuffer* buffer, uint64_t offset,
                                uint32_t pitch);
// Rows `pitch` bytes apart from `buffer` at `offset` into the whole texture, which is in the copy
// destination state.
void gpu_copy_buffer_to_texture(GpuCommandList* list, GpuBuffer* buffer, uint64_t offset, uint32_t pitch,
                                GpuTexture* texture);
// The same into array slice `layer` only (rows of blocks for a block-compressed format).
void gpu_copy_buffer_to_layer(GpuCommandList* list, GpuBuffer* buffer, uint64_t offset, uint32_t pitch,
                              GpuTexture* texture, uint32_t layer);
void gpu_copy_buffer(GpuCommandList* list, GpuBuffer* dst, uint64_t dst_offset, GpuBuffer* src,
                     uint64_t src_offset, uint64_t size);
// The whole of `src` (copy source state) into `dst` (copy destination state), both of one size and format.
void gpu_copy_texture(GpuCommandList* list, GpuTexture* dst, GpuTexture* src);

// ---- partial copies ----
// The part of `want` texels from `at` that lies inside a side of `side` texels.
constexpr uint32_t gpu_cut_extent(uint32_t at, uint32_t want, uint32_t side) {
    return at >= side ? 0 : want < side - at ? want : side - at;
}
// The box (x, y, w, h) of `src` (copy source state) to (dx, dy) of `dst` (copy destination state),
// both of one format; the box is cut to both textures, and nothing is copied when it leaves either.
void gpu_copy_texture_box_to(GpuCommandList* list, GpuTexture* dst, uint32_t dx, uint32_t dy, GpuTexture* src,
                             uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// The same to (0, 0) of `dst`.
inline void gpu_copy_texture_box(GpuCommandList* list, GpuTexture* dst, GpuTexture* src, uint32_t x,
                                 uint32_t y, uint32_t w, uint32_t h) {
    gpu_copy_texture_box_to(list, dst, 0, 0, src, x, y, w, h);
}
// A w x h region of rows `pitch` bytes apart from `buffer` at `offset` into the top-left corner of
// `texture` (copy destination state), cut to the texture.
void gpu_copy_buffer_region(GpuCommandList* list, GpuBuffer* buffer, uint64_t offset, uint32_t pitch,
                            uint32_t w, uint32_t h, GpuTexture* texture);

// ---- shaders and pipelines ----
// Null on failure, with the reason in `error` (a register no parameter holds is named there).
GpuRootSignature* gpu_root_signature_create(GpuDevice* device, const GpuRootSignatureDesc& desc, char* error,
                                            uint32_t error_size);
void gpu_root_signature_destroy(GpuRootSignature* root);
// HLSL with entry point "main"; registers resolve through `root`. Null on failure (reason in `error`).
GpuShader* gpu_compile_hlsl(GpuDevice* device, const char* text, GpuStage stage, GpuRootSignature* root,
                            char* error, uint32_t error_size);
void gpu_shader_destroy(GpuShader* shader);
GpuPipeline* gpu_pipeline_create(GpuDevice* device, const GpuPipelineDesc& desc, uint32_t* code);
void gpu_pipeline_destroy(GpuPipeline* pipeline);
// A compute shader (stage GPU_STAGE_COMPUTE) with its root signature. Null on failure (*code set).
GpuPipeline* gpu_compute_pipeline_create(GpuDevice* device, GpuRootSignature* root, GpuShader* cs,
                                         uint32_t* code);

// ---- shader bytecode ----
// A compiled shader as bytes that gpu_shader_from_bytecode takes back: Direct3D's bytecode, or on
// Vulkan the SPIR-V after the binding pass under a header naming the stage and the root signature.
// The size it takes; copied into `out` only when `size` holds it.
uint32_t gpu_shader_bytecode(const GpuShader* shader, void* out, uint32_t size);
// Null when the bytes are no shader of `stage`, or (Vulkan) were bound through another root
// signature than one like `root`.
GpuShader* gpu_shader_from_bytecode(GpuDevice* device, const void* bytes, uint32_t size, GpuStage stage,
                                    GpuRootSignature* root);

// ---- pipeline library ----
// Direct3D 12's pipeline library; on Vulkan a pipeline cache. `bytes` (may be null, `size` 0 for
// a new one) are a serialised library the back end takes or refuses: null, *code set, when it was
// made by another driver or adapter (or the back end has none).
GpuPipelineLibrary* gpu_pipeline_library_create(GpuDevice* device, const void* bytes, uint64_t size,
                                                uint32_t* code);
void gpu_pipeline_library_destroy(GpuPipelineLibrary* library);
// Whether a pipeline came out of the library: Direct3D 12 finds it by name; Vulkan has no lookup
// by name and answers what creation feedback reports, or unknown.
enum GpuLibraryHit : uint32_t { GPU_LIBRARY_MISS, GPU_LIBRARY_HIT, GPU_LIBRARY_UNKNOWN };
// The pipeline of `desc` through the library, stored there under `name` when it was not in it.
GpuPipeline* gpu_pipeline_create_in(GpuPipelineLibrary* library, const GpuPipelineDesc& desc,
                                    const char* name, GpuLibraryHit* hit, uint32_t* code);
// Bytes the library serialises to, and the serialisation into `out` (false when `size` is short).
uint64_t gpu_pipeline_library_size(GpuPipelineLibrary* library);
bool gpu_pipeline_library_serialize(GpuPipelineLibrary* library, void* out, uint64_t size);

// ---- shader views ----
enum GpuViewDimension : uint32_t { GPU_VIEW_2D, GPU_VIEW_CUBE };
// Component mappings as Direct3D 12 encodes them: three bits a component (R lowest), each naming
// the source component 0-3 or the constants 0 (4) and 1 (5), and bit 12 set.
constexpr uint32_t GPU_MAPPING_ZERO = 4, GPU_MAPPING_ONE = 5;
constexpr uint32_t gpu_mapping(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return (r & 7) | (g & 7) << 3 | (b & 7) << 6 | (a & 7) << 9 | 1u << 12;
}
constexpr uint32_t GPU_MAPPING_IDENTITY = gpu_mapping(0, 1, 2, 3);
// One shader-resource view: of `texture` (null: a view that reads zeros) in `format`, all of its
// one mip level, a cube over six slices or a 2D view of slice 0.
struct GpuView {
    GpuTexture* texture;
    GpuFormat format;
    GpuViewDimension dimension;
    uint32_t mapping;
};
// A shader-visible heap of `count` places, each holding a null 2D view at start.
GpuViewHeap* gpu_view_heap_create(GpuDevice* device, uint32_t count);
void gpu_view_heap_destroy(GpuViewHeap* heap);
// Writes `view` into place `index` (ignored past the heap). A cube view of a texture of fewer than
// six slices is a null view. A place whose texture is destroyed is written again before a draw
// reads it.
void gpu_write_view(GpuViewHeap* heap, uint32_t index, const GpuView& view);
// An unordered-access view of `texture` (made with GPU_USAGE_STORAGE, kept in GPU_STATE_UAV while
// read) in `format` into place `index`, for tables of u registers.
void gpu_write_uav(GpuViewHeap* heap, uint32_t index, GpuTexture* texture, GpuFormat format);
// Sampler descriptors, for tables of s registers; a table of samplers holds GPU_SAMPLER_TABLE.
constexpr uint32_t GPU_SAMPLER_TABLE = 16;
struct GpuSampler {
    GpuFilter min, mag, mip;
    GpuAddress u, v, w;
    uint32_t anisotropy; // 0 or 1: off; at most 16
    uint32_t compare;    // comparison of a shadow sampler; 0: none
    float lod_bias, min_lod, max_lod;
};
constexpr GpuSampler GPU_SAMPLER_POINT_CLAMP{GPU_FILTER_POINT,
                                             GPU_FILTER_POINT,
                                             GPU_FILTER_POINT,
                                             GPU_ADDRESS_CLAMP,
                                             GPU_ADDRESS_CLAMP,
                                             GPU_ADDRESS_CLAMP,
                                             0,
                                             0,
                                             0.0f,
                                             0.0f,
                                             1000.0f};
// A shader-visible heap of `count` samplers, each GPU_SAMPLER_POINT_CLAMP at start.
GpuViewHeap* gpu_sampler_heap_create(GpuDevice* device, uint32_t count);
void gpu_write_sampler(GpuViewHeap* heap, uint32_t index, const GpuSampler& sampler);
// Table parameter `param` of the bound root signature reads places `base` onwards of `heap` (a
// view heap or, for a table of s registers, a sampler heap).
void gpu_set_root_table(GpuCommandList* list, uint32_t param, GpuViewHeap* heap, uint32_t base);

// ---- drawing ----
// Targets for the draws that follow (depth may be null); viewport and scissor cover the first.
void gpu_set_render_targets(GpuCommandList* list, GpuTexture* color, GpuTexture* depth);
// Up to GPU_MAX_TARGETS colour targets of one size, drawn into as SV_Target0 onwards.
void gpu_set_render_targets_n(GpuCommandList* list, GpuTexture* const* colors, uint32_t count,
                              GpuTexture* depth);
void gpu_set_viewport(GpuCommandList* list, float x, float y, float w, float h);
// Narrows the draws that follow to the rectangle (x, y, w, h); set after the viewport, which resets it.
void gpu_set_scissor(GpuCommandList* list, int32_t x, int32_t y, uint32_t w, uint32_t h);
// Root parameters set afterwards belong to `root`; a new root signature forgets the old ones.
void gpu_set_root_signature(GpuCommandList* list, GpuRootSignature* root);
void gpu_set_pipeline(GpuCommandList* list, GpuPipeline* pipeline);
void gpu_set_topology(GpuCommandList* list, GpuTopology topology);
void gpu_set_root_constants(GpuCommandList* list, uint32_t param, const void* values, uint32_t count);
// Root constant buffer `param` at `offset` bytes into `buffer` (a multiple of 256).
void gpu_set_root_cbv(GpuCommandList* list, uint32_t param, GpuBuffer* buffer, uint64_t offset);
// Root structured buffer `param` at `offset` bytes into `buffer` (a multiple of 256).
void gpu_set_root_srv(GpuCommandList* list, uint32_t param, GpuBuffer* buffer, uint64_t offset);
void gpu_set_vertex_buffer(GpuCommandList* list, GpuBuffer* buffer, uint64_t offset, uint32_t stride);
void gpu_draw(GpuCommandList* list, uint32_t vertices, uint32_t first);
// `instances` times vertices 0..vertices-1; a per-instance slot 0 starts at its first record.
void gpu_draw_instanced(GpuCommandList* list, uint32_t vertices, uint32_t instances);
enum GpuIndexFormat : uint32_t { GPU_INDEX_16, GPU_INDEX_32 };
void gpu_set_index_buffer(GpuCommandList* list, GpuBuffer* buffer, uint64_t offset, GpuIndexFormat format);
// `indices` indices from `first`, each added to `base_vertex`.
void gpu_draw_indexed(GpuCommandList* list, uint32_t indices, uint32_t first, int32_t base_vertex);
// The stencil reference and the blend factor the draws that follow use.
void gpu_set_stencil_ref(GpuCommandList* list, uint32_t ref);
void gpu_set_blend_factor(GpuCommandList* list, const float rgba[4]);

// ---- compute ----
// Compute bindings are kept apart from the draws': setting them changes none of the draws' state.
void gpu_set_compute_root_signature(GpuCommandList* list, GpuRootSignature* root);
void gpu_set_compute_pipeline(GpuCommandList* list, GpuPipeline* pipeline);
void gpu_set_compute_root_table(GpuCommandList* list, uint32_t param, GpuViewHeap* heap, uint32_t base);
void gpu_set_compute_root_constants(GpuCommandList* list, uint32_t param, const void* values, uint32_t count);
void gpu_dispatch(GpuCommandList* list, uint32_t x, uint32_t y, uint32_t z);
// Writes through unordered-access views of `texture` before this are seen by what comes after.
void gpu_uav_barrier(GpuCommandList* list, GpuTexture* texture);

// ---- timestamps ----
GpuQueryHeap* gpu_query_heap_create(GpuDevice* device, uint32_t count);
void gpu_query_heap_destroy(GpuQueryHeap* heap);
void gpu_timestamp(GpuCommandList* list, GpuQueryHeap* heap, uint32_t index);
// Ticks of queries first..first+count-1 into `buffer` at `offset`, eight bytes each.
void gpu_resolve_timestamps(GpuCommandList* list, GpuQueryHeap* heap, uint32_t first, uint32_t count,
                            GpuBuffer* buffer, uint64_t offset);
uint64_t gpu_timestamp_frequency(GpuDevice* device); // ticks a second

// ---- swap chain ----
// A rectangle of a window's client area, in pixels from its top left.
struct GpuRect {
    int32_t x, y;
    uint32_t w, h;
};
// On the window's native handle (0: off screen, an image read back by tests and dumps), `buffers`
// RGBA8 back buffers of width x height that present stretches over the whole window until the
// first resize.
GpuSwapChain* gpu_swapchain_create(GpuDevice* device, uintptr_t window, uint32_t width, uint32_t height,
                                   uint32_t buffers, uint32_t* code);
void gpu_swapchain_destroy(GpuSwapChain* chain);
// Stops showing frames, for the end of the run: a thread that shows them for the chain has ended
// when this returns, and later presents only move to the next back buffer.
void gpu_swapchain_stop(GpuSwapChain* chain);
GpuTexture* gpu_swapchain_buffer(GpuSwapChain* chain, uint32_t index);
uint32_t gpu_swapchain_index(GpuSwapChain* chain);
// Shows the current back buffer (in the present state) and moves to the next; false when the device is lost.
bool gpu_swapchain_present(GpuDevice* device, GpuSwapChain* chain, uint32_t interval);
// How a chain paces its presents, fixed at creation.
struct GpuSwapChainPacing {
    bool allow_tearing;   // presents of interval 0 may show a frame mid-refresh
    uint32_t max_latency; // frames queued before gpu_swapchain_latency_wait holds; 0: no such wait
};
GpuSwapChain* gpu_swapchain_create_paced(GpuDevice* device, uintptr_t window, uint32_t width, uint32_t height,
                                         uint32_t buffers, const GpuSwapChainPacing& pacing, uint32_t* code);
// With interval 0 on a chain made to allow tearing, the frame is shown at once, mid-refresh.
constexpr uint32_t GPU_PRESENT_TEARING = 1;
bool gpu_swapchain_present_flags(GpuDevice* device, GpuSwapChain* chain, uint32_t interval, uint32_t flags);
// Waits at most `timeout_ms` until the chain takes another frame without going over its latency:
// Direct3D 12 waits on the chain's frame-latency object, Vulkan until the window's side took the
// frame handed before. True at once off screen or without a latency; false on a timeout.
bool gpu_swapchain_latency_wait(GpuSwapChain* chain, uint32_t timeout_ms);
struct GpuPresentStatistics {
    uint32_t present_count, present_refresh_count, sync_refresh_count;
    int64_t sync_qpc;
};
// The window system's count of shown frames; false when unavailable (off screen, before the first
// frame shown, or always on Vulkan, whose window system does not say).
bool gpu_swapchain_statistics(GpuSwapChain* chain, GpuPresentStatistics* out);
// Exclusive fullscreen: whether the back end has it (Direct3D 12 on screen; never on Vulkan),
// entering or leaving it (`*code` the result), and whether the chain still holds it (the system may
// take it away); the state is 0 windowed, 1 exclusive, -1 when it cannot be read.
bool gpu_swapchain_exclusive_available(GpuSwapChain* chain);
bool gpu_swapchain_set_exclusive(GpuSwapChain* chain, bool on, uint32_t* code);
int32_t gpu_swapchain_exclusive_state(GpuSwapChain* chain);
// The window's client area is now width x height: from the next present on, the window's own
// images are made again at that size (by the thread that shows them) and the back buffers (whose
// size stays) are scaled into `picture` with black around it. Off screen only the sizes are kept.
// Called between presents, on the thread that presents; false when the device is lost.
bool gpu_swapchain_resize(GpuDevice* device, GpuSwapChain* chain, uint32_t width, uint32_t height,
                          const GpuRect& picture);
// The largest side of a texture the device makes.
uint32_t gpu_device_max_texture_side(GpuDevice* device);
// The graphics interface the back end drives, as the user knows it ("Direct3D 12", "Vulkan").
const char* gpu_api_name();
// What a failed gpu_factory_create (`code`) means to the user, as one line without the newline:
// what is missing and, where it can be, how to get it.
void gpu_factory_failure(uint32_t code, char* out, uint32_t size);
