/*
 * Drives the trophy and TUS libraries from guest calls and counts unexpected answers in a guest
 * word instead of stopping at the first. The ids the libraries hand out, the status tallies and
 * the failure count share one block above kMediaArea, so title_trophy_begin has to run before the
 * other functions. Each frame adds one to a TUS variable, and title_trophy_end reads it back,
 * tears the contexts down and folds everything into a single result.
 */
#include "title/game/title_trophy.h"

#include "title/game/functions.h"
#include "title/game/gcm.h"
#include "title/game/system.h"

namespace title {

namespace {

enum TrophySlot : uint32_t {
    TR_COMM_ID = 0xC000, // 14 bytes
    TR_CONTEXT = 0xC020,
    TR_HANDLE = 0xC024,
    TR_PLATINUM = 0xC028,
    TR_INSTALLED = 0xC030, // status calls of "installed" with the context and argument expected
    TR_DONE = 0xC034,      // and of "done"
    TR_OTHER = 0xC038,     // any other call
    TR_FAILURES = 0xC03C,  // calls that did not answer as expected
    TR_TUS_CTX = 0xC040,
    TR_VARIABLE = 0xC080, // 40 bytes
};
// Handed over at registration and compared in f_trophy_status, which ties a status call to this
// registration.
constexpr uint32_t kStatusArg = 0x7E0F11;
constexpr uint32_t kStatusInstalled = 3, kStatusDone = 8;
constexpr uint32_t kTrophyId = 1, kFrameSlot = 0;
constexpr uint32_t kAlreadyUnlocked = 0x8055160A;
constexpr char kCommId[] = "NPWR70412";

uint32_t slot(TrophySlot s) {
    return kMediaArea + s;
}

uint32_t lib(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}

// A failure only adds to the count, so the later steps still run; one failure is enough to make
// the final result false.
void expect(bool ok) {
    if (!ok) vm_write32(slot(TR_FAILURES), vm_read32(slot(TR_FAILURES)) + 1);
}

void bump(TrophySlot s) {
    vm_write32(slot(s), vm_read32(slot(s)) + 1);
}

} // namespace

// Takes the context, status and argument from r3, r4 and r7. A known status with a foreign context
// or argument lands in TR_OTHER, which must stay 0 for the result to hold.
void f_trophy_status(PpuContext* ctx) {
    uint32_t context = low(ctx->gpr[3]), status = low(ctx->gpr[4]), arg = low(ctx->gpr[7]);
    bool ours = context == vm_read32(slot(TR_CONTEXT)) && arg == kStatusArg;
    bump(ours && status == kStatusInstalled ? TR_INSTALLED
         : ours && status == kStatusDone    ? TR_DONE
                                            : TR_OTHER);
    ctx->gpr[3] = 0;
}

void title_trophy_begin(PpuContext* ctx) {
    // The 0x100 bytes reach past TR_VARIABLE's end at 0xC0A8, so no slot keeps an old value, and
    // the bytes after the ten copied next stay zero.
    for (uint32_t i = 0; i < 0x100; i += 4)
        vm_write32(slot(TR_COMM_ID) + i, 0);
    write_guest_bytes(slot(TR_COMM_ID), kCommId, sizeof kCommId);
    expect(lib(ctx, "sceNpTrophyInit", {0, 0, 0, 0}) == 0);
    expect(lib(ctx, "sceNpTrophyCreateContext", {slot(TR_CONTEXT), slot(TR_COMM_ID), 0, 0}) == 0);
    expect(lib(ctx, "sceNpTrophyCreateHandle", {slot(TR_HANDLE)}) == 0);
    uint32_t context = vm_read32(slot(TR_CONTEXT)), handle = vm_read32(slot(TR_HANDLE));
    expect(lib(ctx, "sceNpTrophyRegisterContext", {context, handle, kOpdTrophyStatus, kStatusArg, 0}) == 0);
    // The first status comes during the call, the second only at a sysutil check.
    expect(vm_read32(slot(TR_INSTALLED)) == 1 && vm_read32(slot(TR_DONE)) == 0);
    expect(lib(ctx, "sceNpTusInit", {0}) == 0);
    expect(lib(ctx, "sceNpTusCreateCtx", {slot(TR_TUS_CTX)}) == 0);
}

void title_trophy_frame(PpuContext* ctx) {
    uint32_t tus = vm_read32(slot(TR_TUS_CTX));
    expect(lib(ctx, "sceNpTusAddAndGetVariable", {tus, kFrameSlot, 1, kTusFrameOut}) == 0);
}

void title_trophy_end(PpuContext* ctx, uint32_t frames) {
    // Must come before the tallies are read below, since the second status arrives only here.
    library_call(ctx, NID_cellSysutilCheckCallback);
    uint32_t context = vm_read32(slot(TR_CONTEXT)), handle = vm_read32(slot(TR_HANDLE));
    uint32_t unlock = lib(ctx, "sceNpTrophyUnlockTrophy", {context, handle, kTrophyId, slot(TR_PLATINUM)});
    // Either answer is fine for the first unlock, as an earlier run may have earned the trophy;
    // the repeat below must report it as already unlocked.
    expect(unlock == 0 || unlock == kAlreadyUnlocked);
    console_print(ctx, unlock == 0 ? "Lantern Clash: trophy 1 unlocked\n"
                                   : "Lantern Clash: trophy 1 already unlocked\n");
    expect(lib(ctx, "sceNpTrophyUnlockTrophy", {context, handle, kTrophyId, 0}) == kAlreadyUnlocked);
    uint32_t tus = vm_read32(slot(TR_TUS_CTX));
    // With no frames nothing was added, so the read is skipped. After 300 frames both 64-bit words
    // must hold 300, which needs a variable that started at 0.
    bool counted =
        frames == 0 || (lib(ctx, "sceNpTusGetVariable", {tus, 0, kFrameSlot, slot(TR_VARIABLE)}) == 0 &&
                        vm_read64(slot(TR_VARIABLE)) == frames && vm_read64(slot(TR_VARIABLE) + 8) == frames);
    // The && skips the second call when the first fails, and the pair then counts as one failure.
    expect(lib(ctx, "sceNpTusDestroyCtx", {tus}) == 0 && lib(ctx, "sceNpTusTerm", {}) == 0);
    expect(lib(ctx, "sceNpTrophyDestroyHandle", {handle}) == 0 &&
           lib(ctx, "sceNpTrophyDestroyContext", {context}) == 0);
    expect(lib(ctx, "sceNpTrophyTerm", {}) == 0);
    bool statuses =
        vm_read32(slot(TR_INSTALLED)) == 1 && vm_read32(slot(TR_DONE)) == 1 && vm_read32(slot(TR_OTHER)) == 0;
    // Evaluated last because the teardown calls above can still raise the failure count.
    set_result(RES_TROPHY_OK, counted && statuses && vm_read32(slot(TR_FAILURES)) == 0);
}

} // namespace title
