#pragma once
// The walker's diagnostic switches (environment variables, each read once) and their logs. The
// walker asks one cached question per event kind and hands the rest over here.
#include <cstdint>

struct FifoDiagSwitches {
    bool word;       // a per-data-word hook is on (GCM_SUBCH7, GCM_OBJDBG, GCM_SUBCH_GATE, GCM_VAL_WATCH)
    bool pass;       // a per-pass log is on (GCM_CTXDBG, GCM_DRAINDBG, GCM_SCANREF, GCM_FIFO_SNAP)
    bool recdbg;     // GCM_RECDBG: jumps and semaphore words
    bool headers;    // TCONST_FIFO: the method histogram
    bool feed;       // RSX_LIVE_FEED_DBG
    bool fast_walk;  // no switch forbids the fast walk
};
const FifoDiagSwitches& fifo_diag_switches();

// Every pass, active or not (GCM_RATE).
void fifo_diag_pass_count();
void fifo_diag_pass_start(uint32_t put);
void fifo_diag_pass_end(const char* reason, uint32_t start_get, uint32_t target);
void fifo_diag_word(uint32_t subchannel, uint32_t method, uint32_t value);
void fifo_diag_header(uint32_t subchannel, uint32_t method, uint32_t count);
void fifo_diag_feed(uint32_t method);
// GCM_FLIPCOUNT and the slow-machine test switch, at every flip word.
void fifo_diag_flip_word();
void fifo_diag_jump(uint32_t from, uint32_t to, uint32_t put);
void fifo_diag_semaphore(uint32_t method, uint32_t value, uint32_t offset);
void fifo_diag_stray(uint32_t word, uint32_t get);
