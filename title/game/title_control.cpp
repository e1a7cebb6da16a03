/*
 * Plays a fixed list of commands through files on the hard disk. On every eighth game clock tick
 * control_frame reads the state file, compares its state and seq with the current step and, on a
 * match, replaces the command file and moves one step on. Progress is kept in the control area's
 * words, which control_options sets from the arguments. The select screen is handled apart:
 * control_select_frame either holds it with the reader marked busy, or lets CROSS start practice.
 */
#include "title/game/title_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/word_block.h"

namespace title {

namespace {

using Words = WordBlock<kControlArea + CS_WORDS, ControlWord>;

constexpr uint32_t kOpenRead = 0, kOpenWrite = 1, kOpenCreate = 0x40, kOpenTruncate = 0x200;
constexpr uint32_t kFolderMode = 0777, kPollEvery = 8, kWaiterStack = 0x4000, kWaiterPriority = 1000;
constexpr uint16_t kCross = 0x4000;
constexpr char kFolder[] = "/dev_hdd0/ctl", kState[] = "/dev_hdd0/ctl/state.json",
               kCmd[] = "/dev_hdd0/ctl/cmd.json", kCmdTemp[] = "/dev_hdd0/ctl/cmd.json.tmp";
constexpr char kWaiterName[] = "reader_waiter";

// The script: each command once the state file shows `after` with the last seq, having shown
// `through` first (empty: nothing to see first).
struct Step {
    const char *through, *after, *command;
};
// The seq inside a command must be its index plus one, because control_frame compares the reported
// seq with the step index. So the second entry goes out once "fight" and then "idle" have been
// seen with seq 1.
constexpr Step kScript[] = {
    {"", "idle",
     R"({"seq": 1, "cmd": "fight", "match": "m-1", "env": {"QV_FIGHT": "3,17,20,1 life=10|10", "QV_NET_RESULT_FILE": "result.json"}})"},
    {"fight", "idle",
     R"({"seq": 2, "cmd": "fight", "match": "m-2", "env": {"QV_FIGHT": "5,8,6,1 life=10|10", "QV_NET_RESULT_FILE": "result.json"}})"},
    {"fight", "idle", R"({"seq": 3, "cmd": "practice"})"},
    {"", "practice", R"({"seq": 4, "cmd": "idle"})"},
    {"", "idle", R"({"seq": 5, "cmd": "quit"})"},
};
constexpr Step kPracticeScript[] = {{"", "idle", R"({"seq": 1, "cmd": "practice"})"}};
struct Script {
    const Step* steps;
    uint32_t count;
};
constexpr Script kScripts[] = {{kScript, sizeof kScript / sizeof kScript[0]},
                               {kPracticeScript, sizeof kPracticeScript / sizeof kPracticeScript[0]}};

uint32_t at(ControlSlot s, uint32_t offset = 0) {
    return kControlArea + s + offset;
}

uint32_t fs(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return low(library_call(ctx, nid_of(name), args));
}

// Slots lie 0x80 bytes apart, so a path and its terminator must fit in 128 bytes. Reusing a slot
// overwrites its text, which is why write_command takes slots 1 and 2 for the two names its rename
// needs together.
uint32_t path(uint32_t n, const char* text) {
    uint32_t where = at(CS_PATHS, 0x80 * n);
    write_guest_bytes(where, text, static_cast<uint32_t>(std::strlen(text)) + 1);
    return where;
}

// state.json's text, empty when there is none yet.
std::string read_state(PpuContext* ctx) {
    if (fs(ctx, "cellFsOpen", {path(0, kState), kOpenRead, at(CS_OUT), 0, 0}) != 0) return {};
    uint32_t fd = vm_read32(at(CS_OUT));
    bool ok = fs(ctx, "cellFsRead", {fd, at(CS_STATE), kControlStateBytes, at(CS_OUT, 8)}) == 0;
    fs(ctx, "cellFsClose", {fd});
    // A failed read counts as zero bytes, so the caller sees the same empty text as with no file.
    uint64_t n = ok ? vm_read64(at(CS_OUT, 8)) : 0;
    std::string text(static_cast<size_t>(n), '\0');
    for (uint32_t i = 0; i < n; i++)
        text[i] = static_cast<char>(vm_read8(at(CS_STATE, i)));
    return text;
}

// A member's value as the state file writes it: a number or a quoted word.
std::string member(const std::string& json, const char* key) {
    // The key matches with exactly one space after the colon: {"state": "idle", "seq": 2} gives
    // idle and 2, while a missing key gives an empty string.
    std::string k = std::string("\"") + key + "\": ";
    size_t p = json.find(k);
    if (p == std::string::npos) return {};
    p += k.size();
    if (p < json.size() && json[p] == '"') {
        size_t end = json.find('"', p + 1);
        return end == std::string::npos ? std::string() : json.substr(p + 1, end - p - 1);
    }
    size_t end = json.find_first_of(",}", p);
    return json.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

// cmd.json replaced whole, as a launcher does: a temporary file renamed over it.
bool write_command(PpuContext* ctx, const char* text) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    if (n > kControlCmdBytes) return false;
    write_guest_bytes(at(CS_CMD), text, n);
    uint32_t temp = path(1, kCmdTemp), target = path(2, kCmd);
    if (fs(ctx, "cellFsOpen", {temp, kOpenWrite | kOpenCreate | kOpenTruncate, at(CS_OUT), 0, 0}) != 0)
        return false;
    uint32_t fd = vm_read32(at(CS_OUT));
    // A short write counts as a failure too, so the rename is skipped and the previous cmd.json
    // stays whole.
    bool ok =
        fs(ctx, "cellFsWrite", {fd, at(CS_CMD), n, at(CS_OUT, 8)}) == 0 && vm_read64(at(CS_OUT, 8)) == n;
    fs(ctx, "cellFsClose", {fd});
    return ok && fs(ctx, "cellFsRename", {temp, target}) == 0;
}

void start_waiter(PpuContext* ctx) {
    if (Words::get(CW_WAITER)) return;
    Words::set(CW_WAITER, 1);
    // The count starts at 0, so the thread's wait blocks until something posts the semaphore.
    uint32_t sem = create(ctx, SC_SEMAPHORE_CREATE, at(CS_OUT, 16), {0, 0, 1});
    vm_write32(kReader + kReaderSemaphore, sem);
    uint32_t params = at(CS_THREAD), id = params + 8, name = at(CS_NAME);
    vm_write32(params, kOpdReaderWait);
    vm_write32(params + 4, 0);
    write_guest_bytes(name, kWaiterName, sizeof kWaiterName);
    // The semaphore id is passed as the thread's argument and arrives in r3 of f_reader_wait. The
    // create call stores a 64-bit thread id, read back for the start.
    system_call(ctx, SC_PPU_THREAD_CREATE, {id, params, sem, 0, kWaiterPriority, kWaiterStack, 0, name});
    system_call(ctx, SC_PPU_THREAD_START, {vm_read64(id)});
}

} // namespace

void control_options(const char* arg) {
    if (std::strcmp(arg, "ctl") == 0) Words::set(CW_ON, 1);
    if (std::strcmp(arg, "ctl=practice") == 0) {
        Words::set(CW_ON, 1);
        Words::set(CW_PRACTICE, 1);
    }
    if (std::strcmp(arg, "stuck=select") == 0) Words::set(CW_STUCK, 1);
}

bool control_starts_practice() {
    return Words::get(CW_PRACTICE) != 0;
}

void control_frame(PpuContext* ctx) {
    uint32_t step = Words::get(CW_STEP);
    const Script& script = kScripts[Words::get(CW_PRACTICE) ? 1 : 0];
    if (!Words::get(CW_ON) || step >= script.count || vm_read64(kGameClock) % kPollEvery != 0) return;
    // The result is ignored: step 0 may poll many times, and the folder then exists already.
    if (step == 0) fs(ctx, "cellFsMkdir", {path(0, kFolder), kFolderMode});
    std::string json = read_state(ctx);
    std::string state = member(json, "state"), seq = member(json, "seq");
    const Step& s = script.steps[step];
    // An absent seq parses as 0, which suits step 0, but the state must still read "idle" before
    // anything is sent.
    if (std::strtoul(seq.c_str(), nullptr, 10) != step) return;
    // Kept across polls, since "fight" and the later "idle" come from different reads of the file.
    if (*s.through && state == s.through) Words::set(CW_SAW, 1);
    if (state != s.after || (*s.through && !Words::get(CW_SAW))) return;
    // On failure the step stays as it is, so the same command is tried again at the next poll.
    if (!write_command(ctx, s.command)) return;
    Words::set(CW_STEP, step + 1);
    Words::set(CW_SAW, 0);
}

bool control_select_frame(PpuContext* ctx, const uint16_t edge[2]) {
    if (Words::get(CW_STUCK)) {
        start_waiter(ctx);
        // Written again on each held frame, so the phase is back at menu building whatever changed
        // it in between.
        vm_write32(kReader + kReaderBusy, 1);
        vm_write32(kFightPhase, kMenuBuildPhase);
        return true;
    }
    // Practice has no versus picks: CROSS on its select screen starts it.
    if (vm_read32(kFightGameType) != kGameTypePractice || vm_read32(kFightPhase) != kMenuSelectPhase ||
        !(edge[0] & kCross))
        return false;
    practice_fight_enter();
    return true;
}

void f_reader_wait(PpuContext* ctx) {
    system_call(ctx, SC_SEMAPHORE_WAIT, {low(ctx->gpr[3]), 0});
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

} // namespace title
