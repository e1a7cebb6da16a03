/*
 * Builds one root signature, one shader pair and two pipeline states that differ only in colour
 * format. The build makes each part from the ones before it and tears down what it made on a
 * failure; the lookup finds a format's state through the same table the build used.
 */
#include "live_draw/pass_pipeline.h"

namespace {

constexpr GpuFormat kFormats[2] = {GPU_FORMAT_RGBA8, GPU_FORMAT_RGBA16F};
constexpr uint32_t kAllChannels = 0xF;

} // namespace

bool ld_pass_pipeline_build(GpuDevice* device, const GpuRootSignatureDesc& root, const char* vs,
                            const char* ps, LdPassPipeline* out, char* error, uint32_t error_size,
                            uint32_t* code) {
    *out = {};
    out->root = gpu_root_signature_create(device, root, error, error_size);
    // Each step runs only if the one before succeeded, so a null `ps` stands for a failure
    // anywhere in the chain.
    if (out->root) out->vs = gpu_compile_hlsl(device, vs, GPU_STAGE_VERTEX, out->root, error, error_size);
    if (out->vs) out->ps = gpu_compile_hlsl(device, ps, GPU_STAGE_PIXEL, out->root, error, error_size);
    bool ok = out->ps != nullptr;
    for (uint32_t i = 0; ok && i < 2; i++) {
        GpuPipelineDesc d{};
        d.root = out->root, d.vs = out->vs, d.ps = out->ps;
        d.topology_class = GPU_CLASS_TRIANGLE;
        d.blend.write_mask = kAllChannels;
        d.cull = GPU_CULL_NONE;
        d.color_format = kFormats[i];
        out->pipeline[i] = gpu_pipeline_create(device, d, code);
        ok = out->pipeline[i] != nullptr;
    }
    // Parts not reached are still null from the reset above and go to the destroy calls as null.
    if (!ok) ld_pass_pipeline_destroy(out);
    return ok;
}

void ld_pass_pipeline_destroy(LdPassPipeline* p) {
    for (GpuPipeline* s : p->pipeline)
        gpu_pipeline_destroy(s);
    gpu_shader_destroy(p->ps);
    gpu_shader_destroy(p->vs);
    gpu_root_signature_destroy(p->root);
    *p = {};
}

int32_t ld_pass_format_index(GpuFormat format) {
    for (int32_t i = 0; i < 2; i++)
        if (kFormats[i] == format) return i;
    return -1;
}

GpuPipeline* ld_pass_pipeline_for(const LdPassPipeline& p, GpuFormat format) {
    int32_t i = ld_pass_format_index(format);
    return i < 0 ? nullptr : p.pipeline[i];
}
