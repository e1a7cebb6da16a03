/*
 * Turns a page fault into a raw access record and counts equal records in a fixed table that
 * several threads may fill at once. A handler captures the access, then adds it; the table hashes
 * address, direction, thread and frames into a signature that both picks the slot and identifies
 * the row. The report later collects the rows whose fields are complete.
 */
#include "rollback/page_trace.h"

#include "host/process.h"
#include "host/thread_sample.h"
#include "src/core/memory/vm.h"

namespace {

HostProcessMap g_map;

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v;
    h *= 0x100000001B3ull;
    return h ^ (h >> 29);
}

uint64_t signature_of(const RbTraceAccess& a) {
    uint64_t h = 0xCBF29CE484222325ull;
    h = mix(h, a.guest_address);
    h = mix(h, a.write);
    h = mix(h, a.thread);
    for (int i = 0; i < a.frames; i++)
        h = mix(h, a.frame[i]);
    return h | 1; // never 0, the empty row's mark
}

} // namespace

void rb_trace_map_read() {
    host_process_map_read(&g_map);
}

void rb_trace_capture(const HostFault* f, uint32_t guest_address, bool write, RbTraceAccess* a) {
    a->guest_address = guest_address;
    a->write = write;
    a->thread = host_thread_id();
    HostThreadRegs regs;
    host_fault_regs(f, &regs);
    a->frames = host_frame_walk(&regs, &g_map, a->frame, RB_TRACE_FRAMES);
}

void rb_trace_table_add(RbTraceTable* t, const RbTraceAccess& a) {
    uint64_t sig = signature_of(a);
    // Bit 0 of a signature is always 1, so the slot comes from higher bits. The mask needs a
    // power-of-two table size.
    uint32_t at = static_cast<uint32_t>(sig >> 7) & (RB_TRACE_RECORDS - 1);
    for (uint32_t n = 0; n < RB_TRACE_RECORDS; n++, at = (at + 1) & (RB_TRACE_RECORDS - 1)) {
        RbTraceRecord& r = t->record[at];
        uint64_t seen = r.signature.load(std::memory_order_acquire);
        // The exchange claims an empty row for one thread. When it fails, seen receives the
        // winner's signature, so the test below still counts an equal access in that row instead
        // of taking a second one.
        if (seen == 0 && r.signature.compare_exchange_strong(seen, sig, std::memory_order_acq_rel)) {
            r.guest_address = a.guest_address;
            r.write = a.write;
            r.thread = a.thread;
            r.frames = a.frames;
            for (int i = 0; i < a.frames; i++)
                r.frame[i] = a.frame[i];
            // Pairs with the acquire load in rb_trace_table_rows: whoever sees ready set also sees
            // the plain fields written above.
            r.ready.store(1, std::memory_order_release);
            r.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (seen == sig) {
            r.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    t->dropped.fetch_add(1, std::memory_order_relaxed);
}

void rb_trace_table_clear(RbTraceTable* t) {
    for (RbTraceRecord& r : t->record) {
        r.ready.store(0, std::memory_order_relaxed);
        r.count.store(0, std::memory_order_relaxed);
        r.signature.store(0, std::memory_order_release);
    }
    t->dropped.store(0, std::memory_order_relaxed);
}

bool rb_trace_guest_address(uintptr_t host, uint32_t* guest) {
    auto base = reinterpret_cast<uintptr_t>(vm_base);
    // The host < base test comes first because the unsigned subtraction would otherwise wrap.
    if (!vm_base || host < base || host - base >= RB_TRACE_GUEST_SPAN) return false;
    *guest = static_cast<uint32_t>(host - base);
    return true;
}

int rb_trace_table_rows(const RbTraceTable* t, const RbTraceRecord** out, int max) {
    int n = 0;
    for (const RbTraceRecord& r : t->record)
        if (n < max && r.ready.load(std::memory_order_acquire) && r.count.load(std::memory_order_relaxed))
            out[n++] = &r;
    return n;
}

bool rb_trace_step_done(const HostFault* f, uintptr_t* opened, bool armed, HostProt closed) {
    if (f->kind != HOST_FAULT_BREAKPOINT || !*opened) return false;
    if (armed) host_vm_protect(reinterpret_cast<void*>(*opened), RB_TRACE_PAGE, closed);
    *opened = 0;
    host_fault_set_single_step(f, false);
    return true;
}
