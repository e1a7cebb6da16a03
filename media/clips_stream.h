#pragma once
// The in-memory stream under every clip segment: a byte vector with a position, never more than
// 8 MiB. Both targets' streams (the COM class on Windows, libavformat's custom I/O on Linux) are
// this core; its answers are the COM status codes the writer understands.
#include <cstdint>
#include <vector>

constexpr uint64_t CLIP_STREAM_MAX = 0x800000;

constexpr uint32_t CLIP_S_OK = 0;
constexpr uint32_t CLIP_S_FALSE = 1;
constexpr uint32_t CLIP_E_NOTIMPL = 0x80004001;
constexpr uint32_t CLIP_E_NOINTERFACE = 0x80004002;
constexpr uint32_t CLIP_E_POINTER = 0x80004003;
constexpr uint32_t CLIP_E_FAIL = 0x80004005;
constexpr uint32_t CLIP_E_INVALIDARG = 0x80070057;
constexpr uint32_t CLIP_E_OUTOFMEMORY = 0x8007000E;
constexpr uint32_t CLIP_STG_E_INVALIDFUNCTION = 0x80030001;
constexpr uint32_t CLIP_STG_E_MEDIUMFULL = 0x80030070;

enum ClipSeekOrigin : uint32_t { CLIP_SEEK_SET, CLIP_SEEK_CUR, CLIP_SEEK_END };

struct ClipBytes {
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
};

// Reserves the whole cap at once, so a segment's writing does not reallocate.
bool clip_bytes_reserve(ClipBytes* s);
uint32_t clip_bytes_read(ClipBytes* s, void* buffer, uint32_t count, uint32_t* read);
uint32_t clip_bytes_write(ClipBytes* s, const void* buffer, uint32_t count, uint32_t* written);
uint32_t clip_bytes_seek(ClipBytes* s, int64_t offset, uint32_t origin, uint64_t* position);
uint32_t clip_bytes_set_size(ClipBytes* s, uint64_t size);
