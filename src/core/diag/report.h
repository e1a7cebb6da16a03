#pragma once
// The thread report that the watchdog and the debug console write, and its writer: text goes to
// the reply stream (standard error, and the console's reply file while a command runs), or, while
// the reporting thread has another thread stopped, into the reporter's own capture buffer, printed
// once that thread runs again. A report is written whole: it holds the stream throughout.
#include <cstdint>
#include <cstdio>

constexpr uint32_t REPORT_CAPTURE_BYTES = 16384;

void diag_report_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Capture on the calling thread: while on, diag_report_printf only fills the buffer (cut at 16383
// bytes). report_capture_end switches it off and returns the text.
void report_capture_begin();
const char* report_capture_end();

void diag_thread_report(const char* label);
void diag_guest_thread_lines();
// The main guest thread, whose last library call the reports show.
void diag_note_main_guest_thread();
void diag_main_last_hle(uint32_t* nid, const char** name);
