/*
 * Changes how task threads run when environment switches ask for it. A thread claims a kept local
 * store with acquire and gives it back with release, holding that record's lock in between, so two
 * runs of one task never share the store at once. The serial lock is noted per thread, which lets
 * a wait pause and resume it without knowing whether its thread took it. The delay and the sync
 * step stand alone and do nothing when their switches are off.
 */
#include "spu/spurs/task_switches.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "spu/context.h"
#include "spu/mfc_diag_config.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_waits.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

using namespace spurs;

namespace {

constexpr int kPersistRecords = 24;
constexpr int kPersistLinesMax = 24;
constexpr int32_t kSwitchImage22 = 22;
constexpr uint32_t kLanesAt = 0x40, kLanes = 4, kLaneBytes = 16, kLaneWaiters = 7;
constexpr uint16_t kNoWaiter = 0xFFFF;
constexpr int kSyncLinesMax = 8;

// taskset, task and ls are set once, under the table's lock. The record's own lock guards loaded
// and the bytes of the store, and is held for a whole run.
struct PersistRecord {
    uint32_t taskset = 0, task = 0;
    std::unique_ptr<uint8_t[]> ls;
    bool loaded = false;
    std::mutex lock;
};
struct PersistTable {
    std::mutex lock;
    PersistRecord records[kPersistRecords];
    int used = 0;
};
// Never destroyed: a task thread may still hold a store at exit.
PersistTable& g_persist = *new PersistTable;
std::atomic<int> g_persist_lines{0};

// Left alive at exit for the same reason as the table.
std::mutex& g_serial = *new std::mutex;
// A std::mutex cannot be asked who holds it, so each thread keeps its own note.
thread_local bool t_serial_held = false;

std::atomic<uint64_t> g_delay_total_ms{0};
std::atomic<int> g_sync_lines{0};

// Finds the record or makes one. Records are never removed or moved, so the pointer stays good
// after the table's lock is dropped.
PersistRecord* persist_find(uint32_t taskset, uint32_t task) {
    std::lock_guard<std::mutex> hold(g_persist.lock);
    for (int i = 0; i < g_persist.used; i++)
        if (g_persist.records[i].taskset == taskset && g_persist.records[i].task == task)
            return &g_persist.records[i];
    if (g_persist.used == kPersistRecords) return nullptr;
    PersistRecord& r = g_persist.records[g_persist.used];
    // The trailing parentheses zero the store. used goes up only after the allocation succeeds, so
    // a failure leaves the slot for a later try.
    r.ls.reset(new (std::nothrow) uint8_t[SPU_LS_SIZE]());
    if (!r.ls) return nullptr;
    r.taskset = taskset;
    r.task = task;
    g_persist.used++;
    return &r;
}

} // namespace

SpursPersistLs spurs_persist_ls_acquire(uint32_t taskset, uint32_t task, int32_t image_id) {
    static EnvSwitch on{"ZNB_PERSIST_LS", ENV_SET};
    SpursPersistLs p;
    if (!on.on() || !taskset || image_id == kSwitchImage22) return p;
    PersistRecord* r = persist_find(taskset, task);
    if (!r) return p;
    // Waits while another thread runs the same task. The table's lock is already free by now, so
    // other tasks can still claim their stores.
    r->lock.lock();
    p.ls = r->ls.get();
    p.loaded = r->loaded;
    p.lock = &r->lock;
    p.loaded_flag = &r->loaded;
    if (report_turn(g_persist_lines, kPersistLinesMax))
        std::printf("[persist-ls] taskset=0x%08X task=%u image=%d %s\n", taskset, task, image_id,
                    p.loaded ? "REUSE (state retained)" : "first load");
    return p;
}

void spurs_persist_ls_release(SpursPersistLs& p, bool loaded) {
    // An empty claim has no lock, so callers may release without checking whether they got a
    // store.
    if (!p.lock) return;
    *p.loaded_flag = *p.loaded_flag || loaded;
    // The flag is updated before the unlock, so the next claimant sees it. Once true it stays
    // true, even after a release with false.
    p.lock->unlock();
    p = SpursPersistLs{};
}

bool spurs_spu_serial_on() {
    static EnvSwitch on{"ZNB_SPU_SERIAL", ENV_SET};
    return on.on();
}

// Not recursive: a thread that already holds the lock must not take it again.
void spurs_spu_serial_take() {
    g_serial.lock();
    t_serial_held = true;
}

void spurs_spu_serial_give() {
    t_serial_held = false;
    g_serial.unlock();
}

// Pairs with the resume: a thread without the lock gets false here, and passing that on keeps the
// resume from taking a lock it never had.
bool spurs_spu_serial_pause() {
    if (!t_serial_held) return false;
    spurs_spu_serial_give();
    return true;
}

bool spurs_spu_serial_try_take() {
    if (!g_serial.try_lock()) return false;
    t_serial_held = true;
    return true;
}

void spurs_spu_serial_resume(bool paused) {
    if (paused) spurs_spu_serial_take();
}

uint32_t spurs_task_delay() {
    static const int seconds = env_int("ZNB_TASK_DELAY", 0);
    if (seconds <= 0) return 0;
    // With the default unit, a setting of 2 gives 2 * 1000 = 2000 ms.
    const uint32_t ms = static_cast<uint32_t>(seconds) * spurs_waits().task_delay_unit_ms.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_delay_total_ms.fetch_add(ms);
    return ms;
}

uint64_t spurs_task_delay_total_ms() {
    return g_delay_total_ms.load();
}

bool spurs_no_taskset_context() {
    static EnvSwitch on{"ZNB_NO_TASKSET", ENV_SET};
    return on.on();
}

void spurs_sync_advance(uint32_t sync) {
    // All 64 bytes at +0x40..+0x7F are tested once, before any lane is touched.
    if (!in_guest(sync + kLanesAt, kLanes * kLaneBytes)) return;
    for (uint32_t lane = 0; lane < kLanes; lane++) {
        const uint32_t at = sync + kLanesAt + lane * kLaneBytes;
        const uint16_t ticket = load<uint16_t>(at);
        // With a ticket of 5, the values 3, 7 and 0xFFFF become 5, 7 and 0xFFFF: nothing is
        // lowered, and empty places stay empty.
        for (uint32_t k = 1; k <= kLaneWaiters; k++)
            update<uint16_t>(at + 2 * k,
                             [ticket](uint16_t v) { return v != kNoWaiter && v < ticket ? ticket : v; });
    }
}

void spurs_sync_ack() {
    static EnvSwitch on{"ZNB_SYNC_ACK", ENV_SET};
    if (!on.on()) return;
    const MfcDiagConfig& c = mfc_diag_config();
    // The configured address must be both given and nonzero, as zero would name no sync block.
    if (!c.atom_ea_set || !c.atom_ea) return;
    spurs_sync_advance(c.atom_ea);
    if (report_turn(g_sync_lines, kSyncLinesMax))
        std::printf("[sync-ack] lanes advanced to tickets (sync=0x%08X)\n", c.atom_ea);
}
