/*
 * Prepares the local store for image 22 and handles what follows its run. Before the run, either
 * the policy module runs in the task's place and the caller is told to stop, or the store gets a
 * minimal or a full context unless a switch turns that off. After the run, one switch repeats the
 * load and the run until spu_img22_big_get_seen is nonzero, and another wakes event-flag waiters.
 * The taskset and task come from the spurs_last_ getters, not from the caller's record.
 */
#include "spu/spurs/task_image22.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "spu/elf.h"
#include "spu/mfc_diag.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_waits.h"
#include "spu/spurs/tasks.h"
#include "spu/spurs/taskset.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_event_flag.h"

using namespace spurs;

namespace {

constexpr int32_t kPolicyImage = 23;
constexpr uint32_t kPolicyFrom = 0x30023680, kPolicyLs = 0xA00, kPolicyBytes = 8704;
constexpr uint32_t kDefaultInstance = 0x40009D00;
constexpr uint32_t kDecodeDumpBytes = 64, kDecodeRowBytes = 16;
constexpr int kRetries = 400;
constexpr uint32_t kMarkerLs = 0x2840, kPatternLs = 0x27A0, kCtxLs = 0x2798, kWordLs = 0x27D0, kWord = 0x1F;
constexpr uint32_t kSlotsLs = 0x2FB0;
constexpr uint32_t kSlots[4] = {0xFFFFFFFF, 0x400, 0x2700, 0x3000};

EnvSwitch g_cri_taskset{"WYLO_CRI_TASKSET", ENV_SET}, g_no_ctx{"WYLO_NO_CRI_CTX", ENV_SET},
    g_minimal{"WYLO_MINIMAL_CTX", ENV_SET}, g_resume{"WYLO_CRI_RESUME", ENV_SET},
    g_wake{"WYLO_CRI_WAKE", ENV_SET};

// False for an unset or empty variable, with *out left alone, so the caller's defaults stay. The
// digits are read as hex with or without a leading 0x.
bool hex(const char* name, uint32_t* out) {
    const char* v = env_get(name);
    if (!v || !*v) return false;
    *out = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
    return true;
}

// Fills 0x2FB0..0x2FBF. The third word, 0x2700 at 0x2FB8, repeats what the full context build
// stores there; the other three are added by this function.
void plant_slots(uint8_t* ls) {
    for (uint32_t k = 0; k < 4; k++)
        ls_store32(ls, kSlotsLs + 4 * k, kSlots[k]);
}

void minimal_context(uint8_t* ls) {
    ls_store32(ls, 0x27C0, 0x100);
    // spurs_task_run_lifted compares this word to decide whether the store holds a task context.
    ls_store32(ls, SPURS_LS_SYSCALL_ADDRESS, SPURS_TASK_SYSCALL);
    plant_slots(ls);
    std::printf("[cri] HLE cri-task ctx (minimal plant): syscallAddr@0x27C4=0xA70\n");
}

void real_context(uint8_t* ls) {
    const uint32_t ts = spurs_last_taskset(), task = spurs_last_task_id();
    // The build must come first: it fills 0x27A0 with FF and stores 0 at 0x27D0, so the words
    // planted below would be lost if the order were reversed.
    const uint64_t elf = spurs_taskset_pm_context_build(ls, ts, task, 0, 0);
    // Exactly 16 characters, copied without the terminating zero.
    std::memcpy(ls + kMarkerLs, "SPURSTASK MODULE", 16);
    std::memset(ls + kPatternLs, 0xFF, 16);
    ls_store32(ls, kWordLs, kWord);
    plant_slots(ls);
    uint32_t v = 0;
    // One value from the environment replaces all four words of the FF pattern just written.
    if (hex("WYLO_G1_LSPAT", &v))
        for (uint32_t k = 0; k < 4; k++)
            ls_store32(ls, kPatternLs + 4 * k, v);
    if (hex("WYLO_G1_CTX", &v)) {
        ls_store32(ls, kCtxLs, v);
        ls_store32(ls, kCtxLs + 4, v);
    }
    std::printf("[cri] REAL SpursTasksetContext built from taskset 0x%08X task %u (elf=0x%llX)\n", ts, task,
                static_cast<unsigned long long>(elf));
}

void dump_decode_context(uint32_t argument) {
    if (!in_guest(argument, kDecodeDumpBytes)) return;
    std::printf("[cri] eaContext=0x%08X 64B decode-context:", argument);
    for (uint32_t i = 0; i < kDecodeDumpBytes; i++) {
        if (i % kDecodeRowBytes == 0) std::printf("\n     +%02X:", i);
        std::printf(" %02X", vm_base[argument + i]);
    }
    std::printf("\n");
}

// The policy module in the task's place, over the guest copy of its code.
void run_policy(uint8_t* ls, uint32_t argument) {
    // The copy covers 0xA00..0x2BFF (8704 is 0x2200), which includes the context area at 0x2700,
    // so it has to come before the context build. If the guest range is not there, the store keeps
    // its present contents.
    if (in_guest(kPolicyFrom, kPolicyBytes)) std::memcpy(ls + kPolicyLs, vm_base + kPolicyFrom, kPolicyBytes);
    if (spurs_last_taskset())
        spurs_taskset_pm_context_build(ls, spurs_last_taskset(), spurs_last_task_id(), 0, 0);
    const uint32_t instance = spurs_last_taskset_instance();
    // Written after the build, which stores its own instance word at 0x1C4. This one takes
    // precedence, with the default address used when no instance is known.
    ls_store32(ls, 0x1C0, 0);
    ls_store32(ls, 0x1C4, instance ? instance : kDefaultInstance);
    std::printf("[cri] WYLO_CRI_TASKSET: loaded taskset policy@0xA00, LS[0x1C0]=inst, running policy entry "
                "(img23)\n");
    const uint32_t rc = spurs_task_run_lifted(tsp_spu_func_00000A00, ls, argument, kPolicyImage, 1, nullptr);
    std::printf("[cri] taskset policy RETURNED rc=%d\n", static_cast<int>(rc));
}

bool work_seen() {
    // The flag is a plain word, so atomic_ref gives it an atomic read. Acquire makes what the
    // writer stored before a matching release visible here.
    return std::atomic_ref<uint32_t>(spu_img22_big_get_seen).load(std::memory_order_acquire) != 0;
}

} // namespace

bool spurs_image22_before_run(uint8_t* ls, uint32_t argument) {
    // Tested before the context switches, so those have no effect when the policy module is run.
    if (g_cri_taskset.on()) {
        run_policy(ls, argument);
        return true;
    }
    if (!g_no_ctx.on()) {
        // Without a taskset there is nothing to copy a full context from: the build would read
        // guest memory from address 0.
        if (!spurs_last_taskset() || g_minimal.on())
            minimal_context(ls);
        else
            real_context(ls);
    }
    if (argument) dump_decode_context(argument);
    return false;
}

void spurs_image22_after_run(SpuLiftedFn entry, const uint8_t* elf, uint32_t size, uint8_t* ls,
                             uint32_t argument, const uint32_t* words) {
    // Nothing is repeated when the first run already found work.
    if (g_resume.on() && !work_seen()) {
        bool decoded = false;
        // At the default pause of 3 ms, 400 attempts wait at least 1.2 s, plus the time of the
        // runs themselves.
        for (int attempt = 0; attempt < kRetries && !decoded; attempt++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(spurs_waits().image22_retry_ms.load()));
            // The earlier run left its data in the store, so each attempt starts from zeros and a
            // new load of the ELF.
            std::memset(ls, 0, SPU_LS_SIZE);
            uint32_t start = 0;
            if (!spu_elf_load_ls(elf, size, ls, &start)) break;
            // The translated function is the entry point, so the address the loader put in start
            // is not used.
            spurs_task_run_lifted(entry, ls, argument, SPURS_IMAGE22, 1, words);
            if (work_seen()) {
                std::printf("[cri] RESUME: cri task DECODED real video (attempt %d)\n", attempt);
                decoded = true;
            }
        }
        if (!decoded) std::printf("[cri] RESUME: no work-ready after 400 polls (PPU never marked work)\n");
    }
    if (g_wake.on()) {
        lv2_event_flag_wake_all();
        std::printf("[cri] WYLO_CRI_WAKE: woke all event-flag waiters on cri completion\n");
    }
}

// Leaves the context alone, so the store is copied back unchanged. spurs_task_run_lifted still
// returns 0 afterwards, and run_policy prints its usual line.
uint64_t tsp_spu_func_00000A00(SpuContext*) {
    std::fputs(
        "[spu] tsp_spu_func_00000A00 stub called -- this port was built without the wylo lifted taskset "
        "policy module\n",
        stderr);
    std::fflush(stderr);
    return 0;
}
