/*
 * Runs the message dialogs as one record, g, guarded by g_dialog_lock, with nothing drawn on
 * screen. The handlers turn guest registers into plain values and pass them to the msgdialog
 * functions. A dialog with buttons is opened and answered within the same call, through
 * answer_locked; a progress dialog, or a no-button one when the settings say so, stays open until
 * Close, Abort or the tick ends it. The progress bar handlers work only on a dialog that is still
 * open. Auto-dismissal needs the tick to be called repeatedly, since no timer runs here.
 */
#include "libs/cellMsgDialog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libs/cellSysutil.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/process/env.h"

namespace {

constexpr int64_t kDefaultAutodismissMs = 2000;
constexpr uint32_t kBars = 2, kFullPercent = 100;
constexpr int kFrameWidth = 40;

struct Bar {
    uint32_t percent;
    char message[MSGDIALOG_MSG_MAX + 1];
};
// A default-built Dialog is a closed one. deadline_ms is nonzero only while a no-button dialog
// waits to be auto-dismissed, and 0 means no deadline.
struct Dialog {
    bool open = false;
    uint32_t callback = 0, userdata = 0;
    uint64_t deadline_ms = 0;
    int64_t delay_ms = 0;
    Bar bars[kBars] = {};
};
Dialog g;
std::mutex g_dialog_lock;
std::atomic<bool> g_deadline_set{false}; // lets the tick skip the lock when nothing waits

// The steady clock is used so that a change of the system time cannot move a deadline. Its zero
// point is arbitrary, so values compare only with each other.
uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Only the text is lowered, so `word` must be given in lower case. The cast to unsigned char is
// needed because tolower is undefined for negative values.
bool contains_nocase(const std::string& text, const char* word) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

// Closes the open dialog (the lock held) and hands its answer to the callback, which is forgotten.
uint32_t answer_locked(uint32_t answer) {
    g.open = false;
    g.deadline_ms = 0;
    g_deadline_set = false;
    uint32_t cb = g.callback;
    // Cleared before queueing, so one dialog can give its answer only once.
    g.callback = 0;
    return cb ? cellSysutilQueueGuestCallback(cb, answer, g.userdata) : 0;
}

void frame_line() {
    std::printf("%s\n", std::string(kFrameWidth, '=').c_str());
}

} // namespace

[[gnu::noinline]] static void tick_now() {
    msgdialog_tick(now_ms());
}

MsgDialogSettings msgdialog_parse_settings(const char* answer, const char* waits, const char* autodismiss) {
    // Waiting is switched on by the variable's mere presence, so even "0" enables it. Only the
    // first letter of the answer counts, and anything but A or N leaves 'Y'.
    MsgDialogSettings s{'Y', waits != nullptr, kDefaultAutodismissMs};
    if (answer && (answer[0] == 'A' || answer[0] == 'a')) s.answer_mode = 'A';
    if (answer && (answer[0] == 'N' || answer[0] == 'n')) s.answer_mode = 'N';
    // Text that is not a number parses as 0, which means the dialog is never dismissed by time.
    if (autodismiss) s.autodismiss_ms = std::strtoll(autodismiss, nullptr, 10);
    return s;
}

const MsgDialogSettings& msgdialog_settings() {
    // A function-local static is initialised once even when several threads arrive together; later
    // changes to the environment have no effect.
    static const MsgDialogSettings s =
        msgdialog_parse_settings(env_get("MSGDIALOG_ANSWER"), env_get("MSGDIALOG_NOBUTTON_WAITS"),
                                 env_get("MSGDIALOG_AUTODISMISS_MS"));
    return s;
}

uint32_t msgdialog_open(const MsgDialogSettings& s, uint32_t type, const char* message, uint32_t callback,
                        uint32_t userdata, uint64_t now) {
    std::lock_guard<std::mutex> hold(g_dialog_lock);
    std::printf("[cellMsgDialog] Open2(type=0x%08X, msg='%s')\n", type, message ? message : "<null>");
    if (g.open) std::printf("[cellMsgDialog] WARNING: dialog already open, closing previous\n");
    // Replacing the whole record also resets both bars to 0 and drops the callback of a dialog
    // that was still open, which gets no answer.
    g = Dialog{};
    g.open = true;
    g.callback = callback;
    g.userdata = userdata;
    g_deadline_set = false;
    if (message) {
        frame_line();
        std::printf("[DIALOG] %s\n", message);
        frame_line();
    }
    // Tested before the buttons, so a type such as 0x1010 waits as a progress dialog and its
    // yes/no bits are ignored.
    if (type & MSGDIALOG_TYPE_PROGRESS_BITS) {
        std::printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "Progress bar");
        return 0;
    }
    uint32_t answer = MSGDIALOG_NONE;
    switch (type & MSGDIALOG_BUTTON_BITS) {
    case MSGDIALOG_TYPE_OK:
        std::printf("[cellMsgDialog] Auto-responding: OK\n");
        answer = MSGDIALOG_YES;
        break;
    case MSGDIALOG_TYPE_YESNO: {
        bool by_text = false;
        answer = s.answer_mode == 'N' ? MSGDIALOG_NO : MSGDIALOG_YES;
        // In this mode YES stands unless the prompt holds one of the words: "Quit without saving?"
        // contains "quit" and is answered NO.
        if (s.answer_mode == 'A' && message) {
            std::string text(message);
            for (const char* word : {"cancel", "quit", "abort"})
                if (contains_nocase(text, word)) {
                    answer = MSGDIALOG_NO;
                    by_text = true;
                    break;
                }
        }
        std::printf("[cellMsgDialog] Auto-responding: %s%s\n", answer == MSGDIALOG_YES ? "YES" : "NO",
                    by_text ? " (prompt offers to abort)" : "");
        break;
    }
    case 0:
        if (s.nobutton_waits) {
            std::printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "No-button");
            // With now = 5000 and the default 2000 ms the deadline is 7000: a tick at 6999 does
            // nothing, one at 7000 dismisses. Without a positive delay only Close or Abort ends
            // the dialog.
            if (s.autodismiss_ms > 0) {
                g.delay_ms = s.autodismiss_ms;
                g.deadline_ms = now + static_cast<uint64_t>(s.autodismiss_ms);
                g_deadline_set = true;
            }
            return 0;
        }
        [[fallthrough]];
    // Reached by a no-button dialog that is not set to wait, and by a type with both button bits
    // set (0x30).
    default:
        std::printf("[cellMsgDialog] Auto-responding: NONE (no buttons)\n");
        break;
    }
    return answer_locked(answer);
}

[[gnu::noinline]] void msgdialog_tick(uint64_t now) {
    if (!g_deadline_set.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(g_dialog_lock);
    // Checked again under the lock, because the dialog may have been closed or replaced since the
    // flag was read.
    if (!g.open || !g.deadline_ms || now < g.deadline_ms) return;
    std::printf("[cellMsgDialog] no-button dialog auto-dismissed after %u ms\n",
                static_cast<uint32_t>(g.delay_ms));
    answer_locked(MSGDIALOG_NONE);
}

uint32_t msgdialog_close(uint32_t answer) {
    std::lock_guard<std::mutex> hold(g_dialog_lock);
    if (!g.open) return MSGDIALOG_E_NOT_OPEN;
    return answer_locked(answer);
}

bool msgdialog_is_open() {
    std::lock_guard<std::mutex> hold(g_dialog_lock);
    return g.open;
}

uint32_t msgdialog_bar_percent(uint32_t bar) {
    std::lock_guard<std::mutex> hold(g_dialog_lock);
    // The percentage outlives the dialog and is reset by the next open; a bar out of range reads
    // as 0, not as an error.
    return bar < kBars ? g.bars[bar].percent : 0;
}

// Every check of the game's comes here: with nothing waiting, the clock is not even read.
void cellMsgDialog_tick() {
    if (g_deadline_set.load(std::memory_order_acquire)) tick_now();
}
uint64_t cellMsgDialog_tick(HLE_ARGS) {
    // Calls the overload without arguments, not itself.
    cellMsgDialog_tick();
    return 0;
}

uint64_t cellMsgDialogOpen2(HLE_ARGS) {
    char text[MSGDIALOG_MSG_MAX * 4 + 1];
    guest_read_text(hle_u32(r4), text, sizeof text);
    // A null guest message is passed on as nullptr, so no frame is printed and the text is not
    // searched for words.
    return msgdialog_open(msgdialog_settings(), hle_u32(r3), hle_u32(r4) ? text : nullptr, hle_u32(r5),
                          hle_u32(r6), now_ms());
}

uint64_t cellMsgDialogOpenErrorCode(HLE_ARGS) {
    char text[64];
    std::snprintf(text, sizeof text, "An error occurred. (%08X)", hle_u32(r3));
    // Shown as an OK dialog, so it is answered YES at once.
    return msgdialog_open(msgdialog_settings(), MSGDIALOG_TYPE_OK, text, hle_u32(r4), hle_u32(r5), now_ms());
}

// The delay is the game's floating-point argument, which a register handler does not receive.
uint64_t cellMsgDialogClose(HLE_ARGS) {
    std::printf("[cellMsgDialog] Close(delay=%.1f ms)\n", 0.0);
    return msgdialog_close(MSGDIALOG_NONE);
}
uint64_t cellMsgDialogAbort(HLE_ARGS) {
    std::printf("[cellMsgDialog] Abort()\n");
    return msgdialog_close(MSGDIALOG_ABORT);
}

namespace {
// The progress bars' shared checks; `change` runs under the lock on a valid bar of an open dialog.
template <typename Change> uint64_t with_bar(uint64_t index, Change change) {
    uint32_t bar = hle_u32(index);
    if (bar >= kBars) return MSGDIALOG_E_PARAM;
    std::lock_guard<std::mutex> hold(g_dialog_lock);
    if (!g.open) return MSGDIALOG_E_NOT_OPEN;
    change(g.bars[bar], bar);
    return 0;
}
} // namespace

uint64_t cellMsgDialogProgressBarSetMsg(HLE_ARGS) {
    uint32_t message = hle_u32(r4);
    return with_bar(r3, [&](Bar& b, uint32_t bar) {
        // A null message leaves the old text in place and still succeeds.
        if (!message) return;
        guest_read_text(message, b.message, sizeof b.message);
        std::printf("[cellMsgDialog] ProgressBar[%u] msg='%s'\n", bar, b.message);
    });
}
uint64_t cellMsgDialogProgressBarReset(HLE_ARGS) {
    return with_bar(r3, [&](Bar& b, uint32_t bar) {
        b.percent = 0;
        std::printf("[cellMsgDialog] ProgressBar[%u] reset to 0%%\n", bar);
    });
}
uint64_t cellMsgDialogProgressBarInc(HLE_ARGS) {
    uint32_t delta = hle_u32(r4);
    return with_bar(r3, [&](Bar& b, uint32_t bar) {
        // Added in 64 bits so that a huge delta cannot wrap: 90 + 0xFFFFFFFF would become 89 in 32
        // bits, but here it is held at 100.
        b.percent = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{b.percent} + delta, kFullPercent));
        std::printf("[cellMsgDialog] ProgressBar[%u] = %u%%\n", bar, b.percent);
    });
}
