// The title's files: its roster and stage from the disc through the file library and the kernel's
// file calls, its match record on the hard disk, and a system module it loads and lets go.
#include <cstdio>
#include <cstring>
#include <string>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

// Guest memory of the steps, inside kFileArea.
enum FileSlot : uint32_t {
    FS_OUT = 0x000,       // descriptors and 64-bit counts: 8 bytes each
    FS_DONE = 0x080,      // what the stage's completion saw: calls, error, count
    FS_PATH = 0x100,      // two path texts, 0x200 apart
    FS_ROSTER = 0x1000,
    FS_ROSTER_AGAIN = 0x1200,
    FS_STAGE = 0x2000,
    FS_RECORD = 0x3000,   // 0x100 bytes each: stat, folder entry, request, match record
    FS_ENTRY = 0x3100,
    FS_REQUEST = 0x3200,
    FS_SAVE = 0x3300,
    FS_OPTION = 0x3400,
    FS_LIST = 0x3500,
    FS_IDS = 0x3600,
    FS_TITLE = 0x3700,
};
constexpr uint32_t at(FileSlot s, uint32_t offset = 0) { return kFileArea + s + offset; }

constexpr uint32_t kOpenWrite = 1, kOpenCreate = 0x40, kOpenTruncate = 0x200;
constexpr uint32_t kSeekSet = 0, kSeekEnd = 2;
constexpr uint32_t kDirentName = 2;
constexpr uint32_t kModuleStart = 1, kModuleResult = 2;
constexpr uint64_t kOptionSize = 0x20, kListSize = 0x20, kListWanted = 2, kListCapacity = 16;

enum ModuleCall : uint32_t {
    SC_GAME_GET_TITLE_ID = 30,
    SC_PRX_LOAD_MODULE = 480,
    SC_PRX_START_MODULE = 481,
    SC_PRX_STOP_MODULE = 482,
    SC_PRX_UNLOAD_MODULE = 483,
    SC_PRX_GET_MODULE_LIST = 494,
    SC_FS_OPEN = 801,
    SC_FS_READ = 802,
    SC_FS_CLOSE = 804,
    SC_FS_LSEEK = 818,
};

uint32_t fs(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return low(library_call(ctx, nid_of(name), args));
}

// A guest text in path slot `n`.
uint32_t path(uint32_t n, const std::string& text) {
    uint32_t where = at(FS_PATH, 0x200 * n);
    write_guest_bytes(where, text.c_str(), static_cast<uint32_t>(text.size()) + 1);
    return where;
}

uint32_t sum_bytes(uint32_t from, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += vm_read8(from + i);
    return sum;
}

// The roster at `buffer`: right magic, count and checksum, and the fighters the title expects.
uint32_t roster_fighters(uint32_t buffer) {
    if (vm_read32(buffer) != kRosterMagic || vm_read32(buffer + 4) != kRosterCount) return 0;
    uint32_t end = 8 + kRosterRecordBytes * kRosterCount;
    if (vm_read32(buffer + end) != sum_bytes(buffer, end)) return 0;
    for (uint32_t i = 0; i < kRosterCount; i++) {
        char name[kRosterNameBytes + 1];
        read_guest_string(buffer + 8 + kRosterRecordBytes * i, name, sizeof name);
        if (std::strcmp(name, kRoster[i].name) != 0 || vm_read32(buffer + 8 + kRosterRecordBytes * i + 12) != kRoster[i].hp)
            return 0;
    }
    return kRosterCount;
}

// The roster as the title's first file: opened, examined, read whole.
bool read_roster(PpuContext* ctx) {
    if (fs(ctx, "cellFsOpen", {path(0, kRosterPath), 0, at(FS_OUT)}) != 0) return false;
    uint32_t fd = vm_read32(at(FS_OUT));
    bool ok = fd == 3 && fs(ctx, "cellFsFstat", {fd, at(FS_RECORD)}) == 0 &&
              vm_read64(at(FS_RECORD, 36)) == kRosterBytes &&
              tools_call(ctx, title_file_read, {fd, at(FS_ROSTER), kRosterBytes, at(FS_OUT, 8)}) == 0 &&
              vm_read64(at(FS_OUT, 8)) == kRosterBytes;
    fs(ctx, "cellFsClose", {fd});
    uint32_t fighters = ok ? roster_fighters(at(FS_ROSTER)) : 0;
    set_result(RES_ROSTER_FIGHTERS, fighters);
    return fighters == kRosterCount;
}

// The stage under its other-case name: its size by a seek to the end, then a window of it read
// asynchronously, the completion a guest function.
bool read_stage(PpuContext* ctx) {
    if (tools_call(ctx, title_file_open, {path(0, kStagePath), 0, at(FS_OUT)}) != 0) return false;
    uint32_t fd = vm_read32(at(FS_OUT));
    bool ok = tools_call(ctx, title_file_seek, {fd, 0, kSeekEnd, at(FS_OUT, 8)}) == 0 && vm_read64(at(FS_OUT, 8)) == kStageBytes &&
              tools_call(ctx, title_file_seek, {fd, 0, kSeekSet, at(FS_OUT, 8)}) == 0;
    vm_write32(at(FS_REQUEST), fd);
    vm_write64(at(FS_REQUEST, 8), kStageWindow);
    vm_write32(at(FS_REQUEST, 16), at(FS_STAGE));
    vm_write64(at(FS_REQUEST, 24), kStageWindowBytes);
    vm_write32(at(FS_DONE), 0);
    ok = ok && fs(ctx, "cellFsAioRead", {at(FS_REQUEST), at(FS_OUT, 16), kOpdStageLoaded}) == 0;
    tools_call(ctx, title_file_close, {fd});
    ok = ok && vm_read32(at(FS_DONE)) == 1 && vm_read32(at(FS_DONE, 4)) == 0 &&
         vm_read32(at(FS_DONE, 8)) == kStageWindowBytes;
    // The window is a stored pack: unpacked beside itself, byte for byte.
    ok = ok && tools_call(ctx, title_inflate, {at(FS_STAGE, kStageWindowBytes), kStageWindowBytes, kStageWindowBytes,
                                               at(FS_STAGE)}) == 1;
    for (uint32_t i = 0; ok && i < kStageWindowBytes; i++)
        ok = vm_read8(at(FS_STAGE, i)) == stage_byte(kStageWindow + i) &&
             vm_read8(at(FS_STAGE, kStageWindowBytes + i)) == stage_byte(kStageWindow + i);
    return ok;
}

// The data folder lists both files.
bool list_data(PpuContext* ctx) {
    if (fs(ctx, "cellFsOpendir", {path(0, kDataFolder), at(FS_OUT)}) != 0) return false;
    uint32_t dir = vm_read32(at(FS_OUT));
    bool roster = false, stage = false;
    while (fs(ctx, "cellFsReaddir", {dir, at(FS_ENTRY), at(FS_OUT, 8)}) == 0 && vm_read64(at(FS_OUT, 8)) != 0) {
        char name[64];
        read_guest_string(at(FS_ENTRY, kDirentName), name, sizeof name);
        roster = roster || std::strcmp(name, "fighters.bin") == 0;
        stage = stage || std::strcmp(name, "stage01.pak") == 0;
    }
    fs(ctx, "cellFsClosedir", {dir});
    return roster && stage;
}

// The roster's fighter records again, through the kernel's own file calls.
bool read_roster_by_kernel(PpuContext* ctx) {
    if (kernel_result(system_call(ctx, SC_FS_OPEN, {path(0, kRosterPath), 0, at(FS_OUT)})) != 0) return false;
    uint32_t fd = vm_read32(at(FS_OUT)), records = kRosterRecordBytes * kRosterCount;
    bool ok = kernel_result(system_call(ctx, SC_FS_LSEEK, {fd, 8, kSeekSet, at(FS_OUT, 8)})) == 0 &&
              vm_read64(at(FS_OUT, 8)) == 8 &&
              kernel_result(system_call(ctx, SC_FS_READ, {fd, at(FS_ROSTER_AGAIN), records, at(FS_OUT, 16)})) == 0 &&
              vm_read64(at(FS_OUT, 16)) == records;
    ok = kernel_result(system_call(ctx, SC_FS_CLOSE, {fd})) == 0 && ok;
    for (uint32_t i = 0; ok && i < records; i++) ok = vm_read8(at(FS_ROSTER_AGAIN, i)) == vm_read8(at(FS_ROSTER, 8 + i));
    return ok;
}

// The match record's run count, 0 when there is none yet.
uint32_t record_count(PpuContext* ctx, uint32_t record) {
    if (fs(ctx, "cellFsOpen", {record, 0, at(FS_OUT)}) != 0) return 0;
    uint32_t fd = vm_read32(at(FS_OUT));
    vm_write32(at(FS_SAVE), 0);
    bool read = fs(ctx, "cellFsRead", {fd, at(FS_SAVE), kSaveBytes, at(FS_OUT, 8)}) == 0 &&
                vm_read64(at(FS_OUT, 8)) == kSaveBytes;
    fs(ctx, "cellFsClose", {fd});
    return read && vm_read32(at(FS_SAVE)) == kSaveMagic ? vm_read32(at(FS_SAVE, 4)) : 0;
}

// A system module's life: loaded, started, listed, stopped and unloaded.
bool module_life(PpuContext* ctx) {
    write_guest_bytes(at(FS_PATH), kModulePath, static_cast<uint32_t>(std::strlen(kModulePath)) + 1);
    uint32_t id = low(system_call(ctx, SC_PRX_LOAD_MODULE, {at(FS_PATH), 0}));
    if (id >> 24 != 0x23) return false;
    auto option = [&](uint32_t command) {
        for (uint32_t i = 0; i < 0x28; i += 8) vm_write64(at(FS_OPTION, i), 0);
        vm_write64(at(FS_OPTION), kOptionSize);
        vm_write8(at(FS_OPTION, 15), static_cast<uint8_t>(command));
        return at(FS_OPTION);
    };
    bool ok = kernel_result(system_call(ctx, SC_PRX_START_MODULE, {id, 0, option(kModuleStart)})) == 0 &&
              kernel_result(system_call(ctx, SC_PRX_START_MODULE, {id, 0, option(kModuleResult)})) == 0;
    vm_write64(at(FS_LIST), kListSize);
    vm_write32(at(FS_LIST, 12), kListCapacity);
    vm_write32(at(FS_LIST, 20), at(FS_IDS));
    ok = ok && kernel_result(system_call(ctx, SC_PRX_GET_MODULE_LIST, {kListWanted, at(FS_LIST)})) == 0;
    bool listed = false;
    for (uint32_t i = 0; ok && i < vm_read32(at(FS_LIST, 16)); i++) listed = listed || vm_read32(at(FS_IDS, 4 * i)) == id;
    ok = ok && listed && kernel_result(system_call(ctx, SC_PRX_STOP_MODULE, {id, 0, option(kModuleStart)})) == 0 &&
         kernel_result(system_call(ctx, SC_PRX_STOP_MODULE, {id, 0, option(kModuleResult)})) == 0;
    return kernel_result(system_call(ctx, SC_PRX_UNLOAD_MODULE, {id})) == 0 && ok;
}

} // namespace

// r3 request, r4 error, r5 id, r6 count: the stage window has arrived.
void f_stage_loaded(PpuContext* ctx) {
    vm_write32(at(FS_DONE), vm_read32(at(FS_DONE)) + 1);
    vm_write32(at(FS_DONE, 4), low(ctx->gpr[4]));
    vm_write32(at(FS_DONE, 8), low(ctx->gpr[6]));
    ctx->gpr[3] = 0;
}

void use_files(PpuContext* ctx) {
    bool ok = read_roster(ctx);
    ok = read_stage(ctx) && ok;
    ok = list_data(ctx) && ok;
    set_result(RES_FILES_OK, read_roster_by_kernel(ctx) && ok);
}

// The record is written beside the old one and renamed over it, so a failed write leaves the old
// record whole.
void keep_match_record(PpuContext* ctx) {
    std::string folder = kSaveFolder;
    fs(ctx, "cellFsMkdir", {path(0, folder), 0777});
    uint32_t record = path(0, folder + "/record.dat"), temp = path(1, folder + "/record.tmp");
    uint32_t run = record_count(ctx, record) + 1;
    bool ok = fs(ctx, "cellFsOpen", {temp, kOpenWrite | kOpenCreate | kOpenTruncate, at(FS_OUT)}) == 0;
    uint32_t fd = vm_read32(at(FS_OUT));
    vm_write32(at(FS_SAVE), kSaveMagic);
    vm_write32(at(FS_SAVE, 4), run);
    ok = ok && fs(ctx, "cellFsWrite", {fd, at(FS_SAVE), kSaveBytes, at(FS_OUT, 8)}) == 0 &&
         vm_read64(at(FS_OUT, 8)) == kSaveBytes;
    if (fd) fs(ctx, "cellFsClose", {fd});
    ok = ok && fs(ctx, "cellFsRename", {temp, record}) == 0 && record_count(ctx, record) == run;
    set_result(RES_SAVE_COUNT, ok ? run : 0);
    set_result(RES_SAVE_OK, ok);
    if (!ok) return;
    char line[64];
    std::snprintf(line, sizeof line, "Lantern Clash: save #%u written\n", run);
    console_print(ctx, line);
}

void use_system_module(PpuContext* ctx) {
    set_result(RES_PRX_OK, module_life(ctx));
    // The title id comes from the process's settings; the line says what the kernel answered.
    uint32_t answer = kernel_result(system_call(ctx, SC_GAME_GET_TITLE_ID, {at(FS_TITLE)}));
    char id[16], line[80];
    read_guest_string(at(FS_TITLE, 1), id, sizeof id);
    if (answer == 0)
        std::snprintf(line, sizeof line, "Lantern Clash: title id %s\n", id);
    else
        std::snprintf(line, sizeof line, "Lantern Clash: no title id (0x%08X)\n", answer);
    console_print(ctx, line);
}

} // namespace title
