// Bytes that drive a streaming cellAtrac handle with a fake decoder: the file's shape, then a
// script of decodes, exchanges of any size, answer words rewritten (as a rollback leaves them),
// position resets, rollback marks, repeated set-ups and fs-read records anywhere in guest memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_guest.h"
#include "fuzz/fuzz_require.h"
#include "libs/cellAtrac.h"
#include "libs/cellAtrac_fs.h"
#include "src/core/memory/hle_store.h"
#include "tests/libs/atrac_fake.h"

namespace {

constexpr uint32_t kHandle = 0x20000000, kOut = 0x20000100, kPcm = 0x20001000, kRing = 0x20010000;
constexpr uint32_t kRingMost = 0x10000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process: maps guest memory and puts the fake decoder in place before any
    // handle exists.
    static bool once = (fuzz_guest_memory(), atrac3p_set_ops(&FAKE_ATRAC_OPS), true);
    (void)once;
    FuzzBytes in{data, size};
    Atrac3pFileShape shape;
    shape.channels = 1 + in.take(1) % 2;
    shape.block_align = 64 + in.take(1) * 8;
    shape.frames = 1 + in.take(1) % 40;
    // Gives -8 to 39; a negative value or one past the last frame means a file without a loop.
    int32_t lb = static_cast<int32_t>(in.take(1) % 48) - 8;
    shape.loop_begin = lb >= 0 && lb < static_cast<int32_t>(shape.frames) ? lb : -1;
    shape.loop_end = shape.loop_begin >= 0 ? shape.loop_begin + 1 + static_cast<int32_t>(in.take(1) % 4) : -1;
    // The end lies 1 to 4 past the start and is cut to the frame count: start 5 plus 4 in a file
    // of 7 frames gives 7.
    if (shape.loop_end > static_cast<int32_t>(shape.frames))
        shape.loop_end = static_cast<int32_t>(shape.frames);
    std::vector<uint8_t> file = fake_atrac_file(shape, static_cast<int>(in.take(1)) - 200);
    const uint32_t total = static_cast<uint32_t>(file.size());
    uint32_t ring_size = 1 + in.take(2) % kRingMost;
    // Between 1 and the smaller of ring and file, so the copy below stays inside both and is never
    // empty.
    uint32_t first = std::min(ring_size, total) - in.take(1) % std::min(ring_size, total);
    std::memcpy(vm_base + kRing, file.data(), first);
    if (atrac_set_data(kHandle, kRing, first, ring_size, kOut) == 0 && atrac_create_decoder(kHandle) == 0) {
        atrac_set_loop_num(kHandle, static_cast<int8_t>(in.take(1)));
        // Stops when the input runs out, and after 256 steps at the latest.
        for (int step = 0; step < 256 && in.left; step++) {
            switch (in.take(1) % 7) {
            case 0:
                atrac_decode(kHandle, kPcm, kOut, kOut + 4, kOut + 8);
                break;
            case 1: {
                atrac_get_stream_data_info(kHandle, kOut + 16, kOut + 20, kOut + 24);
                uint32_t write = vm_read32(kOut + 16), bytes = vm_read32(kOut + 20),
                         pos = vm_read32(kOut + 24);
                // The words may be stale or rewritten by case 2 if the call above failed, so the
                // range is checked before the copy. The 64-bit sum cannot wrap, and pos < total
                // keeps the subtraction below from going negative.
                if (write >= kRing && write - kRing + uint64_t{bytes} <= ring_size && pos < total)
                    std::memcpy(vm_base + write, file.data() + pos, std::min<uint64_t>(bytes, total - pos));
                // Reports either the amount asked for or an arbitrary one, which need not match
                // what was copied.
                uint32_t add = in.take(1) & 1 ? bytes : in.take(2);
                atrac_add_stream_data(kHandle, add);
                break;
            }
            case 2:
                hle_store_be32(kOut + 16, in.take(4));
                break;
            case 3:
                // The offset of 1000 lets negative positions occur too.
                atrac_reset_play_position(kHandle, static_cast<int32_t>(in.take(3)) - 1000);
                break;
            case 4:
                cellAtrac_rb_rolled_back();
                break;
            case 5:
                // The ring is not refilled first, so the set-up may read a start that streamed
                // data has overwritten.
                atrac_set_data(kHandle, kRing, first, ring_size, kOut);
                break;
            default:
                cellAtrac_fs_read(in.take(4), in.take(4), in.take(2), "/nonexistent/qvra-fuzz.pak");
                break;
            }
            // Asked after each step, so the queries meet every state the script can leave behind.
            atrac_get_remain_frame(kHandle, kOut + 28);
            atrac_get_vacant_size(kHandle, kOut + 28);
        }
        AtracSlotStats st;
        // Whatever the script did, the slot must still exist and hold no more bytes than the file
        // has.
        require(atrac_slot_stats(kHandle, &st));
        require(st.on_hand <= st.total_bytes);
    }
    // Handles and read records outlive a call, so they are dropped even when the set-up failed;
    // otherwise one input would affect the next.
    atrac_reset_all();
    cellAtrac_fs_clear();
    return 0;
}
