#pragma once
// LD_RECORD: every frame end writes the scanout surface as one PPM picture into the standard
// input of an outside "ffmpeg", started once with an argument vector, which encodes a fragmented
// MP4 at the output path (readable when the process is killed).
#include <string>
#include <vector>

// The encoder's arguments for `output`, the program's name first.
std::vector<std::string> ld_recorder_arguments(const char* output);

struct LiveDrawContext;
// Phase 8 of frame end.
void ld_recorder_frame(LiveDrawContext* c, int surface);
