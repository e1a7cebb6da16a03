#pragma once
// The writer thread of the asynchronous picture dumps and the flash check that measures each
// picture it is handed: one-frame dark dips between brighter pictures are reported, and with the
// check on only dark pictures are written (RSX_FLASH_CHECK, LD_FRAME_DUMP_STATS).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t LD_DUMP_NAME_BYTES = 520;
constexpr double LD_FLASH_DARK_MIDDLE = 45;   // a middle brightness below this is a dark picture
constexpr uint32_t LD_FLASH_DARK_FILES = 200; // dark pictures written per series at most
constexpr uint32_t LD_DUMP_SPARE_BUFFERS = 8; // as many as the readback slots

// Memory for a picture's kept rows, grown as pictures need.
struct LdRowBuffer {
    uint8_t* data;
    size_t capacity;
};

// A read-back picture handed to the writer: every step-th row of it, at the slot's row pitch.
struct FrameDumpJob {
    FrameDumpJob* next;
    // Until the writer has the kept rows: the slot's picture (every row at `pitch`), the flag that
    // hands the slot back, and whether a bright tall picture may be thinned (the flash check).
    const uint8_t* source;
    std::atomic<bool>* held;
    bool thin;
    const uint8_t* pixels; // the kept rows, in `buffer` once copied out of the slot
    LdRowBuffer buffer;    // owned: back to the spares with the job
    uint32_t width, rows, pitch, bytes_per_pixel;
    bool fp16;
    uint32_t height, step; // the whole picture's height; 1: every row (a full copy)
    int64_t time;          // performance counter at the capture
    char name[LD_DUMP_NAME_BYTES];
};

struct FlashMeasure {
    double middle, mean, dark;
};
// The samples of the Part's grid: every 4th row and pixel of a full copy, every stored row and
// step-th pixel of a thinned one.
FlashMeasure ld_flash_measure(const FrameDumpJob& job);

// One series of pictures (the window's, the game's).
struct FlashSeries {
    double middle[2]; // the previous picture's, the one before it
    char last[64];    // the previous picture's name
    uint32_t seen, dips, dark_written;
};
// Notes a picture of `middle`; true (with its line) when the previous one was a dark dip.
bool ld_flash_series_note(FlashSeries* s, const char* kind, const char* name, double middle);

struct FlashCheck {
    FILE* csv; // null: no check, every job is written
    FlashSeries window, game;
};
// Measures and logs `job` (with a CSV) and writes its picture file when due; true when written.
// `skipped` is the dumps not made so far, for the periodic line.
bool ld_flash_check_job(FlashCheck* check, const FrameDumpJob& job, uint64_t skipped);
// Writes the picture as PPM, `job.rows` rows; false when the file cannot be made.
bool ld_dump_job_write(const FrameDumpJob& job);

// The flash CSV, opened once on first call: LD_FRAME_DUMP_STATS, else flash.csv in the folder
// RSX_FLASH_CHECK (made); null without either.
FILE* flash_check_open();

// The job list: appended by frame end, drained by the writer thread (flash_check_thread), which
// ld_dump_jobs_start starts once (false when the host refuses it; jobs are then freed unwritten).
bool ld_dump_jobs_start();
void ld_dump_jobs_append(FrameDumpJob* job);
// Jobs handed over, those of them the writer has not finished, and dumps skipped so far.
uint64_t ld_dump_jobs_handed();
uint64_t ld_dump_jobs_waiting();
void ld_dump_jobs_note_skip();
uint64_t ld_dump_jobs_skipped();
// Waits at most `timeout_ms` for the writer to finish every job handed so far; true when it did.
bool ld_dump_jobs_drain(uint32_t timeout_ms);
// Frees the job, handing its slot back when it still holds one and its buffer to the spares.
void ld_dump_job_free(FrameDumpJob* job);
// A spare row buffer (empty when there is none) and one given back: up to LD_DUMP_SPARE_BUFFERS
// are kept, as a fresh allocation of a picture's rows faults in every page.
LdRowBuffer ld_dump_rows_take();
void ld_dump_rows_give(LdRowBuffer rows);
