#pragma once
// A full-screen pass over a live surface: its root signature, shaders, and one pipeline state for
// each colour format a live surface has.
#include <cstdint>

#include "gpu/gpu.h"

struct LdPassPipeline {
    GpuRootSignature* root;
    GpuShader* vs;
    GpuShader* ps;
    GpuPipeline* pipeline[2]; // RGBA8, RGBA16F targets
};
// False when a part cannot be made: then nothing is kept, and the reason is in `error` and *code.
bool ld_pass_pipeline_build(GpuDevice* device, const GpuRootSignatureDesc& root, const char* vs,
                            const char* ps, LdPassPipeline* out, char* error, uint32_t error_size,
                            uint32_t* code);
void ld_pass_pipeline_destroy(LdPassPipeline* p);
// The place of `format`'s state in `pipeline`; -1 for a format without one.
int32_t ld_pass_format_index(GpuFormat format);
// The state drawing into a target of `format`; null for a format without one.
GpuPipeline* ld_pass_pipeline_for(const LdPassPipeline& p, GpuFormat format);
