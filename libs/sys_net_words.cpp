// The guest words the network library hands out, one each for the process: the errno word and the
// text buffer of inet_ntoa.
#include <atomic>
#include <mutex>

#include "libs/ipv4_text.h"
#include "libs/sys_net.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kWordSize = 4, kWordAlignment = 4, kTextSize = 16, kTextAlignment = 16;

std::mutex g_lock;  // first allocations
std::atomic<uint32_t> g_errno_word{0};
std::atomic<uint32_t> g_text{0};
std::atomic<int32_t> g_error{0};

// The first load spares later calls the lock; the second, under it, stops two threads from both
// allocating. The release store pairs with that first acquire. A failed allocation leaves 0, so
// the next call tries again. `allocate` runs with g_lock held and must not come back here.
uint32_t allocate_once(std::atomic<uint32_t>& word, SysNetAllocator allocate, uint32_t size, uint32_t alignment) {
    uint32_t at = word.load(std::memory_order_acquire);
    if (at || !allocate) return at;
    std::lock_guard<std::mutex> hold(g_lock);
    at = word.load(std::memory_order_relaxed);
    if (!at) word.store(at = allocate(size, alignment), std::memory_order_release);
    return at;
}

} // namespace

uint32_t sys_net_errno_word(SysNetAllocator allocate) {
    return allocate_once(g_errno_word, allocate, kWordSize, kWordAlignment);
}

void sys_net_set_error(int32_t number) {
    g_error.store(number, std::memory_order_relaxed);
    if (uint32_t word = g_errno_word.load(std::memory_order_acquire))
        hle_store_be32(word, static_cast<uint32_t>(number));
}

int32_t sys_net_error() { return g_error.load(std::memory_order_relaxed); }

uint32_t sys_net_ntoa(uint32_t ip, SysNetAllocator allocate) {
    uint32_t at = allocate_once(g_text, allocate, kTextSize, kTextAlignment);
    if (!at) return 0;
    char text[kTextSize] = {};
    ipv4_format(ip, text);
    // Writes all 16 bytes, so nothing of a longer earlier text remains. The longest, 15
    // characters, still leaves a zero byte. Each call replaces the text that earlier callers were
    // given.
    for (uint32_t i = 0; i < kTextSize; i++) hle_store_u8(at + i, static_cast<uint8_t>(text[i]));
    return at;
}
