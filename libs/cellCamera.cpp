/*
 * Simulates a camera for the guest with a drawn picture in place of a device. Open checks that the
 * fixed frame range is free and fills the guest's info record with the frame's address and size;
 * Start then lets reads through, and each read raises a counter, draws that frame and reports the
 * counter and byte count. Close and Stop make reads fail again. The state is a handful of atomics
 * without a lock, and Start does not ask whether Open came first.
 */
#include "libs/cellCamera.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/process.h"
#include "libs/hle_args.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/owned_ranges.h"
#include "src/core/memory/vm.h"
#include "src/kernel/lv2_memory.h"

namespace {

constexpr uint32_t kSquareRowStep = 3, kSquareColumnStep = 5;
// The square's corner stays below these spans, 384 rows and 544 columns, so it cannot leave the
// picture: row 383 + 96 = 479 and column 543 + 96 = 639.
constexpr uint32_t kSquareRowSpan = CAMERA_HEIGHT - CAMERA_SQUARE,
                   kSquareColumnSpan = CAMERA_WIDTH - CAMERA_SQUARE;
constexpr uint32_t kDeviceId = 15626289;
constexpr uint32_t kAttributeValue = 128;

std::atomic<bool> g_open{false}, g_started{false};
// Set by an Open that found the frame's memory free: a read without one writes no picture.
std::atomic<bool> g_frame_free{false};
// The first counter numbers the frames; the second exists to log the first camera_read.
std::atomic<uint32_t> g_frames{0}, g_read_calls{0};

// PS3_CAMERA beginning with "0" detaches the camera; read once.
bool available() {
    // A function-local static is initialised once even when threads race, so the answer cannot
    // change while the program runs.
    static const bool on = [] {
        const char* v = host_getenv("PS3_CAMERA");
        return !(v && v[0] == '0');
    }();
    return on;
}

uint32_t take_frame() {
    // fetch_add returns the old value, so the first frame is 1. Nothing resets the counter, so it
    // runs on across Stop and Close, and it advances even when no picture is drawn.
    uint32_t c = g_frames.fetch_add(1) + 1;
    if (g_frame_free.load(std::memory_order_acquire)) camera_picture(vm_base + CAMERA_FRAME, c);
    return c;
}

} // namespace

// Fills the whole background before drawing the square, which overwrites it. The caller must
// supply room for all rows.
void camera_picture(uint8_t* frame, uint32_t counter) {
    // Even rows hold e(row) in even columns and g(col) in odd ones; odd rows 255 - g(col) in even
    // columns and e(row) in odd ones. Each row is its parity's template with e OR-ed in where the
    // mask is set, a loop the compiler turns into vector code.
    uint8_t fixed[2][CAMERA_WIDTH], mask[2][CAMERA_WIDTH];
    for (uint32_t col = 0; col < CAMERA_WIDTH; col++) {
        // Scales the column to 0..254: column 320 gives 127, column 639 gives 254.
        auto g = static_cast<uint8_t>(col * 255 / CAMERA_WIDTH);
        bool odd = col & 1;
        fixed[0][col] = odd ? g : 0;
        mask[0][col] = odd ? 0 : 0xFF;
        fixed[1][col] = odd ? 0 : static_cast<uint8_t>(255 - g);
        mask[1][col] = odd ? 0xFF : 0;
    }
    for (uint32_t row = 0; row < CAMERA_HEIGHT; row++) {
        auto e = static_cast<uint8_t>(row * 255 / CAMERA_HEIGHT);
        // Where the mask is set the template is zero, so the OR picks one of the two values and
        // never mixes them.
        const uint8_t *f = fixed[row & 1], *m = mask[row & 1];
        uint8_t* line = frame + row * CAMERA_WIDTH;
        for (uint32_t col = 0; col < CAMERA_WIDTH; col++)
            line[col] = static_cast<uint8_t>(f[col] | (e & m[col]));
    }
    // Multiplication comes before the remainder: counter 1 puts the corner at row 3, column 5;
    // counter 128 gives 384 % 384 = row 0 and 640 % 544 = column 96.
    uint32_t top = kSquareRowStep * counter % kSquareRowSpan,
             left = kSquareColumnStep * counter % kSquareColumnSpan;
    for (uint32_t row = top; row < top + CAMERA_SQUARE; row++)
        std::memset(frame + row * CAMERA_WIDTH + left, CAMERA_SQUARE_VALUE, CAMERA_SQUARE);
}

bool camera_frame_in_use() {
    if (ppu_elf_loaded_overlap(CAMERA_FRAME, CAMERA_FRAME_BYTES)) return true;
    // A result of zero or more counts as an overlap.
    if (vm_owned_overlap(CAMERA_FRAME, CAMERA_FRAME_BYTES, nullptr) >= 0) return true;
    // Two half-open ranges overlap when each starts before the other ends. The ends are summed in
    // 64 bits so that they cannot wrap; an empty TLS area is skipped.
    if (ppu_elf.tls_memsz && CAMERA_FRAME < uint64_t{ppu_elf.tls_vaddr} + ppu_elf.tls_memsz &&
        ppu_elf.tls_vaddr < uint64_t{CAMERA_FRAME} + CAMERA_FRAME_BYTES)
        return true;
    return lv2_memory_block_overlap(CAMERA_FRAME, CAMERA_FRAME_BYTES);
}

uint32_t camera_init() {
    std::printf("[cellCamera] Init (virtual EyeToy2, RAW8 %ux%u @ guest 0x%08X)\n", CAMERA_WIDTH,
                CAMERA_HEIGHT, CAMERA_FRAME);
    return 0;
}

// A bad record address is reported ahead of a missing device, and the record is written only once
// nothing can fail any more.
uint32_t camera_open(uint32_t info) {
    if (!hle_record_ok(info, CAMERA_INFO_BYTES)) return CAMERA_EINVAL;
    if (!available()) return CAMERA_ENODEVICE;
    if (camera_frame_in_use()) {
        std::printf("[cellCamera] guest 0x%08X..0x%08X is in use -- no camera\n", CAMERA_FRAME,
                    CAMERA_FRAME + CAMERA_FRAME_BYTES - 1);
        // An earlier Open may have set this; clearing it keeps reads from drawing over memory that
        // is now in use.
        g_frame_free = false;
        return CAMERA_ENODEVICE;
    }
    g_frame_free = true;
    // Offsets not listed (0 to 11, 36 and 40) keep what the guest put there. The last word ends at
    // 52 + 4 = 56, the size checked above.
    struct {
        uint32_t offset, value;
    } const words[] = {{12, CAMERA_FRAME},
                       {16, CAMERA_FRAME_BYTES},
                       {20, CAMERA_WIDTH},
                       {24, CAMERA_HEIGHT},
                       {28, 0},
                       {32, kDeviceId},
                       {44, 0},
                       {48, CAMERA_FRAME},
                       {52, CAMERA_FRAME}};
    for (const auto& w : words)
        vm_write32(info + w.offset, w.value);
    g_open = true;
    std::printf("[cellCamera] OpenEx -> virtual frames at 0x%08X\n", CAMERA_FRAME);
    return 0;
}

// Also ends a started camera, so the next read answers CAMERA_ENOTSTARTED.
uint32_t camera_close() {
    g_open = false;
    g_started = false;
    return 0;
}
uint32_t camera_start() {
    g_started = true;
    return 0;
}
uint32_t camera_stop() {
    g_started = false;
    return 0;
}

uint32_t camera_read(uint32_t frame_out, uint32_t bytes_out) {
    if (!g_started) return CAMERA_ENOTSTARTED;
    if (g_read_calls.fetch_add(1) == 0) std::puts("[cellCamera] frame reads begin");
    uint32_t c = take_frame();
    // Each output is optional: an unusable address is skipped, and the read still succeeds and
    // counts as a frame.
    if (hle_record_ok(frame_out, 4)) vm_write32(frame_out, c);
    if (hle_record_ok(bytes_out, 4)) vm_write32(bytes_out, CAMERA_FRAME_BYTES);
    return 0;
}

uint32_t camera_read_ex(uint32_t record) {
    if (!g_started) return CAMERA_ENOTSTARTED;
    uint32_t c = take_frame();
    // Both words share one record, so they are written together or not at all.
    if (hle_record_ok(record, 8)) {
        vm_write32(record, c);
        vm_write32(record + 4, CAMERA_FRAME_BYTES);
    }
    return 0;
}

uint32_t camera_available() {
    return available() ? 1 : 0;
}
uint32_t camera_is_open() {
    return g_open ? 1 : 0;
}
uint32_t camera_is_started() {
    return g_started ? 1 : 0;
}

// A detached camera is reported as type 0 with success, not as an error.
uint32_t camera_get_type(uint32_t out) {
    if (!hle_record_ok(out, 4)) return CAMERA_EINVAL;
    vm_write32(out, available() ? CAMERA_TYPE : 0);
    return 0;
}

// The handler passes just the two output addresses, so the answer is the same whichever attribute
// was asked for.
uint32_t camera_get_attribute(uint32_t out1, uint32_t out2) {
    if (hle_record_ok(out1, 4)) vm_write32(out1, kAttributeValue);
    if (hle_record_ok(out2, 4)) vm_write32(out2, 0);
    return 0;
}

uint64_t cellCameraInit(HLE_ARGS) {
    return camera_init();
}
uint64_t cellCameraOpenEx(HLE_ARGS) {
    return camera_open(hle_u32(r4));
}
uint64_t cellCameraOpen(HLE_ARGS) {
    return camera_open(hle_u32(r4));
}
uint64_t cellCameraGetBufferSize(HLE_ARGS) {
    return CAMERA_FRAME_BYTES;
}
uint64_t cellCameraClose(HLE_ARGS) {
    return camera_close();
}
uint64_t cellCameraStart(HLE_ARGS) {
    return camera_start();
}
uint64_t cellCameraStop(HLE_ARGS) {
    return camera_stop();
}
uint64_t cellCameraRead(HLE_ARGS) {
    return camera_read(hle_u32(r4), hle_u32(r5));
}
uint64_t cellCameraReadEx(HLE_ARGS) {
    return camera_read_ex(hle_u32(r4));
}
uint64_t cellCameraIsAvailable(HLE_ARGS) {
    return camera_available();
}
uint64_t cellCameraIsAttached(HLE_ARGS) {
    return camera_available();
}
uint64_t cellCameraIsOpen(HLE_ARGS) {
    return camera_is_open();
}
uint64_t cellCameraIsStarted(HLE_ARGS) {
    return camera_is_started();
}
uint64_t cellCameraGetType(HLE_ARGS) {
    return camera_get_type(hle_u32(r4));
}
uint64_t cellCameraGetAttribute(HLE_ARGS) {
    return camera_get_attribute(hle_u32(r5), hle_u32(r6));
}
