// cellSaveData's entry points: the List, Fixed, Auto and UserAuto flows over the runner.
#include "libs/cellSaveData.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libs/dir_chain.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/savedata_scratch.h"
#include "libs/savedata_store.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/env.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
// Each record size ends right after its last field: the word at 36 ends at 40 and the prefix word
// at 8 ends at 12, so one check of the whole record covers the reads made later.
constexpr uint32_t kSetBufBytes = 40, kSetListBytes = 12;
constexpr uint32_t kSetBufSize = 32, kSetBufBuffer = 36, kSetListPrefix = 8;
// Longer than a folder name may be, so a guest name of 40 characters is still too long once read
// and usable_name refuses it, instead of it being cut to a valid but different name.
constexpr size_t kPickedMax = 63;
// The logged window covers twelve doublewords, from SP+48 to SP+136; the default offset of 112 is
// its ninth line (48 + 8 * 8).
constexpr uint32_t kArg9Default = 112, kArg9WindowFirst = 48, kArg9WindowLines = 12;
constexpr uint32_t kErrDialogMax = 2;

// The folder-name rule of every flow: 1 to 31 characters, no separator, not "." or "..".
bool usable_name(const char* name) {
    return dir_name_is_leaf(name) && std::strlen(name) <= SAVE_NAME_MAX;
}

bool set_buf_ok(uint32_t set_buf) {
    return hle_record_ok(set_buf, kSetBufBytes);
}

// Yields an empty prefix when the record fails the check, so the result can be used without a
// test.
std::string prefix_of(uint32_t set_list) {
    char prefix[SAVE_NAME_MAX + 1] = "";
    if (hle_record_ok(set_list, kSetListBytes))
        guest_read_text(vm_read32(set_list + kSetListPrefix), prefix, sizeof prefix);
    return prefix;
}

// On success *out holds exactly `capacity` entries, however many folders were found, and callers
// clamp *found before they index or copy. A failed allocation returns false with *found untouched;
// both callers turn that into SAVEDATA_E_NOMEM.
bool list_folders(const std::string& prefix, uint32_t capacity, std::vector<SaveFolderName>* out,
                  uint32_t* found) {
    try {
        out->assign(capacity, SaveFolderName{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    *found = savedata_list_folders(prefix.c_str(), out->data(), capacity);
    return true;
}

// The caller must have clamped count to the size of names and to the room at the guest address;
// nothing is checked here.
void copy_entries(uint32_t at, const std::vector<SaveFolderName>& names, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        uint32_t e = at + i * SAVE_FOLDER_ENTRY_BYTES;
        // Writes the full entry and pads the bytes past the name field with zeros, so nothing left
        // over in guest memory shows up as part of an entry.
        for (uint32_t b = 0; b < SAVE_FOLDER_ENTRY_BYTES; b++)
            hle_store_u8(e + b, b < sizeof names[i].name ? static_cast<uint8_t>(names[i].name[b]) : 0);
    }
}

std::string guest_name(uint32_t at) {
    char name[kPickedMax + 1] = "";
    guest_read_text(at, name, sizeof name);
    return name;
}

// Logs the reason and hands the code back, so that each refusal in savedata_fixed is a single
// return statement.
uint32_t fixed_fail(const char* message, uint32_t code) {
    std::printf("[cellSaveData] %s: %s (rc=0x%08X)\n", "savedata_fixed", message, code);
    return code;
}

// The shared end of the Auto and UserAuto entry points. There is no choosing callback here: the
// folder name comes from the caller, is checked, and goes straight to the runner.
uint32_t auto_flow(bool save, const char* label, uint32_t version, const char* dir, const SaveCallbacks& cb) {
    std::printf("[cellSaveData] %s(version=%u, dir='%s')\n", label, version, dir ? dir : "<null>");
    if (!set_buf_ok(cb.set_buf) || !cb.func_stat || !dir) return SAVEDATA_E_PARAM;
    if (!usable_name(dir)) {
        std::printf("[cellSaveData] %s: unusable dirName '%s'\n", label, dir);
        return SAVEDATA_E_PARAM;
    }
    // Held for the whole callback run, because the argument blocks live in one shared scratch
    // region. The mutex is recursive, so a guest callback that enters a save function again on the
    // same thread does not deadlock.
    Lock hold(savedata_protocol_lock());
    uint32_t rc = savedata_run_callbacks(dir, save, cb);
    // Parsed as (!save && rc == NODATA) ? 0 : rc, so a save still reports SAVEDATA_E_NODATA. The
    // List and Fixed flows return the runner's code unchanged.
    return !save && rc == SAVEDATA_E_NODATA ? 0 : rc;
}

// A guest dirName: a guest address, never a host pointer.
uint64_t auto_handler(bool save, const char* label, uint64_t version, uint64_t dir, const SaveCallbacks& cb) {
    // The string must outlive the call below, which receives a pointer into it.
    std::string name = guest_name(hle_u32(dir));
    // A guest address of 0 becomes a null pointer, which auto_flow logs as <null> and refuses with
    // SAVEDATA_E_PARAM.
    return auto_flow(save, label, hle_u32(version), hle_u32(dir) ? name.c_str() : nullptr, cb);
}

uint32_t stack_offset() {
    // Read once, on the first call; later changes to the environment have no effect. Base 0 lets
    // the value be written as 112 or 0x70, and text without a leading number gives 0.
    static const uint32_t offset = [] {
        const char* text = env_get("PS3_SAVEDATA_ARG9_OFF");
        return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : kArg9Default;
    }();
    return offset;
}

} // namespace

uint32_t savedata_auto(bool save, uint32_t version, const char* dir, const SaveCallbacks& cb) {
    return auto_flow(save, save ? "AutoSave" : "AutoLoad", version, dir, cb);
}

// Lists the folders, lets funcList choose one through guest blocks, then runs the stat and file
// callbacks on the choice. The game supplies the buffer for the folder list, so its address, its
// size and its entry limit all bound what is copied.
uint32_t savedata_list(bool save, uint32_t version, uint32_t set_list, uint32_t func_list,
                       const SaveCallbacks& cb) {
    std::printf("[cellSaveData] %s(version=%u)\n", save ? "ListSave2" : "ListLoad2", version);
    if (!func_list || !set_buf_ok(cb.set_buf) || !hle_record_ok(set_list, kSetListBytes) || !cb.func_stat)
        return SAVEDATA_E_PARAM;
    // Taken before the scratch region is reset and kept until the runner returns, as
    // savedata_run_callbacks requires.
    Lock hold(savedata_protocol_lock());
    uint32_t list_max = vm_read32(cb.set_buf);
    // A limit of 0 still searches for up to SAVEDATA_LIST_MAX folders, which keeps names[0]
    // available as the fallback below, although no entry is copied to the game. A limit of 5000 is
    // cut to 2048.
    uint32_t n = list_max ? list_max : SAVEDATA_LIST_MAX;
    if (n > SAVEDATA_LIST_MAX) n = SAVEDATA_LIST_MAX;
    std::vector<SaveFolderName> names;
    uint32_t found = 0;
    if (!list_folders(prefix_of(set_list), n, &names, &found)) return SAVEDATA_E_NOMEM;
    // The number found may exceed the vector: 300 found with n = 100 gives 100.
    uint32_t dir_num = found < n ? found : n;
    // Must come before the carves: it starts the region afresh for this flow's blocks.
    savedata_scratch_reset();
    uint32_t result = savedata_carve(SAVEDATA_RESULT_BYTES), get = savedata_carve(SAVEDATA_LIST_GET_BYTES),
             set = savedata_carve(SAVEDATA_LIST_SET_BYTES);
    if (!result || !get || !set) return SAVEDATA_E_CBRESULT;
    uint32_t buffer = vm_read32(cb.set_buf + kSetBufBuffer), buf_size = vm_read32(cb.set_buf + kSetBufSize);
    // The smallest bound wins: 10 folders, a buffer with room for 4 entries and a limit of 8 give
    // 4. A missing or out-of-range buffer gives 0, and copy_entries then writes nothing.
    uint32_t copy = dir_num;
    if (copy > buf_size / SAVE_FOLDER_ENTRY_BYTES) copy = buf_size / SAVE_FOLDER_ENTRY_BYTES;
    if (copy > list_max) copy = list_max;
    if (!buffer || !vm_in_guest_space(buffer, uint64_t{copy} * SAVE_FOLDER_ENTRY_BYTES)) copy = 0;
    copy_entries(buffer, names, copy);
    hle_store_be32(result + SAVEDATA_RESULT_USERDATA, cb.userdata);
    // The get block opens with the folder count, the number of entries really copied, and the
    // list's address, which is 0 when nothing was copied.
    hle_store_be32(get, dir_num);
    hle_store_be32(get + 4, copy);
    hle_store_be32(get + 8, copy ? buffer : 0);
    std::printf("[cellSaveData] dispatching %s OPD=0x%08X (dirNum=%u listed=%u)%c", "funcList", func_list,
                dir_num, copy, '\n');
    // The guest answers through memory: its verdict is in the result block and its choice in the
    // set block, so both are read only after this call.
    guest_call(func_list, result, get, set, 0, 0, 0, 0, 0);
    // Read as signed because failures are negative.
    int32_t rc = static_cast<int32_t>(vm_read32(result));
    uint32_t focus = vm_read32(set + 4), fixed_num = vm_read32(set + 8), fixed = vm_read32(set + 12);
    uint32_t new_data = vm_read32(set + 16);
    // The new-data record is optional. Its second word is the address of the folder name, and a
    // record that fails the check counts as no new name.
    std::string new_name = hle_record_ok(new_data, 8) ? guest_name(vm_read32(new_data + 4)) : "";
    // A fixed list counts only with both a non-zero number and an address; only its first entry is
    // used.
    bool has_fixed = fixed_num && fixed;
    std::string name;
    // Taken together, the branches rank the choices the same way for saves and loads: a fixed
    // entry first, then the new-data name, then the focused name.
    if (save && !new_name.empty() && !has_fixed)
        name = new_name;
    else if (has_fixed)
        name = guest_name(fixed);
    else if (!new_name.empty())
        name = new_name;
    else
        name = guest_name(focus);
    std::printf("[cellSaveData] %s returned cbResult.result=%d fixed=%u newData=%s -> '%s'%c", "funcList", rc,
                fixed_num, new_name.empty() ? "no" : "yes", name.c_str(), '\n');
    // Tested after the log line, so a refused choice still appears in the log.
    if (rc < 0) return SAVEDATA_E_CBRESULT;
    // With no choice made, the first folder found is taken. The vector has at least one entry here
    // because n is never 0.
    if (name.empty() && found) name = names[0].name;
    if (name.empty()) return SAVEDATA_E_NODATA;
    // The name comes from guest memory and is about to select a folder, so it must pass the same
    // rule as a name given to the Auto flow.
    if (!usable_name(name.c_str())) {
        std::printf("[cellSaveData] funcList set an unusable dirName '%s'\n", name.c_str());
        return SAVEDATA_E_PARAM;
    }
    return savedata_run_callbacks(name.c_str(), save, cb);
}

// Like the List flow, but funcFixed names the folder without a fallback, and the folder list is
// carved from scratch memory instead of using the game's buffer.
uint32_t savedata_fixed(bool save, uint32_t set_list, uint32_t func_fixed, const SaveCallbacks& cb) {
    if (!hle_record_ok(set_list, kSetListBytes) || !set_buf_ok(cb.set_buf) || !func_fixed)
        return fixed_fail("setList/setBuf/funcFixed is NULL", SAVEDATA_E_PARAM);
    if (!savedata_guest_calls_ready()) return fixed_fail("no guest caller installed", SAVEDATA_E_NOMEM);
    uint32_t list_max = vm_read32(cb.set_buf);
    // An oversized limit is an error here, where savedata_list clamps it; exactly 2048 is
    // accepted.
    if (list_max > SAVEDATA_LIST_MAX)
        return fixed_fail("dirListMax over CELL_SAVEDATA_DIRLIST_MAX", SAVEDATA_E_PARAM);
    Lock hold(savedata_protocol_lock());
    std::string prefix = prefix_of(set_list);
    std::vector<SaveFolderName> names;
    uint32_t found = 0;
    // Searches with the full capacity, not list_max, so the count given to the game is not cut to
    // its limit: 10 folders with a limit of 4 report 10 found and 4 listed.
    if (!list_folders(prefix, SAVEDATA_LIST_MAX, &names, &found)) return SAVEDATA_E_NOMEM;
    uint32_t listed = found < list_max ? found : list_max;
    savedata_scratch_reset();
    uint32_t result = savedata_carve(SAVEDATA_RESULT_BYTES), get = savedata_carve(SAVEDATA_FIXED_GET_BYTES),
             set = savedata_carve(SAVEDATA_FIXED_SET_BYTES);
    // With nothing to list there is no carve, and a list address of 0 is then valid; the next
    // check treats 0 as a failure only when listed is non-zero.
    uint32_t copy = listed ? savedata_carve(listed * SAVE_FOLDER_ENTRY_BYTES) : 0;
    if (!result || !get || !set || (listed && !copy)) return SAVEDATA_E_NOMEM;
    copy_entries(copy, names, listed);
    hle_store_be32(result + SAVEDATA_RESULT_USERDATA, cb.userdata);
    hle_store_be32(get, found);
    hle_store_be32(get + 4, listed);
    hle_store_be32(get + 8, copy);
    guest_call(func_fixed, result, get, set, 0, 0, 0, 0, 0);
    int32_t rc = static_cast<int32_t>(vm_read32(result));
    // Results 1 and 2 end the operation successfully without the stat or file callbacks.
    if (rc == 1 || rc == 2) return 0;
    if (rc == 0) {
        // Checked only now, because a funcFixed that ends the operation itself never needs
        // funcStat.
        if (!cb.func_stat) return fixed_fail("funcStat is NULL", SAVEDATA_E_PARAM);
        // The set block holds the address of the folder name at 0 and the option at 8, which must
        // be 0 or 1.
        uint32_t dir = vm_read32(set), option = vm_read32(set + 8);
        if (!dir || option >= 2)
            return fixed_fail("funcFixed set no dirName, or an out-of-range option", SAVEDATA_E_PARAM);
        // One character more than the limit plus the terminator, so a name of 32 characters is
        // seen as too long and refused instead of being shortened to 31.
        char name[SAVE_NAME_MAX + 2];
        guest_read_text(dir, name, sizeof name);
        if (!usable_name(name)) return fixed_fail("funcFixed set an unusable dirName", SAVEDATA_E_PARAM);
        std::printf("[cellSaveData] %s: proceeding with dir='%s' (%u listed)\n", "savedata_fixed", name,
                    listed);
        // funcFixed may have replaced the userdata word in its result block; the copy carries that
        // value on to the later callbacks and leaves the caller's record alone.
        SaveCallbacks next = cb;
        next.userdata = vm_read32(result + SAVEDATA_RESULT_USERDATA);
        return savedata_run_callbacks(name, save, next);
    }
    // Search prefix and root are logged because the game's verdict often depends on which folders
    // it was shown.
    std::printf("[cellSaveData] savedata_fixed: cbresult=%d listed=%u/%u prefix='%s' root='%s'\n", rc, listed,
                found, prefix.c_str(), savedata_resolve_root());
    // The verdicts differ only in the log text. A result of -4, for example, logs ERR_NODATA, yet
    // the game receives SAVEDATA_E_CBRESULT as for the others.
    const char* message = rc == -5   ? "funcFixed: ERR_INVALID"
                          : rc == -4 ? "funcFixed: ERR_NODATA -- it found nothing it wanted in our dirList"
                          : rc == -3 ? "funcFixed: ERR_BROKEN"
                          : rc == -2 ? "funcFixed: ERR_FAILURE"
                          : rc == -1 ? "funcFixed: ERR_NOSPACE"
                                     : "funcFixed returned an unknown cbresult";
    return fixed_fail(message, SAVEDATA_E_CBRESULT);
}

// Fetches an argument that did not fit into r3 to r10 from the caller's stack, at the offset given
// by stack_offset.
uint32_t savedata_read_stack_userdata(uint32_t sp) {
    static std::once_flag shown;
    uint32_t offset = stack_offset();
    // The window is printed for the first call in the process only; the marked line shows which
    // slot is in use, as a help in choosing another offset.
    std::call_once(shown, [&] {
        std::printf("[cellSaveData] caller SP=0x%08X param-save-area window:\n", sp);
        for (uint32_t i = 0; i < kArg9WindowLines; i++) {
            uint32_t off = kArg9WindowFirst + 8 * i;
            // Two big-endian words joined into one doubleword, the high half at the lower address.
            uint64_t v = uint64_t{vm_read32(sp + off)} << 32 | vm_read32(sp + off + 4);
            std::printf("    SP+%3u = 0x%016llX%s\n", off, static_cast<unsigned long long>(v),
                        off == offset ? "   <- taking as arg9 (userdata)" : "");
        }
    });
    // The low half of the big-endian doubleword: with the default offset of 112 this reads SP+116.
    return vm_read32(sp + offset + 4);
}

uint64_t cellSaveDataAutoSave2(HLE_ARGS) {
    std::printf("[cellSaveData] AutoSave2(version=%u, dir='%s')\n", hle_u32(r3),
                guest_name(hle_u32(r4)).c_str());
    // The braces follow the field order of SaveCallbacks: set_buf, func_stat, func_file, userdata.
    // The error-dialog argument in r5 and the container in r9 are not used.
    return auto_handler(true, "AutoSave", r3, r4, {hle_u32(r6), hle_u32(r7), hle_u32(r8), hle_u32(r10)});
}
uint64_t cellSaveDataAutoLoad2(HLE_ARGS) {
    return auto_handler(false, "AutoLoad2", r3, r4, {hle_u32(r6), hle_u32(r7), hle_u32(r8), hle_u32(r10)});
}
uint64_t cellSaveDataAutoSave(HLE_ARGS) {
    return auto_handler(true, "AutoSave", r3, r4, {hle_u32(r6), hle_u32(r7), hle_u32(r8), hle_u32(r10)});
}
uint64_t cellSaveDataAutoLoad(HLE_ARGS) {
    return auto_handler(false, "AutoLoad", r3, r4, {hle_u32(r6), hle_u32(r7), hle_u32(r8), hle_u32(r10)});
}
uint64_t cellSaveDataListSave2(HLE_ARGS) {
    // setBuf comes before funcList in the registers, so r5 goes into the callback record while r6
    // is passed on its own.
    return savedata_list(true, hle_u32(r3), hle_u32(r4), hle_u32(r6),
                         {hle_u32(r5), hle_u32(r7), hle_u32(r8), hle_u32(r10)});
}
uint64_t cellSaveDataListLoad2(HLE_ARGS) {
    return savedata_list(false, hle_u32(r3), hle_u32(r4), hle_u32(r6),
                         {hle_u32(r5), hle_u32(r7), hle_u32(r8), hle_u32(r10)});
}
uint64_t cellSaveDataListSave(HLE_ARGS) {
    // Same register row as ListSave2, except that r10 is not read and the callbacks get a userdata
    // of 0.
    return savedata_list(true, hle_u32(r3), hle_u32(r4), hle_u32(r6),
                         {hle_u32(r5), hle_u32(r7), hle_u32(r8), 0});
}
uint64_t cellSaveDataListLoad(HLE_ARGS) {
    return savedata_list(false, hle_u32(r3), hle_u32(r4), hle_u32(r6),
                         {hle_u32(r5), hle_u32(r7), hle_u32(r8), 0});
}
uint64_t cellSaveDataFixedSave2(HLE_ARGS) {
    std::printf("[cellSaveData] FixedSave2(version=%u)\n", hle_u32(r3));
    // The version is only logged; savedata_fixed takes none.
    return savedata_fixed(true, hle_u32(r4), hle_u32(r6),
                          {hle_u32(r5), hle_u32(r7), hle_u32(r8), hle_u32(r10)});
}
uint64_t cellSaveDataFixedLoad2(HLE_ARGS) {
    std::printf("[cellSaveData] FixedLoad2(version=%u)\n", hle_u32(r3));
    return savedata_fixed(false, hle_u32(r4), hle_u32(r6),
                          {hle_u32(r5), hle_u32(r7), hle_u32(r8), hle_u32(r10)});
}
uint64_t cellSaveDataFixedSave(HLE_ARGS) {
    std::printf("[cellSaveData] FixedSave2(version=%u)\n", hle_u32(r3));
    // Differs from FixedSave2 in passing 0 as userdata.
    return savedata_fixed(true, hle_u32(r4), hle_u32(r6), {hle_u32(r5), hle_u32(r7), hle_u32(r8), 0});
}
uint64_t cellSaveDataFixedLoad(HLE_ARGS) {
    std::printf("[cellSaveData] FixedLoad2(version=%u)\n", hle_u32(r3));
    return savedata_fixed(false, hle_u32(r4), hle_u32(r6), {hle_u32(r5), hle_u32(r7), hle_u32(r8), 0});
}

// The register row of ListAutoLoad: its ninth argument is out of reach, so userdata is 0.
uint64_t cellSaveDataListAutoLoad(HLE_ARGS) {
    // Dialog values 0 to 2 pass. This argument sits in r4, which moves setList, setBuf, funcFixed,
    // funcStat and funcFile one register up, to r5 through r9.
    if (hle_u32(r4) > kErrDialogMax) return SAVEDATA_E_PARAM;
    std::printf("[cellSaveData] ListAutoLoad(version=%u)\n", hle_u32(r3));
    return savedata_fixed(false, hle_u32(r5), hle_u32(r7), {hle_u32(r6), hle_u32(r8), hle_u32(r9), 0});
}
// Works on the whole register context, so it can follow r1 to the ninth argument that the handler
// above cannot reach. The result goes back in r3.
void cellSaveDataListAutoLoad_ctx(PpuContext* ctx) {
    const uint64_t* r = ctx->gpr;
    if (hle_u32(r[4]) > kErrDialogMax) {
        ctx->gpr[3] = SAVEDATA_E_PARAM;
        return;
    }
    // Read before the flow starts, while r1 is still the stack pointer of the original call.
    uint32_t userdata = savedata_read_stack_userdata(hle_u32(r[1]));
    std::printf("[cellSaveData] ListAutoLoad(version=%u)\n", hle_u32(r[3]));
    ctx->gpr[3] = savedata_fixed(false, hle_u32(r[5]), hle_u32(r[7]),
                                 {hle_u32(r[6]), hle_u32(r[8]), hle_u32(r[9]), userdata});
}

uint64_t cellSaveDataUserAutoSave(HLE_ARGS) {
    std::printf("[cellSaveData] UserAutoSave(user=%u)\n", hle_u32(r4));
    // The user number in r4 is logged but not passed on, so the folder depends on the name alone.
    // The name is in r5, and the callbacks start at r7.
    return auto_handler(true, "AutoSave", r3, r5, {hle_u32(r7), hle_u32(r8), hle_u32(r9), 0});
}
uint64_t cellSaveDataUserAutoLoad(HLE_ARGS) {
    std::printf("[cellSaveData] UserAutoLoad(user=%u) [8-arg path: userdata unavailable]\n", hle_u32(r4));
    return auto_handler(false, "AutoLoad", r3, r5, {hle_u32(r7), hle_u32(r8), hle_u32(r9), 0});
}
// Same flow as the handler above, but with the userdata taken from the caller's stack.
void savedata_user_auto_load_ctx(PpuContext* ctx) {
    const uint64_t* r = ctx->gpr;
    uint32_t userdata = savedata_read_stack_userdata(hle_u32(r[1]));
    std::printf("[cellSaveData] UserAutoLoad(user=%u, userdata=0x%08X)\n", hle_u32(r[4]), userdata);
    ctx->gpr[3] =
        auto_handler(false, "AutoLoad2", r[3], r[5], {hle_u32(r[7]), hle_u32(r[8]), hle_u32(r[9]), userdata});
}
uint64_t cellSaveData_register_ctx_handlers(HLE_ARGS) {
    // Binds the context form to the NID of the function's name, so that calls by that NID can
    // receive the full register set.
    hle_register_ctx(hle_nid_from_name("cellSaveDataUserAutoLoad"), "cellSaveDataUserAutoLoad",
                     savedata_user_auto_load_ctx);
    return 0;
}
