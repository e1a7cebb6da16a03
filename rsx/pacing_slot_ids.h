#pragma once
// The numbers of the display's shared timing counters. The command front fills several of them
// (through its display slots), so the numbering sits here, below both.
#include <cstdint>

enum PacingSlot : int32_t {
    PACING_FIFO_TICKS = 0,        // add: time spent walking the FIFO
    PACING_HANDLER_TICKS = 1,     // add: guest handlers run from the ticker
    PACING_VBLANKS = 2,           // add: vblanks ticked
    PACING_TICK_LATENESS = 3,     // raise: largest lateness of a tick
    PACING_TICKS_PER_PASS = 4,    // raise: most vblanks in one ticker pass
    PACING_FLIP_TIME = 5,         // stamp: last executed flip
    PACING_FLIPS = 6,             // add 1: flips executed
    PACING_FLIP_HANDLER_DONE = 7, // stamp: the flip handler returned
    PACING_USER_HANDLER_DONE = 8, // stamp: the user-command handler returned
    PACING_FLIP_RESET = 9,        // stamp: last flip-status reset
    PACING_PUT_ADVANCES = 10,     // add 1: put moves since the last guest CSV line
    PACING_PUT_FIRST = 11,        // stamp while 0: first put move since that line
    PACING_PUT_LAST = 12,         // stamp: last put move
    PACING_FLIP_QUEUED = 13,      // store: when the flip the walker reached was queued
    PACING_KICK_TO_FLIP = 14,     // add: from a flip's put move to the walker reaching it
    PACING_FIFO_CPU = 15,         // add: thread CPU time (µs) of FIFO walks that had work
    PACING_GUEST_FLIP = 16,       // stamp: last guest flip
    PACING_GUEST_CSV = 17,        // the open guest CSV file (a pointer, not a time)
    PACING_SLOT_COUNT = 18,
};
