#pragma once
// The stream the thread report and the debug console write to: standard error, and the console's
// reply file while the console answers a command. The console thread alone opens and closes the
// file; every write takes one lock, and a whole reply or report holds it from its first line to
// its last, so the watchdog's report never lands inside a console reply and nothing is written
// into a file being closed.
#include <cstddef>

// The console's command: opens the reply file in append mode (answers go to standard error only
// when it cannot be opened) and closes it again.
void diag_reply_open(const char* path);
void diag_reply_close();
// One piece of text, whole: to the reply file when it is open, and to standard error.
void diag_stream_write(const char* text, size_t len);

// Holds the stream for the calling thread while it lives: a reply or a report written whole. It may
// be taken again by the thread that holds it (the console's "threads" writes a report).
struct DiagStreamHold {
    DiagStreamHold();
    ~DiagStreamHold();
    DiagStreamHold(const DiagStreamHold&) = delete;
    DiagStreamHold& operator=(const DiagStreamHold&) = delete;
};
