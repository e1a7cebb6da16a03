/*
 * Collapses the graphics debug layer's repeated messages into one line per text with a count. Each
 * frame drains the device's queue through take() into d3d12_validation_note, which looks the
 * text's hash up in a fixed table and prints it only when new. d3d12_validation_end drains once
 * more and prints the totals.
 */
#include "display/d3d12_validation.h"

#include <cstdio>
#include <cstring>

#include "display/d3d12_backend.h"
#include "gpu/gpu.h"

namespace {

constexpr uint32_t kFnvBasis = 0x811C9DC5u, kFnvPrime = 0x01000193u;

// Hashes the whole line, so texts that differ only past the stored part still get separate
// entries.
uint32_t fnv1a(const char* text) {
    uint32_t h = kFnvBasis;
    for (const char* p = text; *p; p++)
        h = (h ^ static_cast<uint8_t>(*p)) * kFnvPrime;
    return h;
}

D3d12Validation g_validation;

void take(void* context, const char* line) {
    d3d12_validation_note(static_cast<D3d12Validation*>(context), line);
}

} // namespace

void d3d12_validation_note(D3d12Validation* v, const char* line) {
    v->total++;
    uint32_t h = fnv1a(line);
    for (uint32_t i = 0; i < v->kinds; i++)
        if (v->hashes[i] == h) {
            v->counts[i]++;
            return;
        }
    if (v->kinds == D3D12_VALIDATION_KINDS) {
        // The post-increment makes this notice appear once; later new texts only raise total and
        // untracked.
        if (!v->untracked++)
            std::fprintf(stderr,
                         "[D3D12] validation: more than %u different messages; the rest are counted only\n",
                         D3D12_VALIDATION_KINDS);
        return;
    }
    uint32_t i = v->kinds++;
    v->hashes[i] = h;
    v->counts[i] = 1;
    std::snprintf(v->texts[i], sizeof v->texts[i], "%s", line);
    std::fprintf(stderr, "[D3D12] validation: %s\n", line);
}

uint32_t d3d12_validation_drain(D3d12Validation* v, GpuDevice* device) {
    return device ? gpu_device_messages(device, take, v) : 0;
}

void d3d12_validation_summary(const D3d12Validation* v) {
    if (!v->total) return;
    // Texts seen once are left out, having been printed in full already.
    for (uint32_t i = 0; i < v->kinds; i++)
        if (v->counts[i] > 1)
            std::fprintf(stderr, "[D3D12] validation: %u times: %s\n", v->counts[i], v->texts[i]);
    std::fprintf(stderr, "[D3D12] validation: %llu messages, %u different%s\n",
                 static_cast<unsigned long long>(v->total), v->kinds, v->untracked ? " and more" : "");
    std::fflush(stderr);
}

void d3d12_validation_frame() {
    if (d3d12_backend.debug_on) d3d12_validation_drain(&g_validation, d3d12_backend.device);
}

uint64_t d3d12_validation_total() {
    return g_validation.total;
}

void d3d12_validation_end() {
    // Collects what arrived since the last frame, so the totals include it.
    d3d12_validation_frame();
    d3d12_validation_summary(&g_validation);
}
