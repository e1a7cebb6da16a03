/*
 * Copies a guest's source record into an ImageSource, with one reader for the layout that holds
 * the path itself and one for the layout that holds the path's address. Both check the whole
 * record's span before the first read and return false with the output untouched if it fails. The
 * select value and the sizes are passed on unjudged.
 */
#include <algorithm>
#include <cstring>

#include "libs/guest_text.h"
#include "libs/image_dec_hle.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kInlineBytes = 1064, kInlinePathAt = 4, kInlinePathRoom = 1024;
constexpr uint32_t kInlineOffsetAt = 1032, kInlineFileSizeAt = 1040, kInlineBufferAt = 1048,
                   kInlineBufferSizeAt = 1056;
constexpr uint32_t kPngBytes = 28, kPngPathAt = 4, kPngOffsetAt = 8, kPngFileSizeAt = 16, kPngBufferAt = 20,
                   kPngBufferSizeAt = 24;

// At most IMAGE_PATH_MAX characters of the guest text at `at`, never past the 4 GB space.
std::string guest_text(uint32_t at, uint32_t room) {
    char text[IMAGE_PATH_MAX + 1];
    // The extra byte is for the terminating zero. The inline room of 1024 gives min(1025, 1024) =
    // 1024.
    guest_read_text(at, text, std::min<size_t>(size_t{room} + 1, sizeof text));
    return text;
}

} // namespace

bool image_inline_source(uint32_t at, ImageSource* out) {
    if (!at || !vm_base || !vm_in_guest_space(at, kInlineBytes)) return false;
    out->select = vm_read32(at);
    out->path = guest_text(at + kInlinePathAt, kInlinePathRoom);
    out->file_offset = vm_read64(at + kInlineOffsetAt);
    out->file_size = vm_read32(at + kInlineFileSizeAt);
    // The record keeps this address in 64 bits; the upper half is dropped.
    out->buffer = static_cast<uint32_t>(vm_read64(at + kInlineBufferAt));
    out->buffer_size = vm_read32(at + kInlineBufferSizeAt);
    return true;
}

bool image_png_source(uint32_t at, ImageSource* out) {
    if (!at || !vm_base || !vm_in_guest_space(at, kPngBytes)) return false;
    out->select = vm_read32(at);
    uint32_t path = vm_read32(at + kPngPathAt);
    // For a buffer source or a null path address, out->path keeps what the caller had in it.
    if (out->select == IMAGE_SOURCE_FILE && path) out->path = guest_text(path, IMAGE_PATH_MAX);
    out->file_offset = vm_read64(at + kPngOffsetAt);
    out->file_size = vm_read32(at + kPngFileSizeAt);
    out->buffer = vm_read32(at + kPngBufferAt);
    out->buffer_size = vm_read32(at + kPngBufferSizeAt);
    return true;
}
