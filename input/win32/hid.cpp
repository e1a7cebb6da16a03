// Sony pads as raw HID devices: SetupAPI discovery and overlapped reads.
#include <windows.h>
// mingw's HID headers declare C functions without saying so.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "input/pad_hid.h"
#include "input/pad_settings.h"
#include "input/win32/pads.h"

namespace {

// Walks the HID interfaces now present, keeps those recognised as pads and hands the list to
// pad_hid_discovered with open_path and the kIo table. Identification uses a handle of its own,
// closed again at once; open_path makes the one used for reading. The HidFile it returns travels
// as a void* through io_read, io_cancel and io_close. Its pending flag ties them together: a read
// that times out stays queued, and the next io_read waits for that same read.
constexpr USHORT kUsagePageDesktop = 1, kUsageJoystick = 4, kUsageGamepad = 5;
constexpr ULONG kInputBuffers = 64;
constexpr DWORD kCancelWaitMs = 2000;
constexpr int kNameChars = 127;

// An opened device with its pending read.
struct HidFile {
    HANDLE handle;
    OVERLAPPED overlapped;
    bool pending;
};

// Answers the byte count, PAD_HID_READ_TIMEOUT, or -1 with *error set. After a timeout the system
// may still write into buf, so the caller must keep that buffer alive and pass it again; a resumed
// call ignores buf and size.
int io_read(void* f, uint8_t* buf, int size, int timeout_ms, unsigned long* error) {
    auto* h = static_cast<HidFile*>(f);
    if (!h->pending) {
        ResetEvent(h->overlapped.hEvent);
        if (!ReadFile(h->handle, buf, static_cast<DWORD>(size), nullptr, &h->overlapped)) {
            DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                *error = e;
                return -1;
            }
        }
        // A read that completes at once signals the event too, so it goes through the same wait as
        // a queued one.
        h->pending = true;
    }
    if (WaitForSingleObject(h->overlapped.hEvent, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
        return PAD_HID_READ_TIMEOUT;
    // Cleared before the result is fetched, so a failed read doesn't block the next call from
    // starting a new one.
    h->pending = false;
    DWORD n = 0;
    if (!GetOverlappedResult(h->handle, &h->overlapped, &n, FALSE)) {
        *error = GetLastError();
        return -1;
    }
    return static_cast<int>(n);
}

// True means no read is still using the caller's buffer. False means the cancelled read did not
// finish within 2000 ms, so buffer and HidFile must stay alive.
bool io_cancel(void* f) {
    auto* h = static_cast<HidFile*>(f);
    if (!h->pending) return true;
    CancelIoEx(h->handle, &h->overlapped);
    // CancelIoEx only asks; the event confirms. If the read had already finished, the cancel finds
    // nothing and this wait succeeds at once.
    return WaitForSingleObject(h->overlapped.hEvent, kCancelWaitMs) == WAIT_OBJECT_0;
}

// Needs a read that is finished or cancelled: the OVERLAPPED a queued read reports into is freed
// here.
void io_close(void* f) {
    auto* h = static_cast<HidFile*>(f);
    CloseHandle(h->handle);
    CloseHandle(h->overlapped.hEvent);
    delete h;
}

const PadHidIo kIo = {io_read, io_cancel, io_close};

std::wstring wide(const char* s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    // The count includes the terminator: "pad" gives n = 4 and a string of 3. Text that can't be
    // converted gives an empty string.
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    return w;
}

void* open_path(const char* path, unsigned long* error, bool* held_elsewhere) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        *held_elsewhere = *error == ERROR_SHARING_VIOLATION || *error == ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // Manual reset: the signal outlasts a wait, until io_read resets it for the next read.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) {
        *error = GetLastError();
        CloseHandle(h);
        return nullptr;
    }
    HidD_SetNumInputBuffers(h, kInputBuffers);
    auto* f = new HidFile{h, {}, false};
    f->overlapped.hEvent = ev;
    return f;
}

bool candidate_of(const wchar_t* wpath, PadHidCandidate* c) {
    char path[PAD_DEVICE_PATH_MAX + 1];
    int n = WideCharToMultiByte(CP_UTF8, 0, wpath, -1, path, sizeof path, nullptr, nullptr);
    if (n <= 0) return false;
    // Asking for no access is enough for the queries below and can work on a device that refuses a
    // reading handle.
    HANDLE h = CreateFileW(wpath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    HIDD_ATTRIBUTES attr{};
    attr.Size = sizeof attr;
    PHIDP_PREPARSED_DATA pre = nullptr;
    // The order matters: the preparsed data is fetched last, so it exists exactly when the block
    // that frees it is entered.
    if (HidD_GetAttributes(h, &attr) && pad_hid_kind_of(attr.VendorID, attr.ProductID) != PAD_HID_NONE &&
        HidD_GetPreparsedData(h, &pre)) {
        HIDP_CAPS caps{};
        if (HidP_GetCaps(pre, &caps) == HIDP_STATUS_SUCCESS && caps.UsagePage == kUsagePageDesktop &&
            (caps.Usage == kUsageJoystick || caps.Usage == kUsageGamepad)) {
            wchar_t product[kNameChars + 1] = {};
            char name[PAD_DEVICE_NAME_MAX + 1] = "";
            if (HidD_GetProductString(h, product, sizeof product) && product[0])
                WideCharToMultiByte(CP_UTF8, 0, product, -1, name, sizeof name, nullptr, nullptr);
            // A name too long for the buffer is written without a terminator; this supplies it.
            name[sizeof name - 1] = 0;
            pad_hid_candidate_fill(c, path, attr.VendorID, attr.ProductID, pad_hid_connection_of_path(path),
                                   caps.InputReportByteLength, name);
            ok = true;
        }
        HidD_FreePreparsedData(pre);
    }
    CloseHandle(h);
    return ok;
}

} // namespace

void win_pads_enum_hid() {
    if (!pad_enum_hid_start()) return;
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    PadHidCandidate found[PAD_HID_CANDIDATES];
    int n = 0;
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        // i moves past every interface but n only past accepted ones, so a rejected entry's place
        // is reused.
        for (DWORD i = 0;
             n < PAD_HID_CANDIDATES && SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface); i++) {
            DWORD size = 0;
            // This call is meant to fail; it only reports the size needed.
            SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
            if (!size) continue;
            auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::malloc(size));
            if (!detail) continue;
            // The fixed structure's size, not the allocated one; the call fails otherwise.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr) &&
                wcslen(detail->DevicePath) <= PAD_DEVICE_PATH_MAX &&
                candidate_of(detail->DevicePath, &found[n]))
                n++;
            std::free(detail);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    // Reached even when the set could not be made, then with n = 0.
    pad_hid_discovered(found, n, open_path, &kIo);
}
