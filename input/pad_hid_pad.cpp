// Raw HID pads in the device table: their records, reader threads, the report-file pad, discovery
// and the failure tally.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "host/file.h"
#include "host/fs.h"
#include "host/kick_wait.h"
#include "host/sched.h"
#include "host/thread.h"
#include "input/pad_config.h"
#include "input/pad_hid.h"
#include "input/pad_host.h"
#include "input/pad_ini.h"
#include "input/pad_state.h"
#include "input/pad_steam.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

// Runs a thread per pad that feeds input reports into a HidPad, while the device table reads the
// result through kHidOps. Discovery builds the pad, pad_hid_open gives it a slot and starts its
// reader, the reader calls pad_hid_parse_report, and hid_read copies latest and empties the
// accumulators under pad->lock. A reader that ends by itself sets stopped: hid_read then fails and
// the next discovery marks the slot lost. Closing sets stop_requested and waits for thread_done
// before the file and the pad are released.
constexpr size_t kStack = 256 * 1024;
constexpr int kPriorityHighest = 2;
constexpr int kReadSliceMs = 1000;
constexpr int kEmptyReadsMax = 1000;
constexpr unsigned long kErrorEndOfFile = 38;
// Must stay longer than kReadSliceMs: a reader looks at stop_requested only when its read returns,
// which can take the full 1000 ms, and it may then still have to cancel.
constexpr auto kCloseWait = std::chrono::milliseconds(3000);
constexpr int kFakeBufferBytes = 65536;
constexpr uint64_t kFakeTickUs = 1000;
constexpr uint32_t kFakeWaitLimitMs = 1000;
constexpr uint32_t kReportSizeMin = 10, kReportSizeSmall = 64;
constexpr uint32_t kFakeDs4BtLength = 547, kFakeBtLength = 78, kFakeUsbLength = 64;
constexpr int kFailEntries = 8, kFailLimit = 2;
constexpr int kSteamMessages = 4;
constexpr int kKindMax = 15, kConnectionMax = 7;

// A count of 0 marks the entry as free, whatever its path still holds.
struct FailEntry {
    char path[PAD_DEVICE_PATH_MAX + 1];
    int32_t count;
};
FailEntry g_fail[kFailEntries];
std::atomic<int> g_steam_messages{0};

// When the connection is unknown the report size decides, and the question mark shows that the
// answer is inferred.
const char* connection_text(const HidPad* pad) {
    if (pad->connection == PAD_HID_BT) return "Bluetooth";
    if (pad->connection == PAD_HID_USB) return "USB";
    return pad->report_size > kReportSizeSmall ? "Bluetooth?" : "USB?";
}

// Locks exclusively because it also empties the accumulators that the reader thread fills. Once
// the reader has stopped the read fails, which gets the device marked lost, instead of repeating
// the last reading forever.
bool hid_read(PadDevice* d, PadDeviceInput* out) {
    auto* pad = static_cast<HidPad*>(d->hid);
    if (pad->stopped.load()) return false;
    std::unique_lock lock(pad->lock);
    *out = pad->latest;
    // The first read reports nothing as seen, since there is no previous read that the gathered
    // presses could be measured from. When this is skipped, the seen fields keep the zeros that
    // pad_hid_parse_state left in latest.
    if (pad_settings.tap_latch.load(std::memory_order_relaxed) && d->primed) {
        for (int w = 0; w < 4; w++)
            out->seen_buttons[w] = pad->acc_buttons[w];
        out->seen_other = pad->acc_other;
    }
    // Emptied even when the latch is off, so that old presses do not surface once it is turned on.
    for (uint32_t& w : pad->acc_buttons)
        w = 0;
    pad->acc_other = 0;
    d->primed = 1;
    return true;
}

void hid_close(PadDevice* d) {
    pad_hid_device_close(static_cast<HidPad*>(d->hid));
}

const PadDeviceOps kHidOps = {hid_read, nullptr, hid_close};

// The reader's last use of the pad, because pad_hid_device_close may delete it once thread_done is
// set. Notifying with the lock held keeps the waiter from going on, and destroying thread_cv,
// before notify_all has returned.
void thread_finished(HidPad* pad) {
    std::lock_guard lock(pad->thread_lock);
    pad->thread_done = true;
    pad->thread_cv.notify_all();
}

void reader(void* arg) {
    auto* pad = static_cast<HidPad*>(arg);
    host_sched_set_priority(kPriorityHighest);
    int empty = 0;
    unsigned long error = 0;
    for (;;) {
        int n =
            pad->io->read(pad->file, pad->buffer, static_cast<int>(pad->report_size), kReadSliceMs, &error);
        if (pad->stop_requested.load()) {
            // A read that would not end may still write into pad->buffer. thread_stuck has to be
            // set before thread_finished wakes the closer, which then leaves the pad allocated.
            if (!pad->io->cancel(pad->file)) pad->thread_stuck.store(1);
            thread_finished(pad);
            return;
        }
        if (n == PAD_HID_READ_TIMEOUT) continue;
        if (n < 0) break;
        if (n == 0) {
            // Up to 1000 empty reads are tolerated between two reports and the next one ends the
            // reader, so a device that keeps returning nothing cannot spin this loop for good.
            // Timeouts neither count nor reset the number.
            if (++empty > kEmptyReadsMax) {
                error = kErrorEndOfFile;
                break;
            }
            continue;
        }
        empty = 0;
        pad_hid_parse_report(pad, pad->buffer, n);
    }
    if (!pad->stop_requested.load()) {
        std::printf("[pad] HID '%s': reading stopped (error %lu)\n", pad->name, error);
        std::fflush(stdout);
    }
    pad->stopped.store(1);
    thread_finished(pad);
}

// Whether the report file is gone (not merely unreadable for now).
bool file_gone(const char* path) {
    return !host_file_exists(path);
}

// Polls the report file about once a millisecond and feeds what lies beyond position, opening the
// file anew on each pass. If the buffer cannot be allocated the loop is skipped and the pad counts
// as stopped.
void fake_reader(void* arg) {
    auto* pad = static_cast<HidPad*>(arg);
    host_sched_set_priority(kPriorityHighest);
    auto* text = new (std::nothrow) char[kFakeBufferBytes];
    uint64_t position = 0;
    while (text && !pad->stop_requested.load()) {
        if (host_timer_wait(kFakeTickUs, nullptr, kFakeWaitLimitMs) == HOST_WAKE_FAILED)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (pad->stop_requested.load()) break;
        uint64_t size = 0;
        HostFileError error;
        HostFile* f = host_file_open_read(pad->fake_path, &size, &error);
        if (!f) {
            // A file that exists but cannot be opened just now is tried again on the next tick;
            // only a missing one unplugs the pad.
            if (!file_gone(pad->fake_path)) continue;
            std::printf("[pad] HID '%s': %s is gone -- unplugged\n", pad->name, pad->fake_path);
            std::fflush(stdout);
            break;
        }
        // A file shorter than what was already consumed must have been rewritten, so reading
        // restarts at its beginning. A rewritten file that reaches at least to the old position is
        // continued from there.
        if (size < position) position = 0;
        if (size > position) {
            uint64_t want = size - position;
            int n = want > static_cast<uint64_t>(kFakeBufferBytes - 1) ? kFakeBufferBytes - 1
                                                                       : static_cast<int>(want);
            if (host_file_read_at(f, position, text, static_cast<size_t>(n), &error)) {
                int used = pad_hid_fake_lines(pad, text, n);
                // A buffer full of one line that never ends: skip it rather than read it forever.
                if (used == 0 && n == kFakeBufferBytes - 1) used = n;
                // Advances by whole lines: with 100 new bytes whose last newline is at offset 79,
                // used is 80 and the other 20 are read again on the next tick.
                position += static_cast<uint64_t>(used);
            }
        }
        host_file_close(f);
    }
    delete[] text;
    if (!pad->stop_requested.load()) pad->stopped.store(1);
    thread_finished(pad);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The caller holds pad_devices.lock. Devices of the DirectInput kind count too, so a pad already
// read that way under the same path is not opened twice. Lost ones do not count, which lets a pad
// be reopened while its old slot still exists.
bool live_path(const char* path) {
    for (const PadDevice& d : pad_devices.slot)
        if ((d.kind == PAD_KIND_DINPUT || d.kind == PAD_KIND_HID) && !d.lost.load() &&
            std::strcmp(d.path, path) == 0)
            return true;
    return false;
}

bool same_path(const char* a, const char* b) {
    return pad_ini_same(a, b);
}

} // namespace

int32_t pad_hid_kind_of(uint16_t vid, uint16_t pid) {
    if (vid != 0x054C) return PAD_HID_NONE;
    if (pid == 0x05C4 || pid == 0x09CC) return PAD_HID_DS4;
    if (pid == 0x0CE6) return PAD_HID_DUALSENSE;
    if (pid == 0x0DF2) return PAD_HID_EDGE;
    return PAD_HID_NONE;
}

const char* pad_hid_kind_name(int32_t kind) {
    static const char* const kNames[] = {"?", "DualShock 4", "DualSense", "DualSense Edge"};
    return kind >= 0 && kind <= PAD_HID_EDGE ? kNames[kind] : "?";
}

// Matches in lower case so that the path's own case does not matter. For an unknown connection
// layout_of later judges each report by its length.
int32_t pad_hid_connection_of_path(const char* path) {
    char lower[PAD_DEVICE_PATH_MAX + 1];
    size_t n = strnlen(path, PAD_DEVICE_PATH_MAX);
    for (size_t i = 0; i < n; i++)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
    lower[n] = 0;
    if (std::strstr(lower, "00001124-0000-1000-8000-00805f9b34fb")) return PAD_HID_BT;
    if (std::strstr(lower, "hid#vid_")) return PAD_HID_USB;
    return PAD_HID_UNKNOWN;
}

HidPad* pad_hid_device_new(int32_t kind, uint16_t vid, uint16_t pid, int32_t connection,
                           uint32_t report_length, const char* name) {
    auto* pad = new (std::nothrow) HidPad();
    if (!pad) return nullptr;
    pad->kind = kind;
    pad->vid = vid;
    pad->pid = pid;
    pad->connection = connection;
    // A length below 10 is too short for any layout and becomes 64; one above 1024 is cut to 1024.
    // The readers depend on that upper bound, as pad->buffer and the report array in
    // pad_hid_fake_lines hold 1024 bytes.
    pad->report_size = report_length < kReportSizeMin       ? kReportSizeSmall
                       : report_length > PAD_HID_REPORT_MAX ? PAD_HID_REPORT_MAX
                                                            : report_length;
    // No layout has mode -1, so the first decoded report announces its mode.
    pad->last_mode = -1;
    std::snprintf(pad->name, sizeof pad->name, "%s", name);
    // Until a report arrives the pad must read as untouched. A stick byte of 0x80 becomes 128,
    // next to the centre, where a zero byte would become -32768, and hat value 8 is no direction.
    static const uint8_t kNeutral[] = {0x80, 0x80, 0x80, 0x80, 0x08, 0x00, 0x00};
    pad_hid_parse_state(&pad->latest, kNeutral, kNeutral + 4, 0, 0, 0);
    return pad;
}

bool pad_hid_open(HidPad* pad, const char* path, const char* note) {
    PadDevice* d = nullptr;
    {
        // The slot is filled completely before the lock is released, since hid_read can be called
        // on it from then on.
        std::unique_lock lock(pad_devices.lock);
        d = pad_device_add(PAD_KIND_HID, &kHidOps);
        if (d) {
            d->hid = pad;
            d->vid = pad->vid;
            d->pid = pad->pid;
            // A non-empty fake_path is what makes this a report-file pad: it sets hid_fake here
            // and selects fake_reader below.
            d->hid_fake = pad->fake_path[0] != 0;
            std::snprintf(d->name, sizeof d->name, "%s", pad->name);
            std::snprintf(d->path, sizeof d->path, "%s", path);
            std::snprintf(d->hid_detail, sizeof d->hid_detail, "%s, %s", pad_hid_kind_name(pad->kind),
                          connection_text(pad));
        }
    }
    if (d) {
        pad->thread_started = true;
        if (host_thread_start_detached(pad->fake_path[0] ? fake_reader : reader, pad, kStack,
                                       "pad HID reader")) {
            std::printf("[pad] found HID '%s' %04X:%04X (%s, %s), %s\n", pad->name, pad->vid, pad->pid,
                        pad_hid_kind_name(pad->kind), connection_text(pad), note);
            return true;
        }
        // No thread will ever set thread_done, so pad_hid_device_close must not wait for it.
        pad->thread_started = false;
        std::unique_lock lock(pad_devices.lock);
        d->kind = PAD_KIND_FREE;
        d->hid = nullptr;
    }
    pad_hid_device_close(pad);
    std::printf("[pad] HID '%s': no room or no reader thread -- not used\n", pad->name);
    return false;
}

// Also takes a pad that never got a thread or a file, as after a failed open, and then only frees
// its memory.
void pad_hid_device_close(HidPad* pad) {
    if (!pad) return;
    if (pad->thread_started) {
        pad->stop_requested.store(true);
        std::unique_lock lock(pad->thread_lock);
        if (!pad->thread_cv.wait_for(lock, kCloseWait, [pad] { return pad->thread_done; }))
            pad->thread_stuck.store(1);
    }
    if (pad->thread_stuck.load()) return; // its thread may still touch it: kept for good
    if (pad->file && pad->io) pad->io->close(pad->file);
    delete pad;
}

// Each line is a report in hex. Digits pair up into bytes and other characters are skipped, so "01
// 80" and "0180" both give 0x01 and 0x80; a "0x" prefix would shift the pairs, because its 0 is a
// digit. A # ends the line's data, an unpaired last digit is dropped and bytes beyond report_size
// are ignored.
int pad_hid_fake_lines(HidPad* pad, const char* text, int len) {
    int used = 0;
    uint8_t report[PAD_HID_REPORT_MAX];
    for (;;) {
        const char* nl =
            static_cast<const char*>(std::memchr(text + used, '\n', static_cast<size_t>(len - used)));
        if (!nl) return used;
        int end = static_cast<int>(nl - text);
        uint32_t n = 0;
        int high = -1;
        for (int i = used; i < end && n < pad->report_size; i++) {
            if (text[i] == '#') break;
            int v = hex_digit(text[i]);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                report[n++] = static_cast<uint8_t>(high << 4 | v);
                high = -1;
            }
        }
        // Blank and comment lines are consumed without producing a report. Shorter reports are
        // filled with zeros, so the CRC and layout checks get a length of report_size.
        if (n > 0) {
            std::memset(report + n, 0, pad->report_size - n);
            pad_hid_parse_report(pad, report, static_cast<int>(pad->report_size));
        }
        used = end + 1;
    }
}

// Splits at the first two commas only, so "ds4,bt,a,b.txt" names the file "a,b.txt". *kind stays
// PAD_HID_NONE on any failure, which is how the rest of the code knows that there is no fake pad;
// *bt is written only on success.
bool pad_hid_fake_parse(const char* text, int32_t* kind, int32_t* bt, char* file) {
    *kind = PAD_HID_NONE;
    file[0] = 0;
    const char* c1 = std::strchr(text, ',');
    const char* c2 = c1 ? std::strchr(c1 + 1, ',') : nullptr;
    // The two limits keep the copies within k and c with room for the terminator, and c2[1]
    // refuses an empty file name.
    bool ok = c1 && c2 && c1 - text <= kKindMax && c2 - c1 - 1 <= kConnectionMax && c2[1];
    char k[kKindMax + 1] = "", c[kConnectionMax + 1] = "";
    if (ok) {
        std::memcpy(k, text, static_cast<size_t>(c1 - text));
        k[c1 - text] = 0;
        std::memcpy(c, c1 + 1, static_cast<size_t>(c2 - c1 - 1));
        c[c2 - c1 - 1] = 0;
        int32_t kd = pad_ini_same(k, "ds4")         ? PAD_HID_DS4
                     : pad_ini_same(k, "dualsense") ? PAD_HID_DUALSENSE
                     : pad_ini_same(k, "edge")      ? PAD_HID_EDGE
                                                    : PAD_HID_NONE;
        bool usb = pad_ini_same(c, "usb"), blue = pad_ini_same(c, "bt");
        ok = kd != PAD_HID_NONE && (usb || blue);
        if (ok && !pad_keep_path("PS3_PAD_HID_FAKE", c2 + 1, file)) return false;
        if (ok) {
            *kind = kd;
            *bt = blue ? 1 : 0;
        }
    }
    if (!ok) std::printf("[pad] PS3_PAD_HID_FAKE=%s: expected <ds4|dualsense|edge>,<usb|bt>,<file>\n", text);
    return ok;
}

void pad_hid_fake_load() {
    PadSettings& s = pad_settings;
    s.hid_fake_kind = PAD_HID_NONE;
    const char* v = env_get("PS3_PAD_HID_FAKE");
    if (v && v[0]) pad_hid_fake_parse(v, &s.hid_fake_kind, &s.hid_fake_bt, s.hid_fake_file);
}

// When all 8 entries are in use, entry 0 is overwritten and its path forgotten, so that path will
// be tried again.
void pad_hid_fail_note(const char* path, int amount) {
    for (FailEntry& e : g_fail)
        if (e.count && same_path(e.path, path)) {
            e.count += amount;
            return;
        }
    FailEntry* slot = &g_fail[0];
    for (FailEntry& e : g_fail)
        if (!e.count) {
            slot = &e;
            break;
        }
    std::snprintf(slot->path, sizeof slot->path, "%s", path);
    slot->count = amount;
}

int pad_hid_fail_count(const char* path) {
    for (const FailEntry& e : g_fail)
        if (e.count && same_path(e.path, path)) return e.count;
    return 0;
}

bool pad_hid_reader_stopped(const PadDevice* d) {
    return d->kind == PAD_KIND_HID && d->hid && static_cast<HidPad*>(d->hid)->stopped.load();
}

// Keeps at most one live fake pad. A running reader ends the call early; a stopped one has its
// slot marked lost and is replaced if the file exists, so deleting and recreating the file acts
// like unplugging and replugging.
void pad_enum_hid_fake() {
    const PadSettings& s = pad_settings;
    {
        std::unique_lock lock(pad_devices.lock);
        for (PadDevice& d : pad_devices.slot) {
            if (d.kind != PAD_KIND_HID || !d.hid_fake || d.lost.load()) continue;
            if (!pad_hid_reader_stopped(&d)) return;
            d.lost.store(1);
        }
    }
    if (!host_file_exists(s.hid_fake_file)) return;
    // Indexed by the pad's kind, in the same order as kNames.
    static const uint16_t kPids[] = {0, 0x09CC, 0x0CE6, 0x0DF2};
    char name[PAD_DEVICE_NAME_MAX + 1];
    std::snprintf(name, sizeof name, "Fake %s", pad_hid_kind_name(s.hid_fake_kind));
    uint32_t length = pad_hid_report_length(s.hid_fake_kind, s.hid_fake_bt != 0);
    HidPad* pad = pad_hid_device_new(s.hid_fake_kind, 0x054C, kPids[s.hid_fake_kind],
                                     s.hid_fake_bt ? PAD_HID_BT : PAD_HID_USB, length, name);
    if (!pad) return;
    static_assert(sizeof pad->fake_path == sizeof s.hid_fake_file, "the same path");
    // Has to precede pad_hid_open, which takes a pad with an empty fake_path for a real device.
    std::memcpy(pad->fake_path, s.hid_fake_file, sizeof pad->fake_path);
    std::string note = std::string("reports from ") + pad->fake_path + " (PS3_PAD_HID_FAKE)";
    pad_hid_open(pad, "", note.c_str());
}

uint32_t pad_hid_report_length(int32_t kind, bool bluetooth) {
    return !bluetooth ? kFakeUsbLength : kind == PAD_HID_DS4 ? kFakeDs4BtLength : kFakeBtLength;
}

bool pad_enum_hid_start() {
    if (!pad_settings.hid) return false;
    if (pad_settings.hid_fake_kind == PAD_HID_NONE) return true;
    pad_enum_hid_fake();
    return false;
}

void pad_hid_candidate_fill(PadHidCandidate* c, const char* path, uint16_t vid, uint16_t pid,
                            int32_t connection, uint32_t report_size, const char* product) {
    std::snprintf(c->path, sizeof c->path, "%s", path);
    c->vid = vid;
    c->pid = pid;
    c->kind = pad_hid_kind_of(vid, pid);
    c->connection = connection;
    c->report_size = report_size;
    std::snprintf(c->name, sizeof c->name, "%s",
                  product && product[0] ? product : pad_hid_kind_name(c->kind));
}

void pad_hid_discovered(const PadHidCandidate* c, int count, PadHidOpenFn open, const PadHidIo* io) {
    const PadSettings& s = pad_settings;
    {
        std::unique_lock lock(pad_devices.lock);
        for (PadDevice& d : pad_devices.slot) {
            if (d.kind != PAD_KIND_HID || d.hid_fake) continue;
            bool listed = false;
            for (int i = 0; i < count; i++)
                listed = listed || std::strcmp(c[i].path, d.path) == 0;
            if (listed && pad_hid_reader_stopped(&d)) {
                d.lost.store(1);
                // The slot may still be here at the next discovery; the flag makes one stopped
                // reader count as one failure.
                if (!d.hid_failure_counted) pad_hid_fail_note(d.path, 1);
                d.hid_failure_counted = 1;
            } else if (!listed) {
                // A path that is no longer listed means an unplugged pad, which is not held
                // against it as a failure.
                d.lost.store(1);
            }
        }
    }
    for (FailEntry& e : g_fail) {
        bool listed = false;
        for (int i = 0; i < count && e.count; i++)
            listed = listed || same_path(c[i].path, e.path);
        // Once the host stops listing a path its failures are forgotten, so replugging gives the
        // pad a fresh start.
        if (!listed) e.count = 0;
    }
    for (int i = 0; i < count; i++) {
        bool held;
        {
            // Held only for the lookup, because pad_hid_open takes the same lock exclusively.
            std::shared_lock lock(pad_devices.lock);
            held = live_path(c[i].path);
        }
        // Counts of 1 and 2 still allow another try. A third stopped reader reaches 3, and a
        // failed open adds 3 at once, so it is not repeated on each discovery.
        if (held || pad_hid_fail_count(c[i].path) > kFailLimit) continue;
        if (pad_steam_virtual_list(c[i].vid, c[i].pid)) {
            if (report_turn(g_steam_messages, kSteamMessages))
                std::printf(
                    "[pad] HID '%s' %04X:%04X: Steam Input handles this pad -- the game uses Steam's virtual "
                    "Xbox pad for it ([general] steam_input = 0 reads it directly)\n",
                    c[i].name, c[i].vid, c[i].pid);
            continue;
        }
        HidPad* pad =
            pad_hid_device_new(c[i].kind, c[i].vid, c[i].pid, c[i].connection, c[i].report_size, c[i].name);
        if (!pad) continue;
        unsigned long error = 0;
        bool elsewhere = false;
        pad->file = open(c[i].path, &error, &elsewhere);
        if (!pad->file) {
            const char* api = pad_host_ops.joystick_api ? pad_host_ops.joystick_api : "DirectInput";
            char then[64];
            std::snprintf(then, sizeof then, s.dinput ? "read through %s" : "not read (dinput = 0)", api);
            std::printf("[pad] HID '%s' %04X:%04X: cannot open it (error %lu%s) -- %s\n", c[i].name, c[i].vid,
                        c[i].pid, error, elsewhere ? ", another program holds it" : "", then);
            pad_hid_device_close(pad);
            pad_hid_fail_note(c[i].path, 3);
            continue;
        }
        // The reader thread uses io and file as soon as pad_hid_open starts it, so both must be
        // set by now.
        pad->io = io;
        pad_hid_open(pad, c[i].path, "read directly");
    }
    std::fflush(stdout);
}
