/*
 * Writes one CSV row per guest flip from the times other code left in the pacing slots. The first
 * flip opens the file if PS3_FRAMELOG names one, and the exit handler closes it. One lock covers
 * the file and its state.
 */
#include "display/guest_csv.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "display/pacing_slots.h"
#include "host/process.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr uint64_t kFlushEvery = 64;
constexpr char kHeader[] = "flip_qpc,resetflip_qpc,usercmd_qpc,flipdone_qpc,put_adv,put_first_qpc,put_last_qpc\n";

struct GuestCsv {
    std::mutex lock;
    bool opened;  // the one attempt was made
    FILE* file;
    uint64_t lines;
};
GuestCsv g_csv;

// "run1" gives "run1.guest.csv", replacing an existing file. The exit handler is registered only
// once the file is open.
FILE* open_log() {
    const char* v = env_get("PS3_FRAMELOG");
    if (!v || !*v) return nullptr;
    std::string name(v, strnlen(v, PACING_FRAMELOG_NAME_MAX));
    name += ".guest.csv";
    FILE* f = std::fopen(name.c_str(), "w");
    if (!f) return nullptr;
    std::fputs(kHeader, f);
    host_at_exit(pacing_guest_csv_close);
    return f;
}

} // namespace

// The stamp and the wait-frame clear happen on each flip, with or without a log.
void pacing_guest_flip_log() {
    pacing_slot_stamp(PACING_GUEST_FLIP);
    sched_wait_frame_clear();
    std::lock_guard<std::mutex> held(g_csv.lock);
    if (!g_csv.opened) {
        // Set before the attempt, so a failed open is not retried at every flip.
        g_csv.opened = true;
        g_csv.file = open_log();
        pacing_slot_store(PACING_GUEST_CSV, static_cast<int64_t>(reinterpret_cast<uintptr_t>(g_csv.file)));
    }
    if (!g_csv.file) return;
    std::fprintf(g_csv.file, "%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64 "\n",
                 lv2_qpc_now(), pacing_slot_read(PACING_FLIP_RESET), pacing_slot_read(PACING_USER_HANDLER_DONE),
                 pacing_slot_read(PACING_FLIP_HANDLER_DONE), pacing_slot_read(PACING_PUT_ADVANCES),
                 pacing_slot_read(PACING_PUT_FIRST), pacing_slot_read(PACING_PUT_LAST));
    // Restarts the put count and first time for the next row; PACING_PUT_LAST is left alone here.
    pacing_slot_store(PACING_PUT_ADVANCES, 0);
    pacing_slot_store(PACING_PUT_FIRST, 0);
    if (++g_csv.lines % kFlushEvery == 0) std::fflush(g_csv.file);
}

void pacing_guest_csv_close() {
    std::lock_guard<std::mutex> held(g_csv.lock);
    // Keeps a flip after the close from reopening the file, which would empty it.
    g_csv.opened = true;
    if (g_csv.file) std::fclose(g_csv.file);
    g_csv.file = nullptr;
    pacing_slot_store(PACING_GUEST_CSV, 0);
}
