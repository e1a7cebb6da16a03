// A command stream into a fresh guest space: the first two words choose where put and get start
// and a few switches, the rest lie from IO offset 0 on (two IO pages; one more page lies at the top
// of the IO space). Four walker passes run against a renderer table that only counts what it is
// handed; each must end within its budgets. Past put lie poison draws that no walk from below put
// may hand on: only words the guest wrote below put reach the renderer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "display/live_draw_state.h"
#include "host/fault.h"
#include "host/vm.h"
#include "rsx/fifo_walker.h"
#include "rsx/gcm_2d.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kIoArea = 0x30000000;
constexpr uint32_t kIoSize = 0x200000;  // two IO pages; IO offsets past them are unmapped
constexpr uint32_t kMainMemory = 0x40000000;  // a third page, mapped elsewhere in IO space
constexpr uint32_t kMainIo = 0x0FF00000;
constexpr uint32_t kContext = 0x0F700000;
constexpr uint32_t kLabelWindow = 0x10000;
constexpr uint32_t kMaxStream = 0x10000;
constexpr uint32_t kBudget = 0x1000;
constexpr int kPasses = 4;

enum Switch : uint32_t { LIVE_DRAW = 1, QUEUED_FLIP = 2, COUNT_UP = 4, USER_HANDLER = 8, PUT_ANYWHERE = 0x80 };

constexpr uint32_t kPoison = 0x00FFFFFF; // as a draw's data: first vertex 0xFFFFFF, one vertex
constexpr uint32_t kPoisonBytes = 0x2000;
constexpr uint32_t kDraws = 64, kPixels = 0x1000, kWords = 0x1000, kRescueWords = 0x1000;

uint64_t g_calls = 0;
bool g_poisoned = false; // poison lies past put, and nowhere below it
void count_state(void*, const RsxMethodState*) { g_calls++; }
void count_draw(void*, uint32_t, uint32_t first, uint32_t count) {
    g_calls++;
    if (g_poisoned && first == (kPoison & 0xFFFFFF) && count == 1) __builtin_trap();
}
void count_clear(void*, uint32_t, uint32_t, float, uint32_t) { g_calls++; }
void count_texture(void*, uint32_t, const RsxTextureRecord*) { g_calls++; }
const RsxBackendOps kCounter = {nullptr,     nullptr,     nullptr,     nullptr,     nullptr,     nullptr,
                                count_state, count_state, count_state, count_state, count_state, count_state,
                                count_state, count_state, count_clear, count_draw,  count_draw,  count_texture};

uint32_t g_last_size = 0;

// The library is set up once: the mapping never changes, and nothing else of it steers the walk.
void set_up_once() {
    if (vm_base) return;
    host_fault_add(vm_commit_on_touch, true);
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    rsx_set_backend_ops(&kCounter);
    cellGcmInit(GCM_MIN_COMMAND_SIZE, kIoSize, kIoArea);
    cellGcmMapEaIoAddress(kMainMemory, kMainIo, 0x100000);
}

// Poison draws from put on, unless the words below put hold the poison value themselves.
void poison_past(uint32_t put, uint32_t stream) {
    g_poisoned = false;
    if (put >= kIoSize - kPoisonBytes) return;
    uint32_t be = __builtin_bswap32(kPoison);
    for (uint32_t at = 0; at + 4 <= put && at + 4 <= stream; at += 4)
        if (std::memcmp(vm_base + kIoArea + at, &be, 4) == 0) return;
    for (uint32_t at = put; at < put + kPoisonBytes; at += 4)
        std::memcpy(vm_base + kIoArea + at, &be, 4);
    if (put + kPoisonBytes > g_last_size) g_last_size = put + kPoisonBytes;
    g_poisoned = true;
}

uint32_t word_at(const uint8_t* data, size_t size, size_t i) {
    uint32_t w = 0;
    if (size >= 4 * (i + 1)) std::memcpy(&w, data + 4 * i, 4);
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    uint32_t put = word_at(data, size, 0), get = word_at(data, size, 1) & ~3u, switches = put & 0xFF;
    size_t stream = size > 8 ? size - 8 : 0;
    if (stream > kMaxStream) stream = kMaxStream;
    // A fresh stream: the last one and the labels gone.
    std::memset(vm_base + kIoArea, 0, g_last_size);
    std::memset(vm_base + ppu_hle_inject_base, 0, kLabelWindow);
    std::memcpy(vm_base + kIoArea, data + 8, stream);
    g_last_size = static_cast<uint32_t>(stream);
    GcmState& g = gcm_state;
    g.context_addr.set(kContext);
    g.flip_held.set(0);
    g.queued_flips.set(switches & QUEUED_FLIP ? 1 : 0);
    g.acquire_geq.set(switches & COUNT_UP ? 1 : 0);
    g.user_opd.set(switches & USER_HANDLER ? kContext : 0);
    g.walk_budget.set(kBudget);
    display_live_draw_active.store(switches & LIVE_DRAW ? 1 : 0);
    g.pass_draws.set(kDraws);
    g.pass_pixels.set(kPixels);
    g.pass_words.set(kWords);
    g.rescue_words.set(kRescueWords);
    // Put mostly inside the stream, sometimes anywhere.
    if (!(switches & PUT_ANYWHERE) && stream) put = (put >> 8) % (static_cast<uint32_t>(stream) + 4);
    poison_past(put & ~3u, static_cast<uint32_t>(stream));
    cellGcm_syscall_set_fifo(put, get);
    // The walker's own words as at load, so that each input walks the same way every time.
    GcmWalker& w = g.walker;
    w.circling = w.stuck = w.last_walked = w.semaphore_offset = 0;
    w.stuck_get = get;
    w.last_put = put;
    w.acquire_running = w.ring_overrun = false;
    w.circle_steps = w.resume_word = w.misaligned_put = 0;
    w.rescue = {};
    gcm_2d_reset();
    rsx_method_state_init(gcm_walker_method_state());
    w.method_state_ready = true;
    for (int pass = 0; pass < kPasses; pass++) {
        uint32_t before = g.walker.step_next;
        cellGcm_rsx_process_fifo();
        const GcmPassWork& work = g.walker.last_work;
        if (g.walker.step_next - before > kBudget || work.draws > kDraws || work.pixels > kPixels ||
            work.words > kWords || work.rescue > kRescueWords)
            __builtin_trap();
        g.flip_held.set(0);  // the ticker presented it
    }
    return 0;
}
