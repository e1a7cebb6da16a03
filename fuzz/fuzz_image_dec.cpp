// Image files fed any bytes through the three decoders' libraries from a guest buffer: each is
// refused or decoded, and a decode never writes past the total that SetParameter reported.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_guest.h"
#include "fuzz_require.h"
#include "host/fault.h"
#include "host/vm.h"
#include "libs/image_dec_hle.h"
#include "src/core/memory/vm.h"

namespace {

// Records, image and output have separate regions; the image has 1 MiB before it and may itself
// fill 1 MiB.
constexpr uint32_t kRecords = 0x01000000, kImage = 0x01100000, kOut = 0x02000000;
constexpr uint32_t kImageMax = 1 << 20;
constexpr uint32_t kOutRoom = 0x04000000; // an 8192-side cap at 4 samples is 256 MB: stay below it
constexpr uint32_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;

// One decoder's entry points in a common shape, so a single sequence drives all three; the
// differences in record offsets and arguments are handled where they are used.
struct Lib {
    ImageKind kind;
    HleHandler create, destroy, open, header, set, decode, close;
};
const Lib kLibs[3] = {
    {IMAGE_GIF, cellGifDecCreate, cellGifDecDestroy, cellGifDecOpen, cellGifDecReadHeader,
     cellGifDecSetParameter, cellGifDecDecodeData, cellGifDecClose},
    {IMAGE_JPEG, cellJpgDecCreate, cellJpgDecDestroy, cellJpgDecOpen, cellJpgDecReadHeader,
     cellJpgDecSetParameter, cellJpgDecDecodeData, cellJpgDecClose},
    {IMAGE_PNG, cellPngDecCreate, cellPngDecDestroy, cellPngDecOpen, cellPngDecReadHeader,
     cellPngDecSetParameter, cellPngDecDecodeData, cellPngDecClose},
};

uint64_t call(HleHandler h, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return h(a, b, c, d, e, 0, 0, 0);
}

uint32_t at(uint32_t offset) {
    return kRecords + offset;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs once per process, so guest memory carries over between inputs and each run must reset
    // what it reads.
    fuzz_guest_memory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > kImageMax) return 0;
    const Lib& lib = kLibs[data[0] % 3];
    // One byte carries both settings: 200 gives colour space 8 and downscale 8. The downscale is
    // used only for JPEG.
    uint32_t colour_space = data[1] % 24, downscale = data[1] / 24 % 9;
    uint32_t n = static_cast<uint32_t>(size - 2);
    std::memcpy(vm_base + kImage, data + 2, n);
    // Clears every record the run uses, up to the decode output at 0x900, so no field is left from
    // the previous input.
    std::memset(vm_base + kRecords, 0, 0x2000);
    // The source record: PNG's by address, the others' inline.
    if (lib.kind == IMAGE_PNG) {
        vm_write32(at(0x100) + 0, IMAGE_SOURCE_BUFFER);
        vm_write32(at(0x100) + 20, kImage);
        vm_write32(at(0x100) + 24, n);
    } else {
        vm_write32(at(0x100), IMAGE_SOURCE_BUFFER);
        vm_write64(at(0x100) + 1048, kImage);
        vm_write32(at(0x100) + 1056, n);
    }
    require(call(lib.create, at(0), 0, at(8)) == 0);
    uint32_t main = vm_read32(at(0));
    require(call(lib.open, main, at(16), at(0x100), at(24)) == 0);
    uint32_t sub = vm_read32(at(16));
    // A refused header skips to close and destroy, which must still succeed.
    if (call(lib.header, main, sub, at(0x600)) == 0) {
        // The colour space field is at offset 4 for GIF and 8 for the other two.
        vm_write32(at(0x700) + (lib.kind == IMAGE_GIF ? 4 : 8), colour_space);
        if (lib.kind == IMAGE_JPEG) vm_write32(at(0x700) + 12, downscale);
        require(call(lib.set, main, sub, at(0x700), at(0x800)) == 0);
        uint32_t total_at = lib.kind == IMAGE_GIF ? 24 : 32;
        // Held in 64 bits so that adding kGuard to a total near 4 GiB cannot wrap past the room
        // check.
        uint64_t total = vm_read32(at(0x800) + total_at);
        if (total + kGuard <= kOutRoom) {
            // The guard starts right at the reported total, so even one byte too many is caught.
            std::memset(vm_base + kOut + total, kFill, kGuard);
            // PNG takes an extra argument before the output record. The result is ignored since
            // damaged image data may fail midway, yet the guard must hold either way.
            uint64_t r = lib.kind == IMAGE_PNG ? call(lib.decode, main, sub, kOut, 0, at(0x900))
                                               : call(lib.decode, main, sub, kOut, at(0x900));
            (void)r;
            for (uint32_t i = 0; i < kGuard; i++)
                require(vm_base[kOut + total + i] == kFill);
        }
    }
    require(call(lib.close, main, sub) == 0);
    require(call(lib.destroy, main) == 0);
    return 0;
}
