/*
 * Serves both encoder libraries with one set of functions that take the library kind, which the
 * handlers at the end supply. Create copies the guest's configuration into a free slot and returns
 * the slot's index as the handle. Encode looks the handle up, copies the slot under the library's
 * lock, then reorders the guest's pixels where needed and compresses them with the lock released.
 * Each call reports one of the library's own codes, or 0 for success.
 */
#include "libs/image_enc.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

// This has to stand before the include, because the header supplies its own assert when the macro
// is undefined.
#define STBIW_ASSERT(x)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

constexpr uint32_t kConfigWords = 8;
constexpr uint32_t kOutputBytes = 12, kOutputSizeAt = 8;
constexpr uint32_t kGrowth = 4096;

struct Slot {
    bool in_use = false;
    // Words 0 to 2 are width, height and colour format, and word 3 is the JPEG quality. The rest
    // are stored but not read here.
    uint32_t config[kConfigWords] = {};
};

// The lock guards the slots and is held for lookups and changes, not while a picture is
// compressed.
struct Library {
    const char* tag;
    std::mutex lock;
    Slot slots[ENCODER_SLOTS];
};

// The order must follow EncoderKind, whose value is the index.
Library g_libraries[2] = {{"cellJpgEnc", {}, {}}, {"cellPngEnc", {}, {}}};

Library& library(EncoderKind kind) {
    return g_libraries[kind];
}

// Address 0 is refused even for a span that would fit. The length is 64-bit so that a picture's
// size cannot wrap before the check.
bool guest_ok(uint32_t at, uint64_t bytes) {
    return at && vm_base && vm_in_guest_space(at, bytes);
}

// The caller must hold lib.lock for as long as it uses the returned pointer. A handle out of range
// and one whose slot is free both give null.
Slot* slot_of(Library& lib, uint32_t handle) {
    if (handle >= ENCODER_SLOTS || !lib.slots[handle].in_use) return nullptr;
    return &lib.slots[handle];
}

// The JPEG writer's chunks gathered in a growing buffer; a chunk that cannot be kept marks it.
struct Gathered {
    std::vector<uint8_t> bytes;
    bool lost = false;
};

// Called by the writer for each chunk. Once a chunk is lost the later ones are dropped too, so the
// buffer never has a hole in its middle. The exception is caught here instead of passing through
// the writer's C code.
void gather(void* context, void* data, int size) {
    auto* g = static_cast<Gathered*>(context);
    if (g->lost || size <= 0) return;
    size_t need = g->bytes.size() + static_cast<size_t>(size);
    try {
        // Doubling keeps the number of reallocations low. A full buffer of 10,000 bytes that gets
        // 64 more grows to 20,000, while an empty one without capacity grows to 64 + 4096 = 4160.
        if (need > g->bytes.capacity())
            g->bytes.reserve(2 * g->bytes.capacity() > need ? 2 * g->bytes.capacity() : need + kGrowth);
        g->bytes.insert(g->bytes.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    } catch (const std::bad_alloc&) {
        g->lost = true;
    }
}

// Writes the words at 0 and 8; the word at 4 keeps the guest's value.
void write_output(uint32_t at, uint32_t size) {
    hle_store_be32(at, 0);
    hle_store_be32(at + kOutputSizeAt, size);
}

// Source bytes per pixel and encoded components by colour format.
uint32_t jpeg_source_bytes(uint32_t format) {
    // A format outside the known values counts as three bytes per pixel.
    return format == 0 || format == 1 ? 4 : format == 3 ? 1 : 3;
}
// Here the fallback is one channel, and format 3 means two channels where the JPEG side reads one
// byte.
uint32_t png_channels(uint32_t format) {
    return format == 0 || format == 1 ? 4 : format == 3 ? 2 : 1;
}

// Expects the caller to have checked the sides and the source span, since the pixels are read
// straight from guest memory.
uint32_t encode_jpeg(const Slot& s, uint32_t source, std::vector<uint8_t>* encoded,
                     const EncoderCodes& codes) {
    uint32_t w = s.config[0], h = s.config[1], format = s.config[2];
    // A quality of 0 selects the default of 85.
    uint32_t quality = s.config[3] ? s.config[3] : ENCODER_DEFAULT_QUALITY;
    uint32_t from = jpeg_source_bytes(format), comp = format == 3 ? 1 : 3;
    const uint8_t* pixels = vm_base + source;
    std::vector<uint8_t> copy;
    Gathered out;
    try {
        if (format == 0 || format == 1) {
            uint32_t skip = format == 0 ? 1 : 0; // A, R, G, B: the colour bytes start at 1
            copy.resize(uint64_t{w} * h * 3);
            // Packs four-byte pixels into three. With format 0, pixel 2 is read from source bytes
            // 9 to 11 and written to 6 to 8; with format 1 it is read from 8 to 10, leaving out
            // the fourth byte.
            for (uint64_t i = 0; i < uint64_t{w} * h; i++)
                std::memcpy(&copy[i * 3], pixels + i * from + skip, 3);
            pixels = copy.data();
        }
        // The raw size is only a first guess. A 1x1 picture reserves 3 bytes, less than the JPEG
        // headers take, and gather grows the buffer from there.
        out.bytes.reserve(uint64_t{w} * h * comp);
    } catch (const std::bad_alloc&) {
        return codes.no_memory;
    }
    int ok = stbi_write_jpg_to_func(gather, &out, static_cast<int>(w), static_cast<int>(h),
                                    static_cast<int>(comp), pixels, static_cast<int>(quality));
    if (!ok) return codes.writer;
    // A picture whose chunks could not all be kept is not a short success.
    if (out.lost) return codes.no_memory;
    *encoded = std::move(out.bytes);
    return 0;
}

// Has the same preconditions as encode_jpeg. Formats other than 0 go to the writer directly from
// guest memory.
uint32_t encode_png(const Slot& s, uint32_t source, std::vector<uint8_t>* encoded,
                    const EncoderCodes& codes) {
    uint32_t w = s.config[0], h = s.config[1], format = s.config[2], channels = png_channels(format);
    std::printf("[cellPngEnc] Encode(%ux%u, %d channels)\n", w, h, static_cast<int>(channels));
    const uint8_t* pixels = vm_base + source;
    std::vector<uint8_t> copy;
    try {
        if (format == 0) {
            // The reordering works on a host copy so that the guest's picture stays unchanged.
            copy.assign(pixels, pixels + uint64_t{w} * h * 4);
            for (uint64_t i = 0; i < copy.size(); i += 4) {
                uint8_t a = copy[i];
                // Turns A, R, G, B into R, G, B, A: bytes 10 20 30 40 become 20 30 40 10. The
                // ranges overlap, hence memmove, and the first byte has to be saved beforehand.
                std::memmove(&copy[i], &copy[i + 1], 3);
                copy[i + 3] = a;
            }
            pixels = copy.data();
        }
    } catch (const std::bad_alloc&) {
        return codes.no_memory;
    }
    int size = 0;
    // The second argument is the row stride in bytes, with no padding between rows. The returned
    // block belongs to this function and is freed on both paths below.
    unsigned char* png = stbi_write_png_to_mem(pixels, static_cast<int>(w * channels), static_cast<int>(w),
                                               static_cast<int>(h), static_cast<int>(channels), &size);
    if (!png) return codes.writer;
    try {
        encoded->assign(png, png + size);
    } catch (const std::bad_alloc&) {
        STBIW_FREE(png);
        return codes.no_memory;
    }
    STBIW_FREE(png);
    std::printf("[cellPngEnc] Encode complete: %u bytes\n", static_cast<uint32_t>(size));
    return 0;
}

} // namespace

EncoderCodes encoder_codes(EncoderKind kind) {
    return kind == ENCODER_JPEG ? EncoderCodes{0x80611102, 0x80611103, 0x80611105}
                                : EncoderCodes{0x80611202, 0x80611203, 0x80611205};
}

// Needs no handle, so it works before Create.
uint32_t encoder_query_attr(EncoderKind kind, uint32_t out) {
    if (!guest_ok(out, 4)) return encoder_codes(kind).bad;
    hle_store_be32(out, ENCODER_ATTR_MEMORY);
    return 0;
}

uint32_t encoder_create(EncoderKind kind, uint32_t config, uint32_t handle_at) {
    Library& lib = library(kind);
    EncoderCodes codes = encoder_codes(kind);
    uint32_t words[kConfigWords] = {};
    // An unreadable configuration leaves the words at zero, and the log line then shows zeros
    // before the call fails.
    bool readable = guest_ok(config, 4 * kConfigWords);
    if (readable)
        for (uint32_t i = 0; i < kConfigWords; i++)
            words[i] = vm_read32(config + 4 * i);
    if (kind == ENCODER_JPEG)
        std::printf("[cellJpgEnc] Create(%ux%u, quality=%u)\n", words[0], words[1], words[3]);
    else
        std::printf("[cellPngEnc] Create(%ux%u, colorSpace=%u)\n", words[0], words[1], words[2]);
    // Both addresses are checked before a slot is taken, so a refused call cannot use one up. The
    // picture's sides are not checked until Encode.
    if (!readable || !guest_ok(handle_at, 4)) return codes.bad;
    std::lock_guard<std::mutex> hold(lib.lock);
    // The lowest free slot wins, which makes 0 a valid handle.
    for (uint32_t i = 0; i < ENCODER_SLOTS; i++) {
        Slot& s = lib.slots[i];
        if (s.in_use) continue;
        s.in_use = true;
        std::memcpy(s.config, words, sizeof words);
        hle_store_be32(handle_at, i);
        return 0;
    }
    return codes.no_memory;
}

uint32_t encoder_destroy(EncoderKind kind, uint32_t handle) {
    Library& lib = library(kind);
    if (kind == ENCODER_PNG) std::printf("[cellPngEnc] Destroy(%u)\n", handle);
    std::lock_guard<std::mutex> hold(lib.lock);
    Slot* s = slot_of(lib, handle);
    if (!s) return encoder_codes(kind).bad;
    // The configuration stays behind until the next Create overwrites it. An encode already
    // running is unaffected, as it works on its own copy.
    s->in_use = false;
    return 0;
}

uint32_t encoder_encode_bytes(EncoderKind kind, uint32_t handle, uint32_t source, uint32_t output,
                              std::vector<uint8_t>* encoded) {
    Library& lib = library(kind);
    EncoderCodes codes = encoder_codes(kind);
    Slot s;
    {
        std::lock_guard<std::mutex> hold(lib.lock);
        Slot* live = slot_of(lib, handle);
        if (!live) return codes.bad;
        // From here on the copy is used, so a Destroy or a new Create on another thread cannot
        // change the sizes between check and encode.
        s = *live;
    }
    uint32_t w = s.config[0], h = s.config[1], format = s.config[2];
    // Must agree with what the encoders read per pixel. A 640x480 JPEG source in format 1 needs
    // 640 * 480 * 4 = 1,228,800 readable bytes.
    uint32_t bytes = kind == ENCODER_JPEG         ? jpeg_source_bytes(format)
                     : format == 0 || format == 1 ? 4
                                                  : png_channels(format);
    // The source span in 64 bits, inside the 4 GB space; the sides within what the writer counts.
    if (!w || !h || w > ENCODER_SIDE_MAX || h > ENCODER_SIDE_MAX ||
        !guest_ok(source, uint64_t{w} * h * bytes) || !guest_ok(output, kOutputBytes))
        return codes.bad;
    uint32_t e =
        kind == ENCODER_JPEG ? encode_jpeg(s, source, encoded, codes) : encode_png(s, source, encoded, codes);
    // On failure the guest's output record is left as it was.
    if (!e) write_output(output, static_cast<uint32_t>(encoded->size()));
    return e;
}

uint32_t encoder_encode(EncoderKind kind, uint32_t handle, uint32_t source, uint32_t output) {
    std::vector<uint8_t> encoded;
    return encoder_encode_bytes(kind, handle, source, output, &encoded);
}

// Checks the handle and leaves the slot and its configuration as they are.
uint32_t encoder_reset(EncoderKind kind, uint32_t handle) {
    Library& lib = library(kind);
    std::lock_guard<std::mutex> hold(lib.lock);
    return slot_of(lib, handle) ? 0 : encoder_codes(kind).bad;
}

// The first argument, r3, is not read.
uint64_t cellJpgEncQueryAttr(HLE_ARGS) {
    return encoder_query_attr(ENCODER_JPEG, hle_u32(r4));
}
uint64_t cellJpgEncCreate(HLE_ARGS) {
    return encoder_create(ENCODER_JPEG, hle_u32(r3), hle_u32(r4));
}
uint64_t cellJpgEncDestroy(HLE_ARGS) {
    return encoder_destroy(ENCODER_JPEG, hle_u32(r3));
}
uint64_t cellJpgEncEncode(HLE_ARGS) {
    return encoder_encode(ENCODER_JPEG, hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellJpgEncReset(HLE_ARGS) {
    return encoder_reset(ENCODER_JPEG, hle_u32(r3));
}
uint64_t cellPngEncQueryAttr(HLE_ARGS) {
    return encoder_query_attr(ENCODER_PNG, hle_u32(r4));
}
uint64_t cellPngEncCreate(HLE_ARGS) {
    return encoder_create(ENCODER_PNG, hle_u32(r3), hle_u32(r4));
}
uint64_t cellPngEncDestroy(HLE_ARGS) {
    return encoder_destroy(ENCODER_PNG, hle_u32(r3));
}
uint64_t cellPngEncEncode(HLE_ARGS) {
    return encoder_encode(ENCODER_PNG, hle_u32(r3), hle_u32(r4), hle_u32(r5));
}
uint64_t cellPngEncReset(HLE_ARGS) {
    return encoder_reset(ENCODER_PNG, hle_u32(r3));
}
