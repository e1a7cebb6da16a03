// AUs and stream parameters of any shape through cellAdec and the real ATRAC3plus decoder: the
// codec, the parameters, then AUs cut from the input (some with a well-formed ATS header and one of
// our frames), every item taken back; no write lands outside the work memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_guest.h"
#include "fuzz/fuzz_require.h"
#include "libs/cellAdec.h"
#include "src/core/memory/hle_store.h"
#include "title/image/atrac3p_writer.h"

namespace {

constexpr uint32_t kWords = 0x20000000, kAu = 0x20001000, kWork = 0x20100000, kWorkBytes = 0x104080;
constexpr uint32_t kGuard = 0x400, kAuMost = 0x2000;
constexpr int kIdleMs = 10000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzz_guest_memory(), true);
    (void)once;
    FuzzBytes in{data, size};
    const uint32_t codecs[] = {3, 13, 14, 15, 7, 20};
    uint32_t codec = codecs[in.take(1) % 6];
    hle_store_be32(kWords, codec);
    hle_store_be32(kWords + 16, kWorkBytes);
    hle_store_be32(kWords + 20, kWork);
    std::memset(vm_base + kWork + kWorkBytes, 0xA5, kGuard);
    if (adec_open(kWords, kWords + 16, 0, kWords + 8) != 0) return 0;
    uint32_t h = vm_read32(kWords + 8);
    uint32_t params = kWords + 64;
    for (uint32_t i = 0; i < 28; i++)
        vm_base[params + i] = static_cast<uint8_t>(in.take(1));
    adec_start_seq(h, in.take(1) & 1 ? params : 0);
    for (int n = 0; n < 24 && in.left; n++) {
        uint32_t len = 1 + in.take(2) % kAuMost;
        if (in.take(1) % 4 == 0) {
            // A well-formed AU: ATS header and one of our frames.
            Atrac3pFrameShape f;
            f.channels = 1 + in.take(1) % 2;
            std::vector<uint8_t> frame = atrac3p_frame(f, 384);
            const uint8_t head[8] = {0x0F, 0xD0, static_cast<uint8_t>(1 << 5 | f.channels << 2), 47, 0, 0,
                                     0,    0};
            std::memcpy(vm_base + kAu, head, 8);
            std::memcpy(vm_base + kAu + 8, frame.data(), frame.size());
            len = 8 + 384;
        } else {
            for (uint32_t i = 0; i < len; i++)
                vm_base[kAu + i] = static_cast<uint8_t>(in.take(1));
        }
        hle_store_be32(kWords + 32, kAu);
        hle_store_be32(kWords + 36, len);
        if (adec_decode_au(h, kWords + 32) == ADEC_E_BUSY) {
            adec_wait_idle(h, kIdleMs);
            while (adec_get_pcm(h, 0) == 0) {
            }
        }
    }
    adec_end_seq(h);
    adec_wait_idle(h, kIdleMs);
    while (adec_get_pcm(h, 0) == 0) {
    }
    adec_close(h);
    for (uint32_t i = 0; i < kGuard; i++)
        require(vm_base[kWork + kWorkBytes + i] == 0xA5);
    return 0;
}
