#pragma once
// The guest frame log: with PS3_FRAMELOG set, "<value>.guest.csv" gets one line per guest flip.

// At every guest flip: stamps the flip time and, when the log is on, writes its line.
void pacing_guest_flip_log();
// Flushes and closes the log (the close path and process exit); later flips write nothing.
void pacing_guest_csv_close();

constexpr unsigned PACING_FRAMELOG_NAME_MAX = 1024;
