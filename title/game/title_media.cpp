/*
 * Runs three image checks through the console's codec libraries and records a single pass or fail:
 * a small JPEG decoded to pixels, a GIF opened for its header, and a block of display pixels
 * encoded as PNG. Arguments and results are laid out in guest memory at kMediaArea, the library
 * function is called by name, and handles and sizes are read back from the same records. The
 * checks share those records, so they run one after another and cannot be interleaved.
 */
#include "title/game/title_media.h"

#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

// Byte offsets from kMediaArea. MR_BARS takes 64 x 8 x 4 = 0x800 bytes and ends exactly where
// MR_PIXELS starts, so larger bars need the later offsets moved.
enum MediaRecords : uint32_t {
    MR_FD = 0x4000,
    MR_READ = 0x4008,
    MR_MAIN = 0x4010,
    MR_SUB = 0x4018,
    MR_SOURCE = 0x4100, // 1,064 bytes
    MR_HEADER = 0x4600,
    MR_IN = 0x4640,
    MR_OUT = 0x4680,
    MR_DATA_OUT = 0x46C0,
    MR_ENC_CONFIG = 0x4700,
    MR_ENC_HANDLE = 0x4720,
    MR_ENC_OUT = 0x4730,
    MR_PATH = 0x4800,
    MR_BARS = 0x5000,   // 64 x 8 ARGB
    MR_PIXELS = 0x5800, // the JPEG's 16 x 16 x 3
    MR_FILE = 0x6000,   // up to kFileRoom bytes of a file
};
constexpr uint32_t kFileRoom = 0x2000;
constexpr uint32_t kSourceBuffer = 1, kSourceFile = 0, kInlinePathAt = 4, kInlineBufferAt = 1048,
                   kInlineBufferSizeAt = 1056;
constexpr uint32_t kColourRgb = 2, kBarsWidth = 64, kBarsHeight = 8, kEncodeArgb = 0;
constexpr uint32_t kDark = 0x20, kLight = 0xE0, kJpegTolerance = 0x18;

uint32_t at(MediaRecords r) {
    return kMediaArea + r;
}

uint32_t lib(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}

// The whole file at `path` into guest memory at MR_FILE; its size, 0 when it could not be read.
uint32_t read_file(PpuContext* ctx, const char* path) {
    write_guest_bytes(at(MR_PATH), path, static_cast<uint32_t>(std::strlen(path)) + 1);
    if (lib(ctx, "cellFsOpen", {at(MR_PATH), 0, at(MR_FD), 0, 0}) != 0) return 0;
    uint32_t fd = vm_read32(at(MR_FD));
    bool ok = lib(ctx, "cellFsRead", {fd, at(MR_FILE), kFileRoom, at(MR_READ)}) == 0;
    // The close runs whether or not the read worked, so a failed read leaves no descriptor open.
    // An empty file also gives 0, which decode_jpeg takes as a failure.
    lib(ctx, "cellFsClose", {fd});
    return ok ? static_cast<uint32_t>(vm_read64(at(MR_READ))) : 0;
}

bool near(uint32_t v, uint32_t want) {
    // The tolerance is added to v instead of being subtracted from want, so the unsigned sum
    // cannot wrap below zero. For kDark (0x20) the accepted range is 0x08 to 0x38, for kLight
    // (0xE0) 0xC8 to 0xF8.
    return v + kJpegTolerance >= want && v <= want + kJpegTolerance;
}

bool decode_jpeg(PpuContext* ctx) {
    uint32_t size = read_file(ctx, kSmallJpegPath);
    if (!size || lib(ctx, "cellJpgDecCreate", {at(MR_MAIN), 0, 0}) != 0) return false;
    uint32_t main = vm_read32(at(MR_MAIN));
    vm_write32(at(MR_SOURCE), kSourceBuffer);
    vm_write64(at(MR_SOURCE) + kInlineBufferAt, at(MR_FILE));
    vm_write32(at(MR_SOURCE) + kInlineBufferSizeAt, size);
    bool ok = lib(ctx, "cellJpgDecOpen", {main, at(MR_SUB), at(MR_SOURCE), 0}) == 0;
    uint32_t sub = vm_read32(at(MR_SUB));
    ok = ok && lib(ctx, "cellJpgDecReadHeader", {main, sub, at(MR_HEADER)}) == 0 &&
         vm_read32(at(MR_HEADER)) == kSmallJpegSide && vm_read32(at(MR_HEADER) + 4) == kSmallJpegSide;
    vm_write32(at(MR_IN) + 8, kColourRgb);
    ok = ok && lib(ctx, "cellJpgDecSetParameter", {main, sub, at(MR_IN), at(MR_OUT)}) == 0;
    ok = ok && lib(ctx, "cellJpgDecDecodeData", {main, sub, at(MR_PIXELS), at(MR_DATA_OUT)}) == 0;
    // Three bytes a pixel: with a side of 16 a row is 48 bytes, so the bottom left pixel checked
    // below starts at 48 x 15 = 720. A picture decoded upside down would fail both tests.
    uint32_t row = kSmallJpegSide * 3;
    ok = ok && near(vm_read8(at(MR_PIXELS)), kDark) &&
         near(vm_read8(at(MR_PIXELS) + row * (kSmallJpegSide - 1)), kLight);
    // The destroy call stands before "&& ok" so that it still runs after an earlier step has
    // failed.
    ok = lib(ctx, "cellJpgDecDestroy", {main}) == 0 && ok;
    return ok;
}

bool gif_header(PpuContext* ctx) {
    if (lib(ctx, "cellGifDecCreate", {at(MR_MAIN), 0, 0}) != 0) return false;
    uint32_t main = vm_read32(at(MR_MAIN));
    // decode_jpeg leaves its buffer address and size in this same record, so all 266 words are
    // cleared before the file form is filled in.
    for (uint32_t i = 0; i < 1064; i += 4)
        vm_write32(at(MR_SOURCE) + i, 0);
    vm_write32(at(MR_SOURCE), kSourceFile);
    write_guest_bytes(at(MR_SOURCE) + kInlinePathAt, kSmallGifPath,
                      static_cast<uint32_t>(std::strlen(kSmallGifPath)) + 1);
    bool ok = lib(ctx, "cellGifDecOpen", {main, at(MR_SUB), at(MR_SOURCE), 0}) == 0;
    ok = ok && lib(ctx, "cellGifDecReadHeader", {main, vm_read32(at(MR_SUB)), at(MR_HEADER)}) == 0 &&
         vm_read32(at(MR_HEADER)) == 2 && vm_read32(at(MR_HEADER) + 4) == 1 &&
         vm_read32(at(MR_HEADER) + 8) == 1;
    ok = lib(ctx, "cellGifDecDestroy", {main}) == 0 && ok;
    return ok;
}

// The health bars the display blits, taken from their rows in main memory and encoded as ARGB:
// only the size comes back.
bool encode_bars(PpuContext* ctx) {
    uint32_t bars = kGcmMainMemory + kGcmBarsOffset;
    // Packs the rows tightly: the source steps by kGcmTexturePitch, the copy by 64 pixels, so
    // pixel (2, 1) lands at byte 4 x 66 = 264.
    for (uint32_t y = 0; y < kBarsHeight; y++)
        for (uint32_t x = 0; x < kBarsWidth; x++)
            vm_write32(at(MR_BARS) + 4 * (y * kBarsWidth + x),
                       vm_read32(bars + y * kGcmTexturePitch + 4 * x));
    const uint32_t config[8] = {kBarsWidth, kBarsHeight, kEncodeArgb};
    for (uint32_t i = 0; i < 8; i++)
        vm_write32(at(MR_ENC_CONFIG) + 4 * i, config[i]);
    if (lib(ctx, "cellPngEncCreate", {at(MR_ENC_CONFIG), at(MR_ENC_HANDLE)}) != 0) return false;
    uint32_t handle = vm_read32(at(MR_ENC_HANDLE));
    // The display wrote its bars before this (opaque pixels): a zero word means none were taken.
    bool ok = vm_read32(at(MR_BARS)) != 0 &&
              lib(ctx, "cellPngEncEncode", {handle, at(MR_BARS), at(MR_ENC_OUT)}) == 0 &&
              vm_read32(at(MR_ENC_OUT) + 8) > 0;
    ok = lib(ctx, "cellPngEncDestroy", {handle}) == 0 && ok;
    return ok;
}

} // namespace

void title_media_checks(PpuContext* ctx) {
    // All three results are taken before they are combined, so one failure does not skip the later
    // checks.
    bool jpeg = decode_jpeg(ctx), gif = gif_header(ctx), bars = encode_bars(ctx);
    set_result(RES_MEDIA_OK, jpeg && gif && bars);
}

} // namespace title
