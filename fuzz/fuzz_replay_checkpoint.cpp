// Replay checkpoints as a replay file carries them (match-start capsules) and as the cache holds
// them: any bytes, packed or raw, are refused or restored on fakes of the four parts, and a refused
// blob leaves the frame and the main context as they were.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_guest.h"
#include "fuzz/fuzz_require.h"
#include "src/core/loader/elf_loader.h"
#include "src/platform/hook_state.h"
#include "src/platform/replay_checkpoint.h"

namespace {

constexpr uint32_t kStackTop = 0x0FF00000;
constexpr uint64_t kTls = 0x10F08000;
constexpr uint32_t kFrame = 4321;
constexpr uint64_t kTextBase = 0x10000, kTextEnd = 0x80000;

bool save_empty(std::vector<uint8_t>* out) {
    out->clear();
    return true;
}
bool load_any(const uint8_t*, size_t, bool) {
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzz_guest_memory();
        replay_checkpoint_set_stack_top(kStackTop);
        // One executable segment for the context's code addresses.
        ppu_elf.loaded_count = 1;
        ppu_elf.loaded[0] = {kTextBase, kTextEnd};
        replay_checkpoint_parts = {save_empty, [](const std::vector<uint8_t>*) { return true; },
                                   save_empty, load_any,
                                   save_empty, load_any,
                                   save_empty, [](const uint8_t*, size_t) { return true; }};
        ready = true;
    }
    PpuContext ctx{};
    ctx.tid = 1;
    ctx.gpr[1] = kStackTop - 0x100;
    ctx.gpr[13] = kTls;
    // The first byte chooses the form: the cache's packed entry, or a raw blob.
    std::vector<uint8_t> blob;
    if (size > 0 && (data[0] & 1)) {
        std::vector<uint8_t> entry(data + 1, data + size);
        if (!replay_checkpoint_unpack(entry, &blob)) return 0;
        require(blob.size() <= RCP_RAW_MAX);
    } else {
        // A whole blob as given, or a valid fixed block whose part counts and tail the input gives.
        size_t n = size > 1 ? size - 1 : 0;
        if (n >= RCP_MIN) {
            blob.assign(data + 1, data + size);
        } else {
            blob.assign(RCP_FIXED, 0);
            std::memcpy(blob.data(), "QRV2\x01\0\0\0", 8);
            std::memcpy(blob.data() + RCP_OFF_CONTEXT + 8, &ctx.gpr[1], 8);
            std::memcpy(blob.data() + RCP_OFF_CONTEXT + 13 * 8, &kTls, 8);
            std::memcpy(blob.data() + RCP_OFF_CONTEXT + offsetof(PpuContext, cia), &kTextBase, 8);
            std::memcpy(blob.data() + RCP_OFF_CONTEXT + offsetof(PpuContext, lr), &kTextBase, 8);
            blob.insert(blob.end(), data + (size > 0 ? 1 : 0), data + size);
        }
    }
    hook_fbc.frame = kFrame;
    PpuContext before = ctx;
    bool ok = replay_checkpoint_restore(&ctx, blob, 0);
    if (!ok) {
        require(hook_fbc.frame == kFrame);
        require(std::memcmp(&ctx, &before, sizeof ctx) == 0);
    } else {
        require(ctx.tid == 1);
        require(ctx.gpr[13] == kTls);
        require(ctx.gpr[1] <= kStackTop && ctx.gpr[1] >= kStackTop - RCP_MAIN_STACK_BYTES);
        require(ctx.cia >= kTextBase && ctx.cia < kTextEnd && ctx.lr >= kTextBase && ctx.lr < kTextEnd);
        require(std::memcmp(ctx.game_area, before.game_area, sizeof ctx.game_area) == 0);
    }
    return 0;
}
