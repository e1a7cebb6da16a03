/*
 * A second guest thread and the fight's frame code take turns through three semaphores: a request,
 * a done signal and a completion token. Begin creates them and starts the thread, and each request
 * frame posts the first and blocks on the second. The third is picked up later in the round
 * without blocking. End wakes the thread one last time to stop it, then prints the counts. Apart
 * from the on switch, the state lives in guest memory.
 */
#include "title/game/title_reader.h"

#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {
namespace {

constexpr char kReaderName[] = "async_reader";
constexpr uint32_t kCompletionMax = 4;
constexpr uint32_t kSemaphoreBusy = 0x8001000A; // a try-wait that found no token

bool g_on = false;

uint32_t rword(ReaderWord w) {
    return vm_read32(kReaderWords + 4 * w);
}
void set_rword(ReaderWord w, uint32_t v) {
    vm_write32(kReaderWords + 4 * w, v);
}
uint32_t semaphore(PpuContext* ctx, uint32_t initial) {
    return create(ctx, SC_SEMAPHORE_CREATE, kReaderWords + 4 * RW_OUT, {0, initial, kCompletionMax});
}

} // namespace

void reader_options(const char* arg) {
    if (std::strcmp(arg, "reader") == 0) g_on = true;
}

void reader_begin(PpuContext* ctx) {
    // The stored completion id doubles as the mark that the reader has begun, so a second call
    // creates nothing.
    if (!g_on || vm_read32(kReader + kReaderCompletion)) return;
    set_rword(RW_STOP, 0);
    set_rword(RW_REQUEST, semaphore(ctx, 0));
    set_rword(RW_DONE, semaphore(ctx, 0));
    vm_write32(kReader + kReaderCompletion, semaphore(ctx, 0));
    uint32_t params = kReaderWords + 4 * RW_PARAMS, id = kReaderWords + 4 * RW_ID,
             name = kReaderWords + 4 * RW_NAME;
    vm_write32(params, kOpdReaderThread);
    vm_write32(params + 4, 0);
    write_guest_bytes(name, kReaderName, sizeof kReaderName);
    // The flag 1 makes the thread joinable, which reader_end relies on.
    system_call(ctx, SC_PPU_THREAD_CREATE, {id, params, 0, 0, kReaderPriority, kReaderStack, 1, name});
    system_call(ctx, SC_PPU_THREAD_START, {vm_read64(id)});
}

void reader_fight_frame(PpuContext* ctx, uint32_t round_frames) {
    if (!g_on) return;
    // Round frame 0 gives phase 0, so a round's first frame already asks for a read.
    uint32_t phase = round_frames % kReaderRequestEvery;
    if (phase == 0) {
        // The fight waits for the reader before the frame ends, so a boundary never falls between a
        // finished read and its token.
        system_call(ctx, SC_SEMAPHORE_POST, {rword(RW_REQUEST), 1});
        system_call(ctx, SC_SEMAPHORE_WAIT, {rword(RW_DONE), 0});
    } else if (phase == kReaderTakeAfter) {
        // A result that is neither success nor busy counts as neither taken nor missing.
        uint32_t r =
            kernel_result(system_call(ctx, SC_SEMAPHORE_TRYWAIT, {vm_read32(kReader + kReaderCompletion)}));
        if (r == 0)
            vm_write32(kReaderTokensTaken, vm_read32(kReaderTokensTaken) + 1);
        else if (r == kSemaphoreBusy)
            set_rword(RW_MISSING, rword(RW_MISSING) + 1);
    }
}

void reader_end(PpuContext* ctx) {
    if (!g_on || !vm_read32(kReader + kReaderCompletion)) return;
    // The stop word must be set before the post: woken first, the thread could serve another read
    // and wait again, and the join would never return.
    set_rword(RW_STOP, 1);
    system_call(ctx, SC_SEMAPHORE_POST, {rword(RW_REQUEST), 1});
    system_call(ctx, SC_PPU_THREAD_JOIN, {vm_read64(kReaderWords + 4 * RW_ID), kReaderWords + 4 * RW_STATUS});
    char line[112];
    std::snprintf(line, sizeof line,
                  "Lantern Clash: reader: %u reads, %u tokens taken by the fight, %u missing\n",
                  rword(RW_READS), vm_read32(kReaderTokensTaken), rword(RW_MISSING));
    console_print(ctx, line);
}

void f_reader_thread(PpuContext* ctx) {
    for (;;) {
        system_call(ctx, SC_SEMAPHORE_WAIT, {rword(RW_REQUEST), 0});
        if (rword(RW_STOP)) break;
        set_rword(RW_READS, rword(RW_READS) + 1);
        // The token goes up before the done signal, so it is already there when the fight resumes.
        system_call(ctx, SC_SEMAPHORE_POST, {vm_read32(kReader + kReaderCompletion), 1});
        system_call(ctx, SC_SEMAPHORE_POST, {rword(RW_DONE), 1});
    }
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

} // namespace title
