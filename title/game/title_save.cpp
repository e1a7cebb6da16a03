// The title's content, dialog and save-data flow, as a game drives those libraries.
#include "title/game/title_save.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

constexpr uint32_t at(SaveSlot s, uint32_t offset = 0) {
    return kSaveArea + s + offset;
}
uint32_t word(SaveWord w) {
    return vm_read32(at(SV_WORDS, 4 * w));
}
void set_word(SaveWord w, uint32_t v) {
    vm_write32(at(SV_WORDS, 4 * w), v);
}

constexpr uint32_t kTypeDisc = 1, kSysmoduleNet = 0x0001, kUser = 1;
constexpr uint32_t kDialogYesNo = 0x10, kAnswerYes = 1;
constexpr uint32_t kFileRead = 0, kFileWrite = 1, kTypeSecure = 0, kTypeIcon0 = 2;
// A record is two words: the magic, then the run count.
constexpr uint32_t kRecordBytes = 8, kIconRoom = 0x2000;
constexpr uint32_t kParamTitle = 0, kParamSubtitle = 128, kParamDetail = 256, kParamsBytes = 1552;
constexpr uint32_t kStatIsNew = 4, kFileGetProcessed = 0;
constexpr uint32_t kFsetOp = 0, kFsetType = 8, kFsetName = 28, kFsetOffset = 32, kFsetSize = 36,
                   kFsetBufSize = 40, kFsetBuf = 44;
constexpr uint32_t kRescModeHd = 4, kRescConfigBytes = 32;
constexpr uint32_t kTextSlot = 0x100;
enum Text : uint32_t { T_DIR, T_MESSAGE, T_RECORD_NAME, T_ICON_PATH, T_DETAIL, T_TITLE_ID, T_PARAM, T_PATHS };

uint64_t call(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return library_call(ctx, nid_of(name), args);
}
// Keeps the low 32 bits of the result, the half that holds a library's return code.
uint32_t call32(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return low(call(ctx, name, args));
}

// Each Text has a slot of 0x100 bytes, so the value and its terminator must fit in 256.
// T_ICON_PATH is number 3 and starts 0x300 into the area. Writing the same Text again replaces the
// earlier string, so a returned address is good only until then.
uint32_t text(Text t, const char* value) {
    uint32_t where = at(SV_TEXT, kTextSlot * t);
    write_guest_bytes(where, value, static_cast<uint32_t>(std::strlen(value)) + 1);
    return where;
}
std::string string_at(uint32_t where) {
    char s[256];
    read_guest_string(where, s, sizeof s);
    return s;
}

void say(PpuContext* ctx, const std::string& line) {
    console_print(ctx, ("Lantern Clash: " + line + "\n").c_str());
}

// One file step of a funcFile call: the file-set block at `set`.
void file_request(uint32_t set, uint32_t op, uint32_t type, uint32_t name, uint32_t buffer, uint32_t bytes) {
    vm_write32(set + kFsetOp, op);
    vm_write32(set + kFsetType, type);
    vm_write32(set + kFsetName, name);
    vm_write32(set + kFsetOffset, 0);
    // The transfer size and the buffer size are the same, and the offset is 0, so each request
    // moves the whole file in one step.
    vm_write32(set + kFsetSize, bytes);
    vm_write32(set + kFsetBufSize, bytes);
    vm_write32(set + kFsetBuf, buffer);
}

// Returns the step of the current callback and moves the counter on for the next one. The save and
// the load share this counter, so title_save_record sets it to 0 before each library call.
uint32_t next_step() {
    uint32_t step = word(SW_FILE_STEP);
    set_word(SW_FILE_STEP, step + 1);
    return step;
}

// The disc's icon, through the file library, to hand to the save as ICON0.PNG.
uint32_t read_icon(PpuContext* ctx) {
    // The descriptor is a 32-bit word at out, and the 64-bit count of bytes read is at out + 8. A
    // failed open or read returns 0, which later makes f_save_file leave the icon out.
    uint32_t out = at(SV_OUT, 0x100);
    if (call32(ctx, "cellFsOpen", {text(T_ICON_PATH, kIconPath), 0, out, 0, 0}) != 0) return 0;
    uint32_t fd = vm_read32(out);
    bool ok = call32(ctx, "cellFsRead", {fd, at(SV_ICON), kIconRoom, out + 8}) == 0;
    call(ctx, "cellFsClose", {fd});
    return ok ? static_cast<uint32_t>(vm_read64(out + 8)) : 0;
}

void fill_set_buf() {
    for (uint32_t i = 0; i < 64; i += 4)
        vm_write32(at(SV_SET_BUF, i), 0);
    vm_write32(at(SV_SET_BUF, 4), 8); // file entries the stat call lists
}

} // namespace

// r3 status, r4 parameter, r5 user data.
void f_sysutil_event(PpuContext* ctx) {
    set_word(SW_EVENTS, word(SW_EVENTS) + 1);
    ctx->gpr[3] = 0;
}

// r3 the answer, r4 the user data.
void f_dialog_answer(PpuContext* ctx) {
    set_word(SW_ANSWER, low(ctx->gpr[3]));
    set_word(SW_ANSWERED, 1);
    ctx->gpr[3] = 0;
}

// r3 result block, r4 stat-get, r5 stat-set: the new parameters, whatever the folder holds.
void f_save_stat(PpuContext* ctx) {
    uint32_t result = low(ctx->gpr[3]), get = low(ctx->gpr[4]), set = low(ctx->gpr[5]);
    // Kept for f_save_file, which the library calls after this one and which must know whether
    // there is an old record to read.
    set_word(SW_IS_NEW, vm_read32(get + kStatIsNew));
    vm_write32(set, at(SV_PARAMS));
    vm_write32(result, 0);
}

// The save's files: the record found (a later run counts on), the record, the icon; then done.
void f_save_file(PpuContext* ctx) {
    uint32_t result = low(ctx->gpr[3]), get = low(ctx->gpr[4]), set = low(ctx->gpr[5]);
    // The library calls back until the result is 1. An existing save goes through step 0 (read the
    // old record), 1 (write the new one), 2 (write the icon) and 3 (finish).
    uint32_t step = next_step();
    if (step == 0 && word(SW_IS_NEW) == 0) {
        // Clears the old magic, so a read that brings nothing cannot pass for a found record.
        vm_write32(at(SV_PREVIOUS), 0);
        file_request(set, kFileRead, kTypeSecure, text(T_RECORD_NAME, "RECORD.DAT"), at(SV_PREVIOUS),
                     kRecordBytes);
        vm_write32(result, 0);
        return;
    }
    // A new save has nothing to read, so this same call moves on to step 1; the counter is then 2,
    // and the next call goes to the icon.
    if (step == 0) step = next_step();
    if (step == 1) {
        // The get block reports the bytes moved by the request before this one, here the read. If
        // that was a full record with the right magic holding run 4, the new record says 5;
        // otherwise the count starts at 1.
        bool found =
            vm_read32(get + kFileGetProcessed) == kRecordBytes && vm_read32(at(SV_PREVIOUS)) == kSaveMagic;
        vm_write32(at(SV_RECORD), kSaveMagic);
        vm_write32(at(SV_RECORD, 4), found ? vm_read32(at(SV_PREVIOUS, 4)) + 1 : 1);
        file_request(set, kFileWrite, kTypeSecure, text(T_RECORD_NAME, "RECORD.DAT"), at(SV_RECORD),
                     kRecordBytes);
        vm_write32(result, 0);
        return;
    }
    if (step == 2 && word(SW_ICON_BYTES)) {
        file_request(set, kFileWrite, kTypeIcon0, 0, at(SV_ICON), word(SW_ICON_BYTES));
        vm_write32(result, 0);
        return;
    }
    // Reached at step 3, or already at step 2 when no icon was read; 1 tells the library that no
    // more files follow.
    vm_write32(result, 1);
}

void f_load_stat(PpuContext* ctx) {
    vm_write32(low(ctx->gpr[3]), 0);
}

void f_load_file(PpuContext* ctx) {
    uint32_t result = low(ctx->gpr[3]), get = low(ctx->gpr[4]), set = low(ctx->gpr[5]);
    // The first call asks for the record and the second notes how many bytes arrived, which
    // title_save_record checks.
    if (next_step() == 0) {
        file_request(set, kFileRead, kTypeSecure, text(T_RECORD_NAME, "RECORD.DAT"), at(SV_LOADED),
                     kRecordBytes);
        vm_write32(result, 0);
        return;
    }
    set_word(SW_LOADED_BYTES, vm_read32(get + kFileGetProcessed));
    vm_write32(result, 1);
}

void title_content_boot(PpuContext* ctx, uint32_t argc, uint32_t argv) {
    // Cleared before the arguments are read, since two of these words hold the options set just
    // below.
    for (SaveWord w : {SW_ANSWER, SW_ANSWERED, SW_EVENTS, SW_RESC, SW_DELETE})
        set_word(w, 0);
    for (uint32_t i = 1; i < argc; i++) {
        char arg[32];
        // The argv entries are 8 bytes wide, with the guest address in the low half.
        read_guest_string(low(vm_read64(argv + 8 * i)), arg, sizeof arg);
        if (std::strcmp(arg, "flip=resc") == 0) set_word(SW_RESC, 1);
        if (std::strcmp(arg, "delete") == 0) set_word(SW_DELETE, 1);
    }
    uint32_t out = at(SV_OUT);
    uint32_t type = out, attributes = out + 4, size = out + 8, dir = out + 0x20;
    // Each check runs only if the ones before it passed, so the first failure skips the rest. The
    // line at the end is printed either way and marks the failure.
    bool ok =
        call32(ctx, "cellGameBootCheck", {type, attributes, size, dir}) == 0 && vm_read32(type) == kTypeDisc;
    std::string id = string_at(dir);
    // Both paths share one text slot, with 0x80 bytes for each.
    uint32_t info = at(SV_TEXT, kTextSlot * T_PATHS), usrdir = info + 0x80;
    ok = ok && call32(ctx, "cellGameContentPermit", {info, usrdir}) == 0 &&
         string_at(info) == "/dev_bdvd/PS3_GAME" && string_at(usrdir) == "/dev_bdvd/PS3_GAME/USRDIR";
    uint32_t title = at(SV_TEXT, kTextSlot * T_PARAM);
    ok = ok && call32(ctx, "cellGameGetParamString", {0, title, 0x80}) == 0;
    ok = ok && call32(ctx, "cellSysutilRegisterCallback", {0, kOpdSysutilEvent, 0}) == 0;
    ok = ok && call32(ctx, "cellSysmoduleIsLoaded", {kSysmoduleNet}) == 0;
    uint32_t stat = out + 0x40;
    ok = ok && call32(ctx, "cellUserInfoGetStat", {kUser, stat}) == 0;
    say(ctx, "content " + id + " '" + string_at(title) + "' from " + string_at(info) + ", user " +
                 string_at(stat + 4) + (ok ? "" : " (a content check failed)"));
}

void title_save_record(PpuContext* ctx) {
    call(ctx, "cellMsgDialogOpen2",
         {kDialogYesNo, text(T_MESSAGE, "Save the match record?"), kOpdDialogAnswer, 0});
    // The answer comes through f_dialog_answer, which this call gives the chance to run. If no
    // answer has come by the time it returns, that counts as NO and nothing is saved.
    call(ctx, "cellSysutilCheckCallback", {});
    bool yes = word(SW_ANSWERED) && word(SW_ANSWER) == kAnswerYes;
    say(ctx, std::string("save dialog answered ") + (yes ? "YES" : "NO"));
    if (!yes) {
        say(ctx, std::string("save data ") + kRecordSave + " not written");
        return;
    }
    // Must come before the save, whose file callback takes both the icon and its size from guest
    // memory.
    set_word(SW_ICON_BYTES, read_icon(ctx));
    uint32_t tick = at(SV_OUT, 0x180), detail = at(SV_PARAMS, kParamDetail);
    for (uint32_t i = 0; i < kParamsBytes; i += 4)
        vm_write32(at(SV_PARAMS, i), 0);
    // The lengths include the terminator: 13 characters and a zero here, 12 and a zero below.
    write_guest_bytes(at(SV_PARAMS, kParamTitle), "Lantern Clash", 14);
    write_guest_bytes(at(SV_PARAMS, kParamSubtitle), "Match record", 13);
    call(ctx, "cellRtcGetCurrentTick", {tick});
    // The current time in UTC becomes the save's detail text. The parameters have to be complete
    // before the save starts, because f_save_stat only hands over their address.
    call(ctx, "cellRtcFormatRfc3339", {detail, tick, 0});
    fill_set_buf();
    uint32_t dir = text(T_DIR, kRecordSave);
    set_word(SW_FILE_STEP, 0);
    // Both callbacks run inside this call, so the record and its run count are settled once it
    // returns.
    uint32_t saved =
        call32(ctx, "cellSaveDataAutoSave2", {0, dir, 0, at(SV_SET_BUF), kOpdSaveStat, kOpdSaveFile, 0, 0});
    set_word(SW_FILE_STEP, 0);
    // Cleared so that a load that never reaches its last callback cannot match by an older count.
    set_word(SW_LOADED_BYTES, 0);
    uint32_t loaded =
        call32(ctx, "cellSaveDataAutoLoad2", {0, dir, 0, at(SV_SET_BUF), kOpdLoadStat, kOpdLoadFile, 0, 0});
    uint32_t run = vm_read32(at(SV_RECORD, 4));
    // The read-back must agree in size, magic and run count with what f_save_file wrote.
    bool same = word(SW_LOADED_BYTES) == kRecordBytes && vm_read32(at(SV_LOADED)) == kSaveMagic &&
                vm_read32(at(SV_LOADED, 4)) == run;
    char line[128];
    if (saved == 0 && loaded == 0 && same)
        std::snprintf(line, sizeof line, "save data %s written (run %u)", kRecordSave, run);
    else
        std::snprintf(line, sizeof line, "save data %s failed (save 0x%08X, load 0x%08X, read back %s)",
                      kRecordSave, saved, loaded, same ? "same" : "different");
    say(ctx, line);
}

void title_video_out(PpuContext* ctx) {
    uint32_t state = at(SV_OUT, 0x1A0), size = at(SV_OUT, 0x1C0);
    call(ctx, "cellVideoOutGetState", {0, 0, state});
    // The display mode starts at byte 8 of the state: the resolution id is its first byte and the
    // aspect its fourth.
    uint32_t id = vm_read8(state + 8), aspect = vm_read8(state + 11);
    call(ctx, "cellVideoOutGetResolution", {id, size});
    char line[64];
    // The width is the high half of the word and the height the low half: 0x050002D0 prints as
    // 1280x720.
    std::snprintf(line, sizeof line, "video out %ux%u %s", vm_read32(size) >> 16, vm_read32(size) & 0xFFFF,
                  aspect == 1 ? "4:3" : "16:9");
    say(ctx, line);
}

bool title_resc_flips() {
    return word(SW_RESC) != 0;
}

void title_resc_start(PpuContext* ctx) {
    uint32_t config = at(SV_OUT, 0x1E0);
    for (uint32_t i = 0; i < kRescConfigBytes; i += 4)
        vm_write32(config + i, 0);
    // The library must be initialised before it accepts a display mode.
    call(ctx, "cellRescInit", {config});
    call(ctx, "cellRescSetDisplayMode", {kRescModeHd});
}

void title_resc_flip(PpuContext* ctx, uint32_t frame) {
    // Flips alternate between buffers 0 and 1: frame 6 shows buffer 0, frame 7 buffer 1.
    call(ctx, "cellRescSetConvertAndFlip", {frame & 1});
}

void title_save_end(PpuContext* ctx) {
    // The word is set at boot from the arguments, so title_content_boot has to run first.
    if (!word(SW_DELETE)) return;
    uint32_t answer = call32(ctx, "cellSaveDataDelete2", {0});
    char line[64];
    std::snprintf(line, sizeof line, "saves deleted (answer %u)", answer);
    say(ctx, line);
}

} // namespace title
