#pragma once
// The persistent run: the title plays the launcher's side of the control channel ("ctl": a script
// of commands, each sent once state.json shows the state it waits for; "ctl=practice" asks for
// practice alone and leaves it running), and "stuck=select" parks
// the select screen's loader so that it never goes live. Practice starts on CROSS.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

namespace title {

void control_options(const char* arg);
// "ctl=practice": the launcher's command starts practice.
bool control_starts_practice();
// Once a frame, from the menus' scene update.
void control_frame(PpuContext* ctx);
// The select screen's frame: true when this unit held it (a parked loader, practice's start).
bool control_select_frame(PpuContext* ctx, const uint16_t edge[2]);

void f_reader_wait(PpuContext* ctx);

} // namespace title

#define TITLE_CONTROL_FUNCTIONS(X) X(title::FN_READER_WAIT, title::f_reader_wait)
