/*
 * Runs the guest's GIF, JPEG and PNG decoder libraries on stb_image, with one shared set of
 * functions and a state object per library. A guest creates a main handle, opens a sub handle on a
 * buffer or file, reads the header, sets parameters, decodes and closes. Opening only records the
 * source; the header call loads it, and decoding refuses to run before header and parameters are
 * set. Handles are indices into the library's tables, which are used under its lock. Data is
 * checked by walking its chunks or segments before stb_image sees it.
 */
#include "libs/image_dec.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/fs.h"
#include "libs/image_stb.h"
#include "libs/sync_guest.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/kernel/cellfs_path.h"

namespace {

// Six bytes of signature and version, then the seven-byte logical screen descriptor.
constexpr uint32_t kGifScreenBytes = 13;

ImageLibrary g_gif{"cellGifDec", 0x80611400, IMAGE_GIF};
ImageLibrary g_jpeg{"cellJpgDec", 0x80611300, IMAGE_JPEG};
ImageLibrary g_png{"cellPngDec", 0x80611200, IMAGE_PNG};

// Address 0 counts as no record, and without mapped guest memory nothing can be stored. Callers
// test this before they write any result.
bool record_ok(uint32_t at, uint32_t bytes) {
    return at && vm_base && vm_in_guest_space(at, bytes);
}

void store_words(uint32_t at, const uint32_t* words, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        hle_store_be32(at + 4 * i, words[i]);
}

// The returned pointer is valid only while the caller holds lib.lock, since closing or destroying
// resets the slot.
ImageSlot* slot_of(ImageLibrary& lib, uint32_t sub) {
    if (sub >= IMAGE_SLOTS || !lib.slots[sub].in_use) return nullptr;
    return &lib.slots[sub];
}

// Meaningful only after load has set the slot up. A file has its own copy, while a buffer is read
// straight from guest memory, so later guest writes show through.
const uint8_t* data_of(const ImageSlot& s) {
    return s.owns ? s.owned.data() : vm_base + s.borrowed;
}

uint32_t load_file(ImageLibrary& lib, ImageSlot& s) {
    const char* guest = s.source.path.c_str();
    // The live file library's mapping, so an image is found where cellFs finds it.
    char host[CELLFS_MAP_PATH_MAX];
    if (cellfs_map_path(host, guest) != FS_PATH_OK) {
        std::printf("[%s] Cannot translate path: %s\n", lib.tag, guest);
        return lib.error(IMAGE_E_SOURCE);
    }
    std::FILE* f = host_fs_open(host, "rb");
    if (!f) {
        std::printf("[%s] Cannot open file: %s (host: %s)\n", lib.tag, guest, host);
        return lib.error(IMAGE_E_SOURCE);
    }
    host_fs_seek(f, 0, SEEK_END);
    int64_t length = host_fs_tell(f);
    // A 1,000-byte file at offset 200 leaves 800 bytes. A file_size of 300 then limits this to
    // 300, and one of 0 or 5,000 leaves the 800.
    int64_t size = length - static_cast<int64_t>(s.source.file_offset);
    if (s.source.file_size && s.source.file_size < size) size = s.source.file_size;
    // An offset above INT64_MAX turns negative in the cast and would make size look large, so it
    // is tested by itself. An offset at or past the end gives a size of 0 or less.
    if (s.source.file_offset > static_cast<uint64_t>(INT64_MAX) || size <= 0 || size > INT32_MAX) {
        std::fclose(f);
        std::printf("[%s] File is empty or offset past end: %s\n", lib.tag, guest);
        return lib.error(IMAGE_E_SOURCE);
    }
    s.owned.assign(static_cast<size_t>(size), 0);
    host_fs_seek(f, static_cast<int64_t>(s.source.file_offset), SEEK_SET);
    size_t got = std::fread(s.owned.data(), 1, s.owned.size(), f);
    std::fclose(f);
    // A short read shrinks the buffer, so s.size counts only bytes that really came from the file.
    s.owned.resize(got);
    s.size = static_cast<uint32_t>(got);
    s.owns = true;
    std::printf("[%s] Loaded %u bytes from '%s'\n", lib.tag, s.size, guest);
    return 0;
}

// Fetches a slot's bytes once. loaded is set only on success, so a failed load is tried again by
// the next header call.
uint32_t load(ImageLibrary& lib, ImageSlot& s) {
    if (s.loaded) return 0;
    if (s.source.select == IMAGE_SOURCE_BUFFER) {
        // Later reads go directly through vm_base, so the whole range must lie in guest space
        // before it is borrowed.
        if (!vm_in_guest_space(s.source.buffer, s.source.buffer_size)) return lib.error(IMAGE_E_SOURCE);
        s.borrowed = s.source.buffer;
        s.size = s.source.buffer_size;
        s.owns = false;
    } else if (s.source.select == IMAGE_SOURCE_FILE) {
        if (uint32_t e = load_file(lib, s)) return e;
    } else {
        return lib.error(IMAGE_E_SOURCE);
    }
    s.loaded = true;
    return 0;
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC; the length counts the data
// alone.
constexpr uint32_t kChunkHead = 8, kChunkCrc = 4;

// A PNG whose chunks each lie inside the data. stb_image grows its buffer to a chunk's stated
// length before it reads the chunk, so a length past the end would ask for up to 2 GB. Data that
// is not a PNG (stb_image finds the format itself) passes.
bool png_chunks_whole(const uint8_t* d, uint32_t size) {
    if (size < sizeof kPngSignature || std::memcmp(d, kPngSignature, sizeof kPngSignature)) return true;
    for (uint64_t at = sizeof kPngSignature; at + kChunkHead <= size;) {
        uint64_t length = uint64_t{d[at]} << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
        // The sum is in 64 bits, so a length near 4 GB cannot wrap past the test. A 13-byte IHDR
        // after the signature ends at 8 + 8 + 13 + 4 = 33.
        if (at + kChunkHead + length + kChunkCrc > size) return false;
        if (!std::memcmp(d + at + 4, "IEND", 4)) return true;
        at += kChunkHead + length + kChunkCrc;
    }
    // Reached when fewer than eight bytes remain without an IEND: each chunk seen was whole, so
    // the missing end is left to stb_image.
    return true;
}

constexpr uint8_t kMarker = 0xFF, kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDht = 0xC4, kRst0 = 0xD0,
                  kRst7 = 0xD7, kTem = 0x01;
constexpr uint32_t kHuffmanCounts = 16, kHuffmanSymbols = 256;

// A JPEG whose Huffman tables each hold at most 256 symbols, inside their segments. stb_image
// builds its tables without that test and writes past them on a damaged file. Every marker segment
// is walked, those between the scans too (entropy-coded bytes skipped); data that is not a JPEG
// passes.
bool jpeg_tables_sound(const uint8_t* d, uint32_t size) {
    // stb_image takes fill bytes before the start marker as well.
    uint64_t at = 0;
    while (at < size && d[at] == kMarker)
        at++;
    // at == 0 means the data does not begin with 0xFF, so it is no JPEG and is not judged here.
    if (at == 0 || at >= size || d[at] != kSoi) return true;
    at++;
    // Two marker bytes and two length bytes must be present before they are read.
    while (at + 4 <= size) {
        if (d[at] != kMarker) return false;
        uint8_t marker = d[at + 1];
        if (marker == kMarker) {
            at++; // fill byte
            continue;
        }
        if (marker == kEoi) return true;
        // These markers stand alone, with no length field, so reading one would misplace the rest
        // of the walk.
        if (marker == kTem || (marker >= kRst0 && marker <= kRst7)) {
            at += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker's two. With the marker at 20 and
        // a length of 31, the segment ends at 20 + 2 + 31 = 53.
        uint64_t length = uint64_t{d[at + 2]} << 8 | d[at + 3], end = at + 2 + length;
        if (length < 2 || end > size) return false;
        // One segment may hold several tables, each with an identifying byte, 16 counts and as
        // many symbols as the counts add up to. With 12 symbols a table takes 1 + 16 + 12 = 29
        // bytes.
        if (marker == kDht)
            for (uint64_t t = at + 4; t < end;) {
                if (t + 1 + kHuffmanCounts > end) return false;
                uint32_t symbols = 0;
                for (uint32_t i = 0; i < kHuffmanCounts; i++)
                    symbols += d[t + 1 + i];
                if (symbols > kHuffmanSymbols || t + 1 + kHuffmanCounts + symbols > end) return false;
                t += 1 + kHuffmanCounts + symbols;
            }
        at = end;
        // Only a start of scan is followed by bytes outside any segment; after other segments the
        // next marker comes at once.
        if (marker != kSos) continue;
        // The scan's entropy-coded bytes: up to the next marker that is not a stuffed 0 or a restart.
        while (at + 1 < size &&
               !(d[at] == kMarker && d[at + 1] != 0 && (d[at + 1] < kRst0 || d[at + 1] > kRst7)))
            at++;
    }
    // Data that stops without an end marker passes, as the segments walked so far were all whole.
    return true;
}

// What stb_image may be handed: the two checks above.
bool stb_may_read(const uint8_t* d, uint32_t size) {
    return png_chunks_whole(d, size) && jpeg_tables_sound(d, size);
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Needs kGifScreenBytes bytes at d. A packed byte of 0xF7 gives 1 for the top bit, 7 + 1 = 8, then
// 0 for bit 3 and 2 << 7 = 256.
void gif_screen(const uint8_t* d, ImageHeader* h) {
    uint8_t packed = d[10];
    h->screen[0] = packed >> 7;
    h->screen[1] = ((packed >> 4) & 7) + 1;
    h->screen[2] = (packed >> 3) & 1;
    h->screen[3] = 2u << (packed & 7);
    h->screen[4] = d[11];
    h->screen[5] = d[12];
}

// Fills s.header from the loaded bytes, so load must have succeeded first. The slot's header is
// replaced only at the end, and a failure leaves the old one.
uint32_t header_of(ImageLibrary& lib, ImageSlot& s) {
    const uint8_t* d = data_of(s);
    ImageHeader h;
    int w = 0, ht = 0, comp = 0;
    // The walk comes first in the &&, so stb_image is not called on data that failed it.
    bool ok = stb_may_read(d, s.size) && image_stb_info(d, s.size, &w, &ht, &comp);
    bool gif_head = s.size >= kGifScreenBytes && std::memcmp(d, "GIF", 3) == 0;
    if (lib.kind == IMAGE_GIF) {
        if (!ok) {
            std::printf("[%s] stbi_info failed: %s\n", lib.tag, image_stb_reason());
            if (s.size < kGifScreenBytes) return lib.error(IMAGE_E_HEADER);
            if (!gif_head) return lib.error(IMAGE_E_DECODE);
            // When stb_image rejects the data, a GIF signature with a full screen descriptor is
            // still enough: width and height are little-endian at bytes 6 and 8.
            w = le16(d + 6);
            ht = le16(d + 8);
            std::printf("[%s]   %ux%u (header parse)\n", lib.tag, w, ht);
        } else {
            std::printf("[%s]   %ux%u\n", lib.tag, w, ht);
        }
        // A picture stb_image accepts without a GIF signature leaves the screen fields at their
        // initial values.
        if (gif_head) gif_screen(d, &h);
    } else {
        if (!ok) {
            std::printf("[%s] stbi_info failed: %s\n", lib.tag, image_stb_reason());
            return lib.error(IMAGE_E_HEADER);
        }
        h.components = static_cast<uint32_t>(comp);
        // Derives the guest's colour code from the component count. JPEG gives 1 for one component
        // and 2 otherwise; PNG maps 1, 2, 3 and 4 components to 1, 9, 2 and 10.
        if (lib.kind == IMAGE_JPEG)
            h.colour_space = comp == 1 ? 1 : 2;
        else
            h.colour_space = comp == 1 ? 1 : comp == 2 ? 9 : comp == 3 ? 2 : 10;
        std::printf("[%s]   %ux%u, %u components\n", lib.tag, w, ht, h.components);
    }
    h.width = static_cast<uint32_t>(w);
    h.height = static_cast<uint32_t>(ht);
    s.header = h;
    return 0;
}

// The word counts here, 8 for GIF, 4 for JPEG and 7 for PNG, must match those image_read_header
// uses to check the record's address.
void write_header(ImageLibrary& lib, const ImageHeader& h, uint32_t at) {
    if (lib.kind == IMAGE_GIF) {
        const uint32_t words[8] = {h.width,     h.height,    h.screen[0], h.screen[1],
                                   h.screen[2], h.screen[3], h.screen[4], h.screen[5]};
        store_words(at, words, 8);
    } else if (lib.kind == IMAGE_JPEG) {
        const uint32_t words[4] = {h.width, h.height, h.components, h.colour_space};
        store_words(at, words, 4);
    } else {
        const uint32_t words[7] = {h.width, h.height, h.components, h.colour_space, 8, 0, 0};
        store_words(at, words, 7);
    }
}

// Rounds down but never to 0: 101 by 4 gives 25, and 3 by 8 gives 1. factor must not be 0, which
// image_set_parameter ensures.
uint32_t scaled(uint32_t side, uint32_t factor) {
    return side < factor ? 1 : side / factor;
}

// The size the decode writes: rows of `components` samples, after the JPEG's down-scale.
struct OutShape {
    uint32_t width, height, components;
    // 64-bit arithmetic, since width times components can pass 32 bits.
    uint64_t row() const { return uint64_t{width} * components; }
    uint64_t total() const { return row() * height; }
};

// The one source of the output size for both image_set_parameter and image_decode, so the guest is
// told the same size that is later written. It reads the slot's header and parameters, which must
// be stored first.
OutShape out_shape(const ImageLibrary& lib, const ImageSlot& s) {
    const ImageHeader& h = s.header;
    if (lib.kind == IMAGE_GIF) return {h.width, h.height, 4};
    uint32_t c = image_out_components(lib.kind, s.params.colour_space);
    if (lib.kind == IMAGE_JPEG)
        return {scaled(h.width, s.params.downscale), scaled(h.height, s.params.downscale), c};
    return {h.width, h.height, c};
}

// Reports the decode status, 1 for failure, in the last word of a record that differs by library:
// two words for GIF, one for JPEG, four for PNG. Address 0 is skipped because PNG callers may omit
// the record.
void write_data_out(ImageLibrary& lib, uint32_t at, bool failed) {
    if (!at) return;
    if (lib.kind == IMAGE_GIF) {
        hle_store_be32(at, 0);
        hle_store_be32(at + 4, failed ? 1 : 0);
    } else if (lib.kind == IMAGE_JPEG) {
        hle_store_be32(at, failed ? 1 : 0);
    } else {
        const uint32_t words[4] = {0, 0, 0, failed ? 1u : 0u};
        store_words(at, words, 4);
    }
}

} // namespace

ImageLibrary& image_library(ImageKind kind) {
    return kind == IMAGE_GIF ? g_gif : kind == IMAGE_JPEG ? g_jpeg : g_png;
}

// Components per pixel for a requested colour space, used for the reported size and for the
// request to stb_image. Unlisted codes fall back to 3 for JPEG and 4 for PNG.
uint32_t image_out_components(ImageKind kind, uint32_t cs) {
    if (kind == IMAGE_GIF) return 4;
    if (cs == 1) return 1;
    if (kind == IMAGE_JPEG) return cs == 10 || cs == IMAGE_COLOUR_ARGB ? 4 : 3;
    return cs == 2 ? 3 : 4;
}

// The fallbacks agree with image_out_components: colour 2 goes with JPEG's 3 components, colour 10
// with PNG's 4.
uint32_t image_out_colour(ImageKind kind, uint32_t cs) {
    if (cs == 1) return 1;
    if (cs == 2) return 2;
    if (cs == 10 || cs == IMAGE_COLOUR_ARGB) return cs;
    return kind == IMAGE_JPEG ? 2 : 10;
}

uint32_t image_create(ImageLibrary& lib, uint32_t handle_at, uint32_t thread_out) {
    std::printf("[%s] Create()\n", lib.tag);
    // Both addresses are checked before a handle is taken, so a bad argument cannot use one up.
    if (!record_ok(handle_at, 4) || (thread_out && !record_ok(thread_out, 4))) return lib.error(IMAGE_E_ARG);
    std::lock_guard<std::mutex> hold(lib.lock);
    for (uint32_t i = 0; i < IMAGE_MAINS; i++) {
        if (lib.mains[i]) continue;
        lib.mains[i] = true;
        // The handle is the table index, so 0 is a valid handle.
        hle_store_be32(handle_at, i);
        if (thread_out) hle_store_be32(thread_out, IMAGE_THREAD_OUT);
        return 0;
    }
    return lib.error(IMAGE_E_BUSY);
}

uint32_t image_destroy(ImageLibrary& lib, uint32_t main) {
    std::printf("[%s] Destroy(handle=%u)\n", lib.tag, main);
    std::lock_guard<std::mutex> hold(lib.lock);
    if (main >= IMAGE_MAINS || !lib.mains[main]) return lib.error(IMAGE_E_ARG);
    // Sub handles still open on this main are closed with it; resetting a slot also frees its file
    // bytes.
    for (ImageSlot& s : lib.slots)
        if (s.in_use && s.main == main) s = ImageSlot{};
    lib.mains[main] = false;
    return 0;
}

uint32_t image_open(ImageLibrary& lib, uint32_t main, uint32_t sub_at, const ImageSource* source,
                    uint32_t info_at) {
    // Two libraries log before the checks, where source may still be null, and PNG logs after
    // them.
    if (lib.kind != IMAGE_PNG)
        std::printf("[%s] Open(main=%u, srcSelect=%u)\n", lib.tag, main,
                    source ? source->select : 0xFFFFFFFFu);
    std::lock_guard<std::mutex> hold(lib.lock);
    if (main >= IMAGE_MAINS || !lib.mains[main]) return lib.error(IMAGE_E_SEQ);
    if (!source || !record_ok(sub_at, 4) || (info_at && !record_ok(info_at, 4)))
        return lib.error(IMAGE_E_ARG);
    if (lib.kind == IMAGE_PNG)
        std::printf("[%s] Open(main=%u, srcSelect=%u)\n", lib.tag, main, source->select);
    for (uint32_t i = 0; i < IMAGE_SLOTS; i++) {
        ImageSlot& s = lib.slots[i];
        if (s.in_use) continue;
        // Starts from a fresh slot, so no loaded data, header or parameters of an earlier user
        // remain.
        s = ImageSlot{};
        s.in_use = true;
        s.main = main;
        s.source = *source;
        hle_store_be32(sub_at, i);
        if (info_at) hle_store_be32(info_at, 0);
        if (source->select == IMAGE_SOURCE_BUFFER)
            std::printf("[%s]   buffer: guest_addr=0x%08X size=%u\n", lib.tag, source->buffer,
                        source->buffer_size);
        else
            std::printf("[%s]   file: '%s'\n", lib.tag, source->path.c_str());
        return 0;
    }
    return lib.error(IMAGE_E_BUSY);
}

uint32_t image_read_header(ImageLibrary& lib, uint32_t sub, uint32_t record_at) {
    std::printf("[%s] ReadHeader(sub=%u)\n", lib.tag, sub);
    std::lock_guard<std::mutex> hold(lib.lock);
    ImageSlot* s = slot_of(lib, sub);
    if (!s) return lib.error(IMAGE_E_SEQ);
    // The record's size depends on the library, and the address is checked before the costly load.
    uint32_t words = lib.kind == IMAGE_GIF ? 8 : lib.kind == IMAGE_JPEG ? 4 : 7;
    if (!record_ok(record_at, 4 * words)) return lib.error(IMAGE_E_ARG);
    if (uint32_t e = load(lib, *s)) return e;
    if (uint32_t e = header_of(lib, *s)) return e;
    // Set only after load and header_of succeed; image_set_parameter and image_decode refuse to
    // run until then.
    s->header_read = true;
    write_header(lib, s->header, record_at);
    return 0;
}

uint32_t image_set_parameter(ImageLibrary& lib, uint32_t sub, uint32_t in_at, uint32_t out_at) {
    std::lock_guard<std::mutex> hold(lib.lock);
    ImageSlot* s = slot_of(lib, sub);
    if (!s || !s->header_read) return lib.error(IMAGE_E_SEQ);
    // 28 bytes cover PNG's seven input words, and 40 cover the longest output of 8 + 7 * 4 = 36
    // bytes. The same limits apply to all three libraries.
    if (!record_ok(in_at, 28) || !record_ok(out_at, 40)) return lib.error(IMAGE_E_ARG);
    ImageParams p;
    uint32_t n = lib.kind == IMAGE_GIF ? 3 : lib.kind == IMAGE_JPEG ? 5 : 7;
    for (uint32_t i = 0; i < n; i++)
        p.words[i] = vm_read32(in_at + 4 * i);
    // The colour space is the second input word for GIF and the third for the others.
    p.colour_space = lib.kind == IMAGE_GIF ? p.words[1] : p.words[2];
    // A factor of 0 is taken as 1, which keeps the division in scaled from dividing by zero.
    if (lib.kind == IMAGE_JPEG) p.downscale = p.words[3] ? p.words[3] : 1;
    // Stored before out_shape is called, because that reads the slot's parameters and not p.
    s->params = p;
    s->params_set = true;
    OutShape o = out_shape(lib, *s);
    // The row size takes the first 8 bytes, so the words follow at offset 8. A 640 by 480 picture
    // with 4 components reports a row of 2,560 and a total of 1,228,800.
    hle_store_be64(out_at, o.row());
    if (lib.kind == IMAGE_GIF) {
        const uint32_t words[5] = {o.width, o.height, 4, p.colour_space ? p.colour_space : 10,
                                   static_cast<uint32_t>(o.total())};
        store_words(out_at + 8, words, 5);
    } else if (lib.kind == IMAGE_JPEG) {
        const uint32_t words[7] = {o.width,
                                   o.height,
                                   o.components,
                                   0,
                                   image_out_colour(lib.kind, p.colour_space),
                                   p.downscale,
                                   static_cast<uint32_t>(o.total())};
        store_words(out_at + 8, words, 7);
    } else {
        std::printf("[%s] SetParameter(sub=%u, outputColorSpace=%u)\n", lib.tag, sub, p.colour_space);
        const uint32_t words[7] = {o.width,
                                   o.height,
                                   o.components,
                                   8,
                                   0,
                                   image_out_colour(lib.kind, p.colour_space),
                                   static_cast<uint32_t>(o.total())};
        store_words(out_at + 8, words, 7);
    }
    return 0;
}

uint32_t image_decode(ImageLibrary& lib, uint32_t sub, uint32_t data_at, uint32_t control_at,
                      uint32_t out_at) {
    std::printf("[%s] DecodeData(sub=%u)\n", lib.tag, sub);
    std::lock_guard<std::mutex> hold(lib.lock);
    ImageSlot* s = slot_of(lib, sub);
    if (!s) return lib.error(IMAGE_E_SEQ);
    // Only PNG may leave out the result record.
    if (!data_at || (lib.kind != IMAGE_PNG && !out_at)) return lib.error(IMAGE_E_ARG);
    if ((out_at && !record_ok(out_at, 16)) || (control_at && !record_ok(control_at, 8)))
        return lib.error(IMAGE_E_ARG);
    if (!s->header_read || !s->params_set) return lib.error(IMAGE_E_SEQ);
    OutShape o = out_shape(lib, *s);
    uint64_t pitch = o.row();
    // The guest's pitch can only widen the rows: for a 2,560-byte row, 4,096 is taken, while 0 or
    // 1,000 leaves 2,560.
    if (control_at) pitch = std::max(pitch, vm_read64(control_at));
    // Every row lies inside the 4 GB space, its end computed in 64 bits.
    uint64_t span = o.height ? pitch * (o.height - 1) + o.row() : 0;
    // pitch is tested first, so a span that wrapped because of a huge pitch is not used.
    if (pitch > UINT32_MAX || !vm_in_guest_space(data_at, span)) return lib.error(IMAGE_E_ARG);
    int w = 0, h = 0;
    // Walked again because a borrowed buffer may hold other bytes than at the header call. The
    // size comparison below has the same reason: o was computed from the stored header.
    bool whole = stb_may_read(data_of(*s), s->size);
    uint8_t* pixels =
        whole ? image_stb_load(data_of(*s), s->size, &w, &h, static_cast<int>(o.components)) : nullptr;
    // A picture without pixels (a side of 0) is no picture: the scaled sizes would read past it.
    if (!pixels || !w || !h || static_cast<uint32_t>(w) != s->header.width ||
        static_cast<uint32_t>(h) != s->header.height) {
        std::printf("[%s] stbi_load failed: %s\n", lib.tag,
                    !whole   ? "a chunk runs past the end of the data"
                    : pixels ? "no pixels, or a size other than the header's"
                             : image_stb_reason());
        image_stb_free(pixels);
        // The guest's record gets the failure status in addition to the returned code.
        write_data_out(lib, out_at, true);
        return lib.error(IMAGE_E_DECODE);
    }
    // The stride of the decoded picture at full size, which differs from o.row() when a JPEG is
    // scaled down.
    uint64_t full_row = uint64_t{s->header.width} * o.components;
    // stb_image delivers R, G, B, A. Moving alpha to the front turns 1, 2, 3, 4 into 4, 1, 2, 3.
    if (s->params.colour_space == IMAGE_COLOUR_ARGB && o.components == 4)
        for (uint64_t i = 0; i < full_row * s->header.height; i += 4) {
            uint8_t a = pixels[i + 3];
            // Source and target overlap by two bytes, so memmove is needed, and alpha must be
            // saved before it.
            std::memmove(pixels + i + 1, pixels + i, 3);
            pixels[i] = a;
        }
    // A JPEG asked to scale down is sampled down to the size SetParameter reported.
    uint32_t factor = lib.kind == IMAGE_JPEG ? s->params.downscale : 1;
    // Holds one output row without padding, so guest bytes between the row's end and the pitch
    // stay untouched.
    std::vector<uint8_t> row(o.row());
    for (uint32_t y = 0; y < o.height && !row.empty(); y++) {
        // Takes every factor-th row and pixel without averaging: at factor 2, output row 3 comes
        // from source row 6.
        const uint8_t* src = pixels + uint64_t{y} * factor * full_row;
        if (factor == 1)
            std::memcpy(row.data(), src, row.size());
        else
            for (uint32_t x = 0; x < o.width; x++)
                std::memcpy(row.data() + uint64_t{x} * o.components,
                            src + uint64_t{x} * factor * o.components, o.components);
        // The cast loses nothing, as the check on span already placed every row inside guest
        // space.
        sync_copy_to_guest(static_cast<uint32_t>(data_at + y * pitch), row.data(), row.size());
    }
    image_stb_free(pixels);
    if (lib.kind == IMAGE_GIF)
        std::printf("[%s]   decoded %ux%u (%llu bytes)\n", lib.tag, o.width, o.height,
                    (unsigned long long)o.total());
    else if (lib.kind == IMAGE_JPEG)
        std::printf("[%s]   decoded %ux%u (%llu bytes) -> guest 0x%08X\n", lib.tag, o.width, o.height,
                    (unsigned long long)o.total(), data_at);
    else
        std::printf("[%s]   decoded %ux%u -> guest 0x%08X (pitch %llu, row %llu)\n", lib.tag, o.width,
                    o.height, data_at, (unsigned long long)pitch, (unsigned long long)o.row());
    write_data_out(lib, out_at, false);
    return 0;
}

// Frees the slot and any file bytes it owns; the same index may then be handed out by the next
// image_open.
uint32_t image_close(ImageLibrary& lib, uint32_t sub) {
    std::printf("[%s] Close(sub=%u)\n", lib.tag, sub);
    std::lock_guard<std::mutex> hold(lib.lock);
    ImageSlot* s = slot_of(lib, sub);
    if (!s) return lib.error(IMAGE_E_SEQ);
    *s = ImageSlot{};
    return 0;
}
