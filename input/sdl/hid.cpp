// Sony pads as raw HID devices through hidapi on hidraw. hid_read_timeout in slices stands in for
// cancelling a pending read, so a reader leaves within the close bound.
#include <hidapi/hidapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "input/pad_hid.h"
#include "input/pad_settings.h"
#include "input/sdl/pads.h"

namespace {

// Finds Sony pads through hidapi and hands them, with the functions that open, read and close
// them, to the shared HID code. Discovery, the device count and the question whether raw HID takes
// a pad all rest on one filtered enumeration, so they agree on what counts as a pad. hidapi is
// initialised once, on first use, and a failure simply leaves the list empty.
constexpr uint16_t kSonyVid = 0x054C;
constexpr unsigned short kUsagePageDesktop = 1, kUsageJoystick = 4, kUsageGamepad = 5;
// A path that failed twice still counts as one raw HID may open; at three failures
// sdl_pads_hid_takes gives it up.
constexpr int kHidFailLimit = 2;

std::once_flag g_init;
bool g_ready = false;

// The result of the single hid_init call is kept for the life of the process; a failure is not
// retried.
bool ready() {
    std::call_once(g_init, [] { g_ready = hid_init() == 0; });
    return g_ready;
}

// Zero bytes from hidapi means the slice ran out and becomes PAD_HID_READ_TIMEOUT. The error is
// written only for a negative result.
int io_read(void* file, uint8_t* buf, int size, int timeout_ms, unsigned long* error) {
    int n = hid_read_timeout(static_cast<hid_device*>(file), buf, static_cast<size_t>(size), timeout_ms);
    if (n == 0) return PAD_HID_READ_TIMEOUT;
    if (n < 0) *error = static_cast<unsigned long>(errno);
    return n;
}

bool io_cancel(void*) {
    return true;
} // the read in progress returns within its slice

void io_close(void* file) {
    hid_close(static_cast<hid_device*>(file));
}

const PadHidIo kIo = {io_read, io_cancel, io_close};

void* open_path(const char* path, unsigned long* error, bool* held_elsewhere) {
    // Cleared first so that a value left by an earlier call is not taken for this failure.
    // Permission and busy errors are reported as held elsewhere.
    errno = 0;
    hid_device* dev = hid_open_path(path);
    if (!dev) {
        *error = static_cast<unsigned long>(errno);
        *held_elsewhere = errno == EACCES || errno == EBUSY || errno == EPERM;
    }
    return dev;
}

// A candidate from hidapi's description: the Sony pads' game interfaces only.
bool candidate_of(const hid_device_info* d, PadHidCandidate* c) {
    int32_t kind = pad_hid_kind_of(d->vendor_id, d->product_id);
    // An overlong path is refused, not cut, since a cut path could no longer open the device.
    if (kind == PAD_HID_NONE || !d->path || std::strlen(d->path) > PAD_DEVICE_PATH_MAX) return false;
    if (d->usage_page != kUsagePageDesktop || (d->usage != kUsageJoystick && d->usage != kUsageGamepad))
        return false;
    int32_t connection = d->bus_type == HID_API_BUS_BLUETOOTH ? PAD_HID_BT
                         : d->bus_type == HID_API_BUS_USB     ? PAD_HID_USB
                                                              : PAD_HID_UNKNOWN;
    // Report lengths as a report-file pad's: hidraw gives no capabilities.
    uint32_t size = pad_hid_report_length(kind, connection == PAD_HID_BT);
    char product[PAD_DEVICE_NAME_MAX + 1] = "";
    if (d->product_string) {
        std::mbstate_t state{};
        const wchar_t* src = d->product_string;
        // One byte is held back because wcsrtombs writes no terminator when the text fills the
        // space. A character the locale cannot express yields -1, and the name becomes empty.
        size_t n = std::wcsrtombs(product, &src, sizeof product - 1, &state);
        product[n == static_cast<size_t>(-1) ? 0 : n] = 0;
    }
    pad_hid_candidate_fill(c, d->path, d->vendor_id, d->product_id, connection, size, product);
    return true;
}

int candidates(PadHidCandidate* out) {
    if (!ready()) return 0;
    hid_device_info* list = hid_enumerate(kSonyVid, 0);
    int n = 0;
    // n moves only when a candidate is accepted, so a rejected interface's entry is used again and
    // the limit counts accepted pads only.
    for (hid_device_info* d = list; d && n < PAD_HID_CANDIDATES; d = d->next)
        if (candidate_of(d, &out[n])) n++;
    hid_free_enumeration(list);
    return n;
}

} // namespace

void sdl_pads_enum_hid() {
    if (!pad_enum_hid_start()) return;
    PadHidCandidate found[PAD_HID_CANDIDATES];
    int n = candidates(found);
    pad_hid_discovered(found, n, open_path, &kIo);
}

int32_t sdl_pads_hid_count() {
    if (!pad_settings.hid || pad_settings.hid_fake_kind != PAD_HID_NONE) return 0;
    PadHidCandidate found[PAD_HID_CANDIDATES];
    return candidates(found);
}

// Matches by VID/PID alone: with two pads of one model, a single openable one answers for both.
// Each call enumerates the HID devices anew.
bool sdl_pads_hid_takes(uint16_t vid, uint16_t pid) {
    if (pad_settings.hid_fake_kind != PAD_HID_NONE) return false;
    PadHidCandidate found[PAD_HID_CANDIDATES];
    int n = candidates(found);
    for (int i = 0; i < n; i++)
        if (found[i].vid == vid && found[i].pid == pid && pad_hid_fail_count(found[i].path) <= kHidFailLimit)
            return true;
    return false;
}
