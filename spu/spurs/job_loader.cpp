#include "spu/spurs/job_loader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "spu/coherency.h"
#include "spu/driver.h"
#include "spu/fingerprint.h"
#include "spu/job_output.h"
#include "spu/lv2_runner.h"
#include "spu/mfc.h"
#include "spu/spurs/job_diag.h"
#include "spu/spurs/job_guest.h"
#include "spu/word_fifo.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

using namespace spurs;

constexpr uint32_t kKilobyte = 0x400;
constexpr uint64_t kDefaultStack = 0x2000;
constexpr uint32_t kContextEnd = SPU_LS_SIZE;
constexpr uint32_t kContextWord = 0x14;
constexpr uint32_t kContextWritten = SPURS_JOB_CONTEXT_LS + 0x30; // the job context's words end here
constexpr int kLayoutLines = 4;

EnvSwitch g_zero_ls{"SPURS_JOB_ZERO_LS", ENV_FIRST_1};
EnvSwitch g_hash_switch{"SPURS_JOB_HASH", ENV_FIRST_1};
EnvSwitch g_mbox_switch{"SPURS_JOB_MBOX", ENV_SET};

std::atomic<int> g_layout_lines{0};
std::atomic<int> g_enter_lines{0};
std::atomic<int> g_bad_size_lines{0};
std::atomic<int> g_mbox_lines{0};

thread_local SpursJobResults t_results;
thread_local uint32_t t_events_sent = 0;

// Job contexts are lent from one process-wide shelf for a job at a time and put back after it: a
// context is larger than many host stacks and costs a clearing to make, and a thread that parks
// for the process's life (the pooled chain and list workers) holds none while it waits. A job run
// with snapshots on leaves its context as the snapshot and puts back the one that was. A thread
// looks first in the slot it last put one back into, so threads running jobs at once keep apart.
constexpr uint32_t kShelfSlots = 64;
struct alignas(64) ShelfSlot {
    std::atomic<SpuContext*> context{nullptr};
};
ShelfSlot g_shelf[kShelfSlots];
std::atomic<int> g_shelf_full_lines{0};
thread_local uint32_t t_shelf_slot = 0;

// A context off the shelf, or a new one (fresh) when the shelf is bare; null when none can be made.
SpuContext* borrow_context(bool* fresh) {
    for (uint32_t k = 0; k < kShelfSlots; k++) {
        std::atomic<SpuContext*>& slot = g_shelf[(t_shelf_slot + k) % kShelfSlots].context;
        if (!slot.load(std::memory_order_relaxed)) continue;
        if (SpuContext* c = slot.exchange(nullptr, std::memory_order_acquire)) {
            *fresh = false;
            return c;
        }
    }
    *fresh = true;
    return spu_ctx_new();
}

void return_context(SpuContext* c) {
    if (!c) return;
    for (uint32_t k = 0; k < kShelfSlots; k++) {
        const uint32_t at = (t_shelf_slot + k) % kShelfSlots;
        SpuContext* empty = nullptr;
        if (g_shelf[at].context.compare_exchange_strong(empty, c, std::memory_order_release,
                                                        std::memory_order_relaxed)) {
            t_shelf_slot = at;
            return;
        }
    }
    if (report_turn(g_shelf_full_lines, 1))
        std::fprintf(stderr, "[spurs-job] more than %u jobs at once: the contexts of the others are freed\n",
                     kShelfSlots);
    spu_ctx_free(c);
}

uint64_t up_kb(uint64_t x) {
    return (x + kKilobyte - 1) & ~uint64_t{kKilobyte - 1};
}
uint32_t cut(uint64_t x) {
    return static_cast<uint32_t>(std::min<uint64_t>(x, SPU_LS_SIZE));
}

// Copies what of [ea, ea + size) lies in guest memory; the rest of the destination is zero.
void copy_guest(uint8_t* dst, uint32_t ea, uint32_t size) {
    uint64_t top = vm_guest_top();
    uint64_t have = uint64_t{ea} >= top ? 0 : std::min<uint64_t>(size, top - ea);
    if (have) mfc_copy_from_guest(dst, vm_base + ea, static_cast<uint32_t>(have));
    if (have < size) std::memset(dst + have, 0, size - have);
}

void ls_put32(uint8_t* ls, uint32_t at, uint32_t v) {
    uint32_t be = __builtin_bswap32(v);
    std::memcpy(ls + at, &be, 4);
}
void ls_put16(uint8_t* ls, uint32_t at, uint16_t v) {
    uint16_t be = __builtin_bswap16(v);
    std::memcpy(ls + at, &be, 2);
}

uint32_t effective_desc_size(uint32_t desc_size) {
    return desc_size == 0 ? SPURS_JOB_DESC_DEFAULT : std::min(desc_size, SPURS_JOB_DESC_MAX);
}

struct InputEntry {
    uint32_t size, ea;
};
InputEntry input_entry(uint32_t desc, uint32_t i) {
    uint32_t at = desc + JOB_INPUT_LIST + 8 * i;
    return {guest16(at + 2) & 0x7FFFu, guest32(at + 4)};
}
InputEntry cache_entry(uint32_t desc, uint32_t input_entries, uint32_t k) {
    uint32_t at = desc + JOB_INPUT_LIST + 8 * input_entries + 8 * k;
    return {guest32(at), guest32(at + 4)};
}

// Walks the cache list as the copy does; `ls` null only lays it out.
void cache_pass(uint32_t desc, SpursJobLayout* l, uint8_t* ls) {
    uint64_t at = l->stack_top;
    for (uint32_t k = 0; k < SPURS_JOB_CACHE_MAX; k++)
        l->cache_ls[k] = l->io;
    l->cache_copied = 0;
    for (uint32_t k = 0; k < l->cache_entries; k++) {
        InputEntry e = cache_entry(desc, l->input_entries, k);
        if (e.size == 0 || e.ea == 0) continue;
        if (at + e.size > SPU_LS_SIZE || !guest_has(e.ea, e.size)) break;
        if (ls) copy_guest(ls + at, e.ea, e.size);
        l->cache_ls[k] = static_cast<uint32_t>(at);
        l->cache_copied |= 1u << k;
        at += up_kb(e.size);
    }
    l->cache_end = cut(at);
}

// The input entries one after the other in the io buffer; `ls` null only lays them out.
void input_pass(uint32_t desc, SpursJobLayout* l, uint8_t* ls, bool zero_gaps) {
    uint64_t at = l->io;
    for (uint32_t i = 0; i < l->input_entries; i++) {
        InputEntry e = input_entry(desc, i);
        if (e.size == 0 || e.ea == 0) continue;
        if (at + e.size > SPU_LS_SIZE || !guest_has(e.ea, e.size)) break;
        const uint32_t step = (e.size + 15u) & ~15u;
        if (ls) {
            copy_guest(ls + at, e.ea, e.size);
            if (zero_gaps) std::memset(ls + at + e.size, 0, step - e.size);
        }
        at += step;
    }
    l->input_end = cut(at);
    l->input_used = static_cast<uint32_t>(at - l->io);
}

// The job gives back what it took: its reservation when it took one, and its MFC engine when it
// issued MFC work. A job that only read an MFC channel leaves its engine with the context, which
// finds and reuses it at its next claim: one engine per shelved context at most.
void retire(SpuContext* c) {
    if (c->getllar_count) spu_coh_spu_forget(c);
    if (c->mfc_lsa | c->mfc_eah | c->mfc_eal | c->mfc_size | c->mfc_tag_id | c->tag_mask)
        mfc_engine_release(c);
}

// A job context is lent to the thread running the job alone, so its mailboxes are read without
// their locks: no other thread can reach them.
uint32_t mailbox_held(const SpuWordFifo* q) {
    return q->count ? q->front : 0;
}

// Where the default zeroing of the local store ends: the cache buffers' end, or the top of local
// store when they reach the job context.
uint32_t zeroed_end(const SpursJobLayout& l) {
    return l.cache_end > SPURS_JOB_CONTEXT_LS ? kContextEnd : l.cache_end;
}
void zero_span(SpuContext* c, size_t from, size_t to) {
    if (to > from) std::memset(reinterpret_cast<uint8_t*>(c) + from, 0, to - from);
}
void zero_ls(uint8_t* ls, uint32_t from, uint32_t to) {
    if (to > from) std::memset(ls + from, 0, to - from);
}
// The input copies lie below the cache buffers unless the entries outgrow the stack's top: then
// the zeroing passes over them and the copies zero their own rounding gaps.
bool skips_input(const SpursJobLayout& l, uint32_t end) {
    return l.input_end <= l.stack_top && l.input_end <= end;
}

// Whether the previous job on this context reached the state that only interrupts and stalled
// DMA lists write (the register snapshot of a taken interrupt, a parked list's elements): their
// markers are zeroed after every job, the arrays only after a job that used them.
bool used_irq_or_lists(const SpuContext* c) {
    return (c->mfc_lsa | c->mfc_eah | c->mfc_eal | c->mfc_size | c->mfc_tag_id | c->tag_mask | c->srr0 |
            c->event_mask | c->irq_enable | c->irq_saved | c->irq_resume_pc | c->list_parked_mask |
            c->list_stall_status) != 0 ||
           c->irq_take_step != 0 || c->irq_frame != nullptr;
}

// Zeroes what a job may read before it writes: registers and the state after the local store
// always, and within the local store what the layout uses (everything with SPURS_JOB_ZERO_LS).
// The input copies and the descriptor copy overwrite their ranges whole, so those are skipped.
void zero_context(SpuContext* c, const SpursJobLayout& l, bool fresh) {
    if (g_zero_ls.on()) {
        std::memset(static_cast<void*>(c), 0, sizeof *c);
        c->ls = c->ls_inline;
        return;
    }
    std::memset(c->gpr, 0, sizeof c->gpr);
    if (fresh || used_irq_or_lists(c)) {
        zero_span(c, offsetof(SpuContext, ls), sizeof *c);
    } else {
        zero_span(c, offsetof(SpuContext, ls), offsetof(SpuContext, list_elem_lsa));
        zero_span(c, offsetof(SpuContext, irq_saved), offsetof(SpuContext, irq_gpr_snapshot));
        zero_span(c, offsetof(SpuContext, drain_return_pc), sizeof *c);
    }
    c->ls = c->ls_inline;
    uint8_t* ls = c->ls_inline;
    const uint32_t end = zeroed_end(l);
    if (skips_input(l, end)) {
        zero_ls(ls, l.code_bytes, l.io);
        zero_ls(ls, l.input_end, end);
    } else {
        zero_ls(ls, l.code_bytes, end);
    }
    if (end <= SPURS_JOB_CONTEXT_LS) {
        // The context words are all written; the descriptor copy fills its own bytes.
        std::memset(ls + kContextWritten, 0, SPURS_JOB_DESC_LS - kContextWritten);
        std::memset(ls + SPURS_JOB_DESC_LS + l.desc_size, 0, kContextEnd - SPURS_JOB_DESC_LS - l.desc_size);
    }
}

void write_job_context(uint8_t* ls, const SpursJobLayout& l, uint32_t desc) {
    uint8_t* j = ls + SPURS_JOB_CONTEXT_LS;
    ls_put32(j, 0x00, l.io);
    for (uint32_t k = 0; k < SPURS_JOB_CACHE_MAX; k++)
        ls_put32(j, 0x04 + 4 * k, l.cache_ls[k]);
    j[0x14] = static_cast<uint8_t>((l.desc_size / 8) & 0xF0);
    j[0x15] = j[0x16] = j[0x17] = 0;
    ls_put16(j, 0x18, static_cast<uint16_t>(l.input_entries));
    ls_put16(j, 0x1A, static_cast<uint16_t>(l.cache_entries));
    ls_put32(j, 0x1C, l.out);
    ls_put32(j, 0x20, l.scratch);
    ls_put32(j, 0x24, kContextWord);
    ls_put32(j, 0x28, 0);
    ls_put32(j, 0x2C, desc);
}

void log_layout(uint32_t desc, const SpursJobLayout& l) {
    if (!report_turn(g_layout_lines, kLayoutLines)) return;
    std::fprintf(
        stderr,
        "[spurs-job] job 0x%08X: bin 0x%08X+%u -> LS 0 | io=0x%05X(%u, %u dma, %u used) out=0x%05X(%u) "
        "scratch=0x%05X(%u) stack_top=0x%05X(%u) cache=%u ctx=0x%05X desc=0x%05X(%u)\n",
        desc, guest32(desc + JOB_BINARY + 4) & ~1u, l.code_bytes, l.io, guest32(desc + JOB_INPUT_SIZE),
        l.input_entries, l.input_used, l.out, guest32(desc + JOB_OUTPUT_SIZE), l.scratch,
        16u * guest16(desc + JOB_SCRATCH_UNITS), l.stack_top, 16u * guest16(desc + JOB_STACK_UNITS),
        l.cache_entries, SPURS_JOB_CONTEXT_LS, SPURS_JOB_DESC_LS, l.desc_size);
}

// Runs the job on `c`, zeroed and laid out here; the thread's results are left as the job left them.
void exec_on(SpuContext* c, SpuLiftedFn entry, int32_t image_id, uint32_t desc, const SpursJobLayout& l,
             bool fresh) {
    zero_context(c, l, fresh);
    uint8_t* ls = c->ls_inline;
    copy_guest(ls, guest32(desc + JOB_BINARY + 4) & ~1u, l.code_bytes);
    SpursJobLayout copied = l;
    cache_pass(desc, &copied, ls);
    input_pass(desc, &copied, ls, skips_input(l, zeroed_end(l)));
    if (l.cache_end > SPURS_JOB_CONTEXT_LS)
        std::fprintf(stderr, "[spurs-job] job 0x%08X: WARNING regions reach 0x%X, past the context at 0x%X\n",
                     desc, l.cache_end, SPURS_JOB_CONTEXT_LS);
    copy_guest(ls + SPURS_JOB_DESC_LS, desc, l.desc_size);
    write_job_context(ls, l, desc);
    log_layout(desc, l);
    c->gpr[0][0] = SPURS_JOB_RETURN_LS;
    c->gpr[1][0] = l.stack_top - 16;
    c->gpr[3][0] = SPURS_JOB_CONTEXT_LS;
    c->gpr[4][0] = SPURS_JOB_DESC_LS;
    c->image_id = image_id;
    if (report_turn(g_enter_lines, kLayoutLines))
        std::fprintf(stderr, "[spurs-job] ENTER r3=%08X r4=%08X r1=%08X entry-fn image=%d\n", c->gpr[3][0],
                     c->gpr[4][0], c->gpr[1][0], image_id);
    spurs_job_diag_before(desc, l.desc_size);
    const bool hashed = g_hash_switch.on();
    if (hashed) spu_job_hash_enable(1);
    spu_job_set_active(1);
    spu_job_hash_seed(hashed ? SPU_FINGERPRINT_BASIS : 0);
    spu_exec_run(entry, c);
    spu_job_set_active(0);
    spurs_job_diag_after(c, desc);
    SpursJobResults& r = t_results;
    r.out_mbox = mailbox_held(&c->out_mbox);
    r.out_intr_mbox = mailbox_held(&c->out_intr_mbox);
    r.posted = (r.out_mbox | r.out_intr_mbox) != 0;
    uint32_t kind_at = guest32(desc + JOB_KIND_ADDRESS);
    r.kind = kind_at ? guest16(kind_at) : 0;
    if (r.posted && g_mbox_switch.on() && report_turn(g_mbox_lines, 16))
        std::fprintf(stderr, "[spurs-job] job 0x%08X posted mbox=0x%08X intr=0x%08X\n", desc, r.out_mbox,
                     r.out_intr_mbox);
    retire(c);
}

// The job's store becomes the snapshot where it lies; the context that held the one before is
// free again (none the first time).
SpuContext* kept_instead(SpuContext* c) {
    const uint8_t* before = spu_job_ls_snapshot_keep(c->ls_inline);
    if (!before) return nullptr;
    return reinterpret_cast<SpuContext*>(const_cast<uint8_t*>(before) - offsetof(SpuContext, ls_inline));
}

} // namespace

SpursJobResults& spurs_job_results() {
    return t_results;
}

void spurs_note_job_event() {
    t_events_sent++;
}

uint32_t spurs_job_events_sent() {
    return t_events_sent;
}

bool spurs_job_layout(uint32_t desc, uint32_t desc_size, SpursJobLayout* l) {
    *l = {};
    uint32_t units = guest16(desc + JOB_BINARY_UNITS);
    if (units == 0 || units > SPURS_JOB_BINARY_UNITS_MAX) return false;
    l->code_bytes = 16 * units;
    l->desc_size = effective_desc_size(desc_size);
    uint64_t stack =
        guest16(desc + JOB_STACK_UNITS) ? 16ull * guest16(desc + JOB_STACK_UNITS) : kDefaultStack;
    uint64_t scratch_bytes = 16ull * guest16(desc + JOB_SCRATCH_UNITS);
    uint64_t io = up_kb(l->code_bytes);
    uint64_t out = io + up_kb(guest32(desc + JOB_INPUT_SIZE));
    uint64_t scratch = out + up_kb(guest32(desc + JOB_OUTPUT_SIZE));
    uint64_t top = scratch + up_kb(stack + scratch_bytes);
    l->io = cut(io);
    l->out = cut(out);
    l->scratch = cut(scratch);
    l->stack_top = cut(top);
    l->input_entries = guest16(desc + JOB_INPUT_LIST_SIZE) / 8u;
    l->cache_entries = std::min(guest32(desc + JOB_CACHE_LIST_SIZE) / 8u, SPURS_JOB_CACHE_MAX);
    cache_pass(desc, l, nullptr);
    input_pass(desc, l, nullptr, false);
    return true;
}

int spurs_job_exec(SpuLiftedFn entry, int32_t image_id, uint32_t desc, uint32_t desc_size) {
    if (!entry || desc == 0) return -1;
    SpursJobLayout l;
    if (!spurs_job_layout(desc, desc_size, &l)) {
        if (report_turn(g_bad_size_lines, 8))
            std::fprintf(stderr, "[spurs-job] job 0x%08X: bad sizeBinary=%u -- not run\n", desc,
                         16u * guest16(desc + JOB_BINARY_UNITS));
        return -1;
    }
    bool fresh = false;
    SpuContext* c = borrow_context(&fresh);
    if (!c) return -1;
    exec_on(c, entry, image_id, desc, l, fresh);
    return_context(spu_job_ls_snapshot_enabled() ? kept_instead(c) : c);
    return 0;
}

uint32_t spurs_job_contexts_shelved() {
    uint32_t n = 0;
    for (const ShelfSlot& s : g_shelf)
        n += s.context.load(std::memory_order_relaxed) != nullptr;
    return n;
}
