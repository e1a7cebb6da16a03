// Raw SPUs: their windows' registers, their run threads, their system calls and the PPU
// interrupt threads that serve them.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/fault.h"
#include "spu/channels.h"
#include "spu/driver.h"
#include "spu/fingerprint.h"
#include "spu/guest_open.h"
#include "spu/lv2_events.h"
#include "spu/lv2_hooks.h"
#include "spu/lv2_image.h"
#include "spu/lv2_runner.h"
#include "spu/lv2_thread.h"
#include "spu/raw_spu.h"
#include "spu/registry.h"
#include "spu/word_fifo.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_ppu_thread.h"

namespace {

// Problem-state registers, as offsets in a window.
enum RawReg : uint32_t {
    // The address and size registers are plain window words that the guest fills first; writing
    // the command register makes proxy_command read them back and copy.
    REG_PROXY_LSA = 0x43004,
    REG_PROXY_EA = 0x4300C,
    REG_PROXY_SIZE_TAG = 0x43010,
    REG_PROXY_CMD = 0x43014,
    REG_PROXY_QUEUE_STATUS = 0x43104,
    REG_PROXY_TAG_QUERY = 0x4321C,
    REG_PROXY_TAG_STATUS = 0x4322C,
    REG_OUT_MBOX = 0x44004,
    REG_IN_MBOX = 0x4400C,
    REG_MBOX_STATUS = 0x44014,
    REG_RUN_CONTROL = 0x4401C,
    REG_STATUS = 0x44024,
    REG_NPC = 0x44034,
    REG_SIGNAL1 = 0x5400C,
    REG_SIGNAL2 = 0x5C00C,
};
constexpr uint32_t kProblemStart = 0x40000;
// Reaches from the problem-state start to the end of the 1 MB window: 0x40000 + 0xC0000 =
// 0x100000.
constexpr uint32_t kProblemSize = 0xC0000;
constexpr uint32_t kProxyQueueStatus = 0x80000010;
constexpr uint32_t kMboxStatusAtCreate = 0x00000100;
constexpr uint32_t kProxyGet = 0x40, kProxyPut = 0x20;
constexpr uint32_t kRangesMax = 8;
constexpr uint32_t kIntrSlots = 8;
constexpr uint32_t kTagBase = 0x52000000;
// The first stack pointer, 16 bytes below the end of the 256 KB local store.
constexpr uint32_t kStackTop = 0x3FFF0;
constexpr uint32_t kInboundSlots = 4;
constexpr uint64_t kMmioSpinReport = 20000000;
// Interrupt status bits.
constexpr uint32_t INT_OUT_INTR_MBOX = 1, INT_STOPPED = 2, INT_OUT_MBOX = 16;

// One raw SPU, at the index of its window. The context is allocated at the first start and then
// kept: destroy clears only `created`, and the next start zeroes and reuses it. `running` is
// claimed by start and dropped as run_thread's last act, so it decides who may reset the context.
struct RawSpu {
    std::atomic<uint32_t> created{0};
    std::atomic<SpuContext*> ctx{nullptr};
    SpuLiftedFn entry = nullptr;
    std::atomic<uint32_t> tag{0}, mask{0}, status{0}, running{0};
    // Guards the local-store ranges that proxy transfers have filled since the last start;
    // pending_for_start fingerprints them.
    std::mutex ranges_lock;
    uint32_t range_start[kRangesMax] = {}, range_end[kRangesMax] = {}, range_count = 0;
};
std::array<RawSpu, SPU_RAW_COUNT> g_raw;
std::mutex g_create_lock;

// Binds an interrupt tag to the PPU thread that serves it. Slots are read and changed under
// g_intr_lock, and an inactive one is free for reuse.
struct IntrSlot {
    uint32_t tag;
    uint64_t thread;
    uint32_t active;
};
std::mutex g_intr_lock;
IntrSlot g_intr[kIntrSlots];
std::atomic<uint32_t> g_deliveries{0};

std::atomic<bool> g_hook_saved{false};
// The delivery hook that was installed before the first raw SPU; raw_deliver passes on words that
// are not for a raw SPU.
void (*g_prev_deliver)(uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;

EnvSwitch g_dbg{"SPU_RAW_DBG", ENV_SET_NOT_0};
EnvSwitch g_dbg_mbox{"SPU_DBG_MBOX", ENV_SET_NOT_0};

thread_local uint64_t t_status_reads = 0;

constexpr uint32_t kChainStackBytes = 0x2000, kChainWords = 32, kChainValueLimit = 0x900000;
constexpr uint32_t kSigstatSpus = 8, kSigstatDefault = 256;
std::atomic<int> g_chain_lines[SPU_RAW_COUNT];
std::atomic<uint64_t> g_sig_writes{0};
std::atomic<uint64_t> g_sig_counts[kSigstatSpus][2];
std::atomic<uint32_t> g_sig_last[kSigstatSpus][2];

// The writer's guest stack words that look like code addresses: who fed the mailbox.
void mbox_chain_log(uint32_t n, uint32_t value) {
    static const int limit = env_int("SPU_MBOX_CHAIN");
    PpuContext* p = ppu_current_context();
    // The limit applies to each SPU separately, and writes from a thread without a guest context
    // do not use it up.
    if (limit <= 0 || !p || g_chain_lines[n].fetch_add(1) >= limit) return;
    uint32_t sp = static_cast<uint32_t>(p->gpr[1]);
    std::fprintf(stderr, "[mbox-chain] spu%u #%d val=0x%08X lr=0x%08X sp=0x%08X:", n, g_chain_lines[n].load(), value,
                 static_cast<uint32_t>(p->lr), sp);
    uint32_t printed = 0, previous = 0;
    // A 64-bit cursor keeps a stack near the top of guest memory from wrapping to address 0.
    for (uint64_t at = sp; at + 4 <= uint64_t{sp} + kChainStackBytes && at + 4 <= VM_GUEST_SPACE && printed < kChainWords;
         at += 4) {
        uint32_t w = vm_load_raw<uint32_t>(static_cast<uint32_t>(at));
        // Drops values too large to be code and repeats of the last word printed. `previous`
        // starts at 0, so leading zero words are dropped as well.
        if (w >= kChainValueLimit || w == previous) continue;
        std::fprintf(stderr, " %08X", w);
        previous = w;
        printed++;
    }
    std::fputc('\n', stderr);
}

void sigstat(uint32_t n, int signal, uint32_t value) {
    static const bool on = env_get("SPU_SIGSTAT") != nullptr;
    static const int every = env_int("SPU_SIGSTAT");
    if (!on) return;
    g_sig_counts[n][signal]++;
    g_sig_last[n][signal].store(value);
    uint64_t writes = ++g_sig_writes;
    // Counts writes over all SPUs together: SPU_SIGSTAT=100 prints at 100, 200 and so on, and a
    // value that is not positive uses the default of 256.
    if (writes % static_cast<uint64_t>(every > 0 ? every : kSigstatDefault) != 0) return;
    std::fprintf(stderr, "[sigstat] %llu writes;", static_cast<unsigned long long>(writes));
    for (uint32_t s = 0; s < kSigstatSpus; s++)
        for (int k = 0; k < 2; k++)
            if (uint64_t c = g_sig_counts[s][k].load())
                std::fprintf(stderr, " spu%u.sig%d=%llu(last=0x%08X)", s, k + 1, static_cast<unsigned long long>(c),
                             g_sig_last[s][k].load());
    std::fputc('\n', stderr);
}

uint32_t window_base(uint32_t n) { return VM_RAW_SPU_BASE + n * SPU_RAW_WINDOW; }
// Recovers the SPU number from the element's position, so `r` must be an element of g_raw and not
// a copy.
uint32_t base_of(const RawSpu& r) { return window_base(static_cast<uint32_t>(&r - g_raw.data())); }
// Window words are written by the guest, the SPU's thread and the PPU-side calls alike: each is
// one aligned big-endian word, read and written whole.
std::atomic_ref<uint32_t> window_word(const RawSpu& r, uint32_t off) {
    // atomic_ref needs an aligned word, so `off` must be a multiple of four.
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(vm_base + base_of(r) + off));
}
// Swapping bytes is its own inverse, so the same helper converts on reads and on writes.
uint32_t word(const RawSpu& r, uint32_t off) { return vm_to_be(window_word(r, off).load(std::memory_order_relaxed)); }
void put_word(const RawSpu& r, uint32_t off, uint32_t v) { window_word(r, off).store(vm_to_be(v), std::memory_order_relaxed); }

// Packs three counts: outbound words in bits 0-7, free inbound slots in bits 8-15 and outbound
// interrupt words in bits 16-23. One outbound word and three inbound ones give 0x101.
uint32_t mbox_status(SpuContext* c) {
    uint32_t in = spu_fifo_count(&c->in_mbox);
    // A full or overfull queue gives 0 free slots; a plain subtraction would wrap for a count
    // above four.
    uint32_t free_in = in <= kInboundSlots - 1 ? kInboundSlots - in : 0;
    return (spu_fifo_count(&c->out_mbox) & 0xFF) | (free_in & 0xFF) << 8 |
           (spu_fifo_count(&c->out_intr_mbox) & 0xFF) << 16;
}

// Writes the status, mailbox-status and outbound-mailbox words from the context; `zero_empty`
// writes 0 for an empty outbound mailbox, the other refreshes leave it.
void refresh_mirrors(const RawSpu& r, SpuContext* c, bool zero_empty) {
    put_word(r, REG_STATUS, spu_shared(c->status).load(std::memory_order_relaxed));
    put_word(r, REG_MBOX_STATUS, mbox_status(c));
    SpuWordFifo* q = &c->out_mbox;
    // Count and front are read under one lock so that they belong together; the SPU thread may
    // push between two separate reads.
    spu_fifo_lock(q);
    uint32_t n = q->count, front = q->front;
    spu_fifo_unlock(q);
    if (n) put_word(r, REG_OUT_MBOX, front);
    else if (zero_empty) put_word(r, REG_OUT_MBOX, 0);
}

// The number often comes straight from a guest argument, so an index of six or more gives null and
// callers test for it.
RawSpu* raw_of(uint32_t n) { return n < SPU_RAW_COUNT ? &g_raw[n] : nullptr; }

// Carries out a proxy DMA command at once, between the window's local store and guest memory. The
// copy is finished when the guest's register write returns.
void proxy_command(RawSpu& r, uint32_t n, uint32_t value) {
    uint32_t lsa = word(r, REG_PROXY_LSA) & SPU_LS_MASK, ea = word(r, REG_PROXY_EA),
             size = word(r, REG_PROXY_SIZE_TAG) >> 16;
    // Cuts the size at the end of the local store, then at the end of guest memory: LSA 0x3F000
    // with size 0x2000 copies 0x1000 bytes.
    size = std::min(size, SPU_LS_SIZE - lsa);
    size = static_cast<uint32_t>(std::min<uint64_t>(size, VM_GUEST_SPACE - ea));
    // The get bit is tested first and wins if both bits are set.
    if (value & kProxyGet) {
        std::memmove(vm_base + base_of(r) + lsa, vm_base + ea, size);
        std::lock_guard<std::mutex> hold(r.ranges_lock);
        // A chunk that begins where a recorded range ends extends it: 0x0..0x4000 followed by
        // 0x4000 bytes at 0x4000 becomes 0x0..0x8000. An image loaded in order is thus
        // fingerprinted as one piece. Other chunks open a new range, and once eight exist the data
        // is still copied but not recorded.
        uint32_t i = 0;
        while (i < r.range_count && r.range_end[i] != lsa) i++;
        if (i < r.range_count) {
            r.range_end[i] = lsa + size;
        } else if (r.range_count < kRangesMax) {
            r.range_start[r.range_count] = lsa;
            r.range_end[r.range_count++] = lsa + size;
        }
    } else if (value & kProxyPut) {
        std::memmove(vm_base + ea, vm_base + base_of(r) + lsa, size);
    }
    if (g_dbg.on())
        std::fprintf(stderr, "[spu-raw] spu%u proxy cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X\n", n, value & 0xFFFF,
                     lsa, ea, size);
    put_word(r, REG_PROXY_CMD, 0);
}

// The host thread body for one run of a raw SPU. start has already claimed `running` and set up
// the context and the entry.
void run_thread(void* p) {
    // The argument is the SPU number itself, carried in the pointer's bits.
    uint32_t n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    RawSpu& r = g_raw[n];
    host_thread_fault_stack(SPU_HOST_FAULT_STACK);
    sched_apply_thread_policy(SCHED_ROLE_SPU, 0, "spu");
    SpuContext* c = r.ctx.load();
    spu_shared(c->status).store(SPU_STATUS_RUNNING);
    refresh_mirrors(r, c, false);
    bool halted = spu_exec_run(r.entry, c);
    // The stop code goes into the upper half of the status word, next to the stopped bit: code
    // 0x101 gives 0x0101 there. The context is updated first, then the interrupt bit, then the
    // window words the guest reads.
    spu_shared(c->status).store(c->stop_code << 16 | SPU_STATUS_STOPPED);
    r.status.fetch_or(INT_STOPPED);
    refresh_mirrors(r, c, false);
    uint32_t out_n, out_v, intr_n, intr_v;
    // Each queue's count and front are taken under that queue's lock, so the report shows a
    // matching pair.
    spu_fifo_lock(&c->out_mbox);
    out_n = c->out_mbox.count, out_v = c->out_mbox.front;
    spu_fifo_unlock(&c->out_mbox);
    spu_fifo_lock(&c->out_intr_mbox);
    intr_n = c->out_intr_mbox.count, intr_v = c->out_intr_mbox.front;
    spu_fifo_unlock(&c->out_intr_mbox);
    std::fprintf(stderr,
                 "[spu-raw] spu%u stopped: halted=%d pc=0x%05X lr=0x%05X steps=%llu stop_code=0x%X outmbox(n=%u "
                 "v=0x%08X) outintr(n=%u v=0x%08X) inmbox(n=%u)\n",
                 n, halted ? 1 : 0, c->pc & SPU_LS_MASK, spu_lr(c), static_cast<unsigned long long>(c->step_count),
                 c->stop_code, out_n, out_v, intr_n, intr_v, spu_fifo_count(&c->in_mbox));
    // Must stay last. Once this store is seen, a new start may zero the context, so nothing after
    // it may touch `c`; the release makes this run's writes visible to that start.
    r.running.store(0, std::memory_order_release);
}

// Picks the image from the proxy-loaded ranges when no import named one.
SpuRawPending pending_for_start(RawSpu& r, uint32_t n) {
    SpuRawPending p = spu_raw_pending_get();
    std::lock_guard<std::mutex> hold(r.ranges_lock);
    // With an imported image the loop body does not run. Otherwise the ranges are tried in the
    // order they were opened, and the first match ends the search.
    for (uint32_t i = 0; i < r.range_count && !p.entry; i++) {
        uint32_t s = r.range_start[i], e = r.range_end[i];
        uint64_t fp = spu_image_fingerprint(vm_base + base_of(r) + s, e - s);
        int32_t image = 0;
        SpuLiftedFn fn = spu_img_registry_find(fp, &image);
        std::fprintf(stderr, "[spu-raw] spu%u proxy-loaded LS 0x%05X..0x%05X fp=0x%016llX -> %s\n", n, s, e,
                     static_cast<unsigned long long>(fp), fn ? "lifted entry registered" : "no match");
        if (fn) {
            // The match also becomes the pending image, so later starts find it without a proxy
            // load. The entry point stays that of the latest import.
            p = {fn, image, p.entry_point};
            spu_raw_pending_set(p);
        }
    }
    // Cleared whether or not something matched, so ranges from this load do not mix with those of
    // the next.
    r.range_count = 0;
    return p;
}

// False as well for an SPU that has no context, so start does not wait for one that has not run.
bool run_has_stopped(RawSpu& r) {
    SpuContext* c = r.ctx.load();
    return c && (spu_shared(c->status).load() & SPU_STATUS_STOPPED);
}

// Starts the SPU on its pending image: waits out a run that is just ending, claims `running`,
// resets the context and launches the host thread.
void start(RawSpu& r, uint32_t n) {
    SpuRawPending p = pending_for_start(r, n);
    // Returns before `running` is claimed, so the guest can import an image and try again.
    if (!p.entry) {
        std::fprintf(stderr,
                     "[spu-raw] spu%u run requested but no lifted image is registered -- the SPU cannot run. Lift the "
                     "image and register it (see a port's src/spu_images).\n",
                     n);
        return;
    }
    // The guest may start again as soon as it sees the stop; the run thread publishes the stop
    // before it has finished reporting, so that last stretch is waited out.
    for (uint32_t i = 0; i < spu_group_stop_wait_rounds() && r.running.load(std::memory_order_acquire) &&
                         run_has_stopped(r);
         i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint32_t idle = 0;
    // Lets one start through. A start for an SPU that is still executing, or whose last run did
    // not end in time, is dropped here.
    if (!r.running.compare_exchange_strong(idle, 1)) return;
    SpuContext* c = r.ctx.load();
    if (!c) {
        c = spu_ctx_new();
        if (!c) {
            // Each failure after the claim must give it back, or the SPU could not be started
            // again.
            r.running.store(0);
            return;
        }
        r.ctx.store(c);
    }
    // Also wipes the stop request a destroy may have left, which would otherwise end the new run
    // early. It is done only with `running` claimed, when no run thread is using the context.
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    // The local store is the window's own guest memory, so PPU accesses through the window and SPU
    // accesses meet without copying.
    c->ls = vm_base + base_of(r);
    c->spu_id = n;
    c->image_id = p.image_id;
    c->gpr[1][0] = kStackTop;
    // Drops the low two bits and wraps into the local store: 0x1003 becomes 0x1000. A result of 0
    // means the guest set no start address, and the pending image's entry point is used.
    uint32_t npc = word(r, REG_NPC) & ~3u & SPU_LS_MASK;
    c->pc = npc ? npc : p.entry_point & SPU_LS_MASK;
    r.entry = p.entry;
    spu_ch_block_forced.store(1);
    const uint8_t* ls = c->ls;
    uint32_t lines = 0;
    // Samples the first byte of every 64, 4096 in all, as a cheap sign of whether an image was
    // loaded.
    for (uint32_t at = 0; at < SPU_LS_SIZE; at += 64) lines += ls[at] != 0;
    std::fprintf(stderr,
                 "[spu-raw] spu%u START pc=0x%05X ls=guest:0x%08X image=%d  LS[0..7]=%02X%02X%02X%02X%02X%02X%02X%02X  "
                 "entry=%02X%02X%02X%02X  nonzero lines=%u/4096\n",
                 n, c->pc, base_of(r), c->image_id, ls[0], ls[1], ls[2], ls[3], ls[4], ls[5], ls[6], ls[7], ls[c->pc],
                 ls[c->pc + 1], ls[c->pc + 2], ls[c->pc + 3], lines);
    // No run thread exists after a failed launch, so the claim is returned here.
    if (!lv2_host_thread_start(run_thread, reinterpret_cast<void*>(uintptr_t{n}), SPU_HOST_STACK, "spu-raw"))
        r.running.store(0);
}

void raw_deliver(uint32_t group_id, uint32_t spu_id, uint32_t is_interrupt, uint32_t value) {
    RawSpu* r = raw_of(spu_id);
    // An id below six is not enough, as other SPUs can use the same numbers: it has to be created
    // and to have a context.
    SpuContext* c = r && r->created.load() ? r->ctx.load() : nullptr;
    if (!c) {
        if (g_prev_deliver) g_prev_deliver(group_id, spu_id, is_interrupt, value);
        return;
    }
    put_word(*r, REG_OUT_MBOX, value);
    // Sets the bit for the mailbox that was written. spu_intr_wait polls these bits and wakes the
    // handler if the mask lets them through.
    r->status.fetch_or(is_interrupt ? INT_OUT_INTR_MBOX : INT_OUT_MBOX);
    refresh_mirrors(*r, c, false);
    if (g_dbg.on()) std::fprintf(stderr, "[spu-raw] spu%u out%s mbox = 0x%08X\n", spu_id, is_interrupt ? "-intr" : "", value);
}

uint32_t arg(const PpuContext* ctx, int reg) { return lv2_arg32(ctx, reg); }

void out_u64(uint32_t at, uint64_t v) {
    // A bad guest address is skipped silently, and the calling system call still reports success.
    if (spu_guest_range(at, 8)) lv2_out_be64(at, v);
}

int64_t raw_create(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t n = 0;
    {
        // Finding a free number and marking it created happen under one lock, so two creates
        // cannot return the same SPU.
        std::lock_guard<std::mutex> hold(g_create_lock);
        while (n < SPU_RAW_COUNT && g_raw[n].created.load()) n++;
        if (n == SPU_RAW_COUNT) return lv2_error(CELL_ENOMEM);
        RawSpu& r = g_raw[n];
        // Clears the registers only; local-store contents below 0x40000 stay as they are.
        std::memset(vm_base + base_of(r) + kProblemStart, 0, kProblemSize);
        put_word(r, REG_MBOX_STATUS, kMboxStatusAtCreate);
        r.created.store(1);
        // The first create installs the hook. It must not save itself as the previous hook, or a
        // word for another SPU would be passed round without end.
        if (!g_hook_saved.load() && spu_lv2_hooks.mbox_deliver != spu_raw_mbox_deliver) {
            g_prev_deliver = spu_lv2_hooks.mbox_deliver;
            spu_lv2_hooks.mbox_deliver = spu_raw_mbox_deliver;
            g_hook_saved.store(true);
        }
    }
    uint32_t out = arg(ctx, 3);
    if (spu_guest_range(out, 4)) lv2_out_be32(out, n);
    std::fprintf(stderr, "[spu-raw] create -> raw spu %u, window 0x%08X\n", n, window_base(n));
    return 0;
}

int64_t raw_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    RawSpu* r = raw_of(arg(ctx, 3));
    // An unknown number is answered with success.
    if (!r) return 0;
    // A running SPU is asked to stop and waited for, so that a later create does not find it.
    if (SpuContext* c = r->ctx.load(); c && r->running.load()) {
        // The request is stored before the wake, so a blocked SPU finds it when it wakes.
        spu_shared(c->stop_request).store(1);
        spu_ctx_wake(c);
        for (uint32_t i = 0; i < spu_group_stop_wait_rounds() && r->running.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Done even if the wait ran out: deliveries and interrupts for this SPU end here, while
    // `running` still blocks a new start until the old thread is gone. The context is kept for
    // reuse.
    r->created.store(0);
    return 0;
}

int64_t raw_create_intr_tag(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t n = arg(ctx, 3), cls = arg(ctx, 4), out = arg(ctx, 6);
    RawSpu* r = raw_of(n);
    if (!r) return lv2_error(CELL_EINVAL);
    // Puts the SPU number in bits 8-15 and the class below it: SPU 2 with class 2 gives
    // 0x52000202. spu_intr_wait takes the number back out, so the two must agree.
    uint32_t tag = kTagBase + n * 0x100 + cls;
    r->tag.store(tag);
    if (spu_guest_range(out, 4)) lv2_out_be32(out, tag);
    return 0;
}

int64_t raw_set_int_mask(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t n = arg(ctx, 3);
    if (RawSpu* r = raw_of(n)) {
        r->mask.store(arg(ctx, 5));
        if (g_dbg_mbox.on())
            std::fprintf(stderr, "[spu-mask] spu%u class=%llu mask=0x%llX\n", n,
                         static_cast<unsigned long long>(ctx->gpr[4]), static_cast<unsigned long long>(ctx->gpr[5]));
    }
    return 0;
}

int64_t raw_get_int_mask(PpuContext* ctx, Lv2SyscallTable*) {
    if (RawSpu* r = raw_of(arg(ctx, 3))) out_u64(arg(ctx, 5), r->mask.load());
    return 0;
}

int64_t raw_set_int_stat(PpuContext* ctx, Lv2SyscallTable*) {
    // Acknowledges interrupts by clearing the bits the guest names: status 0x13 with argument 0x10
    // leaves 0x03. The atomic AND keeps a bit that the SPU raises at the same moment.
    if (RawSpu* r = raw_of(arg(ctx, 3))) r->status.fetch_and(~arg(ctx, 5));
    return 0;
}

int64_t raw_get_int_stat(PpuContext* ctx, Lv2SyscallTable*) {
    // Only bits the mask enables are reported; a masked one stays recorded and shows once it is
    // enabled.
    if (RawSpu* r = raw_of(arg(ctx, 3))) out_u64(arg(ctx, 5), r->status.load() & r->mask.load());
    return 0;
}

int64_t raw_read_puint_mb(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t n = arg(ctx, 3), out = arg(ctx, 4);
    RawSpu* r = raw_of(n);
    SpuContext* c = r ? r->ctx.load() : nullptr;
    // No context exists before the first start, so there is no mailbox to read yet.
    if (!c) return lv2_error(CELL_EINVAL);
    uint32_t v = spu_fifo_pop(&c->out_intr_mbox);
    if (spu_guest_range(out, 4)) lv2_out_be32(out, v);
    // The pop changed the interrupt mailbox's count, which the window's status word has to show.
    refresh_mirrors(*r, c, false);
    if (g_dbg.on()) std::fprintf(stderr, "[spu-raw] read_puint_mb spu%u -> 0x%08X\n", n, v);
    return 0;
}

int64_t intr_establish(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t out = arg(ctx, 3), tag = arg(ctx, 4);
    uint64_t thread = ctx->gpr[5];
    {
        std::lock_guard<std::mutex> hold(g_intr_lock);
        // A tag has at most one active slot: establishing it again moves it to the new thread.
        IntrSlot* slot = nullptr;
        for (IntrSlot& s : g_intr)
            if (s.active && s.tag == tag) slot = &s;
        if (slot) {
            slot->thread = thread;
        } else {
            for (IntrSlot& s : g_intr)
                if (!s.active && !slot) slot = &s;
            // All eight slots are taken by other tags.
            if (!slot) return lv2_error(CELL_EAGAIN);
            *slot = {tag, thread, 1};
            std::fprintf(stderr, "[intr] tag 0x%08X -> ppu thread %llu\n", tag, static_cast<unsigned long long>(thread));
        }
    }
    // The handle given to the guest is the tag itself, which is what intr_disestablish looks up.
    out_u64(out, tag);
    return 0;
}

int64_t intr_disestablish(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t tag = arg(ctx, 3);
    {
        std::lock_guard<std::mutex> hold(g_intr_lock);
        // Clearing the slot is enough to end the handler's wait, since spu_intr_wait looks for it
        // again in each round. An unknown tag changes nothing.
        for (IntrSlot& s : g_intr)
            if (s.active && s.tag == tag) s.active = 0;
    }
    out_u64(arg(ctx, 4), 0);
    return 0;
}

// Serves the end-of-interrupt call: pending bits are cleared through raw_set_int_stat, so nothing
// is left to do.
int64_t answer_zero(PpuContext*, Lv2SyscallTable*) { return 0; }

// r3 raw number, r4 descriptor: loads the image's segments into the window; r3 = 0 or the error.
void sys_raw_spu_image_load(PpuContext* ctx) {
    uint32_t n = arg(ctx, 3), desc = arg(ctx, 4);
    RawSpu* r = raw_of(n);
    if (!r || !spu_guest_range(desc, GUEST_SPU_IMAGE_SIZE)) {
        ctx->gpr[3] = lv2_error(CELL_EINVAL);
        return;
    }
    uint32_t entry = vm_read32(desc + 4), array = vm_read32(desc + 8), count = vm_read32(desc + 12);
    // The guest's count is limited before it sizes the range checks and the loop below.
    count = std::min(count, SPU_IMAGE_SEGMENTS_MAX);
    uint32_t base = window_base(n), copied = 0;
    // An unusable segment array is treated as an empty one: the call copies nothing but still sets
    // the start address and succeeds.
    if (count && !spu_guest_range(array, uint64_t{count} * GUEST_SPU_SEGMENT_SIZE)) count = 0;
    // Nothing is read from a closed guest page (a stack's guard page): such a segment is left out.
    if (!spu_guest_open(array, uint64_t{count} * GUEST_SPU_SEGMENT_SIZE)) count = 0;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t at = array + k * GUEST_SPU_SEGMENT_SIZE;
        uint32_t type = vm_read32(at), lsa = vm_read32(at + 4) & SPU_LS_MASK, size = vm_read32(at + 8),
                 src = vm_read32(at + 16);
        // Keeps the segment inside the local store; without it a large size would run into the
        // window's registers.
        uint32_t len = std::min(size, SPU_LS_SIZE - lsa);
        if (type == SPU_SEG_COPY && src) {
            // The source is also cut at the end of guest memory before its pages are checked and
            // read.
            len = static_cast<uint32_t>(std::min<uint64_t>(len, VM_GUEST_SPACE - src));
            if (!spu_guest_open(src, len)) continue;
            std::memmove(vm_base + base + lsa, vm_base + src, len);
            copied += len;
        } else if (type == SPU_SEG_FILL) {
            std::memset(vm_base + base + lsa, 0, len);
        }
    }
    // start takes its first program counter from this register, so a later run-control write
    // begins at the image's entry.
    vm_store_raw<uint32_t>(base + REG_NPC, entry);
    std::fprintf(stderr, "[spu-raw] image_load spu%u: %u segments, %u bytes into LS, NPC=0x%05X\n", n, count, copied,
                 entry);
    ctx->gpr[3] = 0;
}

} // namespace

void spu_raw_mbox_deliver(uint32_t group_id, uint32_t spu_id, uint32_t is_interrupt, uint32_t value) {
    raw_deliver(group_id, spu_id, is_interrupt, value);
}

// Emulates the registers whose reads have a side effect or need live values. A return of 0 leaves
// the read to the window's memory, where the mirrored words are.
int spu_raw_mmio_read(uint32_t address, uint32_t* value) {
    // An address below the windows wraps to a large unsigned value, so one comparison rejects both
    // sides.
    uint32_t rel = address - VM_RAW_SPU_BASE;
    if (rel >= VM_RAW_SPU_SIZE) return 0;
    // 0xE0244014 splits into SPU 2 and offset 0x44014, the mailbox status.
    uint32_t n = rel / SPU_RAW_WINDOW, off = rel % SPU_RAW_WINDOW;
    RawSpu& r = g_raw[n];
    uint32_t base = window_base(n);
    // Proxy commands finish within the write that issues them, so the queue status never changes.
    if (off == REG_PROXY_QUEUE_STATUS) return *value = kProxyQueueStatus, 1;
    // For the same reason each tag asked about is complete, and the query mask is returned as the
    // answer.
    if (off == REG_PROXY_TAG_STATUS) return *value = vm_load_raw<uint32_t>(base + REG_PROXY_TAG_QUERY), 1;
    SpuContext* c = r.ctx.load();
    // Before the first start the guest reads the words that raw_create put into the window.
    if (!c) return 0;
    switch (off) {
    // Reading consumes the word, so one guest load must reach this exactly once. The refresh then
    // puts the next word into the window, or 0 when none is left.
    case REG_OUT_MBOX:
        *value = spu_fifo_pop(&c->out_mbox);
        refresh_mirrors(r, c, true);
        if (g_dbg.on()) std::fprintf(stderr, "[spu-raw] R spu%u OUT_MBOX -> 0x%08X\n", n, *value);
        return 1;
    case REG_STATUS:
        *value = spu_shared(c->status).load(std::memory_order_relaxed);
        return 1;
    case REG_MBOX_STATUS:
        *value = mbox_status(c);
        // Counts this thread's status reads over all SPUs. A PPU thread polling a mailbox that
        // stays unchanged gets a report every 20 million reads.
        if (++t_status_reads % kMmioSpinReport == 0) {
            PpuContext* p = ppu_current_context();
            std::fprintf(stderr,
                         "[spu-raw] PPU spinning on spu%u Mbox_Stat: spu pc=0x%05X status=0x%X steps=%llu out=%u in=%u "
                         "lr=0x%08X\n",
                         n, c->pc & SPU_LS_MASK, spu_shared(c->status).load(std::memory_order_relaxed),
                         static_cast<unsigned long long>(c->step_count), spu_fifo_count(&c->out_mbox),
                         spu_fifo_count(&c->in_mbox), p ? static_cast<uint32_t>(p->lr) : 0);
        }
        return 1;
    default:
        return 0;
    }
}

// Acts on a register write whose value is already in the window, which is why proxy_command can
// read its operands there. `width` is only logged.
void spu_raw_mmio_write(uint32_t address, uint32_t value, int width) {
    uint32_t rel = address - VM_RAW_SPU_BASE;
    if (rel >= VM_RAW_SPU_SIZE) return;
    uint32_t n = rel / SPU_RAW_WINDOW, off = rel % SPU_RAW_WINDOW;
    RawSpu& r = g_raw[n];
    if (g_dbg.on()) {
        PpuContext* p = ppu_current_context();
        std::fprintf(stderr, "[spu-raw] W spu%u +0x%05X = 0x%08X (w%d) from lr=0x%08X\n", n, off, value, width,
                     p ? static_cast<uint32_t>(p->lr) : 0);
    }
    SpuContext* c = r.ctx.load();
    switch (off) {
    // Works without a context, so the guest can load an image through the proxy before the first
    // start.
    case REG_PROXY_CMD:
        proxy_command(r, n, value);
        break;
    case REG_IN_MBOX:
        if (!c) break;
        mbox_chain_log(n, value);
        // Queued before the wake, so an SPU blocked on its inbound mailbox finds the word. The
        // refresh then shows the guest one free slot fewer.
        spu_fifo_put_inbound(&c->in_mbox, value);
        spu_ctx_wake(c);
        refresh_mirrors(r, c, true);
        break;
    case REG_RUN_CONTROL:
        if (value == 1) start(r, n);
        else if (c) spu_shared(c->status).store(SPU_STATUS_IDLE);
        break;
    case REG_SIGNAL1:
    case REG_SIGNAL2:
        // Counted before the context test, so the statistics include signals sent to an SPU that
        // has not started.
        sigstat(n, off == REG_SIGNAL1 ? 0 : 1, value);
        if (!c) break;
        // The two signal registers have separate queues in the context; as with the mailbox, the
        // push comes before the wake.
        spu_fifo_push(off == REG_SIGNAL1 ? &c->snr1 : &c->snr2, value);
        spu_ctx_wake(c);
        break;
    default:
        break;
    }
}

bool spu_intr_is_handler_thread(uint64_t tid) {
    std::lock_guard<std::mutex> hold(g_intr_lock);
    for (const IntrSlot& s : g_intr)
        if (s.active && s.thread == tid) return true;
    return false;
}

// Blocks a handler thread by polling once a millisecond until its SPU has an enabled interrupt or
// the thread no longer serves a tag. The lock covers only the lookup, so tags can be established
// and removed during the sleep.
int32_t spu_intr_wait(uint64_t tid) {
    for (;;) {
        uint32_t tag = 0;
        {
            // Each round looks again: a disestablish ends the wait.
            std::lock_guard<std::mutex> hold(g_intr_lock);
            bool found = false;
            for (const IntrSlot& s : g_intr)
                if (s.active && s.thread == tid) found = true, tag = s.tag;
            if (!found) return 0;
        }
        // Reverses the tag layout: 0x52000202 gives SPU 2. The tag comes from the guest, so the
        // number may be out of range and raw_of may give null.
        RawSpu* r = raw_of((tag >> 8) & 0xFF);
        // The status bits are left set. The handler clears them through raw_set_int_stat; until
        // then the next wait returns at once.
        if (r && r->created.load() && (r->status.load() & r->mask.load()) != 0) {
            // Logs the first eight deliveries only, as interrupts can be frequent.
            if (g_deliveries.fetch_add(1) < 8)
                std::fprintf(stderr, "[intr] deliver tag 0x%08X -> thread %llu\n", tag, static_cast<unsigned long long>(tid));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void spu_raw_register_syscalls(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_RAW_SPU_CREATE, raw_create},
        {SYS_RAW_SPU_DESTROY, raw_destroy},
        {SYS_RAW_SPU_CREATE_INTR_TAG, raw_create_intr_tag},
        {SYS_RAW_SPU_SET_INT_MASK, raw_set_int_mask},
        {SYS_RAW_SPU_GET_INT_MASK, raw_get_int_mask},
        {SYS_RAW_SPU_SET_INT_STAT, raw_set_int_stat},
        {SYS_RAW_SPU_GET_INT_STAT, raw_get_int_stat},
        {SYS_RAW_SPU_READ_PUINT_MB, raw_read_puint_mb},
        {SYS_INTR_THREAD_ESTABLISH, intr_establish},
        {SYS_INTR_THREAD_EOI, answer_zero},
        {SYS_INTR_THREAD_DISESTABLISH, intr_disestablish},
    };
    lv2_register_entries(t, kEntries);
    // The image load is a library function that the guest finds by name, so it goes into the HLE
    // registry and not into the numbered table.
    hle_register_ctx(lv2_nid_from_name("sys_raw_spu_image_load"), "sys_raw_spu_image_load", sys_raw_spu_image_load);
}
