#pragma once
// The command front's one process-wide record, the guest window it shows the game (the HLE inject
// area) and the library's initialisation. Guest threads, the vblank ticker and the walker share the
// record without a lock where a stale word only delays work, so every shared word is an atomic
// used with relaxed order; the few races that matter use exchanges and fetch-adds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "src/core/calls/ppu_context.h"

// ---- guest graphics memory ----
constexpr uint32_t GCM_LOCAL_ADDRESS = 0xC0000000;
constexpr uint32_t GCM_LOCAL_SIZE = 0x10000000;
constexpr uint32_t GCM_LOCATION_MAIN = 0xFEED0001;  // DMA-context word for IO-mapped main memory
constexpr uint32_t GCM_PAGE_SHIFT = 20;
constexpr uint32_t GCM_PAGE_SIZE = 1u << GCM_PAGE_SHIFT;
constexpr uint32_t GCM_IO_SPACE = 0x10000000;                    // IO offsets the RSX can reach
constexpr uint32_t GCM_IO_PAGES = GCM_IO_SPACE >> GCM_PAGE_SHIFT;  // 256
// One entry per 1 MB of a 32-bit address or offset: nothing can index past it.
constexpr uint32_t GCM_PAGE_TABLE_SIZE = 4096;
constexpr uint16_t GCM_PAGE_UNMAPPED = 0xFFFF;
constexpr uint32_t GCM_MEMORY_FREQUENCY = 650000000;
constexpr uint32_t GCM_CORE_FREQUENCY = 500000000;
constexpr uint32_t GCM_MIN_COMMAND_SIZE = 0x10000;
constexpr uint32_t GCM_DEFAULT_IO_SIZE = 0x100000;

// ---- the HLE inject area: offsets from ppu_hle_inject_base ----
constexpr uint32_t GCM_LABELS = 0x00000;
constexpr uint32_t GCM_LABEL_COUNT = 256;
constexpr uint32_t GCM_LABEL_STRIDE = 16;
constexpr uint32_t GCM_DMA_CONTROL = 0x01FC0;
constexpr uint32_t GCM_CONTROL_PUT = 0x02000;
constexpr uint32_t GCM_CONTROL_GET = 0x02004;
constexpr uint32_t GCM_CONTROL_REF = 0x02008;
constexpr uint32_t GCM_CONTEXT_CALLBACK = 0x02F00;
constexpr uint32_t GCM_EA_TO_IO_COPY = 0x03000;  // 4096 big-endian u16
constexpr uint32_t GCM_IO_TO_EA_COPY = 0x05000;
// Guest copies of the tables whose entries the Get...Address/Info entries hand out.
constexpr uint32_t GCM_NOTIFY_COPY = 0x08000;  // 256 x 16 bytes, zero
constexpr uint32_t GCM_TILE_COPY = 0x09000;    // 15 records
constexpr uint32_t GCM_ZCULL_COPY = 0x09400;   // 8 records
constexpr uint32_t GCM_RECORD_STRIDE = 0x30;
constexpr uint32_t GCM_DISPLAY_COPY = 0x09800;  // 8 x {offset, pitch, width, height}
constexpr uint32_t GCM_DISPLAY_STRIDE = 16;
constexpr uint32_t GCM_DEVICE_MAP = 0x30000;
constexpr uint32_t GCM_DRIVER_INFO = 0x31000;
constexpr uint32_t GCM_SYS_REPORTS = 0x38000;
constexpr uint32_t GCM_REPORTS_COPY = 0x100000;  // 0x10000 x {be64 time, be32 value, 0}
constexpr uint32_t GCM_REPORT_STRIDE = 16;

// ---- result codes ----
constexpr uint32_t GCM_OK = 0;
constexpr uint32_t GCM_ERROR_INVALID_VALUE = 0x80210703;      // missing out-parameter, index out of range
constexpr uint32_t GCM_ERROR_INVALID_ALIGNMENT = 0x80210704;  // size or alignment, range past its space
constexpr uint32_t GCM_ERROR_ADDRESS_OVERWRAP = 0x80210705;   // already mapped
constexpr uint32_t GCM_ERROR_FAILURE = 0x802107FF;            // everything else

// ---- table sizes ----
constexpr uint32_t GCM_DISPLAY_BUFFERS = 8;
constexpr uint32_t GCM_IO_SLOTS = 16;
constexpr uint32_t GCM_TILES = 15;
constexpr uint32_t GCM_ZCULLS = 8;
constexpr uint32_t GCM_REPORTS = 0x10000;
constexpr uint32_t GCM_NOTIFIES = 256;
constexpr uint32_t GCM_SPU_DMA_RING = 16;
constexpr uint32_t GCM_REF_RING = 4096;
constexpr uint32_t GCM_FLIP_STAMPS = 16;
constexpr uint32_t GCM_PUT_HISTORY = 24;
constexpr uint32_t GCM_STEP_RING = 64;
constexpr uint32_t GCM_WALK_BUDGET = 0x100000;  // command words one walker pass may take
// The rest of a pass's work, so that no pass holds the ticker for long; what a budget cuts off is
// taken up by the next pass where this one stopped.
constexpr uint32_t GCM_PASS_DRAWS = 8192;       // draws and clears handed to the renderer
constexpr uint32_t GCM_PASS_WORDS = 0x400000;   // method data words
constexpr uint32_t GCM_PASS_PIXELS = 1u << 18;  // pixels and rows the 2D engine's blits visit
constexpr uint32_t GCM_RESCUE_WORDS = 1u << 18; // words resync scans for fences and flips

// A word shared between threads where a stale value only delays work.
template <typename T> struct GcmWord {
    std::atomic<T> v{};
    T get() const { return v.load(std::memory_order_relaxed); }
    void set(T x) { v.store(x, std::memory_order_relaxed); }
    T exchange(T x) { return v.exchange(x, std::memory_order_relaxed); }
    T add(T d) { return v.fetch_add(d, std::memory_order_relaxed) + d; }
};
using GcmU32 = GcmWord<uint32_t>;

// The context record the title writes its commands through.
constexpr uint32_t GCM_CTX_BEGIN = 0, GCM_CTX_END = 4, GCM_CTX_CURRENT = 8, GCM_CTX_CALLBACK = 12;

// Threads that wait, with a time-out, for a shared word to change. The word's writer wakes them
// only while some are counted, so a write nobody waits for costs one load.
struct GcmWaiters {
    std::mutex lock;
    std::condition_variable changed;
    GcmU32 count;
};

struct GcmDisplayBuffer {
    GcmU32 offset, pitch, width, height;
};

// The six words the guest reads in this order.
struct GcmConfig {
    GcmU32 local_address, io_address, local_size, io_size, memory_frequency, core_frequency;
};

struct GcmIoSlot {
    GcmU32 ea, io, size, used;
};

struct GcmTile {
    GcmU32 pitch_location;  // pitch << 8 | location (low 8 bits)
    GcmU32 last_byte;       // offset + size - 1
    GcmU32 pitch, comp, offset, size, base, bank;
    GcmU32 bound;
};

struct GcmZcull {
    GcmU32 offset, width, height;
    GcmU32 params[8];  // the fifth to twelfth arguments
    GcmU32 bound;
};

struct GcmReport {
    GcmWord<uint64_t> time_ns;
    GcmU32 value;
};

struct GcmIoRange {
    uint32_t begin, end;
};

struct GcmPutRecord {
    uint32_t put, get, current, ms;
};

struct GcmStep {
    uint32_t io, word;
};

// What one walker pass did, in the units its budgets count.
struct GcmPassWork {
    uint32_t steps, words, draws, pixels, rescue;
};

// A resync's scan of the words it gave up, which may take several passes.
struct GcmRescue {
    bool active;
    uint32_t from, next, end; // the given-up range and how far the scan came
    uint32_t fences, flips, flip_buffer;
};

// The walker's own words between passes. Its pass reads and writes them under the walker lock;
// the words that guest threads change as well are atomic.
struct GcmWalker {
    GcmU32 return_offset;  // CALL return, 0 = none
    uint32_t last_put;
    GcmPutRecord put_history[GCM_PUT_HISTORY];
    uint32_t put_history_next;
    GcmStep steps[GCM_STEP_RING];
    uint32_t step_next;
    uint32_t last_walked;  // IO offset just after the last word read below put
    uint32_t circling;
    uint32_t stuck;
    uint32_t stuck_get;
    uint32_t semaphore_offset;  // of the FIFO semaphore methods
    bool acquire_running;       // an acquire wait has started
    uint64_t acquire_start_ms;
    uint32_t acquire_offset, acquire_value;
    bool ring_overrun;  // sticky: the title's current word went past its end
    bool method_state_ready;
    uint32_t misaligned_put; // the last misaligned put reported
    // A header a budget cut short: its first resume_word data words have run (0 = none).
    uint32_t resume_io, resume_word;
    uint32_t circle_steps; // steps of passes cut short by a budget, towards one circling pass
    GcmRescue rescue;
    uint32_t rescue_left; // words the scan may still read in this pass
    GcmPassWork last_work;
};

struct GcmState {
    // Flip counters.
    GcmU32 flip_request_count, lat_walk_seq, presented_seq, flip_pending, flip_held;
    GcmWord<int32_t> queued_flips;
    GcmU32 handler_mask, driver_info_addr;
    GcmU32 walked_get_ea;  // guest address of the walker's get after its last pass, 0 unmapped
    GcmWord<uint8_t> initialized;
    GcmDisplayBuffer display_buffers[GCM_DISPLAY_BUFFERS];
    GcmU32 display_buffer_set[GCM_DISPLAY_BUFFERS];
    GcmConfig config;
    GcmIoSlot io_slots[GCM_IO_SLOTS];
    GcmTile tiles[GCM_TILES];
    GcmZcull zcull[GCM_ZCULLS];
    GcmReport reports[GCM_REPORTS];
    GcmWord<uint16_t> ea_to_io[GCM_PAGE_TABLE_SIZE];
    GcmWord<uint16_t> io_to_ea[GCM_PAGE_TABLE_SIZE];
    GcmU32 next_auto_io;  // 0 = not chosen yet
    // Offsets AddressToOffset handed out as local, by 1 MB page; only offsets up to 0x3FFFFFFF are
    // marked, but one entry per page of any offset lets Resolve look once.
    GcmWord<uint8_t> local_marks[GCM_PAGE_TABLE_SIZE];
    GcmU32 io_slot_count, current_display_buffer;
    GcmWord<uint64_t> last_flip_time_ns;
    GcmU32 flip_status, vblank_count, reserved_io_size;
    GcmU32 graphics_handler, queue_handler;
    GcmU32 user_command_arg;
    GcmWord<uint64_t> pending_user_command;  // argument | 1 << 32, 0 = none
    GcmU32 context_ptr_addr, context_addr;
    // Pump and walker words.
    GcmU32 pump_flags, walker_get, acquire_geq, pending_acquire_addr, pending_acquire_value, pump_hold;
    GcmU32 vblank_opd, vblank_code, flip_opd, flip_code, user_opd, second_v_opd;
    // SPU command ranges (written by SPU threads, copied by resync).
    std::shared_mutex spu_dma_lock;
    GcmIoRange spu_dma[GCM_SPU_DMA_RING];
    uint32_t spu_dma_next;
    GcmWord<int64_t> kick_qpc;  // when put last moved for a flip or user command, 0 = none
    // Reference values waiting to appear in the control register.
    std::mutex ref_lock;
    uint32_t ref_read, ref_write;
    uint32_t ref_ring[GCM_REF_RING];
    // Flip queue times, written when a flip is queued and read when the walker reaches it.
    GcmWord<int64_t> flip_stamps[GCM_FLIP_STAMPS];
    GcmU32 flip_stamp_write, flip_stamp_read;
    std::mutex walker_lock;
    GcmWaiters walked_get_wait;
    GcmWord<uint8_t> bringup;       // the sys_rsx layer brought the RSX up
    GcmWord<uint8_t> driver_ready;  // its driver information is written (once per process)
    GcmWaiters flip_status_wait;
    // Per-pass budgets; tests and the fuzzer lower them.
    GcmU32 walk_budget{GCM_WALK_BUDGET};
    GcmU32 pass_draws{GCM_PASS_DRAWS}, pass_words{GCM_PASS_WORDS}, pass_pixels{GCM_PASS_PIXELS};
    GcmU32 rescue_words{GCM_RESCUE_WORDS};
    GcmWalker walker;
};

extern GcmState gcm_state;

// Waits until `word` no longer holds `seen`, at most `timeout`; true when it changed.
bool gcm_wait_change(GcmWaiters& w, const GcmU32& word, uint32_t seen, std::chrono::microseconds timeout);
// Stores `value` into `word` and wakes its waiters.
void gcm_store_and_wake(GcmWaiters& w, GcmU32& word, uint32_t value);

// Guest address of an offset in the inject area.
uint32_t gcm_inject(uint32_t offset);

// ---- entries (register handlers in libs/cellGcmSys.cpp unpack the guest registers) ----
uint32_t cellGcmInit(uint32_t command_size, uint32_t io_size, uint32_t io_address);
// The host side of _cellGcmInitBody: allocates the IO area (when the guest gave none) and the
// context record with `alloc` and writes the record with `store`. Without an allocator it only
// initialises and answers 0.
using GcmAllocator = uint32_t (*)(uint32_t size, uint32_t alignment);
using GcmStore = void (*)(uint32_t address, uint32_t value);
uint32_t cellGcmSetupContext(uint32_t context_ptr_addr, uint32_t command_size, uint32_t io_size,
                             uint32_t io_address, GcmAllocator alloc, GcmStore store);
uint32_t cellGcmGetConfiguration(uint32_t out);
uint32_t cellGcmGetControlRegister();
uint32_t cellGcmMapLocalMemory(uint32_t address_out, uint32_t size_out);
void cellGcmTerminate();
void cellGcmSetDefaultCommandBuffer();
void cellGcmInitDefaultFifoMode(int32_t mode);
uint32_t cellGcmSetDefaultFifoSize(uint32_t size);
uint32_t cellGcmGetDefaultCommandWordSize();
uint32_t cellGcmGetDefaultSegmentWordSize();
void cellGcmSetDebugOutputLevel(uint32_t level);
void cellGcmDumpGraphicsError();
uint32_t cellGcm_syscall_bringup(uint32_t local_size);
// Behind the guest's context-callback descriptor (base + 0x2F00): wraps the ring of r3.
void gcm_context_callback(PpuContext* ctx);
