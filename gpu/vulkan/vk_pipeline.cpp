// Root signatures as pipeline layouts, pipelines with dynamic rendering, and the draw path.
#include <cstdio>

#include "gpu/vulkan/spirv_pass.h"
#include "gpu/vulkan/vk_internal.h"

namespace {

// Turns root signatures, samplers and pipeline descriptions into Vulkan objects. A root signature
// comes first: its root buffers and static samplers share set 0, each table gets a set of its own
// after that, and root constants become one push range. Pipelines are then built against its
// layout, from copies of the shader words that are linked by semantic for graphics, stripped, and
// wrapped in modules that live just until the pipeline is made. Small translators map the seam's
// numbers to Vulkan's, with a fallback for values they do not list. State the draw path sets per
// list stays dynamic.
VkDescriptorType table_type(GpuRegisterClass cls) {
    switch (cls) {
    case GPU_REG_CBV:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case GPU_REG_SAMPLER:
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    case GPU_REG_UAV:
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    default:
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
}

// One filter serves minification, magnification and mips, and one address mode all three axes; the
// rest goes through vk_make_sampler, so static and heap samplers follow the same rules.
VkSampler make_static_sampler(GpuDevice* d, const GpuStaticSampler& s) {
    GpuSampler desc{s.filter, s.filter, s.filter, s.address, s.address, s.address, 0, 0, 0.0f, 0.0f, 1000.0f};
    return vk_make_sampler(d, desc);
}

// An empty list is valid and gives a layout without bindings, which a root signature with neither
// root buffers nor samplers relies on for its set 0.
VkDescriptorSetLayout make_set(GpuDevice* d, const std::vector<VkDescriptorSetLayoutBinding>& bindings) {
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    vkCreateDescriptorSetLayout(d->device, &info, nullptr, &layout);
    return layout;
}

// The location and offset are chosen by the caller; a format not listed here is read as four
// floats.
VkFormat vertex_format(GpuVertexFormat f) {
    switch (f) {
    case GPU_VERTEX_FLOAT2:
        return VK_FORMAT_R32G32_SFLOAT;
    case GPU_VERTEX_FLOAT3:
        return VK_FORMAT_R32G32B32_SFLOAT;
    case GPU_VERTEX_UINT1:
        return VK_FORMAT_R32_UINT;
    case GPU_VERTEX_UINT2:
        return VK_FORMAT_R32G32_UINT;
    case GPU_VERTEX_UINT4:
        return VK_FORMAT_R32G32B32A32_UINT;
    default:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
}

// Direct3D 12 comparison and stencil-operation numbers are Vulkan's plus one.
VkCompareOp compare_op(uint32_t func, VkCompareOp none) {
    // `none` stands in for 0 and for numbers out of range, so each caller picks its own default. A
    // 4 becomes 3, VK_COMPARE_OP_LESS_OR_EQUAL.
    return func >= GPU_COMPARE_NEVER && func <= GPU_COMPARE_ALWAYS ? static_cast<VkCompareOp>(func - 1)
                                                                   : none;
}
VkStencilOp stencil_op(uint32_t op) {
    // A 3 becomes 2, VK_STENCIL_OP_REPLACE; 0 or anything above 8 keeps the stored value.
    return op >= 1 && op <= 8 ? static_cast<VkStencilOp>(op - 1) : VK_STENCIL_OP_KEEP;
}
VkStencilOpState stencil_face(const GpuStencil& s, const GpuStencilFace& f) {
    // The order is that of VkStencilOpState, with pass before depth fail. Both faces share the
    // masks. The reference of 0 is not used, since the pipeline makes it dynamic and
    // gpu_set_stencil_ref supplies it.
    return {stencil_op(f.fail),
            stencil_op(f.pass),
            stencil_op(f.depth_fail),
            compare_op(f.func, VK_COMPARE_OP_ALWAYS),
            s.read_mask,
            s.write_mask,
            0};
}

// Direct3D 12 blend and blend-op numbers (1-based) as Vulkan's.
VkBlendFactor blend_factor(uint32_t b) {
    // Indexed by the Direct3D number, so positions matter: entry 0 fills the place before the
    // first number, and 12 and 13 fill a gap in the Direct3D numbering. A 5 gives source alpha and
    // a 14 the constant colour that gpu_set_blend_factor sets.
    static const VkBlendFactor kTable[] = {VK_BLEND_FACTOR_ZERO,
                                           VK_BLEND_FACTOR_ZERO,
                                           VK_BLEND_FACTOR_ONE,
                                           VK_BLEND_FACTOR_SRC_COLOR,
                                           VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
                                           VK_BLEND_FACTOR_SRC_ALPHA,
                                           VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                           VK_BLEND_FACTOR_DST_ALPHA,
                                           VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
                                           VK_BLEND_FACTOR_DST_COLOR,
                                           VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
                                           VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
                                           VK_BLEND_FACTOR_ONE,
                                           VK_BLEND_FACTOR_ONE,
                                           VK_BLEND_FACTOR_CONSTANT_COLOR,
                                           VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR};
    // A number of 16 or more has no entry and blends with factor one.
    return b < sizeof kTable / sizeof kTable[0] ? kTable[b] : VK_BLEND_FACTOR_ONE;
}
VkBlendOp blend_op(uint32_t op) {
    // Entry 0 again fills the place before the first number, so an operation left at zero adds, as
    // does one above 5.
    static const VkBlendOp kTable[] = {VK_BLEND_OP_ADD,      VK_BLEND_OP_ADD,
                                       VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                                       VK_BLEND_OP_MIN,      VK_BLEND_OP_MAX};
    return op < sizeof kTable / sizeof kTable[0] ? kTable[op] : VK_BLEND_OP_ADD;
}

// Vulkan wants the code size in bytes, hence the 4 per word. The caller owns the module, tests it
// for null and destroys it once the pipeline has been made.
VkShaderModule module_of(GpuDevice* d, const std::vector<uint32_t>& words) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(d->device, &info, nullptr, &m);
    return m;
}

// FNV-1a over the parameters and samplers in use: their fields are 32-bit words without padding.
uint64_t root_key(const GpuRootSignatureDesc& desc) {
    // Each count goes in before its array, so entries past the count have no effect and the split
    // between parameters and samplers is part of the key. Any change to the order or the constants
    // gives every signature a new key, while shaders already bound carry the old one.
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const void* p, size_t n) {
        for (size_t i = 0; i < n; i++)
            h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001b3ull;
    };
    mix(&desc.param_count, 4);
    mix(desc.params, sizeof(GpuRootParam) * desc.param_count);
    mix(&desc.sampler_count, 4);
    mix(desc.samplers, sizeof(GpuStaticSampler) * desc.sampler_count);
    return h;
}

} // namespace

// The result is used for set layouts and for the push range alike. The equality test adds compute
// for GPU_STAGE_ALL even if that value lacks the compute bit; a visibility with none of the known
// bits that is not GPU_STAGE_ALL gives no stages.
VkShaderStageFlags vk_stages_of(uint32_t visibility) {
    VkShaderStageFlags f = 0;
    if (visibility & GPU_STAGE_VERTEX) f |= VK_SHADER_STAGE_VERTEX_BIT;
    if (visibility & GPU_STAGE_PIXEL) f |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if ((visibility & GPU_STAGE_COMPUTE) || visibility == GPU_STAGE_ALL) f |= VK_SHADER_STAGE_COMPUTE_BIT;
    return f;
}

VkSampler vk_make_sampler(GpuDevice* d, const GpuSampler& s) {
    auto filter = [](GpuFilter f) { return f == GPU_FILTER_LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; };
    auto address = [](GpuAddress a) {
        switch (a) {
        case GPU_ADDRESS_WRAP:
            return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        case GPU_ADDRESS_MIRROR:
            return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        case GPU_ADDRESS_MIRROR_ONCE:
            // This mode depends on Vulkan's mirror-clamp-to-edge sampler feature being enabled on
            // the device.
            return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
        case GPU_ADDRESS_BORDER:
            return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
        default:
            return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        }
    };
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.minFilter = filter(s.min);
    info.magFilter = filter(s.mag);
    info.mipmapMode =
        s.mip == GPU_FILTER_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = address(s.u);
    info.addressModeV = address(s.v);
    info.addressModeW = address(s.w);
    info.mipLodBias = s.lod_bias;
    // Anisotropy of 0 or 1 means off, and the value is held between 1 and 16: 0 gives 1 with the
    // feature disabled, 32 gives 16.
    info.anisotropyEnable = s.anisotropy > 1;
    info.maxAnisotropy = static_cast<float>(s.anisotropy > 16 ? 16 : s.anisotropy > 1 ? s.anisotropy : 1);
    // A compare of 0 makes an ordinary sampler, and the operation set next is then ignored.
    info.compareEnable = s.compare != 0;
    info.compareOp = compare_op(s.compare, VK_COMPARE_OP_ALWAYS);
    info.minLod = s.min_lod;
    // Vulkan requires the maximum not to be below the minimum, so a range of 4 to 2 becomes 4 to
    // 4.
    info.maxLod = s.max_lod < s.min_lod ? s.min_lod : s.max_lod;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkSampler sampler = VK_NULL_HANDLE;
    vkCreateSampler(d->device, &info, nullptr, &sampler);
    return sampler;
}

// Bindings of set 0 are numbered root buffers first, then static samplers; tables take sets 1 and
// up in parameter order. Constants, CBV, table, SRV with two samplers gives CBV binding 0, SRV
// binding 1, samplers 2 and 3, and the table set 1. On failure the text goes to `error`, what was
// made is destroyed and null is returned.
GpuRootSignature* gpu_root_signature_create(GpuDevice* d, const GpuRootSignatureDesc& desc, char* error,
                                            uint32_t error_size) {
    // The braces zero the counts and handles, which the numbering below and the early calls to
    // gpu_root_signature_destroy depend on.
    auto* r = new GpuRootSignature{};
    r->device = d;
    r->desc = desc;
    std::vector<VkDescriptorSetLayoutBinding> set0;
    std::vector<VkPushConstantRange> push;
    uint32_t constants = 0;
    for (uint32_t i = 0; i < desc.param_count; i++) {
        const GpuRootParam& p = desc.params[i];
        if (p.kind == GPU_ROOT_CONSTANTS) {
            // A second one is refused because gpu_set_root_constants ignores the parameter index
            // and pushes at offset 0.
            if (constants++) {
                std::snprintf(error, error_size, "more than one root-constants parameter");
                gpu_root_signature_destroy(r);
                return nullptr;
            }
            // Kept because vkCmdPushConstants must name the same stages as the range in the
            // layout.
            r->push_stages = vk_stages_of(p.visibility);
            push.push_back({r->push_stages, 0, 4 * p.count});
        } else if (vk_root_buffer(p.kind)) {
            // Bindings rise with the parameter index and skip other kinds; bind_root_set uses this
            // map to write descriptors and to order the dynamic offsets.
            r->cbv_binding[i] = r->cbv_count;
            set0.push_back(
                {r->cbv_count++, vk_root_buffer_type(p.kind), 1, vk_stages_of(p.visibility), nullptr});
        }
    }
    for (uint32_t i = 0; i < desc.sampler_count; i++)
        r->samplers.push_back(make_static_sampler(d, desc.samplers[i]));
    // A loop of its own, after all samplers are in: the bindings point into the vector, and a
    // later push_back could move its elements. As the samplers are immutable parts of the layout,
    // bind_root_set writes descriptors for the buffers alone.
    for (uint32_t i = 0; i < desc.sampler_count; i++)
        set0.push_back({r->cbv_count + i, VK_DESCRIPTOR_TYPE_SAMPLER, 1,
                        vk_stages_of(desc.samplers[i].visibility), &r->samplers[i]});
    // Added even when it has no bindings, so that the first table is set 1 in every signature.
    r->sets.push_back(make_set(d, set0));
    for (uint32_t i = 0; i < desc.param_count; i++) {
        const GpuRootParam& p = desc.params[i];
        if (p.kind != GPU_ROOT_TABLE) continue;
        std::vector<VkDescriptorSetLayoutBinding> table;
        // Each place of a table is a binding of its own and not an element of an array: a count of
        // 3 makes bindings 0, 1 and 2, all of the table's one type.
        for (uint32_t k = 0; k < p.count; k++)
            table.push_back({k, table_type(p.reg_class), 1, vk_stages_of(p.visibility), nullptr});
        r->sets.push_back(make_set(d, table));
    }
    r->key = root_key(desc);
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = static_cast<uint32_t>(r->sets.size());
    info.pSetLayouts = r->sets.data();
    info.pushConstantRangeCount = static_cast<uint32_t>(push.size());
    info.pPushConstantRanges = push.data();
    if (vkCreatePipelineLayout(d->device, &info, nullptr, &r->layout) != VK_SUCCESS) {
        std::snprintf(error, error_size, "pipeline layout refused");
        gpu_root_signature_destroy(r);
        return nullptr;
    }
    return r;
}

// Also takes a half-built signature. Set layouts go before the samplers, because they hold them as
// immutable ones. Pipelines keep a plain pointer to their signature and do not own it, and nothing
// here waits for the GPU.
void gpu_root_signature_destroy(GpuRootSignature* r) {
    if (!r) return;
    VkDevice dev = r->device->device;
    if (r->layout) vkDestroyPipelineLayout(dev, r->layout, nullptr);
    for (VkDescriptorSetLayout s : r->sets)
        vkDestroyDescriptorSetLayout(dev, s, nullptr);
    for (VkSampler s : r->samplers)
        vkDestroySampler(dev, s, nullptr);
    delete r;
}

GpuPipeline* gpu_pipeline_create(GpuDevice* d, const GpuPipelineDesc& desc, uint32_t* code) {
    return vk_pipeline_create(d, desc, VK_NULL_HANDLE, nullptr, code);
}

// Returns a pipeline the caller frees with gpu_pipeline_destroy, or null with `code` set; `code`
// is left alone on success. The root signature must be the one the shaders were bound to, and it
// stays the caller's.
GpuPipeline* vk_pipeline_create(GpuDevice* d, const GpuPipelineDesc& desc, VkPipelineCache cache,
                                GpuLibraryHit* hit, uint32_t* code) {
    // Set before any early return, so a failed creation also leaves a defined answer.
    if (hit) *hit = GPU_LIBRARY_UNKNOWN;
    if (!desc.root || !desc.vs || !desc.ps) {
        *code = static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED);
        return nullptr;
    }
    // Stages link by semantic: vertex inputs from the input layout, pixel inputs from the vertex outputs.
    std::vector<uint32_t> vs = desc.vs->words, ps = desc.ps->words;
    // The words above are copies, so the passes below can rewrite them while the shader objects
    // stay fit for other pipelines. Element i of the input layout takes location i.
    std::vector<SpvVarying> layout;
    for (uint32_t i = 0; i < desc.input_count; i++)
        layout.push_back({spv_semantic_key(desc.inputs[i].semantic), i});
    // An empty result means success. The vertex shader goes first, since its outputs are then what
    // the pixel inputs are placed against.
    if (!spv_place_inputs(vs, layout).empty() || !spv_place_inputs(ps, spv_varyings(vs, true)).empty()) {
        *code = static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED);
        return nullptr;
    }
    std::vector<SpvVarying> read = spv_varyings(vs, false); // at their layout places now
    // Vulkan expects a vertex shader that draws points to write the point size.
    if (desc.topology_class == GPU_CLASS_POINT) spv_write_point_size(vs);
    // Stripped after the linking, which needs the semantics still in the words.
    spv_strip_hlsl(vs);
    spv_strip_hlsl(ps);
    VkShaderModule modules[2] = {module_of(d, vs), module_of(d, ps)};
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    for (int i = 0; i < 2; i++) {
        stages[i].module = modules[i];
        stages[i].pName = "main";
    }
    // One buffer at binding 0, the slot gpu_set_vertex_buffer fills. Its step rate holds for the
    // whole layout, so vertex and instance data cannot be mixed.
    VkVertexInputBindingDescription binding{
        0, desc.stride, desc.per_instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
    // Only what the vertex shader reads: Direct3D ignores the rest of the layout.
    std::vector<VkVertexInputAttributeDescription> attributes;
    // With three layout elements of which the shader reads 0 and 2, two attributes come out, still
    // at locations 0 and 2.
    for (uint32_t i = 0; i < desc.input_count; i++)
        for (const SpvVarying& v : read)
            if (v.location == i)
                attributes.push_back({i, 0, vertex_format(desc.inputs[i].format), desc.inputs[i].offset});
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // Without inputs there is no binding either, and a shader can make its vertices from the
    // vertex index alone.
    input.vertexBindingDescriptionCount = desc.input_count ? 1 : 0;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    input.pVertexAttributeDescriptions = attributes.data();
    static const VkPrimitiveTopology kClassTopology[] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
                                                         VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                                         VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Topology is dynamic, so this fixes just the class: a triangle-list pipeline draws triangle
    // strips too. The class indexes the table directly and must be 0, 1 or 2.
    assembly.topology = kClassTopology[desc.topology_class];
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts are fixed here; the rectangles come from the command list.
    viewport.viewportCount = viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = desc.cull == GPU_CULL_BACK    ? VK_CULL_MODE_BACK_BIT
                      : desc.cull == GPU_CULL_FRONT ? VK_CULL_MODE_FRONT_BIT
                                                    : VK_CULL_MODE_NONE;
    // The viewport's negative height keeps Direct3D's orientation, so the front face maps directly.
    raster.frontFace = desc.front_ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;
    // In Vulkan, turning the clamp on also turns off clipping against the near and far planes.
    raster.depthClampEnable = desc.depth_clamp;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // With the depth test off Vulkan writes no depth either, whatever depth_write says.
    depth.depthTestEnable = desc.depth_test;
    depth.depthWriteEnable = desc.depth_write;
    depth.depthCompareOp = compare_op(desc.depth_func, VK_COMPARE_OP_LESS_OR_EQUAL);
    // Stencil only where the target has it, as Direct3D ignores it without a depth-stencil format.
    depth.stencilTestEnable = desc.has_depth && desc.stencil.enable;
    depth.front = stencil_face(desc.stencil, desc.stencil.front);
    depth.back = stencil_face(desc.stencil, desc.stencil.back);
    const GpuBlend& b = desc.blend;
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.blendEnable = b.enable;
    attachment.srcColorBlendFactor = blend_factor(b.src);
    attachment.dstColorBlendFactor = blend_factor(b.dst);
    attachment.colorBlendOp = blend_op(b.op);
    attachment.srcAlphaBlendFactor = blend_factor(b.src_alpha);
    attachment.dstAlphaBlendFactor = blend_factor(b.dst_alpha);
    attachment.alphaBlendOp = blend_op(b.op_alpha);
    attachment.colorWriteMask = b.write_mask & 0xF;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // At least one colour attachment, matching prepare, which drops draws without a colour target.
    // A count of 0 becomes 1, and the upper limit keeps the loop inside the arrays.
    uint32_t targets = desc.color_count ? desc.color_count : 1;
    if (targets > GPU_MAX_TARGETS) targets = GPU_MAX_TARGETS;
    VkPipelineColorBlendAttachmentState attachments[GPU_MAX_TARGETS];
    VkFormat colour_formats[GPU_MAX_TARGETS];
    // All targets share one blend state and one format, so a pipeline cannot mix target formats.
    for (uint32_t i = 0; i < targets; i++)
        attachments[i] = attachment, colour_formats[i] = vk_colour_format(desc.color_format);
    blend.attachmentCount = targets;
    blend.pAttachments = attachments;
    // What is listed here has no value in the pipeline and must be set in the list before a draw.
    // gpu_set_viewport covers the first two, prepare the restart, and the other setters the rest.
    const VkDynamicState dynamic_states[] = {
        VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,    VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = sizeof dynamic_states / sizeof dynamic_states[0];
    dynamic.pDynamicStates = dynamic_states;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = targets;
    rendering.pColorAttachmentFormats = colour_formats;
    // Depth and stencil share the device's one format, as begin_rendering uses one view for both.
    // Without depth both formats stay undefined.
    if (desc.has_depth) rendering.depthAttachmentFormat = rendering.stencilAttachmentFormat = d->depth_format;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = desc.root->layout;
    VkPipelineCreationFeedback whole{}, per_stage[2]{};
    VkPipelineCreationFeedbackCreateInfo feedback{VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO};
    feedback.pPipelineCreationFeedback = &whole;
    feedback.pipelineStageCreationFeedbackCount = 2;
    feedback.pPipelineStageCreationFeedbacks = per_stage;
    // Extends the chain from the create info through the rendering formats to the feedback, which
    // the driver fills during creation.
    rendering.pNext = &feedback;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // A missing module skips the creation call and takes the ordinary failure path below.
    VkResult r = modules[0] && modules[1]
                     ? vkCreateGraphicsPipelines(d->device, cache, 1, &info, nullptr, &pipeline)
                     : VK_ERROR_INVALID_SHADER_NV;
    // The hit bit means something only when the valid bit is set; otherwise the answer stays
    // GPU_LIBRARY_UNKNOWN.
    if (hit && r == VK_SUCCESS && (whole.flags & VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT))
        *hit = whole.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT
                   ? GPU_LIBRARY_HIT
                   : GPU_LIBRARY_MISS;
    // Vulkan no longer needs the modules once creation returns, so they go on success and failure
    // alike.
    for (VkShaderModule m : modules)
        if (m) vkDestroyShaderModule(d->device, m, nullptr);
    if (r != VK_SUCCESS) {
        *code = static_cast<uint32_t>(r);
        return nullptr;
    }
    // The strip cut is kept beside the pipeline, where prepare combines it with the current
    // topology.
    return new GpuPipeline{d, pipeline, desc.root, desc.strip_cut != 0};
}

// Needs no semantic linking, having one stage, and goes through no pipeline cache. A shader of
// another stage is refused before anything is made.
GpuPipeline* gpu_compute_pipeline_create(GpuDevice* d, GpuRootSignature* root, GpuShader* cs,
                                         uint32_t* code) {
    if (!root || !cs || cs->stage != GPU_STAGE_COMPUTE) {
        *code = static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED);
        return nullptr;
    }
    std::vector<uint32_t> words = cs->words;
    spv_strip_hlsl(words);
    VkShaderModule module = module_of(d, words);
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = root->layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult r = module ? vkCreateComputePipelines(d->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline)
                        : VK_ERROR_INVALID_SHADER_NV;
    if (module) vkDestroyShaderModule(d->device, module, nullptr);
    if (r != VK_SUCCESS) {
        *code = static_cast<uint32_t>(r);
        return nullptr;
    }
    return new GpuPipeline{d, pipeline, root, false};
}

// Frees the pipeline but not its root signature. The GPU must have finished with it, as nothing
// here waits.
void gpu_pipeline_destroy(GpuPipeline* p) {
    if (!p) return;
    vkDestroyPipeline(p->device->device, p->pipeline, nullptr);
    delete p;
}
