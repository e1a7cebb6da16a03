#pragma once
// cellAudio's shared state: the eight port rings in guest memory and their host records, the notify
// slots, the key counter and the library's lifecycle fields. The library's calls (libs/), the
// mixing thread and the device thread all work on it.
#include <atomic>
#include <cstdint>
#include <mutex>

constexpr uint32_t AUDIO_PORTS = 8;
constexpr uint32_t AUDIO_NOTIFY_SLOTS = 8;
constexpr uint32_t AUDIO_RINGS_BASE = 0x58000000;
constexpr uint32_t AUDIO_PORT_REGION = 0x200000;
constexpr uint32_t AUDIO_RINGS_BYTES = AUDIO_PORTS * AUDIO_PORT_REGION;
constexpr uint32_t AUDIO_READ_INDEX_OFFSET = 0x100000;
constexpr uint32_t AUDIO_BLOCK_FRAMES = 256;
constexpr uint32_t AUDIO_BLOCK_BYTES_PER_CHANNEL = AUDIO_BLOCK_FRAMES * 4;
constexpr uint32_t AUDIO_RATE = 48000;
// The bytes 80 00 00 00 of an unwritten block's last sample, read as a host-order word.
constexpr uint32_t AUDIO_BLOCK_TAG = 128;
constexpr uint64_t AUDIO_FIRST_KEY = 0x8000000000000001ull;
// The clock of the time origin and of the mixer's pace: nanoseconds, 1 GHz.
constexpr uint64_t AUDIO_CLOCK_HZ = 1000000000;

enum AudioError : uint32_t {
    AUDIO_E_ALREADY_INIT = 0x80310701,
    AUDIO_E_REGION = 0x80310702,
    AUDIO_E_NOT_INIT = 0x80310703,
    AUDIO_E_PARAM = 0x80310704,
    AUDIO_E_PORT_FULL = 0x80310705,
    AUDIO_E_PORT_RUNNING = 0x80310706,
    AUDIO_E_PORT_NOT_OPEN = 0x80310707,
    AUDIO_E_PORT_NOT_RUNNING = 0x80310708,
    AUDIO_E_EVENT_QUEUE = 0x80310709,
    AUDIO_E_TAG = 0x8031070A,
};

enum AudioPortStatus : uint32_t { AUDIO_STATUS_CLOSED = 0, AUDIO_STATUS_OPEN = 1, AUDIO_STATUS_RUNNING = 2 };

struct AudioPort {
    uint32_t open;
    uint32_t running;
    uint64_t channels;
    uint64_t blocks;
    uint8_t* ring; // null when closed
    uint32_t ring_bytes;
    uint64_t consumed;
    uint32_t ring_addr;
    uint32_t read_index_addr;
};

struct AudioNotifySlot {
    uint32_t in_use;
    uint64_t key;
};

// Guards the ports and the notify slots. It lives for the process, so a thread left running past
// cellAudioQuit never takes a lock that is gone.
extern std::mutex audio_port_lock;
extern AudioPort audio_ports[AUDIO_PORTS];
extern AudioNotifySlot audio_notify_slots[AUDIO_NOTIFY_SLOTS];
extern std::atomic<uint64_t> audio_key_counter;

struct AudioLibrary {
    std::atomic<uint32_t> initialised;
    std::atomic<uint32_t> mixer_running;
    std::atomic<uint32_t> generation; // the device thread runs while it holds its start value
    uint64_t init_us;                 // the base of port timestamps
    int64_t clock_start;              // the origin "t" of the device lines and test hooks
};
extern AudioLibrary audio_library;

// The time on the audio clock (nanoseconds since an arbitrary start) and seconds since
// `audio_library.clock_start`. Tests may replace the clock.
extern int64_t (*audio_clock_now)();
double audio_seconds_since_start();
// a * b / c without overflow (the quotient must fit).
uint64_t audio_mul_div(uint64_t a, uint64_t b, uint64_t c);

inline uint32_t audio_ring_addr(uint32_t port) {
    return AUDIO_RINGS_BASE + port * AUDIO_PORT_REGION;
}
inline uint32_t audio_read_index_addr(uint32_t port) {
    return audio_ring_addr(port) + AUDIO_READ_INDEX_OFFSET;
}
inline uint32_t audio_block_bytes(uint64_t channels) {
    return static_cast<uint32_t>(channels) * AUDIO_BLOCK_BYTES_PER_CHANNEL;
}
// The tag word of block `block` of a ring; a written block's differs from AUDIO_BLOCK_TAG.
uint32_t audio_block_tag(const AudioPort& port, uint64_t block);
void audio_block_set_tag(uint8_t* block, uint32_t block_bytes);

// With the port lock held: port `p` open (not running) with its ring zeroed, every block tagged
// and its read index at 0, as cellAudioPortOpen leaves it.
void audio_port_prepare(uint32_t p, uint64_t channels, uint64_t blocks);

// Whether the guest range that holds the rings is handed out to the game (and so may not be
// zeroed); tests may replace it.
extern bool (*audio_region_in_use)(uint32_t base, uint32_t bytes);
