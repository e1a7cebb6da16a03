#pragma once
// What the rollback tools reach in the stand-in: the game's file functions its stage loading
// calls, the fighters' pose blocks behind the player pointers, the shadow-box fit and the
// projection block, rewritten every frame from the fighters.
#include <cstdint>

#include "title/game/guest_abi.h"
#include "title/title_layout.h"

// Entries with the fixed prologue the hooks detour (title/game/detour_entries.S).
extern "C" void title_file_open(PpuContext* ctx);
extern "C" void title_file_close(PpuContext* ctx);
extern "C" void title_file_read(PpuContext* ctx);
extern "C" void title_file_seek(PpuContext* ctx);
extern "C" void title_inflate(PpuContext* ctx);
extern "C" void title_shadow_fit(PpuContext* ctx);

namespace title {

// The player pointers, the pose blocks and their buffers, before the fight's first frame.
void tools_begin();
// A frame's poses from the fighters, the shadow box fitted to them and the projection block.
void tools_frame(PpuContext* ctx);
// The game's file functions as the stage loading calls them: r3 onwards, the result in r3.
uint32_t tools_call(PpuContext* ctx, void (*fn)(PpuContext*), std::initializer_list<uint64_t> args);

} // namespace title

#define TITLE_TOOLS_FUNCTIONS(X)                                                                             \
    X(title::FN_INFLATE, title_inflate)                                                                      \
    X(title::FN_SHADOW_FIT, title_shadow_fit)                                                                \
    X(title::FN_FILE_CLOSE, title_file_close)                                                                \
    X(title::FN_FILE_READ, title_file_read)                                                                  \
    X(title::FN_FILE_OPEN, title_file_open)                                                                  \
    X(title::FN_FILE_SEEK, title_file_seek)
