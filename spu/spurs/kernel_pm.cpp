/*
 * Runs one turn of a policy module on a kernel SPU's context: it sets the entry registers, then
 * either calls the translated entry or loops in the interpreter. Both ways answer 0 when the
 * module came back to the kernel and -1 otherwise. The interpreted path turns two kernel entry
 * points in local store into stop instructions and serves those stops itself, while the translated
 * path relies on the returned-to-kernel flag.
 */
#include <atomic>
#include <cstdio>

#include "spu/driver.h"
#include "spu/interp/interp.h"
#include "spu/spurs/kernel.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kStackPointer = 0x3FFB0;
constexpr int32_t kUninterpretableImage = -1; // the interpreter rejoins no translated code
// The kernel selects such a module again at once, so its line would repeat at the selection rate:
// an SPU thread tells the first turn of a run of them, and the process at most this many.
constexpr int kUnreturnedLinesMax = 64;

std::atomic<uint32_t> g_unreturned{0};
std::atomic<int> g_unreturned_lines{0};
thread_local bool t_unreturned_run = false;

// An SPU instruction is a big-endian word and a stop has opcode 0 with its code in the low bits,
// so code 0x3E1 becomes the bytes 00 00 03 E1.
void plant_stop(SpuContext* c, uint32_t at, uint32_t code) {
    c->ls[at] = 0;
    c->ls[at + 1] = 0;
    c->ls[at + 2] = static_cast<uint8_t>(code >> 8);
    c->ls[at + 3] = static_cast<uint8_t>(code);
}

int run_interpreted(SpuContext* c, int32_t image_id) {
    plant_stop(c, SPURS_EXIT_TO_KERNEL, SPURS_STOP_EXIT);
    plant_stop(c, SPURS_SELECT_WORKLOAD, SPURS_STOP_SELECT);
    c->kernel_call_flag = 0;
    c->image_id = kUninterpretableImage;
    uint32_t pc = SPURS_PM_LS;
    int result = -1;
    for (;;) {
        spu_interp_run(c, pc, 0);
        if (c->status == SPU_STATUS_STOPPED && c->stop_code == SPURS_STOP_EXIT) {
            result = 0;
            t_unreturned_run = false;
            break;
        }
        auto hook = spurs_select_hook.load();
        if (c->status == SPU_STATUS_STOPPED && c->stop_code == SPURS_STOP_SELECT && hook) {
            uint64_t r = hook(c, c->gpr[3][0]);
            c->gpr[3] = SpuReg{static_cast<uint32_t>(r >> 32), static_cast<uint32_t>(r), 0, 0};
            c->status = SPU_STATUS_IDLE;
            // The module called the selection like a function, so it resumes at its link register,
            // with the answer in r3.
            pc = c->gpr[0][0] & SPU_LS_MASK;
            continue;
        }
        g_unreturned.fetch_add(1);
        const bool first_of_run = !t_unreturned_run;
        t_unreturned_run = true;
        if (first_of_run && report_turn(g_unreturned_lines, kUnreturnedLinesMax))
            std::fprintf(
                stderr,
                "[spurs-pm] interpreted module image %d ended without exitToKernel: status 0x%X stop 0x%X pc "
                "0x%05X\n",
                image_id, c->status, c->stop_code, c->pc & SPU_LS_MASK);
        break;
    }
    c->image_id = image_id;
    return result;
}

} // namespace

void spurs_policy_thread_begin() {
    t_unreturned_run = false;
}

uint32_t spurs_kernel_unreturned_turns() {
    return g_unreturned.load();
}

int spurs_policy_module_run(SpuContext* c, SpuLiftedFn entry, int32_t image_id, uint64_t argument,
                            uint64_t module, uint32_t poll_status) {
    for (SpuReg& r : c->gpr)
        r = SpuReg{0, 0, 0, 0};
    // The link register points at the kernel's exit, so a plain return from the module's entry
    // also counts as going back to the kernel.
    c->gpr[0][0] = SPURS_EXIT_TO_KERNEL;
    c->gpr[1][0] = kStackPointer;
    c->gpr[3][0] = SPURS_KERNEL_AREA;
    c->gpr[4] = SpuReg{static_cast<uint32_t>(argument >> 32), static_cast<uint32_t>(argument),
                       static_cast<uint32_t>(module >> 32), static_cast<uint32_t>(module)};
    c->gpr[5][0] = poll_status;
    c->image_id = image_id;
    c->kernel_call_flag = 1;
    c->status = SPU_STATUS_IDLE;
    c->stop_code = 0;
    c->pc = SPURS_PM_LS;
    // The flag belongs to the thread: left set by an earlier turn, it would make a failed turn
    // look returned.
    spurs_returned_to_kernel() = 0;
    int result;
    if (entry) {
        spu_exec_run(entry, c);
        result = spurs_returned_to_kernel() ? 0 : -1;
    } else {
        result = run_interpreted(c, image_id);
    }
    c->kernel_call_flag = 1;
    return result;
}
