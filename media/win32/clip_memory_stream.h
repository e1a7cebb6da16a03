#pragma once
// MemoryStream: the COM stream (IStream) over the clip byte core, reference counted, 8 MiB at most.
#include <windows.h>

#include <objidl.h>

#include "media/clips_stream.h"

// A new stream with one reference and the whole cap reserved; null when that fails.
IStream* clip_memory_stream_create();
// The stream's bytes (for the segment's end): `stream` must come from clip_memory_stream_create.
ClipBytes* clip_memory_stream_bytes(IStream* stream);
