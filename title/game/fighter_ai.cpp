// The fighters' AI: each fighter thinks in a fiber of its own that the frame loop switches to once a
// frame. A fighter pushes its move into the move pipe and yields; the loop pops both moves in the
// order they were pushed. After the last frame both fibers are told to stop, end, and are deleted.
#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

constexpr uint32_t kFighters = 2;
constexpr uint32_t kMoveBytes = 16;
constexpr uint32_t kPipeDepth = 8;
constexpr uint32_t kAiStack = 0x8000;
constexpr uint32_t kSuspended = 2, kExited = 3;
constexpr uint32_t kPipeEmpty = 0x80410B06;

uint32_t word(NetWord w) { return kNetWords + 4 * w; }

uint32_t call(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return kernel_result(library_call(ctx, nid_of(name), args));
}

// A fighter's move for a frame: {fighter, frame, move, check}.
uint32_t move_of(uint32_t fighter, uint32_t frame) { return (frame * 7 + fighter * 5) % 13; }
uint32_t check_of(uint32_t fighter, uint32_t frame) { return fighter << 24 ^ frame << 8 ^ move_of(fighter, frame); }

uint32_t fiber_state(PpuContext* ctx, uint32_t fighter) {
    call(ctx, "cellFiberPpuGetFiberState", {vm_read32(word(NW_FIBERS) + 4 * fighter), word(NW_STATE)});
    return vm_read32(word(NW_STATE));
}

uint32_t switch_to(PpuContext* ctx, uint32_t fighter) {
    return call(ctx, "cellFiberPpuSwitchFiber", {vm_read32(word(NW_FIBERS) + 4 * fighter)});
}

} // namespace

// r3 = the fighter. One move a frame until told to stop; the frame is the fighter's move count.
void f_fighter_ai(PpuContext* ctx) {
    uint32_t fighter = low(ctx->gpr[3]);
    uint32_t count = word(NW_MOVES) + 4 * fighter, move = word(NW_AI_MOVE) + 4 * 4 * fighter;
    while (!vm_read32(word(NW_AI_STOP))) {
        uint32_t frame = vm_read32(count) + 1;
        const uint32_t entry[4] = {fighter, frame, move_of(fighter, frame), check_of(fighter, frame)};
        for (uint32_t i = 0; i < 4; i++) vm_write32(move + 4 * i, entry[i]);
        if (call(ctx, "cellDaisyPipePush", {word(NW_PIPE), move}) == 0) vm_write32(count, frame);
        call(ctx, "cellFiberPpuYieldFiber", {});
    }
    ctx->gpr[3] = 0;
}

bool fighters_begin(PpuContext* ctx) {
    for (uint32_t w = NW_FIBERS; w <= NW_AI_MOVE + 4 * kFighters; w++) vm_write32(kNetWords + 4 * w, 0);
    bool ok = call(ctx, "cellDaisyPipeAttributeInitialize", {word(NW_PIPE_ATTRIBUTE), 0, kMoveBytes, kPipeDepth}) == 0 &&
              call(ctx, "cellDaisyCreatePipe", {0, word(NW_PIPE), word(NW_PIPE_ATTRIBUTE)}) == 0 &&
              call(ctx, "cellFiberPpuInitialize", {}) == 0;
    uint32_t attribute = word(NW_PIPE_ATTRIBUTE);  // the pipe has read it: its words serve again
    ok = ok && call(ctx, "cellFiberPpuAttributeInitialize", {attribute}) == 0;
    vm_write32(attribute + 8, kAiStack);
    for (uint32_t f = 0; f < kFighters && ok; f++)
        ok = call(ctx, "cellFiberPpuCreateFiber", {word(NW_FIBERS) + 4 * f, kOpdFighterAi, f, attribute}) == 0;
    return ok;
}

bool fighters_frame(PpuContext* ctx, uint32_t frame) {
    bool ok = true;
    for (uint32_t f = 0; f < kFighters; f++)
        ok = ok && switch_to(ctx, f) == 0 && fiber_state(ctx, f) == kSuspended;
    uint32_t move = word(NW_MOVE);
    for (uint32_t f = 0; f < kFighters && ok; f++)
        ok = call(ctx, "cellDaisyPipePop", {word(NW_PIPE), move}) == 0 && vm_read32(move) == f &&
             vm_read32(move + 4) == frame && vm_read32(move + 8) == move_of(f, frame) &&
             vm_read32(move + 12) == check_of(f, frame);
    return ok;
}

bool fighters_end(PpuContext* ctx, uint32_t frames, bool healthy) {
    vm_write32(word(NW_AI_STOP), 1);
    bool ok = healthy;
    for (uint32_t f = 0; f < kFighters; f++) {
        ok = ok && switch_to(ctx, f) == 0 && fiber_state(ctx, f) == kExited &&
             vm_read32(word(NW_MOVES) + 4 * f) == frames;
        call(ctx, "cellFiberPpuDeleteFiber", {vm_read32(word(NW_FIBERS) + 4 * f)});
    }
    ok = ok && call(ctx, "cellDaisyPipePop", {word(NW_PIPE), word(NW_MOVE)}) == kPipeEmpty;
    call(ctx, "cellDaisyDestroyPipe", {word(NW_PIPE)});
    return call(ctx, "cellFiberPpuFinalize", {}) == 0 && ok;
}

} // namespace title
