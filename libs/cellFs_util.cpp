// cellFs's path functions and file utilities: the rows of the generated table that the live
// library does not serve. Guest paths go through the live library's mapper, so that a rename or a
// utility names the same host file that an open of the same guest path finds.
#include <cstring>
#include <string>

#include "libs/cellFs_table.h"
#include "src/core/hle/hle_registry.h"
#include "src/kernel/cellfs_path.h"
#include "src/kernel/fs_guest_io.h"
#include "src/kernel/lv2_handler.h"

namespace {

constexpr uint64_t kFreeBlock = 4096;
constexpr uint64_t kUnknownFreeBlocks = 0x40000;  // 1 GB
constexpr size_t kCopyChunk = 8192;
constexpr int kReplaceTries = 100; // about 0.1 s for another program to let go of the target

uint64_t err(uint32_t code) { return static_cast<uint64_t>(lv2_error(code)); }
uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }

// The guest path at `address` (not 0) mapped into `host`: 0, or the answer to a refused path for
// a call that looks up or `creates` a file.
uint32_t mapped(uint64_t address, bool creates, std::string* host) {
    char text[CELLFS_PATH_MAX + 1], out[CELLFS_MAP_PATH_MAX];
    uint32_t refused = cellfs_guest_path(lo32(address), creates, text, out);
    *host = out;
    return refused;
}

// Copies the rest of `in` to `out`: true when the source ran out with every byte written.
bool copy_stream(std::FILE* in, std::FILE* out) {
    char chunk[kCopyChunk];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, in))
        if (std::fwrite(chunk, 1, n, out) != n) return false;
    return !std::ferror(in);
}

const char* shown(uint64_t address, std::string* text) {
    if (!lo32(address)) return "<null>";
    char g[CELLFS_PATH_MAX + 1];
    lv2_in_cstring(lo32(address), g, sizeof g);
    *text = g;
    return text->c_str();
}

bool is_path_sep(char c) { return c == '/' || c == '\\'; }

// Creates every folder named by a prefix of `path` that ends before a separator.
void make_parents(const std::string& path) {
    for (size_t i = 1; i < path.size(); i++)
        if (is_path_sep(path[i])) host_fs_mkdir(path.substr(0, i).c_str());
}

} // namespace

// The host-string rows of the path table: host code calls them by name; a guest call is refused
// and no register is read as a pointer.
uint64_t cellFs_host_only_row(HLE_ARGS) { return err(CELL_EINVAL); }

uint64_t cellFsTruncate(HLE_ARGS) {
    std::string text;
    std::printf("[cellFs] Truncate(path='%s', size=%llu)\n", shown(r3, &text), static_cast<unsigned long long>(r4));
    if (!lo32(r3)) return err(CELL_EFAULT);
    std::string host;
    if (uint32_t refused = mapped(r3, false, &host)) return err(refused);
    std::FILE* f = host_fs_open(host.c_str(), "r+b");
    if (!f) return err(CELL_ENOENT);
    bool ok = host_fs_set_length(f, r4);
    std::fclose(f);
    return ok ? 0 : err(CELL_ENOENT);
}

// The live library's descriptors: flush, then set the file's length.
uint64_t cellFsFtruncate(HLE_ARGS) {
    std::printf("[cellFs] Ftruncate(fd=%d, size=%llu)\n", static_cast<int>(r3), static_cast<unsigned long long>(r4));
    FsRef o = cellfs_slot_file(r3);
    if (!o) return err(CELL_EBADF);
    std::lock_guard<std::mutex> hold(o->lock);
    return host_fs_set_length(o->file, r4) ? 0 : err(CELL_EINVAL);
}

uint64_t cellFsGetFreeSize(HLE_ARGS) {
    std::string text;
    std::printf("[cellFs] GetFreeSize(path='%s')\n", shown(r3, &text));
    if (!lo32(r3)) return err(CELL_EFAULT);
    lv2_out_be32_inside(lo32(r4), kFreeBlock);
    uint64_t bytes;
    std::string host;
    bool known = !mapped(r3, false, &host) && host_fs_free_bytes(host.c_str(), &bytes);
    lv2_out_be64_inside(lo32(r5), known ? bytes / kFreeBlock : kUnknownFreeBlocks);
    return 0;
}

uint64_t cellFsChmod(HLE_ARGS) {
    std::string text;
    std::printf("[cellFs] Chmod(path='%s', mode=0%o)\n", shown(r3, &text), static_cast<unsigned>(r4));
    return lo32(r3) ? 0 : err(CELL_EFAULT);
}

uint64_t cellFsRename(HLE_ARGS) {
    std::string from_text, to_text;
    std::printf("[cellFs] Rename(from='%s', to='%s')\n", shown(r3, &from_text), shown(r4, &to_text));
    if (!lo32(r3) || !lo32(r4)) return err(CELL_EFAULT);
    std::string from, to, why;
    if (uint32_t refused = mapped(r3, false, &from)) return err(refused);
    if (uint32_t refused = mapped(r4, true, &to)) return err(refused);
    make_parents(to);
    if (host_fs_rename(from.c_str(), to.c_str(), &why)) return 0;
    std::printf("[cellFs] Rename: rename('%s', '%s') failed: %s\n", from.c_str(), to.c_str(), why.c_str());
    return err(CELL_ENOENT);
}

uint64_t cellFsUtilMkdirAll(HLE_ARGS) {
    if (!lo32(r3)) return err(CELL_EINVAL);
    char g[CELLFS_PATH_MAX + 2];
    lv2_in_cstring(lo32(r3), g, sizeof g);
    if (std::strlen(g) > CELLFS_PATH_MAX) return err(CELL_EINVAL);
    std::string host;
    if (uint32_t refused = mapped(r3, true, &host)) return err(refused);
    make_parents(host);
    host_fs_mkdir(host.c_str());
    return 0;
}

uint64_t cellFsUtilGetFileSize(HLE_ARGS) {
    if (!lo32(r3) || !lo32(r4)) return err(CELL_EINVAL);
    HostFsStat st;
    std::string host;
    if (uint32_t refused = mapped(r3, false, &host)) return err(refused);
    if (!host_fs_stat(host.c_str(), &st)) return err(CELL_ENOENT);
    lv2_out_be64_inside(lo32(r4), st.size);
    return 0;
}

uint64_t cellFsUtilReadFile(HLE_ARGS) {
    if (!lo32(r3) || !lo32(r4)) return err(CELL_EINVAL);
    std::string host;
    if (uint32_t refused = mapped(r3, false, &host)) return err(refused);
    std::FILE* f = host_fs_open(host.c_str(), "rb");
    if (!f) return err(CELL_ENOENT);
    uint64_t got = fs_guest_read(f, lo32(r4), lo32(r5));
    std::fclose(f);
    lv2_out_be64_inside(lo32(r6), got);
    return 0;
}

uint64_t cellFsUtilWriteFile(HLE_ARGS) {
    if (!lo32(r3) || !lo32(r4)) return err(CELL_EINVAL);
    std::string host;
    if (uint32_t refused = mapped(r3, true, &host)) return err(refused);
    std::FILE* f = host_fs_open(host.c_str(), "wb");
    if (!f) return err(CELL_ESRCH);
    uint64_t put = fs_guest_write(f, lo32(r4), lo32(r5));
    std::fclose(f);
    lv2_out_be64_inside(lo32(r6), put);
    return 0;
}

// The target is replaced whole or not at all; a copy onto the source itself leaves it as it is.
uint64_t cellFsUtilCopyFile(HLE_ARGS) {
    if (!lo32(r3) || !lo32(r4)) return err(CELL_EINVAL);
    std::string from, to;
    if (uint32_t refused = mapped(r3, false, &from)) return err(refused);
    if (uint32_t refused = mapped(r4, true, &to)) return err(refused);
    std::FILE* in = host_fs_open(from.c_str(), "rb");
    if (!in) return err(CELL_ENOENT);
    bool copied = host_fs_same_file(from.c_str(), to.c_str()) ||
                  host_fs_replace(
                      to.c_str(), [in](std::FILE* out) { return copy_stream(in, out); }, kReplaceTries);
    std::fclose(in);
    return copied ? 0 : err(CELL_ESRCH);
}

uint64_t cellFsUtilExists(HLE_ARGS) {
    HostFsStat st;
    std::string host;
    return lo32(r3) && !mapped(r3, false, &host) && host_fs_stat(host.c_str(), &st) ? 1 : 0;
}
