#pragma once
// The SPU record that translated SPU code in the game library works on, and the runtime's SPU
// interface that the game library calls. The layout is shared byte for byte with code built
// outside this program: every offset below is fixed.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/export.h"
#include "host/wait_slot.h"

// One SPU register: element k (0 is the preferred slot) is a host-order word at byte 4k. A vector
// type, so that both host calling conventions pass and return it in a vector register.
typedef uint32_t SpuReg __attribute__((vector_size(16)));

struct SpuContext;
// Translated SPU code. The result is the function's own; the runtime passes it through.
using SpuLiftedFn = uint64_t (*)(SpuContext*);

constexpr int SPU_FIFO_DEPTH = 64;

// A queue of words with its own spin lock (0 free, 1 held). Other threads push and pop under
// `lock`; `count` may be read without it.
struct SpuWordFifo {
    uint32_t front;  // copy of the oldest word while count is not 0
    uint32_t count;
    uint32_t ring[SPU_FIFO_DEPTH];
    uint32_t head;
    uint32_t lock;
};
static_assert(sizeof(SpuWordFifo) == 272);

struct SpuCodeSpan {
    uint32_t ls_base;
    uint32_t size;
    uint32_t source_ea;
    int32_t span_image_id;  // 0: slot empty
};

struct SpuIrqFrame;

constexpr uint32_t SPU_LS_SIZE = 0x40000;
constexpr uint32_t SPU_LS_MASK = 0x3FFFF;
constexpr int SPU_GPR_COUNT = 128;

// Channel numbers, as the SPU's read channel, write channel and channel count instructions name them.
enum SpuChannel : uint32_t {
    SPU_RD_EVENT_STAT = 0,
    SPU_WR_EVENT_MASK = 1,
    SPU_WR_EVENT_ACK = 2,
    SPU_RD_SIG_NOTIFY1 = 3,
    SPU_RD_SIG_NOTIFY2 = 4,
    SPU_WR_DEC = 7,
    SPU_RD_DEC = 8,
    MFC_WR_MS_SYNC_REQ = 9,
    SPU_RD_EVENT_MASK = 11,
    MFC_RD_TAG_MASK = 12,
    SPU_RD_MACH_STAT = 13,
    SPU_WR_SRR0 = 14,
    SPU_RD_SRR0 = 15,
    MFC_LSA = 16,
    MFC_EAH = 17,
    MFC_EAL = 18,
    MFC_SIZE = 19,
    MFC_TAG_ID = 20,
    MFC_CMD = 21,
    MFC_WR_TAG_MASK = 22,
    MFC_WR_TAG_UPDATE = 23,
    MFC_RD_TAG_STAT = 24,
    MFC_RD_LIST_STALL_STAT = 25,
    MFC_WR_LIST_STALL_ACK = 26,
    MFC_RD_ATOMIC_STAT = 27,
    SPU_WR_OUT_MBOX = 28,
    SPU_RD_IN_MBOX = 29,
    SPU_WR_OUT_INTR_MBOX = 30,
    SPU_CHANNEL_COUNT = 31,  // this and above: no channel
};

// Event bits of event_status and event_mask.
constexpr uint32_t SPU_EVENT_TAG_GROUP = 0x1;
constexpr uint32_t SPU_EVENT_LIST_STALL = 0x2;
constexpr uint32_t SPU_EVENT_LOCK_LINE_LOST = 0x400;

// Stop codes that end an SPU's run.
constexpr uint32_t SPU_STOP_GROUP_EXIT = 0x101;
constexpr uint32_t SPU_STOP_THREAD_EXIT = 0x102;

enum SpuStatus : uint32_t {
    SPU_STATUS_IDLE = 0,
    SPU_STATUS_RUNNING = 1,
    SPU_STATUS_STOPPED = 2,
    SPU_STATUS_HALTED = 4,
    SPU_STATUS_WAITING = 8,  // blocked in a channel read
};

struct alignas(16) SpuContext {
    SpuReg gpr[SPU_GPR_COUNT];        // r0 element 0 is the link register, r1 element 0 the stack
    uint8_t ls_inline[SPU_LS_SIZE];   // big-endian, as on the console
    uint8_t* ls;                      // the local store in use: ls_inline or a raw SPU's window
    uint32_t pc;                      // only the low 18 bits count
    uint32_t status;                  // SpuStatus
    int32_t stop_request;             // set by the owner: branches miss, blocking reads halt
    uint32_t reserved0;
    uint32_t stop_code;
    uint32_t spu_id;
    uint32_t group_id;
    int32_t image_id;
    uint32_t halt_on_empty_inbound;
    uint32_t dec_value;
    uint64_t dec_start_ns;
    uint32_t srr0;
    uint32_t event_status;            // changed only atomically: other threads raise events
    uint32_t event_mask;
    SpuWordFifo out_mbox;
    SpuWordFifo in_mbox;
    uint32_t in_pending[4];           // a received event, read before in_mbox
    int32_t in_pending_count;
    int32_t in_pending_index;
    SpuWordFifo out_intr_mbox;
    SpuWordFifo snr1;
    SpuWordFifo snr2;
    uint32_t mfc_lsa, mfc_eah, mfc_eal, mfc_size, mfc_tag_id;
    uint32_t tag_mask;
    uint32_t tag_status;
    uint32_t resv_line;
    uint32_t resv_valid;
    uint32_t atomic_status;
    uint32_t reserved1;
    uint64_t getllar_count;
    uint8_t resv_data[128];
    uint32_t kernel_call_flag;
    int32_t override_image_id;
    uint32_t irq_defer;
    uint32_t reserved2;
    SpuLiftedFn next_fn;              // the driver's next step, or null
    SpuCodeSpan code_spans[4];
    int32_t job_image_id;
    uint32_t host_depth;              // translated calls nested on the host stack
    uint32_t drain_sites[24];
    uint32_t drain_site_count;
    uint32_t pc_history[8];
    uint32_t pc_history_count;
    uint32_t step_count;
    int32_t saved_image_id;
    uint64_t lockstep_steps;
    uint64_t lockstep_mark_ns;
    uint64_t lockstep_wait_ns;
    HostCondSlot wait_cv;             // blocked channel readers sleep here
    HostLockSlot wait_lock;
    uint32_t irq_enable;
    uint32_t reserved3;
    SpuIrqFrame* irq_frame;
    uint32_t list_parked_mask;
    uint32_t list_stall_status;
    uint32_t list_elem_lsa[32];
    uint32_t list_left[32];
    uint32_t list_dest_lsa[32];
    uint64_t list_eah[32];
    uint32_t list_cmd[32];
    uint32_t irq_saved;
    uint32_t irq_resume_pc;
    uint64_t irq_take_step;
    SpuReg irq_gpr_snapshot[SPU_GPR_COUNT];
    uint32_t drain_return_pc;
    uint32_t reserved4;
    void* spurs_spu;
};

static_assert(sizeof(SpuContext) == 0x41AB0, "SpuContext is shared with the game library");
static_assert(alignof(SpuContext) == 16);
#define SPU_AT(field, offset) static_assert(offsetof(SpuContext, field) == (offset), #field)
SPU_AT(gpr, 0x00000);
SPU_AT(ls_inline, 0x00800);
SPU_AT(ls, 0x40800);
SPU_AT(pc, 0x40808);
SPU_AT(status, 0x4080C);
SPU_AT(stop_request, 0x40810);
SPU_AT(stop_code, 0x40818);
SPU_AT(spu_id, 0x4081C);
SPU_AT(group_id, 0x40820);
SPU_AT(image_id, 0x40824);
SPU_AT(halt_on_empty_inbound, 0x40828);
SPU_AT(dec_value, 0x4082C);
SPU_AT(dec_start_ns, 0x40830);
SPU_AT(srr0, 0x40838);
SPU_AT(event_status, 0x4083C);
SPU_AT(event_mask, 0x40840);
SPU_AT(out_mbox, 0x40844);
SPU_AT(in_mbox, 0x40954);
SPU_AT(in_pending, 0x40A64);
SPU_AT(in_pending_count, 0x40A74);
SPU_AT(in_pending_index, 0x40A78);
SPU_AT(out_intr_mbox, 0x40A7C);
SPU_AT(snr1, 0x40B8C);
SPU_AT(snr2, 0x40C9C);
SPU_AT(mfc_lsa, 0x40DAC);
SPU_AT(mfc_eah, 0x40DB0);
SPU_AT(mfc_eal, 0x40DB4);
SPU_AT(mfc_size, 0x40DB8);
SPU_AT(mfc_tag_id, 0x40DBC);
SPU_AT(tag_mask, 0x40DC0);
SPU_AT(tag_status, 0x40DC4);
SPU_AT(resv_line, 0x40DC8);
SPU_AT(resv_valid, 0x40DCC);
SPU_AT(atomic_status, 0x40DD0);
SPU_AT(getllar_count, 0x40DD8);
SPU_AT(resv_data, 0x40DE0);
SPU_AT(kernel_call_flag, 0x40E60);
SPU_AT(override_image_id, 0x40E64);
SPU_AT(irq_defer, 0x40E68);
SPU_AT(next_fn, 0x40E70);
SPU_AT(code_spans, 0x40E78);
SPU_AT(job_image_id, 0x40EB8);
SPU_AT(host_depth, 0x40EBC);
SPU_AT(drain_sites, 0x40EC0);
SPU_AT(drain_site_count, 0x40F20);
SPU_AT(pc_history, 0x40F24);
SPU_AT(pc_history_count, 0x40F44);
SPU_AT(step_count, 0x40F48);
SPU_AT(saved_image_id, 0x40F4C);
SPU_AT(lockstep_steps, 0x40F50);
SPU_AT(lockstep_mark_ns, 0x40F58);
SPU_AT(lockstep_wait_ns, 0x40F60);
SPU_AT(wait_cv, 0x40F68);
SPU_AT(wait_lock, 0x40F70);
SPU_AT(irq_enable, 0x40F78);
SPU_AT(irq_frame, 0x40F80);
SPU_AT(list_parked_mask, 0x40F88);
SPU_AT(list_stall_status, 0x40F8C);
SPU_AT(list_elem_lsa, 0x40F90);
SPU_AT(list_left, 0x41010);
SPU_AT(list_dest_lsa, 0x41090);
SPU_AT(list_eah, 0x41110);
SPU_AT(list_cmd, 0x41210);
SPU_AT(irq_saved, 0x41290);
SPU_AT(irq_resume_pc, 0x41294);
SPU_AT(irq_take_step, 0x41298);
SPU_AT(irq_gpr_snapshot, 0x412A0);
SPU_AT(drain_return_pc, 0x41AA0);
SPU_AT(spurs_spu, 0x41AA8);
#undef SPU_AT
static_assert(offsetof(SpuCodeSpan, span_image_id) == 12 && sizeof(SpuCodeSpan) == 16);
static_assert(offsetof(SpuWordFifo, count) == 4 && offsetof(SpuWordFifo, ring) == 8 &&
              offsetof(SpuWordFifo, head) == 264 && offsetof(SpuWordFifo, lock) == 268);

// The runtime's interface to translated SPU code, exported by name.
extern "C" {
// Registration, while the game library starts and before any SPU runs.
QVRA_EXPORT void spu_begin_image(int32_t image_id);
QVRA_EXPORT void spu_register_function(uint32_t ls_addr, SpuLiftedFn fn);
QVRA_EXPORT void spu_workload_register_img(uint64_t fingerprint, SpuLiftedFn entry, int32_t image_id,
                                           const char* name);
QVRA_EXPORT void spu_overlay_register_region_at(uint32_t source_ea, uint32_t ls_base, uint32_t size,
                                                int32_t image_id);
// The function registered at `ls_addr` for `image_id`; image 0 matches any image. Null when none.
QVRA_EXPORT SpuLiftedFn spu_lookup(uint32_t ls_addr, int32_t image_id);

// While a context runs on the calling thread.
QVRA_EXPORT uint64_t spu_indirect_branch(SpuContext* ctx);
QVRA_EXPORT void spu_drain_call(SpuContext* ctx, uint32_t return_pc);
QVRA_EXPORT int32_t spu_img_restore(SpuContext* ctx, int32_t image_id);
QVRA_EXPORT SpuReg spu_rdch(SpuContext* ctx, uint32_t channel);
QVRA_EXPORT void spu_wrch(SpuContext* ctx, uint32_t channel, const SpuReg* value);
QVRA_EXPORT uint64_t spu_rchcnt(SpuContext* ctx, uint32_t channel);
QVRA_EXPORT void spu_stop(SpuContext* ctx);
QVRA_EXPORT void spu_halt(SpuContext* ctx);
QVRA_EXPORT void spu_ls_watch_slow(SpuContext* ctx, uint32_t ls_addr, uint32_t is_write, const uint8_t* bytes,
                                   uint32_t pc, uint32_t lr);

// Nonzero while a local-store diagnostic is on: translated code then takes its slow path.
QVRA_EXPORT extern int32_t g_spu_ls_dbg;
// Watched local-store lines, 0 to 4; -1 until the watch list was read.
QVRA_EXPORT extern int32_t g_spu_ls_watch_n;
}

// Word k of register r, and its replacement, for the runtime's own accesses.
inline uint32_t spu_word(const SpuContext* ctx, int r, int k = 0) { return ctx->gpr[r][k]; }
inline uint32_t spu_lr(const SpuContext* ctx) { return ctx->gpr[0][0] & SPU_LS_MASK; }

// Big-endian word of the context's local store at `ls_addr`; each byte's address wraps to the store.
inline uint32_t spu_ls_read32(const SpuContext* ctx, uint32_t ls_addr) {
    const uint8_t* p = ctx->ls;
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4; i++) w = w << 8 | p[(ls_addr + i) & SPU_LS_MASK];
    return w;
}

// A field that other threads change, seen atomically.
template <typename T> std::atomic_ref<T> spu_shared(T& field) { return std::atomic_ref<T>(field); }
