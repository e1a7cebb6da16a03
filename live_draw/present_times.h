#pragma once
// The present-time ring: one entry per successful present, read by the measured rate, and its
// CSV file, written once at guest frame 2293 and only with RSX_SCHEDULE_DIAG.
#include <cstdint>

constexpr uint32_t LD_PRESENT_RECORDS = 16384;
constexpr uint32_t LD_PRESENT_CSV_FRAME = 2293;

struct LdPresentRecord {
    uint64_t number; // counted from 1
    uint32_t guest_frame;
    int64_t qpc;
    // With RSX_SCHEDULE_DIAG: processor times in 100-ns units and the presenting thread's id.
    uint64_t process_kernel, process_user, thread_kernel, thread_user;
    uint32_t thread_id;
};

// Scheduling diagnostics on (RSX_SCHEDULE_DIAG), set at bring-up.
extern bool ld_schedule_diag;

// Records present `number` (1-based) of guest frame `guest_frame` at counter time `qpc`; at guest
// frame 2293 with diagnostics on, writes the CSV into scratch/ once.
void ld_present_note(uint64_t number, uint32_t guest_frame, int64_t qpc);
// Writes the retained presents of the `presents` done to `path`; false when it cannot open it.
bool ld_present_csv_write(const char* path, uint64_t presents, int64_t frequency);
// Forgets the presents and the written CSV (bring-up).
void ld_present_times_clear();
// Presents per second over the recent presents; 0 when not measurable.
double ld_fps_from_records(uint64_t presents, int64_t frequency);
