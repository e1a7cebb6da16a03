#pragma once
// The one sink of libavcodec's log: ATRAC3plus decoder contexts print under cellAtrac's tag, other
// codec contexts under the tag their user gave (media_av_log_tag), anything else under "[media]".
// Panic, fatal, error and warning messages are printed; information and finer ones are dropped.
#include <cstdint>

struct AVCodecContext;

constexpr int MEDIA_AV_LOG_TEXT = 512; // one message's text, longer text is cut

// Installs the sink once (every opener of a codec calls it first).
void media_av_log_install();
// The tag a context's messages print under, e.g. "[cellVdec]": a constant text, never copied.
void media_av_log_tag(AVCodecContext* context, const char* tag);
// The line for one message, or an empty text when the level is dropped: the sink's own rule, for
// callers that test it without the library.
void media_av_log_format(char* out, int capacity, bool atrac, const char* tag, int level, const char* text);
