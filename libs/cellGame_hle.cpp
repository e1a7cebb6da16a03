// cellGame's thin handlers: parameters, the funcStat checks, error dialogs, exit parameters and
// the game-recording flags.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "libs/cellGame.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/sysPrxForUser.h"
#include "src/core/memory/hle_store.h"

namespace {

// Turns guest registers into checked values and answers the smaller cellGame calls. Parameter
// strings are read and written directly in the shared title record through game_param_slot, and
// the create and HDD checks differ mainly in how they map the result of cellGame_func_stat. Exit
// parameters are held as a raw copy of the guest's record for later reading, and two flags model
// recording, which needs Init before its state can change. Several other calls only log and answer
// a fixed value.
constexpr size_t kPathMax = 127, kDirName = 64;
// The code reads two parts of this record: a big-endian type word at byte 0 and 16 title
// characters from byte 4. The rest is only carried along.
constexpr uint32_t kExitParamBytes = 52, kExitTitleChars = 16;
constexpr uint32_t kIntParamFirst = 102, kIntParamLast = 104;
// Dialog types 100 to 102 are the exit forms of types 0 to 2.
constexpr int32_t kExitDialogTypes = 100;
constexpr uint32_t kBootDirBytes = 32;

// Kept in the guest's byte order, so GetExitParam can copy it back unchanged; be32_of converts
// where the host needs the number.
uint8_t g_exit_param[kExitParamBytes];
// Tells a record that was never set from one that is all zeros.
bool g_exit_param_set = false;
// Atomic so that handlers on different threads can test and change them without a lock.
std::atomic<bool> g_rec_init{false}, g_rec_on{false};

// For log lines: buf must hold kDirName bytes, and stays untouched when dir is 0 because a literal
// is returned instead.
const char* dir_or_null(uint32_t dir, char* buf) {
    if (!dir) return "<null>";
    guest_read_text(dir, buf, kDirName);
    return buf;
}

uint32_t be32_of(const uint8_t* p) {
    // Built byte by byte, so neither host byte order nor alignment matters: 00 00 00 01 gives 1.
    // The first byte is widened to unsigned before its shift so that a set top bit does not land
    // in a signed int's sign.
    return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

uint64_t create_check(uint64_t version, uint64_t dir, uint64_t func_stat) {
    // Version must be 0, and both the folder name and the callback are required; otherwise the
    // callback is not run.
    if (hle_u32(version) != 0 || !hle_u32(dir) || !hle_u32(func_stat)) return GAME_E_PARAM;
    char name[kDirName];
    guest_read_text(hle_u32(dir), name, sizeof name);
    // Any negative callback result becomes the one error code, so -5 and -1 look the same to the
    // game; 0 and positive results become 0.
    return cellGame_func_stat("DataCheckCreate2", 0, name, hle_u32(func_stat)) < 0 ? uint64_t{GAME_E_PARAM}
                                                                                   : 0;
}

} // namespace

// The host rows as the guest would call them: r3 a guest string (0 does nothing).
template <size_t Cap> uint64_t with_guest_text(uint64_t r3, void (*set)(const char*)) {
    // Cap is the whole buffer, terminator included. The text lives in this frame, so set must copy
    // what it wants to keep and not hold the pointer.
    char text[Cap];
    guest_read_text(hle_u32(r3), text, sizeof text);
    if (hle_u32(r3)) set(text);
    return 0;
}
uint64_t cellGame_set_title_id(HLE_ARGS) {
    // The name is shared with the host function; the parameter type void (*)(const char*) selects
    // that overload and not this handler. The 64 bytes match the size of the title id field.
    return with_guest_text<kDirName>(r3, cellGame_set_title_id);
}
uint64_t cellGame_set_title(HLE_ARGS) {
    return with_guest_text<256>(r3, cellGame_set_title);
}
uint64_t cellGame_set_content_path(HLE_ARGS) {
    return with_guest_text<kPathMax + 1>(r3, cellGame_set_content_path);
}
uint64_t cellGame_init_from_paramsfo(HLE_ARGS) {
    // This is a path to open, not a text to store, so its buffer is larger than the other rows'.
    return with_guest_text<1024>(r3, cellGame_init_from_paramsfo);
}
// No guest reads host strings: the getters answer the host address for the runtime's own use.
uint64_t cellGame_get_title(HLE_ARGS) {
    return reinterpret_cast<uintptr_t>(cellGame_get_title());
}
uint64_t cellGame_get_title_id(HLE_ARGS) {
    return reinterpret_cast<uintptr_t>(cellGame_get_title_id());
}

uint64_t cellGameDataCheckCreate2(HLE_ARGS) {
    return create_check(r3, r4, r6);
}
uint64_t cellGameDataCheckCreate(HLE_ARGS) {
    std::printf("[cellGame] DataCheckCreate -> Create2\n");
    return create_check(r3, r4, r6);
}
uint64_t cellHddGameCheck(HLE_ARGS) {
    // Unlike create_check, any version is accepted; it goes no further than cellGame_func_stat's
    // log line.
    if (!hle_u32(r4) || !hle_u32(r6)) return GAME_HDD_E_PARAM;
    char name[kDirName];
    guest_read_text(hle_u32(r4), name, sizeof name);
    // A negative result is reported as broken game data here, not as a parameter error.
    return cellGame_func_stat("HddGameCheck", hle_u32(r3), name, hle_u32(r6)) < 0
               ? uint64_t{GAME_HDD_E_BROKEN}
               : 0;
}

uint64_t cellGameSetParamString(HLE_ARGS) {
    int32_t id = static_cast<int32_t>(r3);
    uint32_t value = hle_u32(r4);
    if (!value) return GAME_E_PARAM;
    char* text;
    size_t cap;
    // An unknown id is still a success for the game: it is logged and nothing changes.
    if (!game_param_slot(static_cast<uint32_t>(id), &text, &cap)) {
        std::printf("[cellGame] SetParamString: unknown param id %d (ignored)\n", id);
        return 0;
    }
    // Reads straight into the shared field, with cap as its full size, so the getters and later
    // checks see the new text at once.
    guest_read_text(value, text, cap);
    std::printf("[cellGame] SetParamString(id=%d) = \"%s\"\n", id, text);
    return 0;
}

uint64_t cellGameGetParamString(HLE_ARGS) {
    int32_t id = static_cast<int32_t>(r3);
    uint32_t buf = hle_u32(r4), size = hle_u32(r5);
    std::printf("[cellGame] GetParamString(id=%d, bufsize=%u)\n", id, size);
    // The whole bufsize must lie in guest space because all of it is cleared below. Refusing 0
    // also keeps size - 1 from wrapping.
    if (!buf || !size || !vm_in_guest_space(buf, size)) return GAME_E_PARAM;
    char* text;
    size_t cap;
    // Stays in place for an unknown id, so the game gets an empty string and a success code.
    const char* value = "";
    if (game_param_slot(static_cast<uint32_t>(id), &text, &cap))
        value = text;
    else
        std::printf("[cellGame] WARNING: unknown param string id %d\n", id);
    size_t n = std::strlen(value);
    // Leaves room for the terminator: "01.00" into 4 bytes copies 3 characters and reads "01.".
    if (n > size - 1) n = size - 1;
    // Clearing the full buffer first supplies the terminator, since at most size - 1 bytes are
    // copied after it.
    std::memset(vm_base + buf, 0, size);
    std::memcpy(vm_base + buf, value, n);
    return 0;
}

uint64_t cellGameGetParamInt(HLE_ARGS) {
    int32_t id = static_cast<int32_t>(r3);
    uint32_t value = hle_u32(r4);
    std::printf("[cellGame] GetParamInt(id=%d)\n", id);
    if (!hle_record_ok(value, 4)) return GAME_E_PARAM;
    // The id decides only whether a warning is logged; known and unknown ids both receive 0.
    if (id < static_cast<int32_t>(kIntParamFirst) || id > static_cast<int32_t>(kIntParamLast))
        std::printf("[cellGame] WARNING: unknown param int id %d\n", id);
    hle_store_be32(value, 0);
    return 0;
}

uint64_t cellGameDeleteGameData(HLE_ARGS) {
    char buf[kDirName];
    std::printf("[cellGame] DeleteGameData(dir='%s')\n", dir_or_null(hle_u32(r3), buf));
    // Tested after the log line, which shows "<null>" for this case.
    if (!hle_u32(r3)) return GAME_E_PARAM;
    std::printf("[cellGame] WARNING: DeleteGameData not performing recursive delete for safety\n");
    return 0;
}

uint64_t cellGameGetSizeKB(HLE_ARGS) {
    std::printf("[cellGame] GetSizeKB()\n");
    if (!hle_record_ok(hle_u32(r3), 4)) return GAME_E_PARAM;
    hle_store_be32(hle_u32(r3), 0);
    return 0;
}

uint64_t cellGameGetLocalWebContentPath(HLE_ARGS) {
    std::printf("[cellGame] GetLocalWebContentPath()\n");
    if (!hle_u32(r3)) return GAME_E_PARAM;
    char text[kPathMax + 1];
    // Uses the title id, not the folder noted by a data check, and does not look for the folder on
    // the host.
    std::snprintf(text, sizeof text, "/dev_hdd0/game/%s/USRDIR/web", cellGame_get_title_id());
    guest_write_text(hle_u32(r3), text, kPathMax);
    return 0;
}

uint64_t cellGameContentErrorDialog(HLE_ARGS) {
    int32_t type = static_cast<int32_t>(r3), need = static_cast<int32_t>(r4);
    const char* name = "<unknown type>";
    switch (type) {
    case 0:
        name = "BROKEN_GAMEDATA";
        break;
    case 1:
        name = "BROKEN_HDDGAME";
        break;
    case 2:
        name = "NOSPACE";
        break;
    case 100:
        name = "BROKEN_EXIT_GAMEDATA";
        break;
    case 101:
        name = "BROKEN_EXIT_HDDGAME";
        break;
    case 102:
        name = "NOSPACE_EXIT";
        break;
    default:
        break;
    }
    char buf[kDirName];
    std::printf("[cellGame] *** ContentErrorDialog: %s (type=%d) dir='%s' needSizeKB=%d\n", name, type,
                dir_or_null(hle_u32(r5), buf), need);
    // Judged by number alone, so an unknown type such as 150 counts as an exit dialog too. The
    // handler itself returns normally; quitting is left to the title.
    if (type >= kExitDialogTypes)
        std::printf("[cellGame] *** this is an EXIT dialog -- the title quits after this\n");
    std::fflush(stdout);
    return 0;
}

uint64_t cellHddGameExitBroken(HLE_ARGS) {
    std::printf("[cellGame] *** HddGameExitBroken: the game data is broken -- the title exits (rebuild the "
                "game data from the package)\n");
    std::fflush(stdout);
    // Nothing is returned after this, so the function relies on the call not coming back.
    sys_process_exit(1);
}

uint64_t cellGameSetExitParam(HLE_ARGS) {
    uint32_t record = hle_u32(r3);
    if (!hle_record_ok(record, kExitParamBytes)) {
        std::printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", 0u, "(null)");
        return GAME_EXEC_E_PARAM;
    }
    // Copied whole, so the guest may reuse its memory as soon as this returns.
    std::memcpy(g_exit_param, vm_base + record, kExitParamBytes);
    // The precision of 16 bounds the print: a title that fills its field has no terminator, and
    // more record bytes follow it.
    std::printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", be32_of(g_exit_param),
                reinterpret_cast<const char*>(g_exit_param + 4));
    g_exit_param_set = true;
    return 0;
}

uint64_t cellGameGetExitParam(HLE_ARGS) {
    uint32_t record = hle_u32(r3);
    std::printf("[cellGameExec] GetExitParam()\n");
    // The pointer is judged first, so a bad one gives the parameter error even when no record was
    // set.
    if (!hle_record_ok(record, kExitParamBytes)) return GAME_EXEC_E_PARAM;
    if (!g_exit_param_set) return GAME_EXEC_E_NOT_SET;
    std::memcpy(vm_base + record, g_exit_param, kExitParamBytes);
    return 0;
}

uint64_t cellGameExitToShelf(HLE_ARGS) {
    std::printf("[cellGameExec] ExitToShelf() -- terminating process\n");
    if (g_exit_param_set) {
        // One zeroed byte beyond the 16 copied guarantees a terminator.
        char title[kExitTitleChars + 1] = {};
        std::memcpy(title, g_exit_param + 4, kExitTitleChars);
        std::printf("[cellGameExec]   Next title: %.16s (type=%u)\n", title, be32_of(g_exit_param));
    }
    std::fflush(stdout);
    // Ends the whole host process with status 0, not just the calling guest thread.
    std::exit(0);
}

uint64_t cellGameGetBootGameInfo(HLE_ARGS) {
    uint32_t type = hle_u32(r3), dir = hle_u32(r4), exec = hle_u32(r5);
    std::printf("[cellGameExec] GetBootGameInfo() -> DISC\n");
    if (hle_record_ok(type, 4)) hle_store_be32_u8(type, GAME_TYPE_DISC);
    // All 32 bytes are zeroed, so the game reads an empty folder name to go with the disc type.
    if (hle_record_ok(dir, kBootDirBytes)) std::memset(vm_base + dir, 0, kBootDirBytes);
    if (hle_record_ok(exec, 4)) hle_store_be32(exec, 0);
    return 0;
}

uint64_t cellGameRecordingInit(HLE_ARGS) {
    std::printf("[cellGameRecording] Init()\n");
    // Sets the flag and fetches its old value in one step, so of two simultaneous calls just one
    // succeeds. A repeated Init leaves the recording state alone.
    if (g_rec_init.exchange(true)) return GAME_REC_E_INIT;
    g_rec_on = false;
    return 0;
}
uint64_t cellGameRecordingEnd(HLE_ARGS) {
    std::printf("[cellGameRecording] End()\n");
    // Succeeds without a prior Init as well, and a new Init is accepted afterwards.
    g_rec_init = false;
    g_rec_on = false;
    return 0;
}
// Start and Resume pass true, Stop and Pause pass false, so each pair has the same effect on the
// state. Repeating a call is not an error.
static uint64_t game_recording_set(bool on) {
    if (!g_rec_init) return GAME_REC_E_NOT_INIT;
    g_rec_on = on;
    return 0;
}
uint64_t cellGameRecordingStart(HLE_ARGS) {
    std::printf("[cellGameRecording] Start()\n");
    return game_recording_set(true);
}
uint64_t cellGameRecordingResume(HLE_ARGS) {
    return game_recording_set(true);
}
uint64_t cellGameRecordingStop(HLE_ARGS) {
    std::printf("[cellGameRecording] Stop()\n");
    return game_recording_set(false);
}
uint64_t cellGameRecordingPause(HLE_ARGS) {
    return game_recording_set(false);
}
uint64_t cellGameRecordingIsRecording(HLE_ARGS) {
    if (!g_rec_init) return GAME_REC_E_NOT_INIT;
    return g_rec_on ? 1 : 0;
}
uint64_t cellGameRecordingGetDuration(HLE_ARGS) {
    // Tested before the pointer, so without Init even a bad pointer gets the not-initialised code.
    if (!g_rec_init) return GAME_REC_E_NOT_INIT;
    if (!hle_record_ok(hle_u32(r3), 4)) return GAME_REC_E_NULL;
    hle_store_be32(hle_u32(r3), 0);
    return 0;
}
