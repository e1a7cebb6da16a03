// The stat-and-file runner every cellSaveData flow ends in, and the file operations it performs.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/fs.h"
#include "host/vm.h"
#include "libs/cellSaveData.h"
#include "libs/dir_chain.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/savedata_scratch.h"
#include "libs/savedata_store.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"

namespace {

// Buffer ranges are widened to whole pages of this size before host_vm_commit is called.
constexpr uint32_t kPage = 4096;
// Appears only in the log: when a callback cannot be dispatched, the line shows -2 while the run
// returns SAVEDATA_E_CBRESULT.
constexpr int32_t kCbFailure = -2;

// Guest addresses of the three argument blocks of one callback. They point into the scratch
// region, so they hold good only until the next savedata_scratch_reset.
struct Dispatch {
    uint32_t result, get, set;
};

// The callback's verdict is the first word of the result block, not a return value, so it must be
// read before the scratch is reset.
int32_t call(uint32_t fn, const Dispatch& d) {
    guest_call(fn, d.result, d.get, d.set, 0, 0, 0, 0, 0);
    return static_cast<int32_t>(vm_read32(d.result));
}

// Meant for negative results only. SAVEDATA_CB_NODATA keeps a code of its own; the other failures
// all collapse into SAVEDATA_E_CBRESULT.
uint32_t cb_code(int32_t result) {
    return result == SAVEDATA_CB_NODATA ? SAVEDATA_E_NODATA : SAVEDATA_E_CBRESULT;
}

// The raw copy leaves the attribute in host byte order, so the big-endian store has to come second
// or the copy would overwrite it.
void store_params(uint32_t at, const SaveParams& p) {
    std::memcpy(vm_base + at, &p, sizeof p);
    hle_store_be32(at + SAVE_PARAMS_ATTRIBUTE, p.attribute);
}

// Deletes the plain files directly inside the folder, then the folder itself. Subfolders are not
// descended into.
void remove_folder(const std::string& folder) {
    HostFsDir* dir = host_fs_opendir(folder.c_str());
    if (dir) {
        char name[256];
        bool sub;
        while (host_fs_readdir(dir, name, sizeof name, &sub))
            if (!sub) host_fs_unlink((folder + "/" + name).c_str());
        host_fs_closedir(dir);
    }
    host_fs_rmdir(folder.c_str());
}

bool is_dir(const std::string& path) {
    HostFsStat st;
    return host_fs_stat(path.c_str(), &st) && st.is_dir;
}

// One operation as the callback asked for it, read once from the set block, so file_op checks and
// uses the same values.
struct FileRequest {
    uint32_t op, type, name_ptr, offset, size, buf_size, buf;
};

// The outcome of one file operation: bytes moved, or an error code (as a negative int64).
int64_t file_op(const std::string& folder, const FileRequest& r, char* name_out, bool* wrote) {
    // Indexed by file type. Types 0 and 1 have no entry because their names come from the guest,
    // and the type checks below keep them away from the null pointers.
    static const char* const kFixedNames[] = {nullptr,     nullptr,    "ICON0.PNG",
                                              "ICON1.PAM", "PIC1.PNG", "SND0.AT3"};
    char name[64] = "";
    // Emptied first, because file_loop prints the name even when the request is refused.
    name_out[0] = 0;
    if (r.type <= SAVE_FILE_NORMAL) {
        if (!r.name_ptr) return -int64_t{SAVEDATA_E_PARAM};
        guest_read_text(r.name_ptr, name, sizeof name);
        // The size must match the name buffer in file_loop: 12 + 8 = 20 bytes.
        text_copy(name_out, SAVE_FILE_NAME_MAX + 8, name);
    } else if (r.type <= SAVE_FILE_SND0) {
        text_copy(name, sizeof name, kFixedNames[r.type]);
    } else {
        return -int64_t{SAVEDATA_E_PARAM};
    }
    // Must run before the name is joined to the folder path. The limit is 12 characters while the
    // local buffer holds 64 bytes, so a name of 13 is seen at its real length and refused.
    if (!dir_name_is_leaf(name) || std::strlen(name) > SAVE_FILE_NAME_MAX) return -int64_t{SAVEDATA_E_PARAM};
    // A delete moves no bytes and may come without a buffer.
    if (r.op != SAVE_OP_DELETE && !r.buf) return -int64_t{SAVEDATA_E_PARAM};
    // A buffer reaching past the 4 GB space is refused before anything touches it.
    if (r.buf && !vm_in_guest_space(r.buf, r.buf_size)) return -int64_t{SAVEDATA_E_PARAM};
    // Widens the buffer to whole pages: address 0x10FF0 with size 0x20 gives first 0x10000 and end
    // 0x12000, two pages. The end is 64 bits wide because a buffer in the last page rounds up to
    // exactly 4 GB, which would wrap to 0 in 32 bits.
    if (r.buf && r.buf_size) {
        uint32_t first = r.buf & ~(kPage - 1);
        uint64_t end = (uint64_t{r.buf} + r.buf_size + kPage - 1) & ~uint64_t{kPage - 1};
        host_vm_commit(vm_base + first, static_cast<size_t>(end - first));
    }
    std::string path = folder + "/" + name;
    // The smaller of the two sizes, so the transfer stays inside the range checked and committed
    // above: size 5000 with a buffer of 4096 moves 4096 bytes.
    uint32_t bytes = r.size < r.buf_size ? r.size : r.buf_size;
    switch (r.op) {
    case SAVE_OP_READ: {
        std::FILE* f = host_fs_open(path.c_str(), "rb");
        if (!f) {
            std::printf("[cellSaveData] file read: cannot open '%s'\n", path.c_str());
            return -int64_t{SAVEDATA_E_ACCESS};
        }
        if (r.offset) host_fs_seek(f, r.offset, 0);
        // A short read at the end of the file is no error; the callback learns the real count on
        // its next call.
        size_t got = std::fread(vm_base + r.buf, 1, bytes, f);
        // The error flag has to be fetched before fclose, after which the stream may not be used.
        bool bad = std::ferror(f) != 0;
        // fclose stands first in the condition so that the file is closed even when the read
        // failed.
        if (std::fclose(f) != 0 || bad) return -int64_t{SAVEDATA_E_ACCESS};
        return static_cast<int64_t>(got);
    }
    case SAVE_OP_WRITE:
    case SAVE_OP_WRITE_KEEP: {
        savedata_make_dirs(folder.c_str());
        // Only a plain write at offset 0 empties the file. A write at a later offset, or
        // SAVE_OP_WRITE_KEEP at any offset, leaves the other bytes in place.
        bool truncate = r.op == SAVE_OP_WRITE && r.offset == 0;
        std::FILE* f = host_fs_open(path.c_str(), truncate ? "wb" : "r+b");
        // Mode "r+b" does not create a file, so a missing one is created here.
        if (!f && !truncate) f = host_fs_open(path.c_str(), "wb");
        if (!f) {
            std::printf("[cellSaveData] file write: cannot open '%s'\n", path.c_str());
            return -int64_t{SAVEDATA_E_ACCESS};
        }
        if (r.offset) host_fs_seek(f, r.offset, 0);
        size_t put = std::fwrite(vm_base + r.buf, 1, bytes, f);
        // Closing flushes buffered bytes, so its failure counts as a failed write just like a
        // short count. In both cases *wrote is left as it was.
        if (std::fclose(f) != 0 || put != bytes) return -int64_t{SAVEDATA_E_ACCESS};
        *wrote = true;
        // Records the name in PARAM.PFD; savedata_file_type relies on that list to report the file
        // as secure in later listings.
        if (r.type == SAVE_FILE_SECURE) savedata_add_secure_file(folder, name);
        return static_cast<int64_t>(put);
    }
    case SAVE_OP_DELETE:
        // The result is not looked at, so deleting a file that is not there also yields 0 and the
        // loop goes on.
        host_fs_unlink(path.c_str());
        return 0;
    default:
        return 0;
    }
}

// The file loop: 0 when it ended well, else the run's code.
uint32_t file_loop(const std::string& folder, uint32_t func_file, uint32_t* userdata, bool* wrote) {
    // Bytes moved by the previous operation, handed to the next callback; 0 on the first call and
    // after a delete.
    uint32_t processed = 0;
    for (;;) {
        // Each round reuses the same scratch memory, the stat callback's blocks included. Whatever
        // must outlive a round, such as userdata and the byte count, is therefore kept in host
        // variables.
        savedata_scratch_reset();
        Dispatch d{savedata_carve(SAVEDATA_RESULT_BYTES), savedata_carve(SAVEDATA_FILE_GET_BYTES),
                   savedata_carve(SAVEDATA_FILE_SET_BYTES)};
        if (!savedata_guest_calls_ready() || !d.result || !d.get || !d.set) {
            std::printf("[cellSaveData] file callback returned error %d\n", kCbFailure);
            return SAVEDATA_E_CBRESULT;
        }
        hle_store_be32(d.result + SAVEDATA_RESULT_USERDATA, *userdata);
        hle_store_be32(d.get, processed);
        int32_t result = call(func_file, d);
        *userdata = vm_read32(d.result + SAVEDATA_RESULT_USERDATA);
        if (result < 0) {
            std::printf("[cellSaveData] file callback returned error %d\n", result);
            return cb_code(result);
        }
        // A positive result ends the loop well and its set block is ignored; only 0 asks for an
        // operation.
        if (result > 0) return 0;
        FileRequest r{vm_read32(d.set + FILE_SET_OP),   vm_read32(d.set + FILE_SET_TYPE),
                      vm_read32(d.set + FILE_SET_NAME), vm_read32(d.set + FILE_SET_OFFSET),
                      vm_read32(d.set + FILE_SET_SIZE), vm_read32(d.set + FILE_SET_BUF_SIZE),
                      vm_read32(d.set + FILE_SET_BUF)};
        char name[SAVE_FILE_NAME_MAX + 8];
        int64_t outcome = file_op(folder, r, name, wrote);
        std::printf("[cellSaveData] file op=%u type=%u name='%s' off=%u size=%u buf=%u -> %d\n", r.op, r.type,
                    name, r.offset, r.size, r.buf_size,
                    static_cast<int32_t>(outcome < 0 ? static_cast<uint32_t>(-outcome) : outcome));
        // Error codes travel as negative 64-bit values, so they cannot be mistaken for a byte
        // count, which may use all 32 bits.
        if (outcome < 0) return static_cast<uint32_t>(-outcome);
        processed = static_cast<uint32_t>(outcome);
    }
}

} // namespace

// Gathers the folder's state on the host, shows it to funcStat, lets file_loop carry out the file
// requests, and writes PARAM.SFO last. Its own code changes nothing in the save folder until
// funcStat has returned without an error. The scratch region is shared, so the caller must hold
// savedata_protocol_lock.
uint32_t savedata_run_callbacks(const char* dir, bool save, const SaveCallbacks& cb) {
    std::string folder = savedata_folder_path(dir);
    bool existing = savedata_is_existing(folder);
    std::printf("[cellSaveData] %s dir='%s' (new=%d)\n", save ? "SAVE" : "LOAD", dir, existing ? 0 : 1);
    uint32_t file_max = vm_read32(cb.set_buf + 4);
    // The count comes from guest memory, so it is bounded before it sizes an allocation.
    if (file_max > SAVEDATA_FILE_LIST_MAX) return SAVEDATA_E_PARAM;
    std::vector<SaveFileEntry> files;
    uint32_t file_num = 0;
    if (file_max) {
        try {
            files.assign(file_max, SaveFileEntry{});
        } catch (const std::bad_alloc&) {
            return SAVEDATA_E_NOMEM;
        }
        // The returned count goes on past file_max. With 12 files and room for 10, file_num is 12
        // and listed is 10, and the callback is told both.
        if (existing) file_num = savedata_list_dir(folder, files.data(), file_max);
    }
    uint32_t listed = file_num < file_max ? file_num : file_max;
    SaveParams params{};
    HostFsStat st{};
    int64_t birth = 0;
    if (existing) {
        host_fs_stat(folder.c_str(), &st);
        birth = host_fs_birth_time(folder.c_str());
        savedata_read_param_sfo(folder, &params);
    }
    savedata_scratch_reset();
    Dispatch d{savedata_carve(SAVEDATA_RESULT_BYTES), savedata_carve(SAVEDATA_STAT_GET_BYTES),
               savedata_carve(SAVEDATA_STAT_SET_BYTES)};
    // Rounded up to a multiple of 16, as 104 becomes 112, so the list leaves the cursor's
    // alignment unchanged.
    uint32_t list_bytes = (listed * SAVEDATA_FILE_ENTRY_BYTES + 15) & ~15u;
    uint32_t list = listed ? savedata_carve(list_bytes) : 0;
    // A list address of 0 is a failure only when there are entries to list; with none it is what
    // the callback receives.
    if (!savedata_guest_calls_ready() || !d.result || !d.get || !d.set || (listed && !list)) {
        if (savedata_guest_calls_ready()) std::printf("[cellSaveData] scratch alloc failed\n");
        std::printf("[cellSaveData] stat callback returned error %d\n", kCbFailure);
        return SAVEDATA_E_CBRESULT;
    }
    uint32_t userdata = cb.userdata;
    hle_store_be32(d.result + SAVEDATA_RESULT_USERDATA, userdata);
    hle_store_be32(d.get, SAVEDATA_STAT_FREE_KB);
    hle_store_be32(d.get + STAT_GET_IS_NEW, existing ? 0 : 1);
    // For a new save the times and parameters stay zero, as savedata_carve left them.
    if (existing) {
        hle_store_be64(d.get + STAT_GET_TIMES, static_cast<uint64_t>(st.atime));
        hle_store_be64(d.get + STAT_GET_TIMES + 8, static_cast<uint64_t>(st.mtime));
        hle_store_be64(d.get + STAT_GET_TIMES + 16, static_cast<uint64_t>(birth));
        store_params(d.get + STAT_GET_PARAMS, params);
    }
    guest_write_text(d.get + STAT_GET_DIR, dir, SAVE_NAME_MAX);
    hle_store_be32(d.get + STAT_GET_FILE_NUM, file_num);
    hle_store_be32(d.get + STAT_GET_FILE_LISTED, listed);
    hle_store_be32(d.get + STAT_GET_FILE_LIST, list);
    for (uint32_t i = 0; i < listed; i++) {
        // Type at 0, size at 8 and name at 40; the remaining bytes of an entry are left zero.
        uint32_t e = list + i * SAVEDATA_FILE_ENTRY_BYTES;
        hle_store_be32(e, files[i].type);
        hle_store_be64(e + 8, files[i].size);
        guest_write_text(e + 40, files[i].name, SAVE_FILE_NAME_MAX);
    }
    std::printf("[cellSaveData] dispatching funcStat OPD=0x%08X (cb=0x%X get=0x%X set=0x%X, isNew=%d, "
                "userdata=0x%08X)\n",
                cb.func_stat, d.result, d.get, d.set, existing ? 0 : 1, userdata);
    int32_t result = call(cb.func_stat, d);
    userdata = vm_read32(d.result + SAVEDATA_RESULT_USERDATA);
    std::printf("[cellSaveData] funcStat returned cbResult.result=%d\n", result);
    if (result < 0) {
        std::printf("[cellSaveData] stat callback returned error %d\n", result);
        return cb_code(result);
    }
    SaveParams fresh{};
    bool has_params = false;
    uint32_t new_params = vm_read32(d.set);
    // Copied to the host now because file_loop resets the scratch and further callbacks may change
    // guest memory. A load ignores the pointer, and one whose record would leave guest space is
    // treated as absent.
    if (save && new_params && vm_in_guest_space(new_params, sizeof fresh)) {
        std::memcpy(&fresh, vm_base + new_params, sizeof fresh);
        // The raw copy holds the attribute in guest byte order, so it is read again through
        // vm_read32.
        fresh.attribute = vm_read32(new_params + SAVE_PARAMS_ATTRIBUTE);
        has_params = true;
    }
    // Not the same as existing: a folder without PARAM.SFO counts as a new save, yet it was there
    // before and must not be removed on failure.
    bool folder_was = is_dir(folder), wrote = false;
    uint32_t code = 0;
    // A positive result from funcStat skips the file phase but still ends in success, and new
    // parameters may still be written.
    if (cb.func_file && result == 0) code = file_loop(folder, cb.func_file, &userdata, &wrote);
    if (code) {
        // Undoes only a folder that appeared during the file loop. One that was there before keeps
        // whatever the finished operations wrote.
        if (save && !folder_was && is_dir(folder)) {
            remove_folder(folder);
            std::printf("[cellSaveData] SAVE failed (0x%08X): removed the new directory '%s'\n", code,
                        folder.c_str());
        }
        return code;
    }
    // Parameters alone never create a save: without an earlier folder or a successful write they
    // are dropped.
    if (save && has_params && (folder_was || wrote)) {
        savedata_make_dirs(folder.c_str());
        savedata_write_param_sfo(folder, fresh);
    }
    bool nothing = save && !existing && !folder_was && !wrote;
    std::printf("[cellSaveData] %s complete for '%s'%s\n", save ? "SAVE" : "LOAD", dir,
                nothing ? " (nothing written, no directory created)" : "");
    return 0;
}
