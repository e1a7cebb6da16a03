#include "kernel_test_support.h"

#include <atomic>
#include <mutex>

#include "host/process.h"
#include "src/core/guest_call.h"
#include "src/kernel/lv2_ppu_thread.h"

namespace {

constexpr uint32_t kScratchBase = 0x30000000;
constexpr uint32_t kOpdBase = 0x2F000000;
constexpr int kFunctions = 256;

std::atomic<uint32_t> g_scratch{kScratchBase};
void (*g_functions[kFunctions])(PpuContext*);
std::atomic<int> g_function_count{0};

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
        lv2_thread_main_init();
    }
};
const testing::Environment* const g_quiet = testing::AddGlobalTestEnvironment(new QuietKernel);

} // namespace

Lv2SyscallTable& test_kernel_table() {
    static Lv2SyscallTable* table = [] {
        auto* t = new Lv2SyscallTable{};
        lv2_register_ppu_thread(t);
        lv2_register_semaphore(t);
        lv2_register_mutex(t);
        lv2_register_cond(t);
        lv2_register_rwlock(t);
        lv2_register_lwsync(t);
        lv2_register_timer(t);
        lv2_register_event(t);
        return t;
    }();
    return *table;
}

TestGuest::TestGuest(uint64_t tid) {
    ctx.tid = tid;
    ctx.reservation = PPU_NO_RESERVATION;
    ppu_set_current_context(&ctx);
}

TestGuest::~TestGuest() {
    if (ppu_current_context() == &ctx) ppu_set_current_context(nullptr);
}

int64_t guest_sc(PpuContext* ctx, int no, std::initializer_list<uint64_t> args) {
    int reg = 3;
    for (uint64_t a : args)
        ctx->gpr[reg++] = a;
    ctx->gpr[11] = static_cast<uint64_t>(no);
    Lv2SyscallTable& t = test_kernel_table();
    EXPECT_NE(t.entry[no], nullptr) << "system call " << no;
    ctx->gpr[3] = static_cast<uint64_t>(t.entry[no](ctx, &t));
    return static_cast<int64_t>(ctx->gpr[3]);
}

uint64_t test_guest_thread(uint32_t opd, uint64_t arg, int32_t priority) {
    PpuContext creator{};
    uint32_t out = test_scratch(8);
    creator.gpr[3] = out;
    creator.gpr[4] = opd;
    creator.gpr[5] = arg;
    creator.gpr[6] = static_cast<uint32_t>(priority);
    creator.gpr[7] = 0x4000;
    creator.gpr[8] = 1; // joinable
    EXPECT_EQ(lv2_ppu_thread_create(&creator), 0);
    return be64_at(out);
}

uint32_t test_scratch(uint32_t bytes) {
    uint32_t at = g_scratch.fetch_add((bytes + 15) & ~15u);
    std::memset(vm_base + at, 0, bytes);
    return at;
}

uint32_t test_guest_function(void (*fn)(PpuContext*)) {
    int i = g_function_count.fetch_add(1);
    g_functions[i] = fn;
    uint32_t opd = kOpdBase + 8 * static_cast<uint32_t>(i);
    put_be32(opd, static_cast<uint32_t>(i));
    put_be32(opd + 4, 0);
    return opd;
}
