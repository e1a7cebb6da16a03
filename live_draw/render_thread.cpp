#include "live_draw/render_thread.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "live_draw/context.h"
#include "live_draw/frame_end.h"
#include "live_draw/packet_ring.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

namespace {

constexpr uint32_t kModeOff = 0, kModePresent = 1, kModeCalls = 2;

uint32_t g_mode = kModeOff;
bool g_started = false;
LdPacketRing g_ring;
std::vector<uint8_t> g_buffer;
thread_local bool tls_render_thread = false;
thread_local int32_t tls_direct_calls = 0;

void execute(void* context, uint32_t opcode, const uint8_t* payload, uint32_t bytes) {
    auto* c = static_cast<LiveDrawContext*>(context);
    if (opcode == LD_OP_PRESENT) {
        LdPresentPacket p{};
        std::memcpy(&p, payload, sizeof p);
        ld_frame_end(p.id, &p.record);
        return;
    }
    ld_replay_packet(c->list, opcode, payload, bytes);
}

void render_thread(LiveDrawContext* c) {
    sched_apply_thread_policy(SCHED_ROLE_BG, 0, "rsx-render");
    tls_render_thread = true;
    for (;;)
        ld_ring_consume(&g_ring, execute, c);
}

} // namespace

uint32_t ld_overlap_init(LiveDrawContext* c) {
    if (g_started) return g_mode;
    g_started = true;
    const char* v = env_get("RSX_XLAT_OVERLAP");
    g_mode = v && v[0] == '0' ? kModeOff : v && v[0] == '1' ? kModePresent : kModeCalls;
    if (g_mode != kModeOff) {
        g_buffer.assign(LD_RING_BYTES, 0);
        ld_ring_init(&g_ring, g_buffer.data(), g_buffer.size());
        ld_set_recording_ring(&g_ring);
        // The thread runs until the process ends, as the renderer does.
        std::thread(render_thread, c).detach();
    }
    if (g_mode == kModeOff)
        std::fprintf(stderr,
                     "[xlat-overlap] off (RSX_XLAT_OVERLAP=0): frames are recorded and presented on the "
                     "translation thread\n");
    else if (g_mode == kModePresent)
        std::fprintf(stderr,
                     "[xlat-overlap] the present on the renderer thread, the game's next frame overlaps it "
                     "(RSX_XLAT_OVERLAP=1; 2: also the D3D12 calls, 0: off)\n");
    else
        std::fprintf(stderr,
                     "[xlat-overlap] the D3D12 calls and the present on the renderer thread, the game's next "
                     "frame overlaps them (RSX_XLAT_OVERLAP=1: the present only, 0: off)\n");
    return g_mode;
}

uint32_t ld_overlap_mode() {
    return g_mode;
}

bool ld_on_render_thread() {
    return tls_render_thread;
}

int64_t ld_ring_write_position() {
    return g_mode == kModeOff ? 0 : g_ring.write_pos.load(std::memory_order_relaxed);
}

void ld_wait_render_idle(int64_t position) {
    if (g_mode == kModeOff || tls_render_thread) return;
    ld_ring_wait_idle(&g_ring, position);
}

void ld_present_handoff(uint32_t id, const PacingFrameRecord& record) {
    LdPresentPacket packet{id, {}, record};
    void* p = ld_ring_reserve(&g_ring, LD_OP_PRESENT, sizeof packet);
    std::memcpy(p, &packet, sizeof packet);
    ld_ring_publish(&g_ring, true);
}

const LdListCalls& ld_list_calls() {
    bool record = g_mode == kModeCalls && !tls_render_thread && tls_direct_calls == 0;
    return record ? ld_recording_calls : ld_direct_calls;
}

void ld_direct_enter() {
    if (g_mode != kModeOff && !tls_render_thread) {
        // What this thread recorded goes first.
        ld_ring_publish(&g_ring, true);
        ld_ring_wait_idle(&g_ring, ld_ring_write_position());
    }
    tls_direct_calls++;
}

void ld_direct_leave() {
    tls_direct_calls--;
}
