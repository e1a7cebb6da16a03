// The title's other SPU work: the voice table, built by a program that runs only as a workload and
// is given its word before its group starts; and a raw SPU driven through its window, whose answer
// comes back on an interrupt-handler thread.
#include "title/game/functions.h"
#include "title/game/spu_calls.h"

namespace title {

namespace {

constexpr uint32_t kTableSeed = 0x00051000;
constexpr uint32_t kRawWord = 0x00C0FFEE;
constexpr uint32_t kRawClass = 2;
constexpr uint64_t kMailboxInterrupt = 1;  // interrupt status bit: an interrupt-mailbox word
constexpr uint32_t kRawSpuWindow = 0xE0000000, kRawSpuWindowSize = 0x100000;
constexpr uint32_t kRawInMbox = 0x4400C, kRawRunControl = 0x4401C;
constexpr uint64_t kRawWaitUs = 5000000;
constexpr uint32_t kIntrThreadStack = 0x10000;

bool table_built(PpuContext* ctx, uint32_t tid) {
    for (uint32_t k = 0; k < kTableEntries; k++)
        if (read_ls(ctx, tid, kTableOut + 16 * k, 4) != kTableSeed + k * kTableStep) return false;
    return true;
}

} // namespace

bool spu_build_voice_table(PpuContext* ctx) {
    uint32_t image = spu_word_address(SW_TABLE_IMAGE);
    bool ok = import_image(ctx, image, kSpuTableElf, 0) == 0;
    uint32_t group = create_group(ctx, SW_TABLE_GROUP, 1, 100, "voice table");
    ok = init_thread(ctx, SW_TABLE_THREAD, group, 0, image) && ok;
    uint32_t tid = spu_word(SW_TABLE_THREAD);
    ok = kernel_result(system_call(ctx, SC_SPU_THREAD_WRITE_MB, {tid, kTableSeed})) == 0 && ok;
    // A group that did not start has nothing to join.
    ok = ok && kernel_result(system_call(ctx, SC_SPU_GROUP_START, {group})) == 0;
    ok = ok && join_group(ctx, group, 2, 0) && table_built(ctx, tid);
    ok = kernel_result(system_call(ctx, SC_SPU_GROUP_DESTROY, {group})) == 0 && ok;
    return close_image(ctx, image) == 0 && ok;
}

bool spu_run_raw(PpuContext* ctx) {
    set_spu_word(SW_RAW_WORD, 0);
    uint32_t raw = create(ctx, SC_RAW_SPU_CREATE, spu_word_address(SW_RAW_ID), {});
    uint32_t tag_at = spu_word_address(SW_RAW_TAG);
    system_call(ctx, SC_RAW_SPU_CREATE_INTR_TAG, {raw, kRawClass, 0, tag_at});
    system_call(ctx, SC_RAW_SPU_SET_INT_MASK, {raw, kRawClass, kMailboxInterrupt});
    uint32_t done = create(ctx, SC_SEMAPHORE_CREATE, spu_word_address(SW_RAW_SEMAPHORE), {0, 0, 1});

    // The handler thread is established before it starts, so that its first return already waits.
    uint32_t params = spu_word_address(SW_INTR_PARAMS), thread_at = spu_word_address(SW_INTR_THREAD);
    vm_write32(params, kOpdSpuIntrThread);
    vm_write32(params + 4, 0);
    system_call(ctx, SC_PPU_THREAD_CREATE, {thread_at, params, 0, 0, 1000, kIntrThreadStack, 1, spu_name("spu intr")});
    uint64_t thread = vm_read64(thread_at);
    uint32_t handle = spu_word_address(SW_INTR_HANDLE);
    bool ok = kernel_result(system_call(ctx, SC_INTR_THREAD_ESTABLISH, {handle, vm_read32(tag_at), thread})) == 0;
    system_call(ctx, SC_PPU_THREAD_START, {thread});
    // Its first run finds nothing raised; from then on only an interrupt runs it.
    ok = kernel_result(system_call(ctx, SC_SEMAPHORE_WAIT, {done, kRawWaitUs})) == 0 && ok;

    // The last import names the image the raw SPU runs.
    uint32_t image = spu_word_address(SW_RAW_IMAGE);
    ok = import_image(ctx, image, kSpuRawElf, 1) == 0 && ok;
    ok = kernel_result(library_call(ctx, nid_of("sys_raw_spu_image_load"), {raw, image})) == 0 && ok;
    if (ok) {
        uint32_t window = kRawSpuWindow + raw * kRawSpuWindowSize;
        vm_write32(window + kRawRunControl, 1);
        vm_write32(window + kRawInMbox, kRawWord);
        ok = kernel_result(system_call(ctx, SC_SEMAPHORE_WAIT, {done, kRawWaitUs})) == 0 &&
             spu_word(SW_RAW_WORD) == (0x80000000u | kRawWord);
    }

    system_call(ctx, SC_INTR_THREAD_DISESTABLISH, {vm_read64(handle), handle});
    system_call(ctx, SC_PPU_THREAD_JOIN, {thread, spu_word_address(SW_STATUS)});
    ok = kernel_result(system_call(ctx, SC_RAW_SPU_DESTROY, {raw})) == 0 && ok;
    ok = close_image(ctx, image) == 0 && ok;
    return kernel_result(system_call(ctx, SC_SEMAPHORE_DESTROY, {done})) == 0 && ok;
}

// Runs once when it starts and once for every interrupt: takes the interrupt-mailbox word when that
// is what the raw SPU raised and clears the status bit; each run wakes the main thread.
void f_spu_intr_thread(PpuContext* ctx) {
    uint32_t raw = spu_word(SW_RAW_ID), stat_at = spu_word_address(SW_RAW_STAT);
    system_call(ctx, SC_RAW_SPU_GET_INT_STAT, {raw, kRawClass, stat_at});
    if (vm_read64(stat_at) & kMailboxInterrupt) {
        uint32_t word_at = spu_word_address(SW_RAW_WORD);
        system_call(ctx, SC_RAW_SPU_READ_PUINT_MB, {raw, word_at});
        system_call(ctx, SC_RAW_SPU_SET_INT_STAT, {raw, kRawClass, kMailboxInterrupt});
    }
    system_call(ctx, SC_SEMAPHORE_POST, {spu_word(SW_RAW_SEMAPHORE), 1});
    ctx->gpr[3] = 0;
}

} // namespace title
