#include "media/audio_ports.h"

#include <chrono>
#include <cstring>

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
    return lv2_mem_range_in_use(base, bytes);
}

} // namespace

int64_t (*audio_clock_now)() = steady_now;
bool (*audio_region_in_use)(uint32_t, uint32_t) = kernel_range_in_use;

double audio_seconds_since_start() {
    return static_cast<double>(audio_clock_now() - audio_library.clock_start) /
           static_cast<double>(AUDIO_CLOCK_HZ);
}

uint64_t audio_mul_div(uint64_t a, uint64_t b, uint64_t c) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

uint32_t audio_block_tag(const AudioPort& port, uint64_t block) {
    uint32_t bytes = audio_block_bytes(port.channels);
    uint32_t tag;
    std::memcpy(&tag, port.ring + block * bytes + bytes - 4, 4);
    return tag;
}

void audio_block_set_tag(uint8_t* block, uint32_t block_bytes) {
    uint32_t tag = AUDIO_BLOCK_TAG;
    std::memcpy(block + block_bytes - 4, &tag, 4);
}
