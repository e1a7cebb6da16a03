// cellResc: no conversion, each convert-and-flip flips the next display buffer the game registered.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libs/cellVideoOut.h"
#include "libs/hle_args.h"
#include "rsx/gcm_flip.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"

namespace {

// Valid source indices are 0 to 7, and only the first four convert-and-flip calls are logged,
// since a game makes one per frame.
constexpr uint32_t kSources = 8, kSrcBytes = 16, kFlipLogLines = 4;
// GetBufferSize gives these same three sizes whatever the display mode is.
constexpr uint32_t kColourBytes = 8294400, kVertexBytes = 65536, kFragmentBytes = 262144;

// The library's whole state, read and written under g_resc_lock. Init puts all of it back to these
// defaults except the display mode.
struct Resc {
    bool initialised = false;
    uint32_t display_mode = 4;
    uint32_t flip_handler = 0, vblank_handler = 0;
    // Index of the buffer the next flip shows; it wraps at the number of registered buffers.
    uint32_t next_buffer = 0;
    // Raised by ResetFlipStatus, lowered by a convert-and-flip or by the first GetFlipStatus after
    // it.
    bool flip_pending = false;
    uint64_t flip_count = 0;
};
Resc g_resc;
std::recursive_mutex g_resc_lock; // a handler called under it may call back in
std::atomic<uint32_t> g_flip_lines{0};

using Lock = std::lock_guard<std::recursive_mutex>;

// A floating-point argument (f1, f2): register handlers receive none unless the game library
// hands its FPRs over.
double float_arg(uint32_t n) {
    // Both the library's hook and a current context are needed; otherwise the value is 0.0, which
    // only affects the log.
    const PpuContext* ctx = ppu_current_context();
    return ppu_game.fpr && ctx ? ppu_game.fpr(ctx, n) : 0.0;
}

// Gives the caller's answer if the library is initialised. Callers that pass 0 can therefore treat
// a nonzero result as "not initialised".
uint64_t if_init(uint64_t answer) {
    Lock hold(g_resc_lock);
    return g_resc.initialised ? answer : uint64_t{RESC_E_NOT_INIT};
}

} // namespace

uint64_t cellRescInit(HLE_ARGS) {
    std::printf("[cellResc] Init()\n");
    Lock hold(g_resc_lock);
    if (g_resc.initialised) return RESC_E_INIT;
    if (!hle_u32(r3)) return RESC_E_PARAM;
    // The display mode is carried over the reset, so a mode set before an Exit still holds after
    // the next Init. Handlers do not survive: one registered before Init is cleared here.
    uint32_t mode = g_resc.display_mode;
    g_resc = Resc{};
    g_resc.display_mode = mode;
    g_resc.initialised = true;
    return 0;
}

uint64_t cellRescExit(HLE_ARGS) {
    std::printf("[cellResc] Exit()\n");
    Lock hold(g_resc_lock);
    // Only the flag drops; the other fields keep their values until the next Init resets them.
    g_resc.initialised = false;
    return 0;
}

uint64_t cellRescSetDisplayMode(HLE_ARGS) {
    std::printf("[cellResc] SetDisplayMode(0x%x)\n", hle_u32(r3));
    Lock hold(g_resc_lock);
    if (!g_resc.initialised) return RESC_E_NOT_INIT;
    g_resc.display_mode = hle_u32(r3);
    return 0;
}

uint64_t cellRescGetDisplayMode(HLE_ARGS) {
    // This works without Init and gives 4 until a mode has been set.
    if (!hle_record_ok(hle_u32(r3), 4)) return RESC_E_PARAM;
    Lock hold(g_resc_lock);
    hle_store_be32(hle_u32(r3), g_resc.display_mode);
    return 0;
}

uint64_t cellRescGetNumColorBuffers(HLE_ARGS) {
    uint32_t mode = hle_u32(r4), out = hle_u32(r5);
    if (!hle_record_ok(out, 4)) return RESC_E_PARAM;
    // The mode comes from the argument, not from the stored one: mode 3 gives 6 buffers, mode 1
    // gives 2.
    hle_store_be32(out, mode >= 2 && mode <= 4 ? 6 : 2);
    return 0;
}

uint64_t cellRescGetBufferSize(HLE_ARGS) {
    if (if_init(0)) return RESC_E_NOT_INIT;
    const uint32_t at[3] = {hle_u32(r3), hle_u32(r4), hle_u32(r5)};
    const uint32_t bytes[3] = {kColourBytes, kVertexBytes, kFragmentBytes};
    // Each address is optional: one that fails the check is skipped and the others are still
    // filled.
    for (int i = 0; i < 3; i++)
        if (hle_record_ok(at[i], 4)) hle_store_be32(at[i], bytes[i]);
    return 0;
}

uint64_t cellRescSetBufferAddress(HLE_ARGS) {
    std::printf("[cellResc] SetBufferAddress()\n");
    return if_init(0);
}

uint64_t cellRescSetSrc(HLE_ARGS) {
    int32_t index = static_cast<int32_t>(r3);
    uint32_t src = hle_u32(r4);
    std::printf("[cellResc] SetSrc(index=%d)\n", index);
    if (if_init(0)) return RESC_E_NOT_INIT;
    // The cast folds the negative check into one comparison: index -1 becomes 0xFFFFFFFF, which is
    // not below 8. The record must be checked here because the log below reads all four of its
    // words.
    if (static_cast<uint32_t>(index) >= kSources || !hle_record_ok(src, kSrcBytes)) return RESC_E_PARAM;
    // The word at +8 packs the width above the height: 0x050002D0 prints as 1280x720. The source
    // is only logged, not kept.
    std::printf("[cellResc] SetSrc(%d): offset=0x%X pitch=%u %ux%u fmt=%u\n", index, vm_read32(src + 12),
                vm_read32(src + 4), vm_read32(src + 8) >> 16, vm_read32(src + 8) & 0xFFFF, vm_read32(src));
    return 0;
}

uint64_t cellRescSetDsts(HLE_ARGS) {
    std::printf("[cellResc] SetDsts(mode=0x%x)\n", hle_u32(r3));
    if (if_init(0)) return RESC_E_NOT_INIT;
    return hle_u32(r4) ? 0 : uint64_t{RESC_E_PARAM};
}

// The source index is used for the log alone; what gets shown is the next display buffer in turn.
uint64_t cellRescSetConvertAndFlip(HLE_ARGS) {
    int32_t src = static_cast<int32_t>(r3);
    uint32_t handler;
    {
        Lock hold(g_resc_lock);
        if (!g_resc.initialised) return RESC_E_NOT_INIT;
        uint32_t n = cellGcm_display_buffer_count();
        // With no registered buffer there is nothing to flip and the modulo would divide by zero,
        // but the flip is still counted and the handler still called, so a game waiting for it
        // goes on.
        if (n) {
            // The index is reduced again here because the buffer count can have shrunk since the
            // last flip: a stored 5 with 2 buffers flips buffer 1, and the next is 0.
            cellGcmSetFlipCommand(g_resc.next_buffer % n);
            g_resc.next_buffer = (g_resc.next_buffer + 1) % n;
        }
        g_resc.flip_pending = false;
        g_resc.flip_count++;
        if (g_flip_lines.fetch_add(1) < kFlipLogLines)
            std::printf("[cellResc] SetConvertAndFlip(src=%d) -> flip, %u display buffer(s)\n", src, n);
        handler = g_resc.flip_handler;
    }
    // The handler was copied under the lock and is called after its release, so other threads can
    // use the library while guest code runs.
    if (handler) guest_call(handler, 1, 0, 0, 0, 0, 0, 0, 0);
    return 0;
}

uint64_t cellRescSetFlipHandler(HLE_ARGS) {
    std::printf("[cellResc] SetFlipHandler(opd=0x%08X)\n", hle_u32(r3));
    Lock hold(g_resc_lock);
    g_resc.flip_handler = hle_u32(r3);
    return 0;
}

uint64_t cellRescSetVBlankHandler(HLE_ARGS) {
    std::printf("[cellResc] SetVBlankHandler(opd=0x%08X)\n", hle_u32(r3));
    Lock hold(g_resc_lock);
    g_resc.vblank_handler = hle_u32(r3);
    return 0;
}

uint64_t cellRescResetFlipStatus(HLE_ARGS) {
    Lock hold(g_resc_lock);
    // Arms the status: the next GetFlipStatus completes the flip unless a convert-and-flip does so
    // first.
    g_resc.flip_pending = true;
    return 0;
}

// Answers 0 each time, meaning done. The first poll after ResetFlipStatus also counts a flip and
// calls the flip handler, then the vblank handler; later polls do nothing.
uint64_t cellRescGetFlipStatus(HLE_ARGS) {
    uint32_t flip = 0, vblank = 0;
    {
        Lock hold(g_resc_lock);
        if (!g_resc.flip_pending) return 0;
        g_resc.flip_count++;
        // Lowered before the handlers run, so a handler that polls the status itself does not set
        // off another round.
        g_resc.flip_pending = false;
        flip = g_resc.flip_handler;
        vblank = g_resc.vblank_handler;
    }
    if (flip) guest_call(flip, 1, 0, 0, 0, 0, 0, 0, 0);
    if (vblank) guest_call(vblank, 1, 0, 0, 0, 0, 0, 0, 0);
    return 0;
}

uint64_t cellRescGetLastFlipTime(HLE_ARGS) {
    if (!hle_record_ok(hle_u32(r3), 8)) return RESC_E_PARAM;
    Lock hold(g_resc_lock);
    // The stored value is the running flip count, which rises by one per completed flip.
    hle_store_be64(hle_u32(r3), g_resc.flip_count);
    return 0;
}

uint64_t cellRescSetPalInterpolateDropFlexRatio(HLE_ARGS) {
    std::printf("[cellResc] SetPalInterpolateDropFlexRatio(%.2f)\n", float_arg(1));
    return 0;
}

uint64_t cellRescAdjustAspectRatio(HLE_ARGS) {
    std::printf("[cellResc] AdjustAspectRatio(h=%.2f, v=%.2f)\n", float_arg(1), float_arg(2));
    return if_init(0);
}

uint64_t cellRescCreateInterlaceTable(HLE_ARGS) {
    uint32_t table = hle_u32(r3), length = hle_u32(r5);
    std::printf("[cellResc] CreateInterlaceTable(len=%u, depth=%d)\n", length, static_cast<int32_t>(r6));
    // The size is computed in 64 bits: a length of 0x40000000 gives 0x100000000 bytes, where 32
    // bits would wrap to 0 and pass.
    if (!table || !vm_in_guest_space(table, 4ull * length)) return RESC_E_PARAM;
    // The table is a ramp from 0 to 1: length 5 gives 0, 0.25, 0.5, 0.75, 1. Dividing by 1 for
    // short tables keeps length 1 from computing 0/0.
    float divisor = length < 3 ? 1.0f : static_cast<float>(length - 1);
    for (uint32_t i = 0; i < length; i++) {
        float v = static_cast<float>(i) / divisor;
        uint32_t bits;
        // The float's bit pattern is taken unchanged so that it can be stored big-endian: 1.0 goes
        // out as 0x3F800000.
        std::memcpy(&bits, &v, 4);
        hle_store_be32(table + 4 * i, bits);
    }
    return 0;
}
