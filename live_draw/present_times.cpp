#include "live_draw/present_times.h"

#include <cinttypes>
#include <cstdio>

#include "display/pacing_clock.h"
#include "host/process.h"

namespace {

constexpr double kSpanSeconds = 30, kShortSpanSeconds = 15;
constexpr uint32_t kShortSpanAfter = 30;

LdPresentRecord g_presents[LD_PRESENT_RECORDS];
bool g_csv_done;

} // namespace

bool ld_schedule_diag;

void ld_present_note(uint64_t number, uint32_t guest_frame, int64_t qpc) {
    LdPresentRecord r{number, guest_frame, qpc, 0, 0, 0, 0, 0};
    HostCpuSplit t{};
    if (ld_schedule_diag && host_cpu_split(&t)) {
        r.process_kernel = t.process_kernel, r.process_user = t.process_user;
        r.thread_kernel = t.thread_kernel, r.thread_user = t.thread_user;
        r.thread_id = static_cast<uint32_t>(host_thread_id());
    }
    g_presents[(number - 1) % LD_PRESENT_RECORDS] = r;
    if (guest_frame != LD_PRESENT_CSV_FRAME || !ld_schedule_diag || g_csv_done) return;
    // Once per run, even when the file cannot be opened.
    g_csv_done = true;
    char path[64];
    std::snprintf(path, sizeof path, "scratch/present_qpc_%" PRIu64 ".csv", host_process_id());
    ld_present_csv_write(path, number, pacing_counter.frequency());
}

bool ld_present_csv_write(const char* path, uint64_t n, int64_t frequency) {
    if (n == 0 || frequency <= 0) return false;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    std::fprintf(f, "# qpc_frequency=%" PRId64 "\n", frequency);
    std::fputs(ld_schedule_diag ? "present_id,guest_frame,qpc,process_kernel_100ns,process_user_100ns,"
                                  "present_thread_kernel_100ns,present_thread_user_100ns,present_thread_id\n"
                                : "present_id,guest_frame,qpc\n",
               f);
    uint64_t first = n <= LD_PRESENT_RECORDS ? 1 : n - LD_PRESENT_RECORDS + 1;
    for (uint64_t id = first; id <= n; id++) {
        const LdPresentRecord& r = g_presents[(id - 1) % LD_PRESENT_RECORDS];
        if (r.number != id) continue;
        std::fprintf(f, "%" PRIu64 ",%u,%" PRId64, id, r.guest_frame, r.qpc);
        if (ld_schedule_diag)
            std::fprintf(f, ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%u", r.process_kernel,
                         r.process_user, r.thread_kernel, r.thread_user, r.thread_id);
        std::fputc('\n', f);
    }
    std::fclose(f);
    std::printf("[present-qpc] preserved %" PRIu64 " successful presents at %" PRId64 " Hz in %s\n",
                n - first + 1, frequency, path);
    std::fflush(stdout);
    return true;
}

void ld_present_times_clear() {
    for (LdPresentRecord& r : g_presents)
        r = LdPresentRecord{};
    g_csv_done = false;
}

double ld_fps_from_records(uint64_t n, int64_t frequency) {
    if (n <= 1 || frequency <= 0) return 0;
    const LdPresentRecord& newest = g_presents[(n - 1) % LD_PRESENT_RECORDS];
    if (newest.number != n) return 0;
    uint64_t limit = (n < LD_PRESENT_RECORDS ? n : LD_PRESENT_RECORDS) - 1;
    uint64_t intervals = 0;
    int64_t oldest = newest.qpc;
    for (uint64_t k = n - 1; k >= 1 && intervals < limit; k--) {
        const LdPresentRecord& r = g_presents[(k - 1) % LD_PRESENT_RECORDS];
        if (r.number != k) break;
        double span = static_cast<double>(newest.qpc - r.qpc) / frequency;
        if (span >= kSpanSeconds || (intervals >= kShortSpanAfter && span >= kShortSpanSeconds)) break;
        oldest = r.qpc;
        intervals++;
    }
    if (intervals == 0 || newest.qpc - oldest <= 0) return 0;
    return static_cast<double>(intervals) * frequency / static_cast<double>(newest.qpc - oldest);
}
