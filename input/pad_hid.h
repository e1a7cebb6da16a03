#pragma once
// Raw HID Sony pads: a reader thread per pad, the CRC of Bluetooth reports and the decoding of
// every report layout into a reading laid out as the same pad read as a joystick. A pad can also be
// fed from a text file of reports (PS3_PAD_HID_FAKE).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "input/pad_device.h"
#include "input/pad_settings.h"

constexpr int PAD_HID_REPORT_MAX = 1024;
constexpr int PAD_HID_CANDIDATES = 16;
constexpr int PAD_HID_READ_TIMEOUT = -2;

enum PadHidConnection : int32_t { PAD_HID_UNKNOWN = -1, PAD_HID_USB = 0, PAD_HID_BT = 1 };

// The host's reads of one opened HID device.
struct PadHidIo {
    // Waits at most timeout_ms for one input report: its length (0 for an empty read),
    // PAD_HID_READ_TIMEOUT when none came, -1 on failure with the system's error.
    int (*read)(void* file, uint8_t* buf, int size, int timeout_ms, unsigned long* error);
    // Ends a pending read because the reader stops; false when it would not end in time.
    bool (*cancel)(void* file);
    void (*close)(void* file);
};

struct HidPad {
    void* file; // the host's device; null for a fake pad
    const PadHidIo* io;
    std::atomic<bool> stop_requested;
    std::mutex thread_lock; // with thread_done: the reader has returned
    std::condition_variable thread_cv;
    bool thread_started, thread_done;
    std::shared_mutex lock; // guards latest and the accumulators
    PadDeviceInput latest;
    uint32_t acc_buttons[4];
    uint32_t acc_other;
    std::atomic<int32_t> stopped, thread_stuck;
    int32_t kind;       // PadHidKind
    int32_t connection; // PadHidConnection
    uint16_t vid, pid;
    uint32_t report_size;
    int32_t last_mode;
    uint8_t last_report_id;
    uint32_t mode_messages, crc_drop_messages;
    std::atomic<uint32_t> reports_parsed; // read by others for their statistics
    uint32_t crc_good, crc_bad_total, crc_bad_in_a_row;
    int32_t crc_use_anyway;
    char name[PAD_DEVICE_NAME_MAX + 1];
    char fake_path[PAD_PATH_MAX + 1];
    uint8_t buffer[PAD_HID_REPORT_MAX];
};

// A found HID interface.
struct PadHidCandidate {
    char path[PAD_DEVICE_PATH_MAX + 1];
    uint16_t vid, pid;
    int32_t kind, connection;
    uint32_t report_size;
    char name[PAD_DEVICE_NAME_MAX + 1];
};

// The standard CRC-32 (reflected 0xEDB88320, zlib's), continued from crc.
uint32_t pad_crc32(uint32_t crc, const uint8_t* data, size_t len);
// The pad kind of a Sony VID/PID, PAD_HID_NONE for any other device.
int32_t pad_hid_kind_of(uint16_t vid, uint16_t pid);
const char* pad_hid_kind_name(int32_t kind);
// The connection a device path names (the Bluetooth HID service, else a USB path).
int32_t pad_hid_connection_of_path(const char* path);

HidPad* pad_hid_device_new(int32_t kind, uint16_t vid, uint16_t pid, int32_t connection,
                           uint32_t report_length, const char* name);
// Enters the pad in the device table and starts its reader; on failure the pad is closed.
bool pad_hid_open(HidPad* pad, const char* path, const char* note);
void pad_hid_device_close(HidPad* pad);
// Parses one input report into the pad's reading and accumulators.
void pad_hid_parse_report(HidPad* pad, const uint8_t* report, int length);
// The common decoding: four stick bytes, three button bytes, the third's mask, two trigger bytes.
void pad_hid_parse_state(PadDeviceInput* out, const uint8_t* sticks, const uint8_t* buttons, uint8_t mask,
                         uint8_t l2, uint8_t r2);
// Feeds the complete lines of a report file's text to the pad; the bytes consumed (a partial last
// line stays for the next read).
int pad_hid_fake_lines(HidPad* pad, const char* text, int len);
// PS3_PAD_HID_FAKE's value into kind, connection and file; false (and said) when malformed.
bool pad_hid_fake_parse(const char* text, int32_t* kind, int32_t* bt, char* file);
void pad_hid_fake_load();
// A failure tally per path: paths above 2 are not tried again until they leave the enumeration.
void pad_hid_fail_note(const char* path, int amount);
int pad_hid_fail_count(const char* path);
// Discovery of raw HID pads: the fake pad, or the host's candidates with the host's open.
void pad_enum_hid_fake();
// The start of a host's discovery: false when hid is off, or when the report-file pad stands in for
// the host's pads (it is looked after here).
bool pad_enum_hid_start();
// The input report length of a pad read without capabilities (a report-file pad, hidraw).
uint32_t pad_hid_report_length(int32_t kind, bool bluetooth);
// A candidate of a Sony pad's interface; without a product string it is named by its kind.
void pad_hid_candidate_fill(PadHidCandidate* c, const char* path, uint16_t vid, uint16_t pid,
                            int32_t connection, uint32_t report_size, const char* product);
using PadHidOpenFn = void* (*)(const char* path, unsigned long* error, bool* held_elsewhere);
void pad_hid_discovered(const PadHidCandidate* candidates, int count, PadHidOpenFn open, const PadHidIo* io);
// The reader of a raw HID device has ended.
bool pad_hid_reader_stopped(const PadDevice* device);
