// Root signatures, D3DCompile and pipeline states, passed straight through.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/d3d12/d3d12_internal.h"

namespace {

// Turns the seam's plain descriptions into Direct3D 12 root signatures, shaders and pipeline
// states. Small mapping functions translate the enums, and the create functions fill zeroed
// Direct3D structs from them, so a field not set here keeps its zero meaning. A pipeline needs a
// root signature and shaders made earlier; it is built from their contents and holds no pointer to
// their wrappers. Failures return null, with a text for root signatures and HLSL and an HRESULT
// for pipelines.
D3D12_SHADER_VISIBILITY visibility(uint32_t stages) {
    switch (stages) {
    case GPU_STAGE_VERTEX:
        return D3D12_SHADER_VISIBILITY_VERTEX;
    case GPU_STAGE_PIXEL:
        return D3D12_SHADER_VISIBILITY_PIXEL;
    // The value is compared whole, so a mix of stages lands here, as does compute, which needs
    // ALL.
    default:
        return D3D12_SHADER_VISIBILITY_ALL;
    }
}

D3D12_DESCRIPTOR_RANGE_TYPE range_type(GpuRegisterClass cls) {
    switch (cls) {
    case GPU_REG_CBV:
        return D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
    case GPU_REG_SAMPLER:
        return D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
    case GPU_REG_UAV:
        return D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    // Any other class is read as a shader resource.
    default:
        return D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    }
}

DXGI_FORMAT vertex_format(GpuVertexFormat f) {
    switch (f) {
    case GPU_VERTEX_FLOAT2:
        return DXGI_FORMAT_R32G32_FLOAT;
    case GPU_VERTEX_FLOAT3:
        return DXGI_FORMAT_R32G32B32_FLOAT;
    case GPU_VERTEX_UINT1:
        return DXGI_FORMAT_R32_UINT;
    case GPU_VERTEX_UINT2:
        return DXGI_FORMAT_R32G32_UINT;
    case GPU_VERTEX_UINT4:
        return DXGI_FORMAT_R32G32B32A32_UINT;
    default:
        return DXGI_FORMAT_R32G32B32A32_FLOAT;
    }
}

// Prefers the blob's own message and uses the fallback without one. The precision stops the read
// at the blob's end, and snprintf cuts the text to fit and terminates it.
void copy_error(char* error, uint32_t size, ID3DBlob* blob, const char* fallback) {
    if (!error || !size) return;
    if (blob)
        std::snprintf(error, size, "%.*s", static_cast<int>(blob->GetBufferSize()),
                      static_cast<const char*>(blob->GetBufferPointer()));
    else
        std::snprintf(error, size, "%s", fallback);
}

} // namespace

// Parameter i of the description becomes root parameter i, so the caller's order is the index used
// when binding on a command list. The counts must fit GPU_MAX_ROOT_PARAMS and
// GPU_MAX_STATIC_SAMPLERS, the sizes of the local arrays.
GpuRootSignature* gpu_root_signature_create(GpuDevice* d, const GpuRootSignatureDesc& desc, char* error,
                                            uint32_t error_size) {
    D3D12_ROOT_PARAMETER params[GPU_MAX_ROOT_PARAMS]{};
    // One range for each parameter, at the same index. The tables point into this array, so it has
    // to live until the signature is serialised.
    D3D12_DESCRIPTOR_RANGE ranges[GPU_MAX_ROOT_PARAMS]{};
    D3D12_STATIC_SAMPLER_DESC samplers[GPU_MAX_STATIC_SAMPLERS]{};
    for (uint32_t i = 0; i < desc.param_count; i++) {
        const GpuRootParam& p = desc.params[i];
        D3D12_ROOT_PARAMETER& r = params[i];
        r.ShaderVisibility = visibility(p.visibility);
        switch (p.kind) {
        case GPU_ROOT_CONSTANTS:
            r.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
            // The count is in 32-bit values: a 4x4 float matrix takes 16.
            r.Constants = {p.reg, p.space, p.count};
            break;
        case GPU_ROOT_CBV:
            r.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
            r.Descriptor = {p.reg, p.space};
            break;
        case GPU_ROOT_SRV:
            r.ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
            r.Descriptor = {p.reg, p.space};
            break;
        case GPU_ROOT_TABLE:
            r.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
            // A table has a single range, so its descriptors are of one class in consecutive
            // registers. With reg 2 and count 4, an SRV table covers t2 to t5 from its slots 0 to
            // 3.
            ranges[i] = {range_type(p.reg_class), p.count, p.reg, p.space,
                         D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
            r.DescriptorTable = {1, &ranges[i]};
            break;
        }
    }
    for (uint32_t i = 0; i < desc.sampler_count; i++) {
        const GpuStaticSampler& s = desc.samplers[i];
        D3D12_STATIC_SAMPLER_DESC& r = samplers[i];
        r.Filter =
            s.filter == GPU_FILTER_LINEAR ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_MIN_MAG_MIP_POINT;
        D3D12_TEXTURE_ADDRESS_MODE a = s.address == GPU_ADDRESS_WRAP ? D3D12_TEXTURE_ADDRESS_MODE_WRAP
                                                                     : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
        r.AddressU = r.AddressV = r.AddressW = a;
        // Left at zero, this would hold sampling to the most detailed mip level.
        r.MaxLOD = D3D12_FLOAT32_MAX;
        r.ShaderRegister = s.reg;
        r.RegisterSpace = s.space;
        r.ShaderVisibility = visibility(s.visibility);
    }
    D3D12_ROOT_SIGNATURE_DESC rd{};
    rd.NumParameters = desc.param_count;
    rd.pParameters = params;
    rd.NumStaticSamplers = desc.sampler_count;
    rd.pStaticSamplers = samplers;
    // Without the input layout flag, a pipeline with vertex inputs is refused. The denied stages
    // are ones no pipeline here sets.
    rd.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT |
               D3D12_ROOT_SIGNATURE_FLAG_DENY_HULL_SHADER_ROOT_ACCESS |
               D3D12_ROOT_SIGNATURE_FLAG_DENY_DOMAIN_SHADER_ROOT_ACCESS |
               D3D12_ROOT_SIGNATURE_FLAG_DENY_GEOMETRY_SHADER_ROOT_ACCESS;
    ID3DBlob *blob = nullptr, *errors = nullptr;
    if (FAILED(D3D12SerializeRootSignature(&rd, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors))) {
        copy_error(error, error_size, errors, "?");
        d3d_release(errors);
        return nullptr;
    }
    d3d_release(errors);
    ID3D12RootSignature* root = nullptr;
    HRESULT hr = d->device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                IID_PPV_ARGS(&root));
    // The serialised form has served its purpose whether or not the call worked.
    blob->Release();
    if (FAILED(hr)) {
        // CreateRootSignature gives no error blob, so a fixed text stands in.
        copy_error(error, error_size, nullptr, "root signature refused");
        return nullptr;
    }
    return new GpuRootSignature{root};
}

void gpu_root_signature_destroy(GpuRootSignature* r) {
    if (!r) return;
    r->root->Release();
    delete r;
}

// The device and root signature are not needed to compile; the signature meets the code when a
// pipeline is made. The entry point must be called main, and a stage other than pixel or compute
// is compiled as a vertex shader.
GpuShader* gpu_compile_hlsl(GpuDevice*, const char* text, GpuStage stage, GpuRootSignature*, char* error,
                            uint32_t error_size) {
    // The texts mark their root constants for the Vulkan path; here the mark is empty.
    const D3D_SHADER_MACRO macros[] = {{"GPU_ROOT_CONSTANTS", ""}, {nullptr, nullptr}};
    ID3DBlob *code = nullptr, *errors = nullptr;
    HRESULT hr = D3DCompile(text, std::strlen(text), "qvra", macros, nullptr, "main",
                            stage == GPU_STAGE_PIXEL     ? "ps_5_0"
                            : stage == GPU_STAGE_COMPUTE ? "cs_5_0"
                                                         : "vs_5_0",
                            0, 0, &code, &errors);
    if (FAILED(hr) || !code) {
        copy_error(error, error_size, errors, "unknown");
        d3d_release(errors);
        d3d_release(code);
        return nullptr;
    }
    // A successful compile can still leave a blob of warnings, which are dropped here.
    d3d_release(errors);
    return new GpuShader{code};
}

void gpu_shader_destroy(GpuShader* s) {
    if (!s) return;
    s->code->Release();
    delete s;
}

// Returns the size needed whether or not it copied, so the caller compares it with its own. For
// 900 bytes of code, a null out or a 512-byte buffer gets 900 back and nothing written. 0 means
// the size does not fit 32 bits.
uint32_t gpu_shader_bytecode(const GpuShader* s, void* out, uint32_t size) {
    uint64_t need = s->code->GetBufferSize();
    if (need > UINT32_MAX) return 0;
    if (out && size >= need) std::memcpy(out, s->code->GetBufferPointer(), need);
    return static_cast<uint32_t>(need);
}

// Direct3D's bytecode starts with its container's mark; the root signature is applied when a
// pipeline is made, so the bytes name none.
GpuShader* gpu_shader_from_bytecode(GpuDevice*, const void* bytes, uint32_t size, GpuStage,
                                    GpuRootSignature*) {
    constexpr uint32_t kContainerHeader = 32;
    // The length comes first so that the comparison stays inside the buffer. Beyond that, the
    // contents are not examined here.
    if (!bytes || size < kContainerHeader || std::memcmp(bytes, "DXBC", 4)) return nullptr;
    ID3DBlob* code = nullptr;
    if (FAILED(D3DCreateBlob(size, &code))) return nullptr;
    // The shader gets its own copy, so the caller's bytes need not outlive the call.
    std::memcpy(code->GetBufferPointer(), bytes, size);
    return new GpuShader{code};
}

// Values in range are cast unchanged, so the seam's compare constants must keep Direct3D's
// numbering. Anything else gives none, which lets each caller pick its default: less-equal for
// depth, always for stencil.
D3D12_COMPARISON_FUNC d3d_compare(uint32_t func, D3D12_COMPARISON_FUNC none) {
    return func >= GPU_COMPARE_NEVER && func <= GPU_COMPARE_ALWAYS ? static_cast<D3D12_COMPARISON_FUNC>(func)
                                                                   : none;
}

namespace {
// The numbers are Direct3D's own, 1 for keep up to 8 for decrement with wrap. A zeroed description
// thus keeps the stencil value.
D3D12_STENCIL_OP stencil_op(uint32_t op) {
    return op >= 1 && op <= 8 ? static_cast<D3D12_STENCIL_OP>(op) : D3D12_STENCIL_OP_KEEP;
}
D3D12_DEPTH_STENCILOP_DESC stencil_face(const GpuStencilFace& f) {
    return {stencil_op(f.fail), stencil_op(f.depth_fail), stencil_op(f.pass),
            d3d_compare(f.func, D3D12_COMPARISON_FUNC_ALWAYS)};
}
} // namespace

// Used both for direct creation and for the pipeline library, so one description gives the same
// result on either path. The result points into inputs, names and the shaders' blobs, which must
// stay alive until the pipeline is made. The two arrays need room for desc.input_count entries.
D3D12_GRAPHICS_PIPELINE_STATE_DESC d3d_pipeline_desc(const GpuPipelineDesc& desc,
                                                     D3D12_INPUT_ELEMENT_DESC* inputs,
                                                     char (*names)[D3D_MAX_SEMANTIC]) {
    for (uint32_t i = 0; i < desc.input_count; i++) {
        // "TEXCOORD0" is the name "TEXCOORD" with index 0.
        std::snprintf(names[i], D3D_MAX_SEMANTIC, "%s", desc.inputs[i].semantic);
        size_t n = std::strlen(names[i]);
        // Walks back over trailing digits. For "TEXCOORD12", n goes from 10 to 8.
        while (n && std::isdigit(static_cast<unsigned char>(names[i][n - 1])))
            n--;
        // Read before the next line cuts the digits off: "12" gives 12. Without digits the rest is
        // empty and the index is 0, as for "POSITION".
        inputs[i].SemanticIndex = static_cast<UINT>(std::strtoul(names[i] + n, nullptr, 10));
        names[i][n] = 0;
        inputs[i].SemanticName = names[i];
        inputs[i].Format = vertex_format(desc.inputs[i].format);
        inputs[i].AlignedByteOffset = desc.inputs[i].offset;
        inputs[i].InputSlotClass = desc.per_instance ? D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA
                                                     : D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA;
        // Direct3D wants 0 here for per-vertex data; 1 moves to the next element with each
        // instance. The choice holds for the whole layout, which reads from slot 0.
        inputs[i].InstanceDataStepRate = desc.per_instance ? 1 : 0;
    }
    D3D12_GRAPHICS_PIPELINE_STATE_DESC p{};
    p.pRootSignature = desc.root->root;
    p.VS = {desc.vs->code->GetBufferPointer(), desc.vs->code->GetBufferSize()};
    p.PS = {desc.ps->code->GetBufferPointer(), desc.ps->code->GetBufferSize()};
    const GpuBlend& b = desc.blend;
    D3D12_RENDER_TARGET_BLEND_DESC& rt = p.BlendState.RenderTarget[0];
    rt.BlendEnable = b.enable;
    // Direct3D needs valid factors even with blending off.
    GpuBlend on =
        b.enable ? b : GpuBlend{false,           D3D12_BLEND_ONE,  D3D12_BLEND_ZERO,   D3D12_BLEND_OP_ADD,
                                D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, b.write_mask};
    rt.SrcBlend = static_cast<D3D12_BLEND>(on.src);
    rt.DestBlend = static_cast<D3D12_BLEND>(on.dst);
    rt.BlendOp = static_cast<D3D12_BLEND_OP>(on.op);
    rt.SrcBlendAlpha = static_cast<D3D12_BLEND>(on.src_alpha);
    rt.DestBlendAlpha = static_cast<D3D12_BLEND>(on.dst_alpha);
    rt.BlendOpAlpha = static_cast<D3D12_BLEND_OP>(on.op_alpha);
    rt.LogicOp = D3D12_LOGIC_OP_NOOP;
    // Four bits, one a channel. It applies with blending off too.
    rt.RenderTargetWriteMask = static_cast<UINT8>(b.write_mask & 0xF);
    // No colour count means one target, and a count above GPU_MAX_TARGETS is cut to it.
    UINT targets = desc.color_count ? desc.color_count : 1;
    if (targets > GPU_MAX_TARGETS) targets = GPU_MAX_TARGETS;
    for (UINT i = 1; i < targets; i++)
        p.BlendState.RenderTarget[i] = rt;
    // Left at zero, the mask would discard all samples and nothing would be drawn.
    p.SampleMask = UINT_MAX;
    p.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
    p.RasterizerState.CullMode = desc.cull == GPU_CULL_BACK    ? D3D12_CULL_MODE_BACK
                                 : desc.cull == GPU_CULL_FRONT ? D3D12_CULL_MODE_FRONT
                                                               : D3D12_CULL_MODE_NONE;
    p.RasterizerState.FrontCounterClockwise = desc.front_ccw;
    // Clamping and clipping are opposites here: with clipping off, depth outside the range is
    // clamped to the viewport's.
    p.RasterizerState.DepthClipEnable = !desc.depth_clamp;
    p.DepthStencilState.DepthEnable = desc.depth_test;
    p.DepthStencilState.DepthWriteMask =
        desc.depth_write ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
    p.DepthStencilState.DepthFunc = d3d_compare(desc.depth_func, D3D12_COMPARISON_FUNC_LESS_EQUAL);
    // Stencil lives in the depth format, so without a depth target it must stay off.
    p.DepthStencilState.StencilEnable = desc.has_depth && desc.stencil.enable;
    p.DepthStencilState.StencilReadMask = desc.stencil.read_mask;
    p.DepthStencilState.StencilWriteMask = desc.stencil.write_mask;
    p.DepthStencilState.FrontFace = stencil_face(desc.stencil.front);
    p.DepthStencilState.BackFace = stencil_face(desc.stencil.back);
    // Has to match the index buffer's width: 0xFFFF for 16-bit indices, 0xFFFFFFFF for 32-bit.
    // Other values turn strip cutting off.
    p.IBStripCutValue = desc.strip_cut == 0xFFFF       ? D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF
                        : desc.strip_cut == 0xFFFFFFFF ? D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFFFFFF
                                                       : D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
    p.InputLayout = {inputs, desc.input_count};
    static const D3D12_PRIMITIVE_TOPOLOGY_TYPE kTypes[] = {D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT,
                                                           D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE,
                                                           D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE};
    // The class is used as an index: 0 for points, 1 for lines, 2 for triangles, and it must stay
    // in that range.
    p.PrimitiveTopologyType = kTypes[desc.topology_class];
    p.NumRenderTargets = targets;
    for (UINT i = 0; i < targets; i++)
        p.RTVFormats[i] = d3d_colour_format(desc.color_format);
    // The same format that d3d_texture_wrap gives its depth views, which the pipeline has to
    // match.
    p.DSVFormat = desc.has_depth ? DXGI_FORMAT_D24_UNORM_S8_UINT : DXGI_FORMAT_UNKNOWN;
    p.SampleDesc.Count = 1;
    return p;
}

GpuPipeline* gpu_pipeline_create(GpuDevice* d, const GpuPipelineDesc& desc, uint32_t* code) {
    D3D12_INPUT_ELEMENT_DESC inputs[GPU_MAX_INPUTS]{};
    char names[GPU_MAX_INPUTS][D3D_MAX_SEMANTIC];
    D3D12_GRAPHICS_PIPELINE_STATE_DESC p = d3d_pipeline_desc(desc, inputs, names);
    ID3D12PipelineState* state = nullptr;
    HRESULT hr = d->device->CreateGraphicsPipelineState(&p, IID_PPV_ARGS(&state));
    if (FAILED(hr)) {
        *code = static_cast<uint32_t>(hr);
        return nullptr;
    }
    return new GpuPipeline{state};
}

// Reports a missing root signature or shader as E_INVALIDARG, since both are dereferenced below.
GpuPipeline* gpu_compute_pipeline_create(GpuDevice* d, GpuRootSignature* root, GpuShader* cs,
                                         uint32_t* code) {
    if (!root || !cs) {
        *code = static_cast<uint32_t>(E_INVALIDARG);
        return nullptr;
    }
    D3D12_COMPUTE_PIPELINE_STATE_DESC p{};
    p.pRootSignature = root->root;
    p.CS = {cs->code->GetBufferPointer(), cs->code->GetBufferSize()};
    ID3D12PipelineState* state = nullptr;
    HRESULT hr = d->device->CreateComputePipelineState(&p, IID_PPV_ARGS(&state));
    if (FAILED(hr)) {
        *code = static_cast<uint32_t>(hr);
        return nullptr;
    }
    return new GpuPipeline{state};
}

// Command lists keep no reference to a pipeline, so the GPU must have finished with it before
// this.
void gpu_pipeline_destroy(GpuPipeline* p) {
    if (!p) return;
    p->state->Release();
    delete p;
}
