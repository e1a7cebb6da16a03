/*
 * Measures the brightness of pictures read back from the GPU and looks for single dark ones
 * between brighter neighbours. Producers append jobs to a locked list; one detached thread takes
 * them in order, samples the pixels, adds a CSV line, compares the picture with the two before it
 * and writes some dark ones out as image files. Without a CSV the same thread writes each picture
 * unmeasured. The writer must be running before jobs are appended. Handed and done counts under
 * the list's lock let a caller wait for the queue to empty, and a few row buffers are kept for
 * reuse.
 */
#include "live_draw/flash_check.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "gpu/gpu.h"
#include "host/fs.h"
#include "host/sched.h"
#include "host/thread.h"
#include "live_draw/dump_slots.h"
#include "live_draw/dumps.h"
#include "src/core/process/env.h"

namespace {

// Used when a job holds the full picture: every fourth row and column, so about one pixel in 16 is
// read.
constexpr uint32_t kFullSampleStep = 4;
constexpr uint32_t kDarkChannel = 8;
// The middle band, in 1280 x 720 terms.
constexpr uint32_t kBandTop = 200, kBandBottom = 560, kRefH = 720;
constexpr uint32_t kBandLeft = 100, kBandRight = 1180, kRefW = 1280;
constexpr uint32_t kReportEvery = 1800; // game pictures between summary lines
constexpr size_t kWriterStack = 256 * 1024;
constexpr int kBelowNormal = -1;

// Accepts both separators; a path without one is returned whole, and the result points into the
// argument.
const char* leaf_of(const char* path) {
    const char* leaf = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') leaf = p + 1;
    return leaf;
}

// The lock guards all fields. head and tail are both null when the list is empty, done never
// passes handed, and the first `spares` entries of spare are the free buffers.
struct JobList {
    std::mutex lock;
    std::condition_variable wake, idle;
    FrameDumpJob *head = nullptr, *tail = nullptr;
    uint64_t handed = 0, done = 0, skipped = 0;
    bool started = false, running = false;
    LdRowBuffer spare[LD_DUMP_SPARE_BUFFERS] = {};
    uint32_t spares = 0;
};
// Never destroyed: the writer waits on it while the process's exit runs static destructors.
JobList& g_jobs = *new JobList;
// Only the writer thread uses this, so it needs no lock.
FlashCheck g_check;

void flash_check_thread(void*) {
    host_sched_set_priority(kBelowNormal);
    g_check.csv = flash_check_open();
    for (;;) {
        FrameDumpJob* job;
        {
            std::unique_lock<std::mutex> hold(g_jobs.lock);
            // The predicate covers spurious wakeups and jobs that were appended before the wait
            // began.
            g_jobs.wake.wait(hold, [] { return g_jobs.head != nullptr; });
            job = g_jobs.head;
            g_jobs.head = job->next;
            // A tail left on the taken job would make the next append link to memory that is soon
            // freed.
            if (!g_jobs.head) g_jobs.tail = nullptr;
        }
        // Rows to be written are copied out first, so the slot is back before the file is made.
        if (ld_dump_job_take_rows(job, true)) ld_flash_check_job(&g_check, *job, ld_dump_jobs_skipped());
        // Freed before the lock is taken, because giving back the row buffer takes the same lock.
        // It also comes before done++, so a finished drain means the slots and buffers are back
        // too.
        ld_dump_job_free(job);
        std::lock_guard<std::mutex> hold(g_jobs.lock);
        g_jobs.done++;
        g_jobs.idle.notify_all();
    }
}

struct SampleSums {
    uint64_t brightness, samples, dark;
};

// The samples x0, x0 + step ... below x1 of one row (x0 on the sample grid).
void add_row_samples(const FrameDumpJob& j, const uint8_t* row, uint32_t x0, uint32_t x1, uint32_t step,
                     SampleSums* out) {
    // Local sums keep the loop from writing through `out` for every sample.
    uint64_t brightness = 0, samples = 0, dark = 0;
    for (uint32_t x = x0; x < x1; x += step) {
        // 8-bit pictures (nearly all) are read in place: the measurement runs on every picture.
        const uint8_t* rgb = row + static_cast<size_t>(x) * j.bytes_per_pixel;
        uint8_t converted[3];
        if (j.fp16) ld_dump_pixel_rgb8(rgb, GPU_FORMAT_RGBA16F, converted), rgb = converted;
        // The three channels are summed here, up to 765 a sample; the division by 3 waits until
        // the means are formed.
        brightness += static_cast<uint32_t>(rgb[0]) + rgb[1] + rgb[2];
        samples++;
        dark += (rgb[0] | rgb[1] | rgb[2]) < kDarkChannel; // all three below 8 (a power of two)
    }
    out->brightness += brightness;
    out->samples += samples;
    out->dark += dark;
}

// The first sample at or past x.
uint32_t grid_at(uint32_t x, uint32_t step) {
    // For example, x = 150 with step 4 gives 153 / 4 * 4 = 152.
    return (x + step - 1) / step * step;
}

} // namespace

FlashMeasure ld_flash_measure(const FrameDumpJob& j) {
    // With a limit of 10 the test would fail: 8 and 3 are both below it, but 8 | 3 is 11. With 8,
    // the OR of values up to 7 stays at most 7.
    static_assert((kDarkChannel & (kDarkChannel - 1)) == 0, "the dark test ORs the channels");
    bool full = j.step <= 1;
    // A job with step above 1 already holds only every step-th row, so its rows are all read, but
    // its columns are still complete and are stepped over here.
    uint32_t row_step = full ? kFullSampleStep : 1, x_step = full ? kFullSampleStep : j.step;
    // The product is formed before the division to keep precision: at 1920 x 1080 the band is rows
    // 300 to 839 and columns 150 to 1769.
    uint32_t top = j.height * kBandTop / kRefH, bottom = j.height * kBandBottom / kRefH;
    uint32_t left = j.width * kBandLeft / kRefW, right = j.width * kBandRight / kRefW;
    // The row splits at the band's columns, so a sample is tested for the band once a row.
    uint32_t band_x0 = std::min(grid_at(left, x_step), j.width);
    // Clamped to the width and to band_x0, so a very narrow picture gives an empty band and not a
    // reversed one. Both edges lie on the sample grid or at the width, so the three spans neither
    // repeat nor miss a sample.
    uint32_t band_x1 = std::max(std::min(grid_at(right, x_step), j.width), band_x0);
    SampleSums outside{}, band{};
    for (uint32_t r = 0; r < j.rows; r += row_step) {
        // Turns the stored row number back into a picture row, since the band limits are in
        // picture rows.
        uint32_t y = r * (full ? 1 : j.step);
        const uint8_t* row = j.pixels + static_cast<size_t>(r) * j.pitch;
        if (y >= top && y < bottom) {
            add_row_samples(j, row, 0, band_x0, x_step, &outside);
            add_row_samples(j, row, band_x0, band_x1, x_step, &band);
            add_row_samples(j, row, band_x1, j.width, x_step, &outside);
        } else {
            add_row_samples(j, row, 0, j.width, x_step, &outside);
        }
    }
    uint64_t samples = outside.samples + band.samples;
    FlashMeasure m{};
    // The means run from 0 to 255 and dark is a share from 0 to 1; each is 0 when there were no
    // samples.
    m.middle = band.samples ? static_cast<double>(band.brightness) / (band.samples * 3.0) : 0;
    m.mean = samples ? static_cast<double>(outside.brightness + band.brightness) / (samples * 3.0) : 0;
    m.dark = samples ? static_cast<double>(outside.dark + band.dark) / samples : 0;
    return m;
}

// Judges the previous picture once its successor is known, so the name reported is s->last and not
// `name`. Middles of 80, 10, 60 make 10 a dip, as it is under both 30 and 40, provided it is also
// under LD_FLASH_DARK_MIDDLE. Two equally dark pictures in a row are not reported, because neither
// is under half of the other.
bool ld_flash_series_note(FlashSeries* s, const char* kind, const char* name, double middle) {
    bool dip = false;
    if (s->seen >= 2) {
        double prev = s->middle[0], before = s->middle[1];
        if (prev < LD_FLASH_DARK_MIDDLE && prev < middle / 2 && prev < before / 2) {
            dip = true;
            s->dips++;
            std::fprintf(stderr, "[flash-check] DARK %s picture %s: middle %.1f between %.1f and %.1f\n",
                         kind, s->last, prev, before, middle);
        }
    }
    // The older value must be moved first, or it would be overwritten by the new one.
    s->middle[1] = s->middle[0];
    s->middle[0] = middle;
    std::snprintf(s->last, sizeof s->last, "%s", name);
    s->seen++;
    return dip;
}

// Returns true only when an image file was written in full; false can simply mean that the picture
// did not call for one.
bool ld_flash_check_job(FlashCheck* check, const FrameDumpJob& job, uint64_t skipped) {
    if (!check->csv) return ld_dump_job_write(job);
    FlashMeasure m = ld_flash_measure(job);
    const char* leaf = leaf_of(job.name);
    std::fprintf(check->csv, "%s,%lld,%.2f,%.2f,%.4f\n", leaf, static_cast<long long>(job.time), m.middle,
                 m.mean, m.dark);
    bool window = std::strstr(job.name, "_bb.") != nullptr;
    // Window and game pictures form separate series, so a picture is compared only with others of
    // its own kind.
    FlashSeries* s = window ? &check->window : &check->game;
    ld_flash_series_note(s, window ? "window" : "game", leaf, m.middle);
    // The CSV is flushed only with this summary; between summaries its last lines may still sit in
    // the stdio buffer.
    if (!window && s->seen % kReportEvery == 0) {
        std::fprintf(stderr,
                     "[flash-check] %u pictures read back (%llu not: every slot busy): %u dark on the game's "
                     "picture, %u of %u dark on the window's\n",
                     check->game.seen, static_cast<unsigned long long>(skipped), check->game.dips,
                     check->window.dips, check->window.seen);
        std::fflush(check->csv);
    }
    if (job.step > 1 || m.middle >= LD_FLASH_DARK_MIDDLE || s->dark_written >= LD_FLASH_DARK_FILES)
        return false;
    // Counted before the write, so a failed attempt also uses up one of the series' files.
    s->dark_written++;
    return ld_dump_job_write(job);
}

bool ld_dump_job_write(const FrameDumpJob& job) {
    FILE* f = host_fs_open(job.name, "wb");
    if (!f) return false;
    // A binary PPM header. The height is job.rows, the rows actually held, which can be fewer than
    // job.height.
    std::fprintf(f, "P6\n%u %u\n255\n", job.width, job.rows);
    std::string row(static_cast<size_t>(job.width) * 3, '\0');
    GpuFormat format = job.fp16 ? GPU_FORMAT_RGBA16F : GPU_FORMAT_RGBA8;
    bool ok = true;
    for (uint32_t r = 0; r < job.rows && ok; r++) {
        const uint8_t* src = job.pixels + static_cast<size_t>(r) * job.pitch;
        for (uint32_t x = 0; x < job.width; x++)
            ld_dump_pixel_rgb8(src + static_cast<size_t>(x) * job.bytes_per_pixel, format,
                               reinterpret_cast<uint8_t*>(&row[3 * x]));
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // fclose stands first so that the file is closed even after a short write, and an error in its
    // final flush also counts as failure.
    return std::fclose(f) == 0 && ok;
}

FILE* flash_check_open() {
    // The static initializer runs once, even with several callers, and a null result is kept as
    // well.
    static FILE* csv = [] {
        std::string path;
        // LD_FRAME_DUMP_STATS names the file itself and wins over RSX_FLASH_CHECK, which names a
        // directory; an empty value counts as unset.
        if (const char* stats = env_get("LD_FRAME_DUMP_STATS"); stats && *stats) {
            path = stats;
        } else if (const char* dir = env_get("RSX_FLASH_CHECK"); dir && *dir) {
            // The error_code form does not throw; if the directory cannot be made, the open below
            // fails instead.
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
            path = std::string(dir) + host_fs_separator() + "flash.csv";
        } else {
            return static_cast<FILE*>(nullptr);
        }
        FILE* f = host_fs_open(path.c_str(), "wb");
        if (f) std::fprintf(stderr, "[flash-check] every presented picture is measured: %s\n", path.c_str());
        return f;
    }();
    return csv;
}

bool ld_dump_jobs_start() {
    std::lock_guard<std::mutex> hold(g_jobs.lock);
    if (!g_jobs.started) {
        // Set before the attempt, so a failed start is not repeated and later calls keep returning
        // false.
        g_jobs.started = true;
        g_jobs.running =
            host_thread_start_detached(flash_check_thread, nullptr, kWriterStack, "ld-dump-writer");
    }
    return g_jobs.running;
}

void ld_dump_jobs_append(FrameDumpJob* job) {
    job->next = nullptr;
    std::lock_guard<std::mutex> hold(g_jobs.lock);
    if (!g_jobs.running) return ld_dump_job_free(job);
    (g_jobs.tail ? g_jobs.tail->next : g_jobs.head) = job;
    // The job was linked behind the old tail, or as head of an empty list, which keeps the order
    // of arrival.
    g_jobs.tail = job;
    g_jobs.handed++;
    g_jobs.wake.notify_one();
}

uint64_t ld_dump_jobs_handed() {
    std::lock_guard<std::mutex> hold(g_jobs.lock);
    return g_jobs.handed;
}

uint64_t ld_dump_jobs_waiting() {
    std::lock_guard<std::mutex> hold(g_jobs.lock);
    // Includes the job the writer is working on, since done rises only after a job is freed.
    return g_jobs.handed - g_jobs.done;
}

void ld_dump_jobs_note_skip() {
    std::lock_guard<std::mutex> hold(g_jobs.lock);
    g_jobs.skipped++;
}

uint64_t ld_dump_jobs_skipped() {
    std::lock_guard<std::mutex> hold(g_jobs.lock);
    return g_jobs.skipped;
}

// Returns true at once when nothing is pending and false on timeout; jobs appended during the wait
// must finish too.
bool ld_dump_jobs_drain(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> hold(g_jobs.lock);
    return g_jobs.idle.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                [] { return g_jobs.done == g_jobs.handed; });
}

void ld_dump_job_free(FrameDumpJob* job) {
    // The release store makes the writer's use of the slot come before its reuse by a thread that
    // sees false with an acquire load.
    if (job->held) job->held->store(false, std::memory_order_release);
    ld_dump_rows_give(job->buffer);
    std::free(job);
}

// The caller owns the buffer it gets; an empty one means that no spare was left.
LdRowBuffer ld_dump_rows_take() {
    std::lock_guard<std::mutex> hold(g_jobs.lock);
    return g_jobs.spares ? g_jobs.spare[--g_jobs.spares] : LdRowBuffer{};
}

void ld_dump_rows_give(LdRowBuffer rows) {
    if (!rows.data) return;
    {
        std::lock_guard<std::mutex> hold(g_jobs.lock);
        if (g_jobs.spares < LD_DUMP_SPARE_BUFFERS) {
            g_jobs.spare[g_jobs.spares++] = rows;
            return;
        }
    }
    // Reached when the spare list is full; the memory is freed after the lock is released.
    std::free(rows.data);
}
