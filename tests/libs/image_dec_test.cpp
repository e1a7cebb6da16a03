/*
 * Drives the PNG, JPEG and GIF decoder calls as a guest program would: arguments go into
 * big-endian records in guest scratch memory, and answers are read back from there or compared
 * with an error base plus a small offset. Pictures are made with stb_image_write or spelled out as
 * bytes, then copied into guest memory behind a source record. The order is create, open, read
 * header, set parameter, decode, close, destroy. Main handles and open slots come from limited
 * tables, so a test has to give back what it takes.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/hle_call.h"
#include "libs/image_dec_hle.h"
#include "src/core/process/boot.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

// Each library answers its own base plus a shared offset. In these tests 1 is a refused header, 3
// a bad argument, 4 a call out of order or on a handle not in use, 5 a full table and 7 a source
// that cannot be read.
constexpr uint32_t kPngBase = 0x80611200, kJpgBase = 0x80611300, kGifBase = 0x80611400;

// The writer may hand over its output in several pieces, so this adds to the vector and never
// replaces what is there.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// A w × h image of RGBA pixels (r = x, g = y, b = 0x80, a = 0xC0 + x), as PNG.
std::vector<uint8_t> rgba(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px;
    // Row by row, as the writer expects. The casts wrap on wide pictures: x = 64 gives alpha 0xC0
    // + 64 = 0x100, stored as 0.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            px.insert(px.end(), {uint8_t(x), uint8_t(y), 0x80, uint8_t(0xC0 + x)});
    return px;
}
// Keeps the first `comp` samples of each RGBA pixel, so with 2 the red and green values become
// grey and alpha, and with 3 the alpha is dropped.
std::vector<uint8_t> png_of(uint32_t w, uint32_t h, int comp = 4) {
    std::vector<uint8_t> px = rgba(w, h), out;
    if (comp != 4) {
        std::vector<uint8_t> fewer;
        for (size_t i = 0; i < px.size(); i += 4)
            fewer.insert(fewer.end(), px.begin() + i, px.begin() + i + comp);
        px = fewer;
    }
    // The stride is w * comp because the rows are packed without padding.
    stbi_write_png_to_func(append, &out, w, h, comp, px.data(), w * comp);
    return out;
}
std::vector<uint8_t> jpeg_of(uint32_t w, uint32_t h) {
    // One flat value, 0x40 in every sample, which stays far from the 0xEE that the tests use to
    // mark untouched bytes, even after lossy coding.
    std::vector<uint8_t> px(w * h * 3, 0x40), out;
    stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 90);
    return out;
}
// A 2 × 1 GIF of two colours (red, green), its screen descriptor's packed byte 0x80.
const std::vector<uint8_t> kGif = {'G', 'I',  'F', '8', '9', 'a',  2, 0,    1,    0, 0x80, 0,
                                   0,   0xFF, 0,   0,   0,   0xFF, 0, 0x2C, 0,    0, 0,    0,
                                   2,   0,    1,   0,   0,   2,    2, 0x44, 0x0A, 0, 0x3B};

// Returns a guest address, which needs vm_base added before the host can use it. The allocation
// has 16 bytes more than the data.
uint32_t guest_copy(const std::vector<uint8_t>& bytes) {
    uint32_t at = test_scratch(static_cast<uint32_t>(bytes.size()) + 16);
    std::memcpy(vm_base + at, bytes.data(), bytes.size());
    return at;
}

// A PNG stream through its calls: created, opened on `source`, closed and destroyed with the case.
struct PngStream {
    // Guest words that Create and Open write the handles into. They are initialised before the
    // constructor body runs, which passes both addresses on.
    uint32_t main_at = test_scratch(4), sub_at = test_scratch(4);
    // The answer of Open, kept for the test to check and for the destructor, which closes the
    // stream when it is 0.
    uint64_t opened;
    uint32_t main() { return be32_at(main_at); }
    uint32_t sub() { return be32_at(sub_at); }
    // Create has to succeed, while a failing Open is just recorded.
    explicit PngStream(uint32_t source) {
        EXPECT_EQ(call(cellPngDecCreate, main_at, 0, test_scratch(4)), 0u);
        opened = call(cellPngDecOpen, main(), sub_at, source, test_scratch(4));
    }
    // Closes the sub handle before its main handle goes, and expects both to succeed, so a test
    // that leaves the stream in a bad state fails here.
    ~PngStream() {
        if (opened == 0) {
            EXPECT_EQ(call(cellPngDecClose, main(), sub()), 0u);
        }
        EXPECT_EQ(call(cellPngDecDestroy, main()), 0u);
    }
    uint64_t header(uint32_t record) { return call(cellPngDecReadHeader, main(), sub(), record); }
    // May be called again on an open stream to change the colour space before the next decode. Its
    // answer is returned unchecked, because some tests want the refusal.
    uint64_t parameter(uint32_t colour_space, uint32_t out) {
        uint32_t in = test_scratch(28);
        // The PNG input record has its colour space at byte 8; the GIF test below writes it at
        // byte 4.
        put_be32(in + 8, colour_space);
        return call(cellPngDecSetParameter, main(), sub(), in, out);
    }
    // `control` is the address of a 64-bit row pitch, or 0 for rows packed end to end.
    uint64_t decode(uint32_t data, uint32_t control, uint32_t out) {
        return call(cellPngDecDecodeData, main(), sub(), data, control, out);
    }
};

// In the PNG source record the kind is at 0, the data address at 20 and the size at 24. The JPEG
// and GIF record is laid out differently, see inline_buffer_source.
uint32_t png_buffer_source(const std::vector<uint8_t>& bytes) {
    uint32_t src = test_scratch(28);
    put_be32(src, IMAGE_SOURCE_BUFFER);
    put_be32(src + 20, guest_copy(bytes));
    put_be32(src + 24, static_cast<uint32_t>(bytes.size()));
    return src;
}

// Walks one stream through the whole sequence, trying each step too early first, then decodes the
// same picture in several layouts. The stream must survive the refused calls for the later steps
// to pass.
TEST(ImageDec, PngRecordsPitchAndArgbOrder) {
    test_guest_memory();
    PngStream s(png_buffer_source(png_of(4, 3)));
    ASSERT_EQ(s.opened, 0u);
    uint32_t header = test_scratch(28), out = test_scratch(40), data = test_scratch(32 * 3),
             control = test_scratch(8);
    EXPECT_EQ(s.parameter(20, out), kPngBase + 4); // before ReadHeader
    ASSERT_EQ(s.header(header), 0u);
    // Width 4, height 3, 4 components, colour space 10 and 8 bits per sample.
    const uint32_t want_header[7] = {4, 3, 4, 10, 8, 0, 0};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(be32_at(header + 4 * i), want_header[i]) << i;
    EXPECT_EQ(s.decode(data, control, test_scratch(16)), kPngBase + 4); // before SetParameter
    ASSERT_EQ(s.parameter(20, out), 0u);
    // Bytes per row as a 64-bit value: 4 pixels of 4 bytes. The 32-bit fields follow from byte 8.
    EXPECT_EQ(be64_at(out), 16u);
    // The last value is the total size, 16 bytes per row times 3 rows = 48.
    const uint32_t want_out[7] = {4, 3, 4, 8, 0, 20, 48};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(be32_at(out + 8 + 4 * i), want_out[i]) << i;
    // The fill lets the checks below tell bytes the decoder wrote from bytes it left alone.
    std::memset(vm_base + data, 0xEE, 32 * 3);
    // A pitch of 32 against rows of 16 bytes leaves a gap of 16 after each row.
    lv2_out_be64(control, 32);
    uint32_t data_out = test_scratch(16);
    ASSERT_EQ(s.decode(data, control, data_out), 0u);
    EXPECT_EQ(be32_at(data_out + 12), 0u);
    // Byte 32 * 2 + 4 = 68 holds x = 1, y = 2, so r = 1, g = 2, b = 0x80 and a = 0xC0 + 1.
    EXPECT_EQ(be32_at(data + 32 * 2 + 4), 0xC1010280u); // row 2, pixel 1: A R G B
    EXPECT_EQ(vm_base[data + 16], 0xEE);                // between rows: untouched
    EXPECT_EQ(vm_base[data + 31], 0xEE);
    // RGBA as it is with any other colour space, three samples with colour space 2.
    ASSERT_EQ(s.parameter(10, out), 0u);
    // With no control record the pitch falls back to 16, so the same pixel moves to byte 16 * 2 +
    // 4 = 36.
    ASSERT_EQ(s.decode(data, 0, data_out), 0u);
    EXPECT_EQ(be32_at(data + 16 * 2 + 4), 0x010280C1u);
    ASSERT_EQ(s.parameter(2, out), 0u);
    EXPECT_EQ(be32_at(out + 8 + 8), 3u);
    // Rows past the 4 GB end are refused before anything is written.
    lv2_out_be64(control, 0x40000000);
    // From 0xC0000000 a pitch of 0x40000000 puts row 1 at 0x100000000, just beyond what a 32-bit
    // guest address can reach.
    EXPECT_EQ(s.decode(0xC0000000u, control, data_out), kPngBase + 3);
}

// Pins how a requested colour space maps to the one reported and its sample count. JPEG turns what
// it does not list into 3 samples of colour space 2, PNG into 4 samples of 10; the rows for 0 and
// 21 cover values outside the listed range.
TEST(ImageDec, ColourSpaceTables) {
    struct Row {
        uint32_t cs, jpeg_components, jpeg_colour, png_components, png_colour;
    } rows[] = {{1, 1, 1, 1, 1},    {2, 3, 2, 3, 2},   {3, 3, 2, 4, 10},  {9, 3, 2, 4, 10},
                {10, 4, 10, 4, 10}, {11, 3, 2, 4, 10}, {19, 3, 2, 4, 10}, {20, 4, 20, 4, 20},
                {0, 3, 2, 4, 10},   {21, 3, 2, 4, 10}};
    for (const Row& r : rows) {
        EXPECT_EQ(image_out_components(IMAGE_JPEG, r.cs), r.jpeg_components) << r.cs;
        EXPECT_EQ(image_out_colour(IMAGE_JPEG, r.cs), r.jpeg_colour) << r.cs;
        EXPECT_EQ(image_out_components(IMAGE_PNG, r.cs), r.png_components) << r.cs;
        EXPECT_EQ(image_out_colour(IMAGE_PNG, r.cs), r.png_colour) << r.cs;
    }
}

// Each pass opens its own stream and the destructor frees it, so four pictures need one handle at
// a time.
TEST(ImageDec, PngHeaderColourSpaceFollowsTheComponents) {
    test_guest_memory();
    // Indexed by the component count; entry 0 is a filler, as the loop starts at 1.
    const uint32_t want[5] = {0, 1, 9, 2, 10};
    for (int comp = 1; comp <= 4; comp++) {
        PngStream s(png_buffer_source(png_of(2, 2, comp)));
        uint32_t header = test_scratch(28);
        ASSERT_EQ(s.header(header), 0u);
        EXPECT_EQ(be32_at(header + 8), uint32_t(comp));
        EXPECT_EQ(be32_at(header + 12), want[comp]);
    }
}

// Shows at which call each kind of damage surfaces: a bad signature, chunk length, source or size
// at ReadHeader, bad pixels not before DecodeData.
TEST(ImageDec, DamagedDataAndSourcesAnswerTheirErrors) {
    test_guest_memory();
    std::vector<uint8_t> png = png_of(8, 8);
    std::vector<uint8_t> cut = png; // its chunks whole, its compressed pixels damaged
    // The start is the 8-byte signature, 25 bytes of IHDR, 8 of IDAT length and type, and 2 of
    // zlib header: byte 43. Ten bytes from there are overwritten.
    for (size_t i = 8 + 25 + 8 + 2; i < 8 + 25 + 8 + 12; i++)
        cut[i] = 0xFF;
    {
        PngStream s(png_buffer_source({'n', 'o', 't', 'p', 'n', 'g', 0, 0}));
        EXPECT_EQ(s.header(test_scratch(28)), kPngBase + 1);
    }
    {
        PngStream s(png_buffer_source(cut)); // the header is there, the pixels are not
        ASSERT_EQ(s.header(test_scratch(28)), 0u);
        uint32_t out = test_scratch(40), data_out = test_scratch(16);
        ASSERT_EQ(s.parameter(10, out), 0u);
        EXPECT_EQ(s.decode(test_scratch(256), 0, data_out), kPngBase + 2);
        // The status word is written on failure too: 1 here, 0 after a good decode.
        EXPECT_EQ(be32_at(data_out + 12), 1u);
    }
    {
        // A chunk whose length runs past the data is refused before stb_image sizes a buffer for it.
        std::vector<uint8_t> long_chunk = png;
        size_t idat = 8 + 25; // the signature, then IHDR's 25 bytes
        // The length is big-endian, so this is its top byte and the chunk claims about 2 GB.
        long_chunk[idat] = 0x7F;
        PngStream s(png_buffer_source(long_chunk));
        EXPECT_EQ(s.header(test_scratch(28)), kPngBase + 1);
    }
    {
        uint32_t src = test_scratch(28), path = guest_copy({'/', 'n', 'o', '/', 's', 'u', 'c', 'h', 0});
        put_be32(src, IMAGE_SOURCE_FILE);
        put_be32(src + 4, path);
        PngStream s(src);
        EXPECT_EQ(s.header(test_scratch(28)), kPngBase + 7);
    }
    {
        uint32_t src = png_buffer_source(png);
        put_be32(src, 5); // neither file nor buffer
        PngStream s(src);
        EXPECT_EQ(s.header(test_scratch(28)), kPngBase + 7);
    }
    // Sides above the cap are refused by the header query, before any decode.
    PngStream big(png_buffer_source(png_of(IMAGE_SIDE_MAX + 1, 1, 1)));
    EXPECT_EQ(big.header(test_scratch(28)), kPngBase + 1);
}

// Fills both tables to their limits, then checks that destroying the main handles empties the slot
// table as well.
TEST(ImageDec, HandlesAndSlotsAreFixedTables) {
    test_guest_memory();
    uint32_t handle = test_scratch(4);
    EXPECT_EQ(call(cellPngDecCreate, 0, 0, 0), kPngBase + 3);
    std::vector<uint32_t> mains;
    uint64_t answer = 0;
    // Ends at the first refusal, so it relies on the table being finite. Handles left over from
    // another test would make the count below fall short.
    while ((answer = call(cellPngDecCreate, handle, 0, 0)) == 0)
        mains.push_back(be32_at(handle));
    EXPECT_EQ(answer, kPngBase + 5);
    EXPECT_EQ(mains.size(), IMAGE_MAINS);
    uint32_t src = png_buffer_source(png_of(2, 2)), sub = test_scratch(4);
    EXPECT_EQ(call(cellPngDecOpen, 9, sub, src, 0), kPngBase + 4);
    EXPECT_EQ(call(cellPngDecOpen, mains[0], sub, 0, 0), kPngBase + 3);
    // The opens alternate between two main handles, which shows that the slots are one table
    // shared by them and not a quota for each.
    for (uint32_t i = 0; i < IMAGE_SLOTS; i++)
        ASSERT_EQ(call(cellPngDecOpen, mains[i % 2], sub, src, 0), 0u);
    EXPECT_EQ(call(cellPngDecOpen, mains[0], sub, src, 0), kPngBase + 5);
    EXPECT_EQ(call(cellPngDecClose, 0, 9), kPngBase + 4);
    for (uint32_t m : mains)
        EXPECT_EQ(call(cellPngDecDestroy, m), 0u); // closes their slots
    EXPECT_EQ(call(cellPngDecDestroy, mains[0]), kPngBase + 3);
    // Slot 0 was never closed by hand, so this answer proves that Destroy released it.
    EXPECT_EQ(call(cellPngDecClose, 0, 0), kPngBase + 4);
}

// The picture sits behind 5 bytes of padding, so a loader that ignored the offset would meet 0xAB
// where the signature belongs.
TEST(ImageDec, PngFileSourceLoadsFromItsOffset) {
    test_guest_memory();
    std::filesystem::path dir = test_temp_dir("image_dec");
    std::filesystem::create_directories(dir / "data");
    std::vector<uint8_t> png = png_of(3, 2), padded(5, 0xAB);
    padded.insert(padded.end(), png.begin(), png.end());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the decoder opens it.
    std::ofstream(dir / "data" / "p.png", std::ios::binary)
        .write(reinterpret_cast<char*>(padded.data()), padded.size());
    std::string root = dir.string();
    const char* was = boot_vfs_root;
    // The pointer refers to the buffer of `root`, which has to live until the old value is put
    // back. The checks in between are EXPECTs, which do not return early and skip that.
    boot_vfs_root = root.c_str();
    uint32_t src = test_scratch(28),
             path = guest_copy({'/', 'd', 'a', 't', 'a', '/', 'p', '.', 'p', 'n', 'g', 0});
    put_be32(src, IMAGE_SOURCE_FILE);
    put_be32(src + 4, path);
    lv2_out_be64(src + 8, 5); // the offset; the size 0 reads to the end
    {
        PngStream s(src);
        uint32_t header = test_scratch(28);
        EXPECT_EQ(s.header(header), 0u);
        EXPECT_EQ(be32_at(header), 3u);
        EXPECT_EQ(be32_at(header + 4), 2u);
    }
    lv2_out_be64(src + 8, padded.size() + 1); // past the end
    {
        PngStream s(src);
        EXPECT_EQ(s.header(test_scratch(28)), kPngBase + 7);
    }
    boot_vfs_root = was;
    std::filesystem::remove_all(dir);
}

// JPEG and GIF sources have the data address as a 64-bit value at byte 1048 and the size at 1056,
// with the kind still at 0.
uint32_t inline_buffer_source(const std::vector<uint8_t>& bytes) {
    uint32_t src = test_scratch(1064);
    put_be32(src, IMAGE_SOURCE_BUFFER);
    lv2_out_be64(src + 1048, guest_copy(bytes));
    put_be32(src + 1056, static_cast<uint32_t>(bytes.size()));
    return src;
}

// What SetParameter reports is what a guest sizes its buffer by, so the decode must write exactly
// that many bytes.
TEST(ImageDec, JpegScalesDownToWhatSetParameterReported) {
    test_guest_memory();
    uint32_t main_at = test_scratch(4), sub_at = test_scratch(4);
    ASSERT_EQ(call(cellJpgDecCreate, main_at, 0, 0), 0u);
    uint32_t main = be32_at(main_at);
    ASSERT_EQ(call(cellJpgDecOpen, main, sub_at, inline_buffer_source(jpeg_of(2, 8)), 0), 0u);
    uint32_t sub = be32_at(sub_at), header = test_scratch(16), in = test_scratch(28), out = test_scratch(40);
    ASSERT_EQ(call(cellJpgDecReadHeader, main, sub, header), 0u);
    EXPECT_EQ(be32_at(header + 8), 3u);
    EXPECT_EQ(be32_at(header + 12), 2u);
    put_be32(in + 8, 2);
    // The scale of 4 turns 2 × 8 into 1 × 2: the height is 8 / 4, and the width does not drop to
    // 0. At 3 samples that is 3 bytes per row and 6 in total.
    put_be32(in + 12, 4);
    ASSERT_EQ(call(cellJpgDecSetParameter, main, sub, in, out), 0u);
    EXPECT_EQ(be64_at(out), 3u);
    EXPECT_EQ(be32_at(out + 8), 1u);
    EXPECT_EQ(be32_at(out + 12), 2u);
    EXPECT_EQ(be32_at(out + 32), 6u); // total
    uint32_t data = test_scratch(32), data_out = test_scratch(8);
    std::memset(vm_base + data, 0xEE, 32);
    ASSERT_EQ(call(cellJpgDecDecodeData, main, sub, data, data_out), 0u);
    EXPECT_EQ(vm_base[data + 6], 0xEE); // nothing past the reported total
    EXPECT_NE(vm_base[data + 5], 0xEE);
    // A GIF of width 0 handed to the JPEG library with a down-scale (found by fuzz_image_dec): no
    // picture, so nothing is sampled.
    const std::vector<uint8_t> zero_wide = {'G', 'I',  'F', '8', '9', 'a',  0, 0,   6, 0, 0x80, 0x80,
                                            0,   0xFF, 'F', 0,   0,   0xFF, 0, ',', 0, 0, 0};
    // The first stream is still open here; the Destroy at the end closes both.
    ASSERT_EQ(call(cellJpgDecOpen, main, sub_at, inline_buffer_source(zero_wide), 0), 0u);
    sub = be32_at(sub_at);
    // ReadHeader may refuse this picture or accept it. If it accepts, the decode has to fail.
    if (call(cellJpgDecReadHeader, main, sub, header) == 0) {
        ASSERT_EQ(call(cellJpgDecSetParameter, main, sub, in, out), 0u);
        EXPECT_EQ(call(cellJpgDecDecodeData, main, sub, data, data_out), kJpgBase + 2);
    }
    EXPECT_EQ(call(cellJpgDecDestroy, main), 0u);
}

TEST(ImageDec, AJpegHuffmanTableOfMoreThan256SymbolsIsRefused) {
    test_guest_memory();
    std::vector<uint8_t> jpeg = jpeg_of(8, 8);
    // Starts behind the two-byte SOI marker and hops from segment to segment. A segment's length
    // counts its own two bytes but not the marker, hence the 2 added each time.
    size_t dht = 2;
    while (dht + 4 < jpeg.size() && !(jpeg[dht] == 0xFF && jpeg[dht + 1] == 0xC4))
        dht += 2 + (jpeg[dht + 2] << 8 | jpeg[dht + 3]);
    // The 16 counts lie at dht + 5 to dht + 20, after marker, length and table id, so this keeps
    // the writes below in range.
    ASSERT_LT(dht + 21, jpeg.size());
    jpeg[dht + 5 + 14] = 0xF0; // two counts of 240: more symbols than a table holds
    jpeg[dht + 5 + 15] = 0xF0;
    uint32_t main_at = test_scratch(4), sub_at = test_scratch(4);
    ASSERT_EQ(call(cellJpgDecCreate, main_at, 0, 0), 0u);
    uint32_t main = be32_at(main_at);
    ASSERT_EQ(call(cellJpgDecOpen, main, sub_at, inline_buffer_source(jpeg), 0), 0u);
    EXPECT_EQ(call(cellJpgDecReadHeader, main, be32_at(sub_at), test_scratch(16)), kJpgBase + 1);
    EXPECT_EQ(call(cellJpgDecDestroy, main), 0u);
}

TEST(ImageDec, GifHeaderComesFromItsScreenDescriptor) {
    test_guest_memory();
    uint32_t main_at = test_scratch(4), sub_at = test_scratch(4);
    ASSERT_EQ(call(cellGifDecCreate, main_at, 0, 0), 0u);
    uint32_t main = be32_at(main_at);
    ASSERT_EQ(call(cellGifDecOpen, main, sub_at, inline_buffer_source(kGif), 0), 0u);
    uint32_t sub = be32_at(sub_at), header = test_scratch(32), in = test_scratch(28), out = test_scratch(40);
    ASSERT_EQ(call(cellGifDecReadHeader, main, sub, header), 0u);
    // The packed byte 0x80 sets just the colour table flag. Its resolution bits of 0 are reported
    // as 1, and its size bits of 0 as a table of 2 entries.
    const uint32_t want[8] = {2, 1, 1, 1, 0, 2, 0, 0};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(be32_at(header + 4 * i), want[i]) << i;
    ASSERT_EQ(call(cellGifDecSetParameter, main, sub, in, out), 0u);
    EXPECT_EQ(be32_at(out + 20), 10u); // colour space 0 reports 10
    uint32_t data = test_scratch(16), data_out = test_scratch(8);
    ASSERT_EQ(call(cellGifDecDecodeData, main, sub, data, data_out), 0u);
    // The first pixel is red as R, G, B, A. After the switch to colour space 20 the second one,
    // green, reads as A, R, G, B.
    EXPECT_EQ(be32_at(data), 0xFF0000FFu);
    put_be32(in + 4, 20);
    ASSERT_EQ(call(cellGifDecSetParameter, main, sub, in, out), 0u);
    ASSERT_EQ(call(cellGifDecDecodeData, main, sub, data, data_out), 0u);
    EXPECT_EQ(be32_at(data + 4), 0xFF00FF00u);
    EXPECT_EQ(call(cellGifDecClose, main, sub), 0u);
    // A screen of width 0 (found by fuzz_image_dec) writes no row.
    const std::vector<uint8_t> zero_wide = {'G', 'I',  'F', '8', '9', 'a',  0, 0,   6, 0, 0x80, 0x80,
                                            0,   0xFF, 'F', 0,   0,   0xFF, 0, ',', 0, 0, 0,    0};
    ASSERT_EQ(call(cellGifDecOpen, main, sub_at, inline_buffer_source(zero_wide), 0), 0u);
    sub = be32_at(sub_at);
    if (call(cellGifDecReadHeader, main, sub, header) == 0) {
        ASSERT_EQ(call(cellGifDecSetParameter, main, sub, in, out), 0u);
        // The answer is left unchecked; what counts is that the call returns.
        call(cellGifDecDecodeData, main, sub, data, data_out);
    }
    EXPECT_EQ(call(cellGifDecClose, main, sub), 0u);
    // Too short, and not a GIF.
    for (auto bytes : {std::vector<uint8_t>{'G', 'I', 'F'}, std::vector<uint8_t>(16, 'x')}) {
        // These streams are not closed one by one, the final Destroy takes them along.
        ASSERT_EQ(call(cellGifDecOpen, main, sub_at, inline_buffer_source(bytes), 0), 0u);
        // A GIF signature and screen descriptor take 6 + 7 = 13 bytes. Three bytes are too few and
        // answer 1; sixteen are enough but carry the wrong signature and answer 2.
        EXPECT_EQ(call(cellGifDecReadHeader, main, be32_at(sub_at), header),
                  kGifBase + (bytes.size() < 13 ? 1 : 2));
    }
    EXPECT_EQ(call(cellGifDecDestroy, main), 0u);
}

} // namespace
