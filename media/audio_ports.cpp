/*
 * Holds the port table, notify slots and lifecycle record that the audio calls and threads share,
 * and lays a port's ring out in guest memory. Preparing a port turns its number into fixed guest
 * addresses, clears the ring and tags each block, so that a later look at the tag tells whether
 * the block has been written. The clock and the region check sit behind replaceable pointers.
 */
#include "media/audio_ports.h"

#include <chrono>
#include <cstring>

#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/kernel/lv2_memory.h"

static_assert(AUDIO_RINGS_BASE == LV2_MEM_SYSTEM_BASE &&
                  AUDIO_RINGS_BASE + AUDIO_RINGS_BYTES == LV2_MEM_SYSTEM_END,
              "the kernel keeps the rings' range out of its window");

std::mutex audio_port_lock;
AudioPort audio_ports[AUDIO_PORTS];
AudioNotifySlot audio_notify_slots[AUDIO_NOTIFY_SLOTS];
std::atomic<uint64_t> audio_key_counter{AUDIO_FIRST_KEY};
AudioLibrary audio_library;

namespace {

int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool kernel_range_in_use(uint32_t base, uint32_t bytes) {
    return lv2_memory_block_overlap(base, bytes);
}

} // namespace

int64_t (*audio_clock_now)() = steady_now;
bool (*audio_region_in_use)(uint32_t, uint32_t) = kernel_range_in_use;

double audio_seconds_since_start() {
    return static_cast<double>(audio_clock_now() - audio_library.clock_start) /
           static_cast<double>(AUDIO_CLOCK_HZ);
}

// The product is formed in 128 bits, so only the quotient has to fit in 64; c must not be zero.
uint64_t audio_mul_div(uint64_t a, uint64_t b, uint64_t c) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

uint32_t audio_block_tag(const AudioPort& port, uint64_t block) {
    uint32_t bytes = audio_block_bytes(port.channels);
    uint32_t tag;
    // With 2 channels a block is 2048 bytes, so block 3's tag is read at 3 * 2048 + 2044 = 8188.
    std::memcpy(&tag, port.ring + block * bytes + bytes - 4, 4);
    return tag;
}

void audio_block_set_tag(uint8_t* block, uint32_t block_bytes) {
    uint32_t tag = AUDIO_BLOCK_TAG;
    std::memcpy(block + block_bytes - 4, &tag, 4);
}

void audio_port_prepare(uint32_t p, uint64_t channels, uint64_t blocks) {
    AudioPort& port = audio_ports[p];
    uint32_t block_bytes = audio_block_bytes(channels);
    // Clearing the whole record also puts running and consumed back to 0 when a port is reused.
    port = {};
    port.open = 1;
    port.channels = channels;
    port.blocks = blocks;
    port.ring_addr = audio_ring_addr(p);
    port.read_index_addr = audio_read_index_addr(p);
    port.ring = vm_base + port.ring_addr;
    // The ring must end at or below the read index, 0x100000 bytes in: at 8 channels a block is
    // 8192 bytes, so 128 blocks just fit.
    port.ring_bytes = static_cast<uint32_t>(block_bytes * blocks);
    std::memset(port.ring, 0, port.ring_bytes);
    // Tagging has to follow the memset, which would wipe the tags.
    for (uint64_t b = 0; b < blocks; b++)
        audio_block_set_tag(port.ring + b * block_bytes, block_bytes);
    hle_store_be64(port.read_index_addr, 0);
}
