#include "title/image/spurs_programs.h"

#include "spu/context.h"
#include "spu/mfc.h"
#include "title/image/spu_asm.h"
#include "title/title_layout.h"

namespace title {

namespace {

constexpr uint32_t kPolicyEntry = 0xA00;
constexpr uint32_t kSelectEntry = 0x290;
constexpr uint32_t kKernelArea = 0x1C0;       // {instance (u64), SPU index, tag}
constexpr uint32_t kKernelWidArea = 0x1D0;    // {module (u64), unique id, current workload}
constexpr uint32_t kTaskSyscallWord = 0x27C0; // quadword whose word 1 is the task system-call address
constexpr uint32_t kLineBytes = 128;
constexpr uint32_t kBuffers = 0x3000; // tasks' DMA buffers: 0x3000 frame, 0x3010 answer, 0x3080 line
enum Call : int32_t { CALL_EXIT = 0, CALL_WAIT = 2 };

// Registers both programs share.
enum Reg : int {
    R_LINK = 0,
    R_ARG = 3,
    R_SYSCALL = 9,
    R_T1 = 10,
    R_T2 = 11,
    R_T3 = 12,
    R_T4 = 13,
    R_T5 = 14,
    R_T6 = 15,
    R_EA = 16,
    R_LS = 20,
    R_ZERO = 21,
    R_SIZE = 23,
    R_TAG = 24,
    R_CMD = 25,
    R_STATUS = 26,
    R_SAVED_LINK = 30,
    R_ARGS = 31,
    R_EA2 = 32,
    R_QUIT = 33,
    R_TURNS = 40,
    R_SUM = 40,
    R_FAILS = 41,
};
constexpr uint32_t kTaskContextTaskset = 0x27B0; // quadword whose word 3 is the taskset's address
constexpr int32_t kTaskSignals = 0x40;           // the signal bits in the taskset's first line

// A transfer of `size` bytes between the store at R_LS and the guest address in `ea`.
void transfer(SpuAssembler& a, int ea, int32_t size, uint32_t command) {
    a.wrch(MFC_LSA, R_LS);
    a.il(R_ZERO, 0);
    a.wrch(MFC_EAH, R_ZERO);
    a.wrch(MFC_EAL, ea);
    a.il(R_SIZE, size);
    a.wrch(MFC_SIZE, R_SIZE);
    a.il(R_TAG, 1);
    a.wrch(MFC_TAG_ID, R_TAG);
    a.il(R_CMD, static_cast<int32_t>(command));
    a.wrch(MFC_CMD, R_CMD);
}

// GETLLAR of the line at `ea` into R_LS, `change` on its quadword at `offset` (in R_T4), PUTLLC,
// again until the conditional store holds. `change` may use R_T5 and R_T6.
template <typename Change>
void lockline(SpuAssembler& a, const char* label, int ea, int32_t offset, Change change) {
    a.label(label);
    transfer(a, ea, kLineBytes, MFC_GETLLAR);
    a.rdch(R_STATUS, MFC_RD_ATOMIC_STAT);
    a.lqd(R_T4, offset, R_LS);
    change();
    a.stqd(R_T4, offset, R_LS);
    a.il(R_CMD, MFC_PUTLLC);
    a.wrch(MFC_CMD, R_CMD);
    a.rdch(R_STATUS, MFC_RD_ATOMIC_STAT);
    a.branch(SPU_OP_BRNZ, R_STATUS, label);
}

// R_T4 |= `upper` << 16 in its first word only.
void or_word0(SpuAssembler& a, uint32_t upper) {
    a.ilhu(R_T5, upper);
    a.opi("fsmbi", R_T6, 0, 0xF000);
    a.op("and", R_T5, R_T5, R_T6);
    a.op("or", R_T4, R_T4, R_T5);
}

// R_SYSCALL: the task system-call address from the task context.
void load_syscall(SpuAssembler& a) {
    a.lqa(R_SYSCALL, kTaskSyscallWord);
    a.opi("rotqbyi", R_SYSCALL, R_SYSCALL, 4);
}
void call(SpuAssembler& a, int32_t number) {
    a.il(R_ARG, number);
    a.op("bisl", R_LINK, R_SYSCALL, 0);
}

std::vector<uint8_t> task_elf(const SpuAssembler& a) {
    std::vector<uint8_t> code = a.bytes();
    return spu_elf_build(kSpursTaskCode, {{kSpursTaskCode, code, static_cast<uint32_t>(code.size()), 5}});
}

} // namespace

std::vector<uint8_t> spurs_module(uint32_t scratch) {
    SpuAssembler a(kPolicyEntry);
    a.opi("ori", R_SAVED_LINK, R_LINK, 0);
    a.opi("rotqbyi", R_EA2, 4, 4); // data low: the turn word
    a.ila(R_T1, kSelectEntry);
    a.op("bisl", R_LINK, R_T1, 0);
    a.lqa(R_T1, kKernelWidArea);
    a.opi("rotqbyi", R_T1, R_T1, 12); // the workload this SPU runs
    a.op("ceq", R_T2, R_ARG, R_T1);
    a.branch(SPU_OP_BRZ, R_T2, "leave");
    a.lqa(R_EA, kKernelArea);
    a.opi("rotqbyi", R_EA, R_EA, 4); // the instance
    a.ila(R_LS, scratch);
    lockline(a, "ready", R_EA, 0, [&] {
        a.il(R_T5, 0);
        a.opi("cbd", R_T6, R_T1, 0);
        a.rrr(SPU_OP_SHUFB, R_T4, R_T5, R_T4, R_T6); // its ready-count byte becomes 0
    });
    lockline(a, "turn", R_EA2, 0, [&] { a.ri10(SPU_OP_AI, R_T4, R_T4, 1); });
    a.label("leave");
    a.bi(R_SAVED_LINK);
    std::vector<uint8_t> b = a.bytes();
    b.resize((b.size() + 15) & ~size_t{15});
    return b;
}

std::vector<uint8_t> spurs_lifted_module() {
    return spurs_module(kSpursModuleScratchLifted);
}
std::vector<uint8_t> spurs_plain_module() {
    return spurs_module(kSpursModuleScratchPlain);
}

std::vector<uint8_t> spurs_task0_elf() {
    SpuAssembler a(kSpursTaskCode);
    a.opi("ori", R_ARGS, R_ARG, 0);
    a.opi("rotqbyi", R_EA2, R_ARG, 4); // its answer line
    load_syscall(a);
    a.il(R_TURNS, 0);
    a.label("loop");
    call(a, CALL_WAIT);
    a.ila(R_LS, kBuffers);
    transfer(a, R_ARGS, 16, MFC_GET);
    a.lqa(R_T1, kBuffers);
    a.opi("ori", R_QUIT, R_T1, 0);
    a.branch(SPU_OP_BRNZ, R_QUIT, "signal");
    a.opi("rotqbyi", R_T2, R_T1, 4);
    a.opi("rotqbyi", R_T3, R_T1, 8);
    a.rr(SPU_OP_A, R_T2, R_T2, R_T3); // a + b
    a.ri10(SPU_OP_AI, R_TURNS, R_TURNS, 1);
    a.ila(R_LS, kBuffers + 0x10);
    a.stqd(R_T2, 0, R_LS);
    a.stqd(R_TURNS, 16, R_LS);
    transfer(a, R_EA2, 32, MFC_PUT);
    a.label("signal");
    a.lqa(R_EA, kTaskContextTaskset);
    a.opi("rotqbyi", R_EA, R_EA, 12); // the taskset, from the task context
    a.ila(R_LS, kBuffers + 0x80);
    lockline(a, "bit", R_EA, kTaskSignals, [&] { or_word0(a, kSpursTask1SignalBit >> 16); });
    a.branch(SPU_OP_BRZ, R_QUIT, "loop");
    call(a, CALL_EXIT);
    return task_elf(a);
}

std::vector<uint8_t> spurs_task1_elf() {
    SpuAssembler a(kSpursTaskCode);
    a.opi("ori", R_ARGS, R_ARG, 0);
    load_syscall(a);
    a.il(R_SUM, 0);
    a.il(R_FAILS, 0);
    a.label("loop");
    call(a, CALL_WAIT);
    a.ila(R_LS, kBuffers);
    transfer(a, R_ARGS, 16, MFC_GET);
    a.ila(R_LS, kBuffers + 0x10);
    a.opi("rotqbyi", R_EA, R_ARGS, 4);
    transfer(a, R_EA, 16, MFC_GET);
    a.lqa(R_T1, kBuffers);
    a.lqa(R_T2, kBuffers + 0x10);
    a.branch(SPU_OP_BRNZ, R_T1, "done");
    a.opi("rotqbyi", R_T3, R_T1, 4);
    a.opi("rotqbyi", R_T5, R_T1, 8);
    a.rr(SPU_OP_A, R_T3, R_T3, R_T5); // a + b, as task 0 should have answered
    a.op("ceq", R_T6, R_T3, R_T2);
    a.branch(SPU_OP_BRNZ, R_T6, "checked");
    a.ri10(SPU_OP_AI, R_FAILS, R_FAILS, 1);
    a.label("checked");
    a.rr(SPU_OP_A, R_SUM, R_SUM, R_T2);
    a.ila(R_LS, kBuffers + 0x20);
    a.stqd(R_SUM, 0, R_LS);
    a.stqd(R_FAILS, 16, R_LS);
    a.opi("rotqbyi", R_EA, R_ARGS, 8);
    transfer(a, R_EA, 32, MFC_PUT);
    a.opi("rotqbyi", R_EA, R_ARGS, 12); // the event flag
    a.ila(R_LS, kBuffers + 0x80);
    lockline(a, "flag", R_EA, 0, [&] { or_word0(a, 1); }); // its events' bit 0
    a.branch(SPU_OP_BR, 0, "loop");
    a.label("done");
    call(a, CALL_EXIT);
    return task_elf(a);
}

std::vector<uint8_t> spurs_task2_elf() {
    SpuAssembler a(kSpursTaskCode);
    load_syscall(a);
    call(a, CALL_WAIT);
    call(a, CALL_EXIT);
    a.stop(0);
    return task_elf(a);
}

} // namespace title
