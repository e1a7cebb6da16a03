#pragma once
// The title's content checks at boot, its save of the match record through the save-data
// library (asked first in a message dialog), its video-out line, cellResc flips and the deletion
// of its saves.
#include "title/game/guest_abi.h"
#include "title/title_layout.h"

namespace title {

void f_sysutil_event(PpuContext* ctx);
void f_dialog_answer(PpuContext* ctx);
void f_save_stat(PpuContext* ctx);
void f_save_file(PpuContext* ctx);
void f_load_stat(PpuContext* ctx);
void f_load_file(PpuContext* ctx);

// Boot: the game content, the sysutil slot, the module and the user; reads the flow's options
// ("flip=resc", "delete") from argv.
void title_content_boot(PpuContext* ctx, uint32_t argc, uint32_t argv);
// Before the match record: the dialog, then the save and its load.
void title_save_record(PpuContext* ctx);
void title_video_out(PpuContext* ctx);
// flip=resc: the display's flips go through cellResc.
bool title_resc_flips();
void title_resc_start(PpuContext* ctx);
void title_resc_flip(PpuContext* ctx, uint32_t frame);
// After the frame loop: the deletion the "delete" option asks for.
void title_save_end(PpuContext* ctx);

} // namespace title

#define TITLE_SAVE_FUNCTIONS(X)                                                                              \
    X(title::FN_SYSUTIL_EVENT, title::f_sysutil_event)                                                       \
    X(title::FN_DIALOG_ANSWER, title::f_dialog_answer)                                                       \
    X(title::FN_SAVE_STAT, title::f_save_stat)                                                               \
    X(title::FN_SAVE_FILE, title::f_save_file)                                                               \
    X(title::FN_LOAD_STAT, title::f_load_stat)                                                               \
    X(title::FN_LOAD_FILE, title::f_load_file)
