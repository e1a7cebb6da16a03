#pragma once
// The game's asynchronous reader as the fight uses it ("reader"): the fight asks for a read every
// so many frames of a round, the reader's own thread serves it and posts a token on the completion
// semaphore, and the fight takes that token a few frames later. A rollback that crosses a take
// must give the token back, or the fight finds the semaphore empty.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

namespace title {

void reader_options(const char* arg);
void reader_begin(PpuContext* ctx);
// From the scene update, with the frames of the round so far, while the fight runs.
void reader_fight_frame(PpuContext* ctx, uint32_t round_frames);
void reader_end(PpuContext* ctx);

void f_reader_thread(PpuContext* ctx);

} // namespace title

#define TITLE_READER_FUNCTIONS(X) X(title::FN_READER_THREAD, title::f_reader_thread)
