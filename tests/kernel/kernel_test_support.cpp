#include "kernel_test_support.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "host/process.h"
#include "src/core/calls/guest_call.h"
#include "src/core/syscall/lv2_syscall_entry.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_syscall.h"

namespace {

constexpr uint32_t kScratchBase = 0x30000000;
constexpr uint32_t kOpdBase = 0x2F000000;
constexpr int kFunctionSlots = 256;

std::atomic<uint32_t> g_scratch{kScratchBase};
// Each host function gets one OPD for the process, so repeated runs of a case reuse it.
std::mutex g_functions_lock;
void (*g_functions[kFunctionSlots])(PpuContext*);
int g_function_count = 0;

// Stands where the game library's trampoline stands: the code address in the OPD at cia names a
// host function.
void test_trampoline(PpuContext* ctx) {
    uint32_t code = be32_at(static_cast<uint32_t>(ctx->cia));
    ppu_set_current_context(ctx);
    g_functions[code](ctx);
}

// Kernel tests run quiet: the per-wait log lines would flood the hammering cases.
struct QuietKernel : testing::Environment {
    void SetUp() override {
        host_setenv("PS3_VERBOSE", "0");
        host_timer_resolution_1ms(); // as the boot does
        test_guest_memory();
        g_ppu_thread_entry_trampoline = test_trampoline;
        [[maybe_unused]] static const bool filled = (lv2_init_syscalls(), true); // once, as the boot
        lv2_thread_main_init();
    }
};
const testing::Environment* const g_quiet = testing::AddGlobalTestEnvironment(new QuietKernel);

} // namespace

TestGuest::TestGuest(uint64_t tid) {
    ctx.tid = tid;
    ctx.reservation = PPU_NO_RESERVATION;
    ppu_set_current_context(&ctx);
}

TestGuest::~TestGuest() {
    if (ppu_current_context() == &ctx) ppu_set_current_context(nullptr);
}

namespace {

// A number with a handler: one the entry answers itself, or a table entry other than the default
// (the entry answers any other with 0 and a stub line, which would pass many a case unseen).
bool has_handler(int number) {
    if (lv2_entry_own_answer(static_cast<uint64_t>(number))) return true;
    if (number < 0 || number >= LV2_SYSCALL_COUNT) return false;
    Lv2SyscallHandler h = lv2_syscall_table.entry[number];
    return h && h != lv2_syscall_unimplemented;
}

int64_t run(PpuContext* ctx, int number, const uint64_t* args, size_t count) {
    EXPECT_TRUE(has_handler(number)) << "system call " << number << " has no handler";
    for (size_t i = 0; i < count; i++)
        ctx->gpr[3 + i] = args[i];
    ctx->gpr[11] = static_cast<uint64_t>(number);
    lv2_syscall(ctx);
    return static_cast<int64_t>(ctx->gpr[3]);
}

// A create call's r3 onwards: the out-address, then `rest`.
int64_t create_at(TestGuest& g, int number, uint32_t out, std::initializer_list<uint64_t> rest) {
    uint64_t args[8] = {out};
    std::copy(rest.begin(), rest.end(), args + 1);
    return run(&g.ctx, number, args, 1 + rest.size());
}

} // namespace

int64_t test_sc(PpuContext* ctx, int number, std::initializer_list<uint64_t> args) {
    return run(ctx, number, args.begin(), args.size());
}

uint32_t test_create(TestGuest& g, int number, std::initializer_list<uint64_t> rest, int64_t* result) {
    uint32_t out = test_scratch(8);
    int64_t r = create_at(g, number, out, rest);
    if (result)
        *result = r;
    else
        EXPECT_EQ(r, 0) << "create call " << number;
    return be32_at(out);
}

std::vector<uint32_t> test_create_all(TestGuest& g, int number, std::initializer_list<uint64_t> rest) {
    std::vector<uint32_t> ids;
    uint32_t out = test_scratch(8);
    while (create_at(g, number, out, rest) == 0)
        ids.push_back(be32_at(out));
    return ids;
}

int64_t test_join(TestGuest& g, uint64_t id, uint64_t* exit_value) {
    uint32_t out = test_scratch(8);
    int64_t r = g.sc(SYS_PPU_THREAD_JOIN, {id, out});
    if (exit_value) *exit_value = be64_at(out);
    return r;
}

uint64_t test_guest_thread(uint32_t opd, uint64_t arg, int32_t priority, int64_t* result) {
    PpuContext creator{};
    uint32_t out = test_scratch(8);
    creator.gpr[3] = out;
    creator.gpr[4] = opd;
    creator.gpr[5] = arg;
    creator.gpr[6] = static_cast<uint32_t>(priority);
    creator.gpr[7] = 0x4000;
    creator.gpr[8] = 1; // joinable
    int64_t r = lv2_ppu_thread_create(&creator);
    if (result)
        *result = r;
    else
        EXPECT_EQ(r, 0);
    return be64_at(out);
}

uint32_t test_scratch(uint32_t bytes) {
    uint32_t at = g_scratch.fetch_add((bytes + 15) & ~15u);
    std::memset(vm_base + at, 0, bytes);
    return at;
}

uint32_t test_guest_function(void (*fn)(PpuContext*)) {
    std::lock_guard<std::mutex> hold(g_functions_lock);
    int i = static_cast<int>(std::find(g_functions, g_functions + g_function_count, fn) - g_functions);
    if (i == g_function_count) {
        if (g_function_count == kFunctionSlots) {
            ADD_FAILURE() << "more than " << kFunctionSlots << " guest functions";
            return 0;
        }
        g_functions[g_function_count++] = fn;
    }
    uint32_t opd = kOpdBase + 8 * static_cast<uint32_t>(i);
    put_be32(opd, static_cast<uint32_t>(i));
    put_be32(opd + 4, 0);
    return opd;
}
