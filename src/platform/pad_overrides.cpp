// The netplay pad reads: the game gets the inputs the frame boundary settled.
#include <cstring>

#include "src/core/hle/hle_registry.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/replay_playback_slots.h"
#include "src/platform/hook_net.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"

namespace {

constexpr uint32_t kRecordLen = 8, kButtonWords = 64, kButtonsOffset = 4;
constexpr uint16_t kButtonHeader = 0x0074;
constexpr uint32_t kInfoNowConnect = 4, kInfoSystem = 8, kInfoVendor = 12, kInfoProduct = 266,
                   kInfoStatus = 520;
constexpr uint32_t kInfoPorts = 7;
constexpr uint16_t kVendorId = 0x054C, kProductId = 0x0268;

int64_t sign_extend(uint64_t r) {
    return static_cast<int32_t>(r);
}

NetInput override_or(int player, NetInput otherwise) {
    FrameBoundaryContext& f = hook_fbc;
    if (f.hold_mask.load() & (1u << player)) {
        NetInput in = hook_neutral_input();
        in.buttons = f.held[player].load();
        return in;
    }
    return otherwise;
}

NetInput applied_or_neutral(int player) {
    return hook_fbc.lockstep_on.load() ? hook_input_of(hook_fbc.applied[player].load())
                                       : hook_neutral_input();
}

bool holds(const NetInput& in, uint16_t mask) {
    return (in.buttons & mask) == mask;
}

} // namespace

uint64_t hook_pad_ordinary(uint32_t nid, const PpuContext* ctx) {
    const HleEntry* e = hle_lookup(nid);
    if (!e || !e->handler) return 0;
    return e->handler(ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7], ctx->gpr[8],
                      ctx->gpr[9], ctx->gpr[10]);
}

void hook_pad_write_record(uint32_t a, const NetInput& in) {
    uint16_t words[kButtonWords] = {};
    words[1] = kButtonHeader;
    words[2] = in.buttons & 0xFF;
    words[3] = in.buttons >> 8;
    words[4] = in.rx;
    words[5] = in.ry;
    words[6] = in.lx;
    words[7] = in.ly;
    hle_store_be32(a, kRecordLen);
    for (uint32_t i = 0; i < kButtonWords; i++)
        hle_store_be16(a + kButtonsOffset + 2 * i, words[i]);
}

void hook_pad_info_fill(uint32_t a, uint32_t n) {
    hle_store_be32(a + kInfoNowConnect, n);
    hle_store_be32(a + kInfoSystem, 0);
    for (uint32_t i = 0; i < kInfoPorts; i++) {
        bool on = i < n;
        hle_store_be16(a + kInfoVendor + 2 * i, on ? kVendorId : 0);
        hle_store_be16(a + kInfoProduct + 2 * i, on ? kProductId : 0);
        vm_base[a + kInfoStatus + i] = on ? 1 : 0;
    }
}

void hook_pad_get_data(PpuContext* ctx) {
    uint32_t p = static_cast<uint32_t>(ctx->gpr[3]), a = static_cast<uint32_t>(ctx->gpr[4]);
    if (a == 0) {
        ctx->gpr[3] = static_cast<uint64_t>(sign_extend(HOOK_PAD_NO_RECORD));
        return;
    }
    const FrameBoundaryContext& f = hook_fbc;
    bool filter = !f.late_input && replay_rule_select_start_filter();
    if (hook_settings.passive && p < 2) {
        int player = static_cast<int>(p);
        NetInput in = static_cast<int32_t>(p) < hook_settings.pads ? net_pad_input_for_player(player)
                                                                   : applied_or_neutral(player & 1);
        in = override_or(player, in);
        if (filter && holds(in, HOOK_PAD_SELECT | HOOK_PAD_START)) in.buttons &= ~HOOK_PAD_START;
        hook_pad_write_record(a, in);
        ctx->gpr[3] = 0;
        return;
    }
    if (p > 1) {
        hle_store_be32(a, 0);
        ctx->gpr[3] = 0;
        return;
    }
    NetInput in[2] = {override_or(0, applied_or_neutral(0)), override_or(1, applied_or_neutral(1))};
    if (filter) {
        if ((in[0].buttons | in[1].buttons) & HOOK_PAD_SELECT)
            for (NetInput& each : in)
                each.buttons &= ~HOOK_PAD_START;
        if (holds(in[p], HOOK_PAD_SELECT | HOOK_PAD_START)) in[p].buttons &= ~HOOK_PAD_START;
    }
    hook_pad_write_record(a, in[p]);
    ctx->gpr[3] = 0;
}

void hook_pad_get_info(PpuContext* ctx) {
    uint32_t a = static_cast<uint32_t>(ctx->gpr[3]);
    int64_t r = sign_extend(hook_pad_ordinary(NID_PAD_GET_INFO, ctx));
    if (r == 0 && a != 0) hook_pad_info_fill(a, static_cast<uint32_t>(hook_settings.pads));
    ctx->gpr[3] = static_cast<uint64_t>(r);
}
