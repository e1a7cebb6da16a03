/*
 * Acts as an in-memory file with one position shared by reads and writes and a fixed cap on its
 * size. The position may lie past the end: reads there give nothing, and a write fills the gap
 * with zeros. Failures come back as status codes, with allocation exceptions caught here.
 */
#include "media/clips_stream.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Grows with zeros; false when the allocation fails.
bool grow(ClipBytes* s, uint64_t size) {
    try {
        s->bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

} // namespace

bool clip_bytes_reserve(ClipBytes* s) {
    try {
        // Reserving the whole cap at once means later growth within it neither reallocates nor
        // moves the bytes.
        s->bytes.reserve(CLIP_STREAM_MAX);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

uint32_t clip_bytes_read(ClipBytes* s, void* buffer, uint32_t count, uint32_t* read) {
    uint64_t size = s->bytes.size();
    // The comparison keeps the unsigned subtraction from wrapping when the position is past the
    // end.
    uint64_t n = s->position < size ? size - s->position : 0;
    if (n > count) n = count;
    if (n) std::memcpy(buffer, s->bytes.data() + s->position, n);
    s->position += n;
    if (read) *read = static_cast<uint32_t>(n);
    return n == count ? CLIP_S_OK : CLIP_S_FALSE;
}

uint32_t clip_bytes_write(ClipBytes* s, const void* buffer, uint32_t count, uint32_t* written) {
    if (written) *written = 0;
    // A write is stored whole or not at all. Testing the position first keeps the subtraction from
    // wrapping.
    if (s->position > CLIP_STREAM_MAX || CLIP_STREAM_MAX - s->position < count) return CLIP_STG_E_MEDIUMFULL;
    uint64_t end = s->position + count;
    // With 10 bytes held and the position at 20, writing 4 grows to 24 and leaves bytes 10 to 19
    // zero.
    if (end > s->bytes.size() && !grow(s, end)) return CLIP_E_OUTOFMEMORY;
    if (count) std::memcpy(s->bytes.data() + s->position, buffer, count);
    s->position = end;
    if (written) *written = count;
    return CLIP_S_OK;
}

uint32_t clip_bytes_seek(ClipBytes* s, int64_t offset, uint32_t origin, uint64_t* position) {
    int64_t base;
    switch (origin) {
    case CLIP_SEEK_SET:
        base = 0;
        break;
    case CLIP_SEEK_CUR:
        base = static_cast<int64_t>(s->position);
        break;
    case CLIP_SEEK_END:
        base = static_cast<int64_t>(s->bytes.size());
        break;
    default:
        return CLIP_STG_E_INVALIDFUNCTION;
    }
    // Both lie within the cap's reach, so the sum cannot overflow unless the offset is extreme.
    if ((offset > 0 && offset > static_cast<int64_t>(CLIP_STREAM_MAX)) ||
        (offset < 0 && offset < -static_cast<int64_t>(CLIP_STREAM_MAX)))
        return CLIP_STG_E_INVALIDFUNCTION;
    int64_t to = base + offset;
    // A target past the end is allowed up to the cap and does not grow the data.
    if (to < 0 || static_cast<uint64_t>(to) > CLIP_STREAM_MAX) return CLIP_STG_E_INVALIDFUNCTION;
    s->position = static_cast<uint64_t>(to);
    if (position) *position = s->position;
    return CLIP_S_OK;
}

// Leaves the position alone, so after shrinking it may lie past the end.
uint32_t clip_bytes_set_size(ClipBytes* s, uint64_t size) {
    if (size > CLIP_STREAM_MAX) return CLIP_STG_E_MEDIUMFULL;
    if (size > s->bytes.size()) return grow(s, size) ? CLIP_S_OK : CLIP_E_OUTOFMEMORY;
    s->bytes.resize(size);
    return CLIP_S_OK;
}
