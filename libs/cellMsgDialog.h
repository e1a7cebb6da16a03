#pragma once
// The message dialog, answered without a window: its text framed on standard output, its answer
// decided by the settings and handed to the game's callback at its next cellSysutilCheckCallback.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

enum MsgDialogAnswer : uint32_t {
    MSGDIALOG_NONE = 0,
    MSGDIALOG_YES = 1, // also OK
    MSGDIALOG_NO = 2,
    MSGDIALOG_ABORT = 3,
};
enum MsgDialogError : uint32_t {
    MSGDIALOG_E_PARAM = 0x8002B001,
    MSGDIALOG_E_NOT_OPEN = 0x8002B010,
};
constexpr uint32_t MSGDIALOG_TYPE_YESNO = 0x10, MSGDIALOG_TYPE_OK = 0x20, MSGDIALOG_BUTTON_BITS = 0x30;
constexpr uint32_t MSGDIALOG_TYPE_PROGRESS_BITS = 0xF000;
constexpr uint32_t MSGDIALOG_MSG_MAX = 255;

struct MsgDialogSettings {
    char answer_mode; // 'A' by the text, 'N' always NO, 'Y' always YES
    bool nobutton_waits;
    int64_t autodismiss_ms; // 0 or negative: never
};
// MSGDIALOG_ANSWER, MSGDIALOG_NOBUTTON_WAITS and MSGDIALOG_AUTODISMISS_MS, read once.
const MsgDialogSettings& msgdialog_settings();
MsgDialogSettings msgdialog_parse_settings(const char* answer, const char* waits, const char* autodismiss);

// The handlers' bodies with the settings and the millisecond clock given, for tests.
uint32_t msgdialog_open(const MsgDialogSettings& s, uint32_t type, const char* message, uint32_t callback,
                        uint32_t userdata, uint64_t now_ms);
void msgdialog_tick(uint64_t now_ms);
uint32_t msgdialog_close(uint32_t answer);
bool msgdialog_is_open();
uint32_t msgdialog_bar_percent(uint32_t bar);

void cellMsgDialog_tick();
uint64_t cellMsgDialogOpen2(HLE_ARGS);         // r3 type, r4 message, r5 callback, r6 user data
uint64_t cellMsgDialogOpenErrorCode(HLE_ARGS); // r3 code, r4 callback, r5 user data
uint64_t cellMsgDialogClose(HLE_ARGS);
uint64_t cellMsgDialogAbort(HLE_ARGS);
uint64_t cellMsgDialogProgressBarSetMsg(HLE_ARGS); // r3 bar, r4 message
uint64_t cellMsgDialogProgressBarReset(HLE_ARGS);  // r3 bar
uint64_t cellMsgDialogProgressBarInc(HLE_ARGS);    // r3 bar, r4 delta
