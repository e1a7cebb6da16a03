/*
 * Implements bounded queues of fixed-size entries in a table of pipes. An attribute record carries
 * entry size and depth to CreatePipe, which takes a free pipe, allocates its buffer and stores the
 * pipe's index as its id in guest memory; later calls pass the address of that id. Push and pop
 * copy one entry between guest memory and the buffer under the pipe's own lock. Create and Destroy
 * hold the table lock as well and take it first; the reverse order could deadlock.
 */
#include "libs/cellDaisy.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "libs/hle_args.h"

namespace {

constexpr uint32_t kAttributeSize = 32;

// While in use, both indexes stay below depth and count stays within 0..depth. Equal indexes mean
// either empty or full, and count tells which.
struct Pipe {
    std::mutex lock;  // one per pipe: push and pop both move its count
    uint32_t in_use;
    uint32_t first_word;
    uint32_t entry_size;
    uint32_t depth;
    uint32_t read_index;
    uint32_t write_index;
    uint32_t count;
    std::unique_ptr<uint8_t[]> buffer;
};

std::mutex g_table_lock;  // taking and freeing pipes
Pipe g_pipes[DAISY_PIPES];

// Reads back what cellDaisyPipeAttributeInitialize copied with memcpy: neither side swaps bytes,
// so the two must change together.
uint32_t host_word(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, vm_base + at, 4);
    return v;
}

bool attribute_valid(uint32_t entry_size, uint32_t depth) {
    return entry_size != 0 && depth >= 1 && depth <= DAISY_DEPTH_MAX;
}

// The pipe whose id is stored at `id_at`, locked; null (nothing locked) for a bad address, id or
// a pipe not in use. `other` is the call's second address, which must be set and inside the
// guest space for `other_bytes`.
Pipe* lock_pipe(uint32_t id_at, uint32_t other, uint64_t other_bytes, std::unique_lock<std::mutex>* hold) {
    if (!id_at || !other || !vm_in_guest_space(id_at, 4)) return nullptr;
    uint32_t id = vm_read32(id_at);
    if (id >= DAISY_PIPES) return nullptr;
    Pipe& p = g_pipes[id];
    *hold = std::unique_lock<std::mutex>(p.lock);
    // in_use is tested under the lock because Destroy may have just freed the pipe. A zero
    // other_bytes stands for the pipe's entry size, which is not known before the pipe is locked.
    if (!p.in_use || !vm_in_guest_space(other, other_bytes ? other_bytes : p.entry_size)) {
        hold->unlock();
        return nullptr;
    }
    return &p;
}

uint64_t push(uint64_t r3, uint64_t r4) {
    std::unique_lock<std::mutex> hold;
    Pipe* p = lock_pipe(hle_u32(r3), hle_u32(r4), 0, &hold);
    if (!p) return DAISY_EINVAL;
    if (p->count >= p->depth) return DAISY_EFULL;
    // With entries of 16 bytes and depth 4, write index 3 copies to offset 48 and then wraps to 0.
    std::memcpy(p->buffer.get() + uint64_t{p->write_index} * p->entry_size, vm_base + hle_u32(r4), p->entry_size);
    p->write_index = (p->write_index + 1) % p->depth;
    p->count++;
    return 0;
}

uint64_t pop(uint64_t r3, uint64_t r4) {
    std::unique_lock<std::mutex> hold;
    Pipe* p = lock_pipe(hle_u32(r3), hle_u32(r4), 0, &hold);
    if (!p) return DAISY_EINVAL;
    if (p->count == 0) return DAISY_EEMPTY;
    // The oldest entry leaves first. The guest range was checked for a full entry in lock_pipe, so
    // the copy stays inside it.
    std::memcpy(vm_base + hle_u32(r4), p->buffer.get() + uint64_t{p->read_index} * p->entry_size, p->entry_size);
    p->read_index = (p->read_index + 1) % p->depth;
    p->count--;
    return 0;
}

// Depth 4 with 3 entries stores 3, or 1 when free entries are asked for.
uint64_t store_count(uint64_t r3, uint64_t r4, bool free_entries) {
    std::unique_lock<std::mutex> hold;
    Pipe* p = lock_pipe(hle_u32(r3), hle_u32(r4), 4, &hold);
    if (!p) return DAISY_EINVAL;
    hle_store_be32(hle_u32(r4), free_entries ? p->depth - p->count : p->count);
    return 0;
}

} // namespace

uint64_t cellDaisyPipeAttributeInitialize(HLE_ARGS) {
    uint32_t at = hle_u32(r3), entry_size = hle_u32(r5), depth = hle_u32(r6);
    if (!at || !vm_in_guest_space(at, kAttributeSize) || !attribute_valid(entry_size, depth)) return DAISY_EINVAL;
    const uint32_t words[3] = {hle_u32(r4), entry_size, depth};
    std::memcpy(vm_base + at, words, sizeof words);
    // The three words take 12 of the 32 bytes; the other 20 are cleared.
    std::memset(vm_base + at + sizeof words, 0, kAttributeSize - sizeof words);
    return 0;
}

uint64_t cellDaisyCreatePipe(HLE_ARGS) {
    uint32_t id_at = hle_u32(r4), attribute = hle_u32(r5);
    bool readable = attribute && vm_in_guest_space(attribute, kAttributeSize);
    // An unreadable attribute yields zeros, so the log line can still be printed before the call
    // is refused.
    uint32_t entry_size = readable ? host_word(attribute + 4) : 0, depth = readable ? host_word(attribute + 8) : 0;
    std::printf("[cellDaisy] CreatePipe(entrySize=%u, depth=%u)\n", entry_size, depth);
    // An attribute the guest wrote itself is checked as its initialisation would have.
    if (!readable || !attribute_valid(entry_size, depth)) return DAISY_EINVAL;
    // Checked before a pipe is taken; otherwise a failure here would leave a pipe whose id the
    // guest never received.
    if (!id_at || !vm_in_guest_space(id_at, 4)) return DAISY_EINVAL;
    // Needs 64 bits: 0x1000000 bytes times 256 entries is 2^32, which would wrap to 0 and pass the
    // size limit.
    uint64_t bytes = uint64_t{entry_size} * depth;
    std::lock_guard<std::mutex> table(g_table_lock);
    for (uint32_t id = 0; id < DAISY_PIPES; id++) {
        Pipe& p = g_pipes[id];
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.in_use) continue;
        if (bytes > DAISY_PIPE_BYTES_MAX) {
            std::printf("[cellDaisy] CreatePipe: %llu bytes of entries refused (at most %llu)\n",
                        static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(DAISY_PIPE_BYTES_MAX));
            return DAISY_ENOMEM;
        }
        // nothrow turns a failed allocation into DAISY_ENOMEM, and the trailing parentheses zero
        // the buffer. in_use is set afterwards, so a failure leaves the pipe free.
        p.buffer.reset(new (std::nothrow) uint8_t[bytes]());
        if (!p.buffer) return DAISY_ENOMEM;
        p.in_use = 1;
        p.first_word = host_word(attribute);
        p.entry_size = entry_size;
        p.depth = depth;
        p.read_index = p.write_index = p.count = 0;
        hle_store_be32(id_at, id);
        return 0;
    }
    return DAISY_ENOMEM;
}

uint64_t cellDaisyDestroyPipe(HLE_ARGS) {
    std::lock_guard<std::mutex> table(g_table_lock);
    std::unique_lock<std::mutex> hold;
    // There is no second address here, so the id's own address is passed again to satisfy that
    // check.
    Pipe* p = lock_pipe(hle_u32(r3), hle_u32(r3), 4, &hold);
    if (!p) return DAISY_EINVAL;
    std::printf("[cellDaisy] DestroyPipe(%u)\n", static_cast<uint32_t>(p - g_pipes));
    p->buffer.reset();
    p->in_use = 0;
    return 0;
}

uint64_t cellDaisyPipePush(HLE_ARGS) { return push(r3, r4); }
uint64_t cellDaisyPipeTryPush(HLE_ARGS) { return push(r3, r4); }
uint64_t cellDaisyPipePop(HLE_ARGS) { return pop(r3, r4); }
uint64_t cellDaisyPipeTryPop(HLE_ARGS) { return pop(r3, r4); }
uint64_t cellDaisyPipeGetCount(HLE_ARGS) { return store_count(r3, r4, false); }
uint64_t cellDaisyPipeGetFreeCount(HLE_ARGS) { return store_count(r3, r4, true); }
