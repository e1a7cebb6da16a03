#pragma once
// What the clip recorder asks of the target's media libraries: one segment's encoding into an
// in-memory MP4 and the joining of finished segments into a file. Every failure is thrown as a
// ClipFailure holding a COM status code; the recorder decides what it means.
#include <cstdint>
#include <vector>

#include "media/clips_stream.h"

struct ClipFailure {
    uint32_t code;
};

// The libraries clips need are there (checked once): the start's condition.
bool clip_codec_available();
// Encoders for a segment's two streams are registered (an enumeration of encoder transforms on
// Windows; libx264 and aac on Linux). Tests skip the segment cases without them.
bool clip_codec_encoders_present();

// Whether segments may use hardware transforms, from PS3_CLIPS_SOFTWARE's text (null: unset):
// Windows allows them unless it is a number other than 0; Linux has no hardware path.
bool clip_codec_hardware(const char* software);

struct ClipEncoder;
// A new writer over `stream` (reserved, empty), the segment's timestamps counted from its start.
// Prints the ready line after the process's first segment that got this far.
ClipEncoder* clip_encoder_open(ClipBytes* stream, bool hardware);
// One whole NV12 picture at `time` (100 ns from the segment's start) lasting `duration`.
void clip_encoder_video(ClipEncoder* e, const uint8_t* nv12, int64_t time, int64_t duration);
// Interleaved 16-bit stereo frames following what was written before (the first at `time`).
void clip_encoder_audio(ClipEncoder* e, const int16_t* pcm, uint32_t frames, int64_t time);
// Ends the segment: the encoders drained, the MP4 finished in the stream.
void clip_encoder_finish(ClipEncoder* e);
void clip_encoder_close(ClipEncoder* e);

struct ClipJoin;
// Writes the file at `path` (UTF-8) from the segments added, oldest first.
ClipJoin* clip_join_open(const char* path);
// The segment's samples as they are, their times moved by `offset` (100 ns).
void clip_join_add(ClipJoin* j, const std::vector<uint8_t>& bytes, int64_t offset);
void clip_join_finish(ClipJoin* j);
void clip_join_close(ClipJoin* j);
