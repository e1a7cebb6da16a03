#include "spu/channels.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "spu/channel_diag.h"
#include "spu/coherency.h"
#include "spu/driver.h"
#include "spu/lockstep.h"
#include "spu/lv2_hooks.h"
#include "spu/mfc.h"
#include "spu/mfc_diag.h"
#include "spu/word_fifo.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"

uint64_t spu_host_clock_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
uint64_t (*spu_clock_ns)() = spu_host_clock_ns;
std::atomic<int32_t> spu_ch_block_forced{0};

namespace {

constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint32_t kTagIdMask = 31;
constexpr int kBlockReportsFirst = 50;
constexpr int kBlockReportEvery = 512;

EnvSwitch g_blocking{"SPU_CH_BLOCK", ENV_NOT_0};
std::atomic<int> g_block_reports{0};

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::atomic_ref<uint32_t> events(SpuContext* ctx) {
    return spu_shared(ctx->event_status);
}
uint32_t pending_events(SpuContext* ctx) {
    return events(ctx).load(std::memory_order_acquire) & ctx->event_mask;
}

// Whether a blocking read of `ch` has data now.
bool has_data(SpuContext* ctx, uint32_t ch) {
    switch (ch) {
    case SPU_RD_EVENT_STAT:
        return pending_events(ctx) != 0;
    case SPU_RD_SIG_NOTIFY1:
        return spu_fifo_count(&ctx->snr1) != 0;
    case SPU_RD_SIG_NOTIFY2:
        return spu_fifo_count(&ctx->snr2) != 0;
    default:
        return ctx->in_pending_count != 0 || spu_fifo_count(&ctx->in_mbox) != 0;
    }
}

// The lock-line check takes the coherency lock, so it runs before the wait lock is taken: the
// wait lock stays a leaf that wakers may take under the coherency lock.
bool test_data(SpuContext* ctx, uint32_t ch) {
    if (ch == SPU_RD_EVENT_STAT) spu_resv_lost_check(ctx);
    return has_data(ctx, ch);
}

void block_until_data(SpuContext* ctx, uint32_t ch) {
    if (!g_blocking.on() && spu_ch_block_forced.load(std::memory_order_relaxed) == 0) return;
    if (test_data(ctx, ch)) return;
    int n = g_block_reports.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= kBlockReportsFirst || n % kBlockReportEvery == 0)
        std::fprintf(stderr, "[ch-block] spu=%X pc=0x%05X op=%s ch=%u evstat=0x%X evmask=0x%X\n", ctx->spu_id,
                     ctx->pc & SPU_LS_MASK, "rdch", ch, events(ctx).load(), ctx->event_mask);
    // Other threads watch the status (the raw SPU window, the group's owner): set it atomically.
    std::atomic_ref<uint32_t> status(ctx->status);
    status.store(SPU_STATUS_WAITING);
    spu_lockstep_block(ctx);
    uint64_t start = now_ms();
    uint64_t next_report = SPU_CH_WAIT_REPORT_MS;
    for (;;) {
        if (has_data(ctx, ch)) {
            spu_lockstep_resume(ctx);
            status.store(SPU_STATUS_RUNNING);
            return;
        }
        if (spu_shared(ctx->stop_request).load(std::memory_order_relaxed) != 0) {
            spu_lockstep_resume(ctx);
            status.store(SPU_STATUS_HALTED);
            spu_halt(ctx);
            return;
        }
        if (ch == SPU_RD_EVENT_STAT) spu_resv_lost_check(ctx);
        host_slot_lock(&ctx->wait_lock);
        if (!has_data(ctx, ch)) host_slot_wait(&ctx->wait_cv, &ctx->wait_lock, SPU_CH_WAIT_SLICE_MS);
        host_slot_unlock(&ctx->wait_lock);
        uint64_t waited = now_ms() - start;
        if (waited >= next_report) {
            std::fprintf(stderr,
                         "[ch-wait] spu=%X pc=0x%05X ch=%u waited=%llums evstat=0x%X evmask=0x%X "
                         "resv[valid=%d ea=0x%08X]\n",
                         ctx->spu_id, ctx->pc & SPU_LS_MASK, ch, static_cast<unsigned long long>(waited),
                         events(ctx).load(), ctx->event_mask,
                         static_cast<int>(spu_shared(ctx->resv_valid).load(std::memory_order_relaxed)),
                         ctx->resv_line);
            std::fflush(stderr);
            next_report = waited / SPU_CH_WAIT_REPORT_MS * SPU_CH_WAIT_REPORT_MS + SPU_CH_WAIT_REPORT_MS;
        }
    }
}

// Channel handlers. Every MFC channel access claims the context's engine first.
uint32_t read_zero(SpuContext*, uint32_t) {
    return 0;
}
uint32_t read_claim(SpuContext* ctx, uint32_t) {
    mfc_engine_touch(ctx);
    return 0;
}
void write_claim(SpuContext* ctx, uint32_t, uint32_t) {
    mfc_engine_touch(ctx);
}
void write_ignored(SpuContext*, uint32_t, uint32_t) {}
uint32_t count_one(SpuContext*, uint32_t) {
    return 1;
}

uint32_t read_event_stat(SpuContext* ctx, uint32_t ch) {
    if (ctx->event_mask != 0) block_until_data(ctx, ch);
    spu_resv_lost_check(ctx);
    return events(ctx).load(std::memory_order_acquire);
}
uint32_t count_event_stat(SpuContext* ctx, uint32_t) {
    spu_resv_lost_check(ctx);
    return pending_events(ctx) != 0;
}
void write_event_mask(SpuContext* ctx, uint32_t, uint32_t v) {
    ctx->event_mask = v;
}
void write_event_ack(SpuContext* ctx, uint32_t, uint32_t v) {
    spu_coh_lock(); // never between the lock-line-lost test and its raise
    events(ctx).fetch_and(~v, std::memory_order_acq_rel);
    spu_coh_unlock();
}
uint32_t read_event_mask(SpuContext* ctx, uint32_t) {
    return ctx->event_mask;
}

SpuWordFifo* signal_of(SpuContext* ctx, uint32_t ch) {
    return ch == SPU_RD_SIG_NOTIFY1 ? &ctx->snr1 : &ctx->snr2;
}
uint32_t read_signal(SpuContext* ctx, uint32_t ch) {
    block_until_data(ctx, ch);
    return spu_fifo_pop(signal_of(ctx, ch));
}
uint32_t count_signal(SpuContext* ctx, uint32_t ch) {
    return spu_fifo_count(signal_of(ctx, ch));
}

void write_dec(SpuContext* ctx, uint32_t, uint32_t v) {
    ctx->dec_value = v;
    ctx->dec_start_ns = spu_clock_ns();
}
uint32_t read_dec(SpuContext* ctx, uint32_t) {
    uint64_t now = spu_clock_ns();
    if (ctx->dec_start_ns == 0) ctx->dec_start_ns = now;
    return ctx->dec_value - static_cast<uint32_t>(spu_dec_ticks(now - ctx->dec_start_ns));
}

uint32_t read_tag_mask(SpuContext* ctx, uint32_t) {
    mfc_engine_claim(ctx);
    return ctx->tag_mask;
}
uint32_t read_mach_stat(SpuContext* ctx, uint32_t) {
    return ctx->status == SPU_STATUS_RUNNING;
}
void write_srr0(SpuContext* ctx, uint32_t, uint32_t v) {
    ctx->srr0 = v;
}
uint32_t read_srr0(SpuContext* ctx, uint32_t) {
    return ctx->srr0;
}

// One handler per parameter: the table's jump is the only dispatch on the way.
template <uint32_t SpuContext::*Field, uint32_t Mask = 0xFFFFFFFF>
void write_mfc_param(SpuContext* ctx, uint32_t, uint32_t v) {
    ctx->*Field = v & Mask;
    mfc_engine_touch(ctx); // after the store, which the claim does not read: a tail call when it is new
}
// The command runs whole on this thread, so what it must be ordered with is this SPU's own
// accesses as other agents see them: the program's earlier loads and stores before the transfer's
// (release), the transfer's before everything the program does next, such as the mailbox word
// that announces it (acquire). That is all an unfenced command promises on the console too: only
// MFC_SYNC orders the SPU's stores before later loads as other processors see them, so it alone
// pays for a full fence (on x86-64 the other two cost no instruction, the stores already leave in
// order). The lock-line commands are ordered further by the coherency lock they take, and the
// store-then-test of a reserved line by the coherency module's process-wide barrier, not by this.
void write_mfc_cmd(SpuContext* ctx, uint32_t, uint32_t v) {
    if (v == MFC_SYNC)
        std::atomic_thread_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_release);
    if (mfc_is_lockline(v)) {
        mfc_lockline_command(ctx, v);
    } else {
        MfcEngine* engine = mfc_engine_claim(ctx);
        mfc_command_issue(engine, ctx, v);
    }
    if (v == MFC_SYNC)
        std::atomic_thread_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_acquire);
}
uint32_t count_mfc_cmd(SpuContext* ctx, uint32_t) {
    return MFC_QUEUE_DEPTH - mfc_engine_claim(ctx)->queued;
}
void write_tag_mask(SpuContext* ctx, uint32_t, uint32_t v) {
    ctx->tag_mask = v;
    mfc_engine_touch(ctx);
}
void write_tag_update(SpuContext* ctx, uint32_t, uint32_t v) {
    MfcEngine* engine = mfc_engine_claim(ctx);
    mfc_tag_update(engine, ctx);
    if (mfc_diag_watching(ctx)) mfc_diag_tag_update(ctx, v, engine->completed);
    if (v != 0 && (ctx->event_mask & SPU_EVENT_TAG_GROUP)) {
        events(ctx).fetch_or(SPU_EVENT_TAG_GROUP, std::memory_order_acq_rel);
        spu_ctx_wake(ctx);
    }
}
uint32_t read_tag_stat(SpuContext* ctx, uint32_t) {
    mfc_engine_claim(ctx);
    return ctx->tag_status;
}
uint32_t read_list_stall(SpuContext* ctx, uint32_t) {
    mfc_engine_claim(ctx);
    uint32_t v = ctx->list_stall_status;
    ctx->list_stall_status = 0;
    return v;
}
uint32_t count_list_stall(SpuContext* ctx, uint32_t) {
    return ctx->list_stall_status != 0;
}
void write_stall_ack(SpuContext* ctx, uint32_t, uint32_t v) {
    mfc_stall_ack(mfc_engine_claim(ctx), ctx, v);
}
uint32_t read_atomic_stat(SpuContext* ctx, uint32_t) {
    mfc_engine_claim(ctx);
    return ctx->atomic_status;
}

void write_out_mbox(SpuContext* ctx, uint32_t, uint32_t v) {
    // A raw SPU's PPU side reads one word at a time: wait for it, unless the SPU is told to stop.
    if (ctx->ls != ctx->ls_inline) {
        while (spu_fifo_count(&ctx->out_mbox) != 0 && ctx->status != SPU_STATUS_IDLE) {
            if (spu_shared(ctx->stop_request).load(std::memory_order_relaxed) != 0) {
                ctx->status = SPU_STATUS_HALTED;
                spu_halt(ctx);
                break;
            }
            std::this_thread::yield();
        }
    }
    spu_fifo_push(&ctx->out_mbox, v);
}
uint32_t count_out_mbox(SpuContext* ctx, uint32_t) {
    return spu_fifo_count(&ctx->out_mbox) == 0;
}

uint32_t read_in_mbox(SpuContext* ctx, uint32_t ch) {
    block_until_data(ctx, ch);
    if (ctx->in_pending_count > 0) {
        uint32_t v = ctx->in_pending[ctx->in_pending_index & 3];
        ctx->in_pending_index++;
        ctx->in_pending_count--;
        return v;
    }
    return spu_fifo_pop(&ctx->in_mbox);
}
uint32_t count_in_mbox(SpuContext* ctx, uint32_t) {
    uint32_t queued = spu_fifo_count(&ctx->in_mbox);
    if (ctx->halt_on_empty_inbound && queued == 0 && ctx->in_pending_count == 0) spu_halt(ctx);
    return queued + static_cast<uint32_t>(ctx->in_pending_count);
}

void write_out_intr_mbox(SpuContext* ctx, uint32_t, uint32_t v) {
    if (spu_lv2_hooks.event_send && spu_lv2_hooks.event_send(ctx, v)) return;
    spu_fifo_push(&ctx->out_intr_mbox, v);
    if (spu_lv2_hooks.mbox_deliver) spu_lv2_hooks.mbox_deliver(ctx->group_id, ctx->spu_id, 1, v);
}
uint32_t count_out_intr_mbox(SpuContext* ctx, uint32_t) {
    return spu_fifo_count(&ctx->out_intr_mbox) == 0;
}

struct ChannelOps {
    uint32_t (*read)(SpuContext*, uint32_t ch);
    void (*write)(SpuContext*, uint32_t ch, uint32_t v);
    uint32_t (*count)(SpuContext*, uint32_t ch);
};

const ChannelOps kNone = {read_zero, write_ignored, count_one};
template <uint32_t SpuContext::*Field, uint32_t Mask = 0xFFFFFFFF>
constexpr ChannelOps kMfcParam = {read_claim, write_mfc_param<Field, Mask>, count_one};

const ChannelOps kChannels[SPU_CHANNEL_COUNT] = {
    /* SPU_RdEventStat */ {read_event_stat, write_ignored, count_event_stat},
    /* SPU_WrEventMask */ {read_zero, write_event_mask, count_one},
    /* SPU_WrEventAck */ {read_zero, write_event_ack, count_one},
    /* SPU_RdSigNotify1 */ {read_signal, write_ignored, count_signal},
    /* SPU_RdSigNotify2 */ {read_signal, write_ignored, count_signal},
    /* 5 */ kNone,
    /* 6 */ kNone,
    /* SPU_WrDec */ {read_zero, write_dec, count_one},
    /* SPU_RdDec */ {read_dec, write_ignored, count_one},
    /* MFC_WrMSSyncReq */ {read_claim, write_claim, count_one},
    /* 10 */ kNone,
    /* SPU_RdEventMask */ {read_event_mask, write_ignored, count_one},
    /* MFC_RdTagMask */ {read_tag_mask, write_claim, count_one},
    /* SPU_RdMachStat */ {read_mach_stat, write_ignored, count_one},
    /* SPU_WrSRR0 */ {read_zero, write_srr0, count_one},
    /* SPU_RdSRR0 */ {read_srr0, write_ignored, count_one},
    /* MFC_LSA */ kMfcParam<&SpuContext::mfc_lsa>,
    /* MFC_EAH */ kMfcParam<&SpuContext::mfc_eah>,
    /* MFC_EAL */ kMfcParam<&SpuContext::mfc_eal>,
    /* MFC_Size */ kMfcParam<&SpuContext::mfc_size>,
    /* MFC_TagID */ kMfcParam<&SpuContext::mfc_tag_id, kTagIdMask>,
    /* MFC_Cmd */ {read_claim, write_mfc_cmd, count_mfc_cmd},
    /* MFC_WrTagMask */ {read_claim, write_tag_mask, count_one},
    /* MFC_WrTagUpdate */ {read_claim, write_tag_update, count_one},
    /* MFC_RdTagStat */ {read_tag_stat, write_claim, count_one},
    /* MFC_RdListStallStat */ {read_list_stall, write_claim, count_list_stall},
    /* MFC_WrListStallAck */ {read_claim, write_stall_ack, count_one},
    /* MFC_RdAtomicStat */ {read_atomic_stat, write_claim, count_one},
    /* SPU_WrOutMbox */ {read_zero, write_out_mbox, count_out_mbox},
    /* SPU_RdInMbox */ {read_in_mbox, write_ignored, count_in_mbox},
    /* SPU_WrOutIntrMbox */ {read_zero, write_out_intr_mbox, count_out_intr_mbox},
};

const ChannelOps& ops_of(uint32_t ch) {
    return ch < SPU_CHANNEL_COUNT ? kChannels[ch] : kNone;
}

} // namespace

uint64_t spu_dec_ticks(uint64_t ns) {
    return ns / kNsPerSecond * SPU_TIMEBASE_HZ + ns % kNsPerSecond * SPU_TIMEBASE_HZ / kNsPerSecond;
}

namespace {

// Whether the channel counters are on: unread (-1) until the first access reads the switches, so
// that the plain path is one test and carries none of the first read's code.
std::atomic<int8_t> g_noting{-1};

[[gnu::noinline]] void noted(SpuContext* ctx, SpuChannelAccess access, uint32_t channel) {
    bool on = spu_channel_diag_switches().any;
    g_noting.store(on, std::memory_order_relaxed);
    if (on) spu_channel_diag_note(ctx, access, channel);
}
inline bool noting() {
    return __builtin_expect(g_noting.load(std::memory_order_relaxed) != 0, 0);
}
inline void note(SpuContext* ctx, SpuChannelAccess access, uint32_t channel) {
    if (noting()) noted(ctx, access, channel);
}

// A counted write: out of line, so that the plain one is a jump to its handler and no more.
[[gnu::noinline]] void write_noted(SpuContext* ctx, uint32_t channel, uint32_t v) {
    noted(ctx, SPU_CH_WRITE, channel);
    ops_of(channel).write(ctx, channel, v);
}

} // namespace

SpuReg spu_rdch(SpuContext* ctx, uint32_t channel) {
    note(ctx, SPU_CH_READ, channel);
    SpuReg r = {ops_of(channel).read(ctx, channel), 0, 0, 0};
    return r;
}

void spu_wrch(SpuContext* ctx, uint32_t channel, const SpuReg* value) {
    if (noting()) return write_noted(ctx, channel, (*value)[0]);
    ops_of(channel).write(ctx, channel, (*value)[0]);
}

uint64_t spu_rchcnt(SpuContext* ctx, uint32_t channel) {
    note(ctx, SPU_CH_COUNT, channel);
    return ops_of(channel).count(ctx, channel);
}

void spu_ctx_wake(SpuContext* ctx) {
    if (!ctx) return;
    // Passing through the lock orders this wake after a reader's test: a reader that found
    // nothing is already waiting, or about to, and does not miss it.
    host_slot_lock(&ctx->wait_lock);
    host_slot_unlock(&ctx->wait_lock);
    host_slot_wake_all(&ctx->wait_cv);
}

void spu_resv_lost_check(SpuContext* ctx) {
    if (!(ctx->event_mask & SPU_EVENT_LOCK_LINE_LOST) || !vm_base) return;
    spu_coh_lock();
    std::atomic_ref<uint32_t> valid = spu_shared(ctx->resv_valid);
    if (valid.load(std::memory_order_relaxed) && ctx->resv_line != 0 &&
        !mfc_guest_equal(vm_base + (ctx->resv_line & ~(MFC_LINE - 1)), ctx->resv_data, MFC_LINE)) {
        valid.store(0, std::memory_order_relaxed);
        events(ctx).fetch_or(SPU_EVENT_LOCK_LINE_LOST, std::memory_order_acq_rel);
    }
    spu_coh_unlock();
}
