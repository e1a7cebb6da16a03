#pragma once
// The scratch region the protocol carves its argument blocks from: set back to its base at every
// dispatch, each block zeroed; a block that does not fit fails the dispatch.
#include <cstdint>

struct SaveScratch {
    uint32_t base, size, cursor;
};
SaveScratch& savedata_scratch();
// Starts a dispatch.
void savedata_scratch_reset();
// A zeroed block of `bytes`, or 0 when it does not fit.
uint32_t savedata_carve(uint32_t bytes);
#include <mutex>
// Held by every entry point for its whole run; recursive, so a callback that saves again on the
// same thread does not hang.
std::recursive_mutex& savedata_protocol_lock();
// Whether guest callbacks can be called at all (a game library is bound).
bool savedata_guest_calls_ready();
