// Per-frame reports of guest memory and of the renderer's buffers. Every read stays inside guest
// memory: what lies outside is not read.
#include "display/renderer/frame_reports.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "display/renderer/replay.h"
#include "display/renderer/replay_settings.h"
#include "display/renderer/state.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Prints optional diagnostics about guest memory and the renderer's buffers to stderr, each behind
// its own environment setting and a cap on how often it prints. d3d12_frame_reports runs the four
// per-frame reports in turn on the state in d3d12_backend, while d3d12_iq_messages separately
// passes the device's messages to iq_line. The caps are atomic counters handed to report_turn, and
// the VRAM scan also keeps the previous pass's block hashes so that it can tell what changed.
constexpr int kPeekFrames = 6, kScanLines = 6, kBudgetFrames = 40, kIqFrames = 3, kIqMessages = 80;
constexpr double kPeekLimit = 1e30;
constexpr uint32_t kScanBlocks = 512, kScanBlockBytes = 0x10000, kScanStep = 61;
constexpr uint32_t kScanDefaultBase = 0xC6000000;
constexpr uint32_t kFnvBasis = 0x811C9DC5u, kFnvPrime = 16777619u;
constexpr uint32_t kIqVertices = 3, kIqRecords = 3;

std::atomic<int> g_peek_frames{0}, g_scan_lines{0}, g_budget_frames{0}, g_iq_frames{0}, g_iq_messages{0};
EnvSwitch g_vramscan{"VRAMSCAN", ENV_SET_NOT_0};
EnvSwitch g_budget{"FRAME_BUDGET", ENV_SET_NOT_0};
EnvSwitch g_iq{"D3D12_IQ", ENV_SET_NOT_0};

float be_float(const uint8_t* p) {
    // Guest words are big-endian: the bytes 3F 80 00 00 assemble to 0x3F800000, which is 1.0.
    uint32_t w = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

void mempeek() {
    uint32_t addr;
    int32_t n;
    // The turn is asked for last, so frames without a usable setting or without guest memory don't
    // claim one.
    if (!vm_base || !d3d12_parse_mempeek(env_get("MEMPEEK"), &addr, &n) ||
        !report_turn(g_peek_frames, kPeekFrames))
        return;
    uint32_t nonzero = 0;
    double lo = 0, hi = 0;
    bool any = false;
    // The address is computed in 64 bits, so a range near the top of the 32-bit space can't wrap
    // to low memory. The loop ends at the first word outside guest space, though the line still
    // prints the n that was asked for.
    for (int32_t i = 0; i < n && vm_in_guest_space(uint64_t{addr} + 4ull * i, 4); i++) {
        float f = be_float(vm_base + addr + 4ull * i);
        if (f != 0) nonzero++;
        // Written as a negated "less than" so that NaN is rejected along with infinities and huge
        // values. Such words still count as nonzero, but they would spoil the range.
        if (!(std::fabs(f) < kPeekLimit)) continue;
        // The first accepted value sets both ends. For 2 and then -1 the range goes from [2, 2] to
        // [-1, 2]. With no accepted value it stays 0..0.
        lo = any && lo < f ? lo : f, hi = any && hi > f ? hi : f, any = true;
    }
    std::fprintf(stderr, "[MEMPEEK] 0x%08X n=%d nonzero=%u range[%g..%g]%c", addr, n, nonzero, lo, hi, '\n');
}

void vramscan() {
    static uint32_t hashes[kScanBlocks];
    static bool have = false;
    if (!g_vramscan.on() || !vm_base) return;
    uint32_t base = d3d12_parse_number(env_get("VRAMSCAN_BASE"), kScanDefaultBase);
    std::string changed;
    uint32_t count = 0;
    for (uint32_t k = 0; k < kScanBlocks; k++) {
        // The 512 blocks of 64 KiB cover 32 MiB from the base. A block outside guest memory hashes
        // to 0 on each pass, so it doesn't show up as changed.
        uint32_t h = d3d12_vram_block_hash(uint64_t{base} + uint64_t{k} * kScanBlockBytes);
        if (have && h != hashes[k]) {
            // The largest offset, " +0x1FF0000", is 11 characters plus the terminator, so 16 bytes
            // are enough.
            char part[16];
            std::snprintf(part, sizeof part, " +0x%X", k * kScanBlockBytes);
            changed += part;
            count++;
        }
        // Stored on each pass, so a change is measured against the previous scan and not against
        // the first one.
        hashes[k] = h;
    }
    // The first scan has nothing to compare with and only fills the table. Later scans print even
    // when no block changed, and that line uses up a turn too.
    if (have && report_turn(g_scan_lines, kScanLines))
        std::fprintf(stderr, "[VRAMSCAN] base=0x%08X %u/512 blocks changed:%s%c", base, count,
                     changed.c_str(), '\n');
    have = true;
}

void budget(const D3d12BackendState& b) {
    // Frames without such draws return before asking for a turn, so the 40 lines go to frames that
    // have figures to show.
    if (!g_budget.on() || !b.vp_draws || !report_turn(g_budget_frames, kBudgetFrames)) return;
    std::fprintf(
        stderr,
        "[BUDGET] frame: requested %llu verts / %llu draws, buffer holds %u verts, %llu draws truncated%c",
        static_cast<unsigned long long>(b.vp_requested), static_cast<unsigned long long>(b.vp_draws),
        D3D12_VP_HALF_VERTICES, static_cast<unsigned long long>(b.vp_truncated), '\n');
}

void iq_frame(const D3d12BackendState& b) {
    if (!g_iq.on() || !report_turn(g_iq_frames, kIqFrames)) return;
    float m[16];
    bool have = d3d12_host_mvp(m);
    std::fprintf(stderr, "[D3D12-DBG] have_mvp=%d draw_count=%u vb_offset=%u\n", have ? 1 : 0, b.record_count,
                 b.host_write_offset);
    std::fprintf(stderr,
                 "[D3D12-DBG] mvp rows: [%.2f %.2f %.2f %.2f][%.2f %.2f %.2f %.2f][%.2f %.2f %.2f %.2f][%.2f "
                 "%.2f %.2f "
                 "%.2f]\n",
                 m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13],
                 m[14], m[15]);
    // Takes the half that vp_parity names at the time of the call. The capture manifest takes the
    // opposite half because it runs after the parity has flipped.
    const uint8_t* half =
        b.host_vertices ? b.host_vertices + uint64_t{b.vp_parity & 1} * D3D12_HOST_VB_BYTES : nullptr;
    for (uint32_t i = 0; i < kIqVertices && half; i++) {
        D3d12HostVertex v;
        std::memcpy(&v, half + uint64_t{i} * D3D12_HOST_VERTEX_BYTES, sizeof v);
        std::fprintf(stderr, "[D3D12-DBG]  hostvert[%d] pos=(%.3f,%.3f,%.3f) col=(%.2f,%.2f,%.2f,%.2f)\n",
                     static_cast<int>(i), v.pos[0], v.pos[1], v.pos[2], v.color[0], v.color[1], v.color[2],
                     v.color[3]);
    }
    // Both record_count and the array size bound the loop, so a count beyond the array can't lead
    // to a read past its end.
    for (uint32_t i = 0; i < kIqRecords && i < b.record_count && i < D3D12_MAX_RECORDS; i++) {
        const D3d12DrawRecord& r = b.records[i];
        // vbofs is a byte offset, so the start vertex depends on which vertex layout the draw
        // uses. With a stride of 32, offset 96 would be vertex 3.
        uint32_t stride = r.is_vp ? D3D12_VP_VERTEX_BYTES : D3D12_HOST_VERTEX_BYTES;
        std::fprintf(stderr,
                     "[D3D12-DBG]  draw[%u] is_vp=%d is_clear=%d topo=%u cnt=%u vbofs=%u startv=%u rt=%u\n",
                     i, static_cast<int>(r.is_vp), static_cast<int>(r.is_clear), r.topo, r.cnt, r.vbofs,
                     r.vbofs / stride, r.rt);
    }
}

void iq_line(void*, const char* line) {
    // Each message takes a turn of its own, so the cap of 80 covers the whole run and not one
    // frame. Only the text arrives here, hence the constant 0 for sev and id.
    if (report_turn(g_iq_messages, kIqMessages))
        std::fprintf(stderr, "[D3D12-IQ][sev=%d id=%d] %s\n", 0, 0, line);
}

} // namespace

uint32_t d3d12_vram_block_hash(uint64_t addr) {
    if (!vm_base || !vm_in_guest_space(addr, kScanBlockBytes)) return 0;
    uint32_t h = kFnvBasis;
    // A sampled FNV-1a: each step xors in a byte and multiplies modulo 2^32. A stride of 61 reads
    // 1075 of the 65536 bytes, which keeps the scan cheap but lets a change between samples go
    // unnoticed. As 61 is odd, the samples fall on all four byte positions of a word.
    for (uint32_t k = 0; k < kScanBlockBytes; k += kScanStep)
        h = (h ^ vm_base[addr + k]) * kFnvPrime;
    return h;
}

void d3d12_frame_reports() {
    const D3d12BackendState& b = d3d12_backend;
    mempeek();
    vramscan();
    budget(b);
    iq_frame(b);
}

void d3d12_iq_messages() {
    D3d12BackendState& b = d3d12_backend;
    // With the switch off the device isn't asked for its messages at all.
    if (g_iq.on() && b.device) gpu_device_messages(b.device, iq_line, nullptr);
}
