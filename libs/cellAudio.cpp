/*
 * Answers the game's audio calls by starting and stopping the host's device and mixing threads,
 * handing out port rings in guest memory and keeping the keys of the event queues to notify.
 * cell_audio_init must come first: it sets audio_library.initialised as its last step, and the
 * port and queue calls refuse until then. The port and notify tables are shared with other
 * threads, so they are read and changed under audio_port_lock. The register handlers at the end
 * pass straight on to the cell_audio functions, apart from two stubs.
 */
#include "libs/cellAudio.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/audio.h"
#include "host/kick_wait.h"
#include "media/audio_device.h"
#include "media/audio_ports.h"
#include "media/audio_settings.h"
#include "media/audio_threads.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/owned_ranges.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_event_queue.h"
#include "libs/hle_args.h"

namespace {

constexpr uint64_t kUsPerS = 1000000;
// 256 times kUsPerS: divided by AUDIO_RATE it gives the microseconds that 256 samples last.
constexpr uint64_t kStampNumerator = 256000000;

// Counts GetPortConfig answers over all ports, and is not reset by Init, so the log gets a fixed
// number of lines.
std::atomic<uint32_t> g_config_lines;

bool initialised() {
    return audio_library.initialised.load() != 0;
}
// An out-parameter the guest gave: set and inside the guest space.
bool out_ok(uint32_t at, uint32_t bytes) {
    return at && vm_in_guest_space(at, bytes);
}

// Takes the guest's full 64-bit values, so 0x100000002 channels is refused and not cut down to 2.
bool valid_shape(uint64_t channels, uint64_t blocks) {
    return (channels == 2 || channels == 8) && (blocks == 8 || blocks == 16 || blocks == 32);
}

// The port's region may be zeroed: open in guest memory and not handed out to the game.
bool region_usable(uint32_t port) {
    uint32_t base = audio_ring_addr(port);
    // The pages must be open before anything is written there, or the host would fault on the
    // access.
    if (!vm_base || !vm_pages_open(base, AUDIO_PORT_REGION)) return false;
    if (!audio_region_in_use(base, AUDIO_PORT_REGION)) return true;
    std::printf("[cellAudio] PortOpen: guest 0x%08X..0x%08X is in use -- refused\n", base,
                base + AUDIO_PORT_REGION - 1);
    return false;
}

// Quit empties the ports but leaves the notify slots, so keys from an earlier session are dropped
// here.
void clear_tables() {
    std::lock_guard hold(audio_port_lock);
    std::memset(audio_ports, 0, sizeof audio_ports);
    std::memset(audio_notify_slots, 0, sizeof audio_notify_slots);
}

// Takes the first free notify slot for `key`; false when all are in use.
bool take_slot(uint64_t key) {
    std::lock_guard hold(audio_port_lock);
    for (AudioNotifySlot& s : audio_notify_slots) {
        if (s.in_use) continue;
        s = {1, key};
        return true;
    }
    return false;
}

// Whole seconds and the remainder are converted apart, because multiplying the full tick count by
// a million could overflow 64 bits. At a 10 MHz clock, 25000000 ticks give 2 * 1000000 + 500000 =
// 2500000.
uint64_t performance_us() {
    auto now = static_cast<uint64_t>(audio_clock_now());
    return now / AUDIO_CLOCK_HZ * kUsPerS + now % AUDIO_CLOCK_HZ * kUsPerS / AUDIO_CLOCK_HZ;
}

// Returns nothing: a failure is only logged, and cell_audio_init goes on, so the game runs without
// sound instead of seeing an error.
void start_device_side() {
    uint32_t hr = host_audio_ops.thread_start();
    // The top bit marks a failed HRESULT. The changed-mode code means COM is already set up on
    // this thread in another mode, which is good enough to go on.
    if ((hr & 0x80000000u) && hr != HOST_AUDIO_E_CHANGED_MODE) {
        std::printf("[cellAudio] CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        std::printf("[cellAudio] WARNING: Audio backend init failed, continuing silently\n");
        return;
    }
    audio_device_events_create();
    audio_library.clock_start = audio_clock_now();
    audio_hooks_read();
    // Cleared before the thread starts, so a request left from an earlier session is not acted on.
    audio_change_requested.store(0);
    // fetch_add returns the old value, hence the + 1: the thread is given the number now current,
    // and Quit makes it stale by counting on.
    uint32_t generation = audio_library.generation.fetch_add(1) + 1;
    if (!audio_device_thread_start(generation)) {
        std::fprintf(stderr, "[cellAudio] could not start the audio device thread\n");
        std::printf("[cellAudio] WARNING: Audio backend init failed, continuing silently\n");
    }
}

} // namespace

// The environment switch is tested before anything else, so with it set no thread starts and the
// later calls refuse as well.
uint32_t cell_audio_init() {
    if (env_get("PS3_NO_AUDIO")) {
        std::printf("[cellAudio] PS3_NO_AUDIO -- reporting audio unavailable\n");
        return AUDIO_E_NOT_INIT;
    }
    std::printf("[cellAudio] Init()\n");
    if (initialised()) return AUDIO_E_ALREADY_INIT;
    audio_threads_wait_left();
    clear_tables();
    start_device_side();
    audio_library.init_us = performance_us();
    // Set before the thread exists, so that the mixer cannot start, find it clear and leave at
    // once. It is taken back if the start fails, yet Init still succeeds.
    audio_library.mixer_running.store(1);
    if (!audio_mix_thread_start()) {
        audio_library.mixer_running.store(0);
        std::printf("[cellAudio] WARNING: Could not start mixing thread\n");
    }
    // Last, so that a call from another guest thread is refused until the tables and threads are
    // ready.
    audio_library.initialised.store(1);
    return 0;
}

// The order matters. The mixer is joined first, then the generation is raised before the event is
// set, so the woken device thread finds its number out of date. Only after both joins are the
// device and the ports let go, when neither thread can still be using them.
uint32_t cell_audio_quit() {
    std::printf("[cellAudio] Quit()\n");
    if (!initialised()) return AUDIO_E_NOT_INIT;
    audio_library.mixer_running.store(0);
    audio_mix_thread_join();
    audio_library.generation.fetch_add(1);
    host_event_set(audio_wake_event);
    audio_device_thread_join();
    audio_device_release_all();
    {
        std::lock_guard hold(audio_port_lock);
        for (AudioPort& p : audio_ports) {
            p.ring = nullptr;
            p.open = p.running = 0;
        }
    }
    audio_library.initialised.store(0);
    return 0;
}

// The parameter block is two 64-bit words, channels then blocks, hence the 16 bytes checked. The
// lock is held from the search to the preparation, so two callers cannot take the same port.
uint32_t cell_audio_port_open(uint32_t param, uint32_t port_out) {
    if (!initialised()) return AUDIO_E_NOT_INIT;
    if (!param || !port_out || !vm_in_guest_space(param, 16) || !out_ok(port_out, 4)) return AUDIO_E_PARAM;
    uint64_t channels = vm_read64(param), blocks = vm_read64(param + 8);
    std::printf("[cellAudio] PortOpen(nChannel=%llu, nBlock=%llu)\n",
                static_cast<unsigned long long>(channels), static_cast<unsigned long long>(blocks));
    if (!valid_shape(channels, blocks)) return AUDIO_E_PARAM;
    std::lock_guard hold(audio_port_lock);
    uint32_t p = 0;
    while (p < AUDIO_PORTS && audio_ports[p].open)
        p++;
    if (p == AUDIO_PORTS) return AUDIO_E_PORT_FULL;
    // The region is fixed by the port number. If it cannot be used the call fails, without trying
    // the next free port.
    if (!region_usable(p)) return AUDIO_E_REGION;
    audio_port_prepare(p, channels, blocks);
    hle_store_be32(port_out, p);
    return 0;
}

// Close, Start and Stop: the line, the common refusals, then `change` under the port lock.
template <typename Change> uint32_t change_open_port(const char* call, uint32_t port, Change change) {
    std::printf("[cellAudio] %s(port=%u)\n", call, port);
    if (!initialised()) return AUDIO_E_NOT_INIT;
    // Checked before the table is indexed; an impossible number gets the same answer as a closed
    // port.
    if (port >= AUDIO_PORTS) return AUDIO_E_PORT_NOT_OPEN;
    std::lock_guard hold(audio_port_lock);
    AudioPort& p = audio_ports[port];
    return p.open ? change(p) : uint32_t{AUDIO_E_PORT_NOT_OPEN};
}

// A running port may be closed directly; it is stopped in the same step.
uint32_t cell_audio_port_close(uint32_t port) {
    return change_open_port("PortClose", port, [](AudioPort& p) {
        p.ring = nullptr;
        p.open = p.running = 0;
        return 0u;
    });
}

uint32_t cell_audio_port_start(uint32_t port) {
    return change_open_port("PortStart", port, [](AudioPort& p) {
        // Both returns must have the same type for the lambda's result to be deduced, hence
        // uint32_t here and 0u below.
        if (p.running) return uint32_t{AUDIO_E_PORT_RUNNING};
        p.running = 1;
        return 0u;
    });
}

uint32_t cell_audio_port_stop(uint32_t port) {
    return change_open_port("PortStop", port, [](AudioPort& p) {
        if (!p.running) return uint32_t{AUDIO_E_PORT_NOT_RUNNING};
        p.running = 0;
        return 0u;
    });
}

uint32_t cell_audio_get_port_block_tag(uint32_t port, uint64_t block, uint32_t tag_out) {
    if (!initialised()) return AUDIO_E_NOT_INIT;
    if (port >= AUDIO_PORTS) return AUDIO_E_PARAM;
    std::lock_guard hold(audio_port_lock);
    const AudioPort& p = audio_ports[port];
    if (!p.open) return AUDIO_E_PORT_NOT_OPEN;
    if (!out_ok(tag_out, 8)) return AUDIO_E_PARAM;
    // A block count of 0 is taken as 1, so the remainders below never divide by zero.
    uint64_t n = p.blocks ? p.blocks : 1, c = p.consumed;
    if (block >= n) return AUDIO_E_PARAM;
    // The first tag not below the consumed count that falls on this block of the ring. With 8
    // blocks and 21 consumed, the current lap starts at 16 and stands at block 5: block 6 gives
    // 22, while block 3 has passed and gives 16 + 3 + 8 = 27.
    uint64_t tag = c - c % n + block + (block < c % n ? n : 0);
    hle_store_be64(tag_out, tag);
    return 0;
}

uint32_t cell_audio_get_port_timestamp(uint32_t port, uint64_t tag, uint32_t stamp_out) {
    if (!initialised()) return AUDIO_E_NOT_INIT;
    if (port >= AUDIO_PORTS) return AUDIO_E_PARAM;
    uint64_t consumed;
    {
        std::lock_guard hold(audio_port_lock);
        if (!audio_ports[port].open) return AUDIO_E_PORT_NOT_OPEN;
        consumed = audio_ports[port].consumed;
    }
    if (!out_ok(stamp_out, 8)) return AUDIO_E_PARAM;
    // A tag beyond the consumed count has no time yet. One equal to it is accepted.
    if (tag > consumed) return AUDIO_E_TAG;
    // Multiplying before dividing keeps the fraction until the end: at a rate of 48000, tag 1 is
    // 5333 microseconds after Init and tag 3 exactly 16000, with no rounding adding up.
    hle_store_be64(stamp_out, audio_library.init_us + tag * kStampNumerator / AUDIO_RATE);
    return 0;
}

uint32_t cell_audio_create_notify_event_queue(uint32_t id_out, uint32_t key_out) {
    std::printf("[cellAudio] CreateNotifyEventQueue(id_ea=0x%08X key_ea=0x%08X)\n", id_out, key_out);
    if (!initialised()) return AUDIO_E_NOT_INIT;
    if (!out_ok(id_out, 4) || !out_ok(key_out, 8)) return AUDIO_E_PARAM;
    uint64_t key;
    {
        // The slot first, so that a full table leaves no queue behind.
        std::lock_guard hold(audio_port_lock);
        AudioNotifySlot* slot = nullptr;
        for (AudioNotifySlot& s : audio_notify_slots)
            if (!s.in_use && !slot) slot = &s;
        if (!slot) return AUDIO_E_PARAM;
        // The number is used up even if the queue cannot be made, so a key is not offered twice.
        key = audio_key_counter.fetch_add(1);
        uint32_t id = lv2_event_queue_create_direct(key, AUDIO_NOTIFY_QUEUE_SIZE);
        // The slot is filled only after this test, so a failure leaves it free. The lock is still
        // held, so nobody else can have taken it meanwhile.
        if (!id) return AUDIO_E_EVENT_QUEUE;
        *slot = {1, key};
        hle_store_be32(id_out, id);
    }
    hle_store_be64(key_out, key);
    std::printf("[cellAudio] CreateNotifyEventQueue -> id=%u key=0x%llX\n", vm_read32(id_out),
                static_cast<unsigned long long>(key));
    return 0;
}

uint32_t cell_audio_set_notify_event_queue(uint64_t key) {
    std::printf("[cellAudio] SetNotifyEventQueue(key=0x%llX)\n", static_cast<unsigned long long>(key));
    if (!initialised()) return AUDIO_E_NOT_INIT;
    // Only the slot table is consulted: whether a queue with this key exists is not checked here,
    // and a full table is reported as a bad parameter.
    return take_slot(key) ? 0u : uint32_t{AUDIO_E_PARAM};
}

// Frees the first slot with this key and leaves the event queue itself alone. A key set twice must
// be removed twice.
uint32_t cell_audio_remove_notify_event_queue(uint64_t key) {
    std::printf("[cellAudio] RemoveNotifyEventQueue(key=0x%llX)\n", static_cast<unsigned long long>(key));
    if (!initialised()) return AUDIO_E_NOT_INIT;
    std::lock_guard hold(audio_port_lock);
    for (AudioNotifySlot& s : audio_notify_slots) {
        if (!s.in_use || s.key != key) continue;
        s = {};
        return 0;
    }
    return AUDIO_E_PARAM;
}

uint32_t cell_audio_get_port_config(uint32_t port, uint32_t config_out) {
    if (!initialised()) return AUDIO_E_NOT_INIT;
    if (port >= AUDIO_PORTS) return AUDIO_E_PORT_NOT_OPEN;
    std::lock_guard hold(audio_port_lock);
    const AudioPort& p = audio_ports[port];
    if (!p.open) return AUDIO_E_PORT_NOT_OPEN;
    if (!out_ok(config_out, AUDIO_PORT_CONFIG_BYTES)) return AUDIO_E_PARAM;
    uint32_t status = p.running ? AUDIO_STATUS_RUNNING : AUDIO_STATUS_OPEN;
    // The layout fills AUDIO_PORT_CONFIG_BYTES: 32-bit words at 0 and 4, 64-bit ones at 8 and 16,
    // then 32-bit ones at 24 and 28. The first is the address of the read index, not its value, so
    // the game can look there again without another call.
    hle_store_be32(config_out, p.read_index_addr);
    hle_store_be32(config_out + 4, status);
    hle_store_be64(config_out + 8, p.channels);
    hle_store_be64(config_out + 16, p.blocks);
    hle_store_be32(config_out + 24, p.ring_bytes);
    hle_store_be32(config_out + 28, p.ring_addr);
    if (g_config_lines.fetch_add(1) < AUDIO_CONFIG_LINES)
        std::fprintf(stderr, "[cellAudio] GetPortConfig(port=%u) status=%s bufEA=0x%08X ridxEA=0x%08X\n",
                     port, p.running ? "RUN" : "READY", p.ring_addr, p.read_index_addr);
    return 0;
}

uint32_t cell_audio_port_get_status(uint32_t port, uint32_t status_out) {
    if (!initialised()) return AUDIO_E_NOT_INIT;
    if (port >= AUDIO_PORTS || !out_ok(status_out, 4)) return AUDIO_E_PARAM;
    uint32_t status;
    {
        // The fields are read under the lock here, unlike the console's: the mixer writes beside them.
        std::lock_guard hold(audio_port_lock);
        const AudioPort& p = audio_ports[port];
        // A closed port is a valid answer here, where GetPortConfig returns an error for it.
        status = AUDIO_STATUS_CLOSED;
        if (p.open) status = p.running ? AUDIO_STATUS_RUNNING : AUDIO_STATUS_OPEN;
    }
    hle_store_be32(status_out, status);
    return 0;
}

uint64_t cellAudioInit(HLE_ARGS) {
    return cell_audio_init();
}
uint64_t cellAudioQuit(HLE_ARGS) {
    return cell_audio_quit();
}
uint64_t cellAudioPortOpen(HLE_ARGS) {
    return cell_audio_port_open(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAudioPortClose(HLE_ARGS) {
    return cell_audio_port_close(hle_u32(r3));
}
uint64_t cellAudioPortStart(HLE_ARGS) {
    return cell_audio_port_start(hle_u32(r3));
}
uint64_t cellAudioPortStop(HLE_ARGS) {
    return cell_audio_port_stop(hle_u32(r3));
}
// The block number goes on as the full 64-bit register, so an oversized value fails the range
// check and is not cut to a valid one.
uint64_t cellAudioGetPortBlockTag(HLE_ARGS) {
    return cell_audio_get_port_block_tag(hle_u32(r3), r4, hle_u32(r5));
}
uint64_t cellAudioGetPortTimestamp(HLE_ARGS) {
    return cell_audio_get_port_timestamp(hle_u32(r3), r4, hle_u32(r5));
}
uint64_t cellAudioCreateNotifyEventQueue(HLE_ARGS) {
    return cell_audio_create_notify_event_queue(hle_u32(r3), hle_u32(r4));
}
// Keys are 64-bit, so the register is passed whole.
uint64_t cellAudioSetNotifyEventQueue(HLE_ARGS) {
    return cell_audio_set_notify_event_queue(r3);
}
uint64_t cellAudioRemoveNotifyEventQueue(HLE_ARGS) {
    return cell_audio_remove_notify_event_queue(r3);
}
uint64_t cellAudioGetPortConfig(HLE_ARGS) {
    return cell_audio_get_port_config(hle_u32(r3), hle_u32(r4));
}
uint64_t cellAudioPortGetStatus(HLE_ARGS) {
    return cell_audio_port_get_status(hle_u32(r3), hle_u32(r4));
}
// Reports success without changing anything, and even before Init.
uint64_t cellAudioSetPersonalDevice(HLE_ARGS) {
    std::printf("[cellAudio] SetPersonalDevice(stream=%d, device=%d) - stub\n", static_cast<int32_t>(r3),
                static_cast<int32_t>(r4));
    return 0;
}
uint64_t cellAudioUnsetPersonalDevice(HLE_ARGS) {
    std::printf("[cellAudio] UnsetPersonalDevice(stream=%d) - stub\n", static_cast<int32_t>(r3));
    return 0;
}
