/*
 * Gives file calls on paths that may use backslashes or differ in letter case from what is on
 * disk. Paths go through host_fs_resolve, which corrects them piece by piece by looking in each
 * folder, before they reach a system call; host_fs_stat tries the path as spelled first. Setting
 * the length of an open stream or syncing it flushes its buffer first. A HostFsDir belongs to the
 * caller until host_fs_closedir.
 */
#include "host/fs.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

struct HostFsDir {
    DIR* dir;
    std::string path;
};

namespace {

// The path with the host's separators, as given otherwise.
std::string with_slashes(const char* path) {
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// A failure that a lookup in other case may mend.
bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.empty() ? "." : p.c_str(), &st) == 0;
}

// The entry of `folder` that equals `name` but for ASCII case: the first in byte order.
bool folded_entry(const std::string& folder, const std::string& name, std::string* found) {
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return false;
    bool any = false;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
        // readdir promises no order, so taking the least name makes the choice repeatable: SAVE
        // wins over Save, as A sorts before a.
        if (!any || std::strcmp(e->d_name, found->c_str()) < 0) *found = e->d_name;
        any = true;
    }
    closedir(d);
    return any;
}

// The folder's entry for a file just renamed into it reaches the device too.
void sync_folder_of(const std::string& path) {
    size_t cut = path.rfind('/');
    // The path d/a gives d, /a gives /, and a bare a gives the current folder.
    std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void fill(const struct stat& s, HostFsStat* st) {
    st->is_dir = S_ISDIR(s.st_mode);
    st->size = static_cast<uint64_t>(s.st_size);
    st->atime = s.st_atime;
    st->mtime = s.st_mtime;
    // On Linux this is the last change to the inode, not the creation; host_fs_birth_time looks up
    // the latter.
    st->ctime = s.st_ctime;
}

} // namespace

std::string host_fs_resolve(const char* path) {
    std::string p = with_slashes(path);
    if (p.empty() || exists(p)) return p;
    std::string out = p[0] == '/' ? "/" : "";
    size_t at = out.size();
    // With only data/save on disk, Data/SAVE/new.bin grows to data/, then data/save/; new.bin
    // matches nothing, so the result is data/save/new.bin, ready for creating the file. Empty
    // parts from doubled slashes add just their slash.
    while (at < p.size()) {
        size_t end = p.find('/', at);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(at, end - at), folded;
        std::string folder = out;
        if (!part.empty()) {
            if (!exists(out + part) && folded_entry(folder, part, &folded)) part = folded;
            else if (!exists(out + part)) return out + p.substr(at);  // the rest names nothing yet
            out += part;
        }
        if (end < p.size()) out += '/';
        at = end + 1;
    }
    return out;
}

bool host_fs_stat(const char* path, HostFsStat* st) {
    struct stat s;
    std::string p = with_slashes(path);
    // The search through the folders runs only after ENOENT or ENOTDIR; another error, such as a
    // denied folder, fails at once.
    if (stat(p.c_str(), &s) != 0 && (!missing(errno) || stat(host_fs_resolve(p.c_str()).c_str(), &s) != 0))
        return false;
    fill(s, st);
    return true;
}

int64_t host_fs_birth_time(const char* path) {
    struct statx s;
    std::string p = host_fs_resolve(path);
    // The mask tells whether the file system supplied a birth time. Without one the answer is 0,
    // the same as for a failed call.
    if (statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &s) != 0 || !(s.stx_mask & STATX_BTIME)) return 0;
    return s.stx_btime.tv_sec;
}

std::FILE* host_fs_open(const char* path, const char* mode, HostFsFailure* why) {
    std::string p = host_fs_resolve(path);
    struct stat s;
    // fopen in a read mode succeeds on a folder and only the reads fail, so folders are turned
    // away here with EISDIR.
    int code = stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode) ? EISDIR : 0;
    std::FILE* f = code ? nullptr : std::fopen(p.c_str(), mode);
    if (!f && !code) code = errno;
    if (why) *why = {f ? HOST_FS_OK : code == ENOENT ? HOST_FS_NOT_FOUND : HOST_FS_OTHER, f ? 0 : code,
                     f ? "" : std::strerror(code)};
    return f;
}

bool host_fs_seek(std::FILE* f, int64_t offset, int whence) {
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return whence >= 0 && whence <= 2 && fseeko(f, offset, kWhence[whence]) == 0;
}

int64_t host_fs_tell(std::FILE* f) { return ftello(f); }

bool host_fs_set_length(std::FILE* f, uint64_t length) {
    // Flushing first keeps buffered bytes from being written after the cut and growing the file
    // again. The limit is tested before the cast, which would turn a larger length negative.
    return std::fflush(f) == 0 && length <= INT64_MAX && ftruncate(fileno(f), static_cast<off_t>(length)) == 0;
}

bool host_fs_stat_open(std::FILE* f, HostFsStat* st) {
    struct stat s;
    if (fstat(fileno(f), &s) != 0) return false;
    fill(s, st);
    return true;
}

bool host_fs_sync(std::FILE* f) {
    return std::fflush(f) == 0 && fsync(fileno(f)) == 0;
}

bool host_fs_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    // Device and inode together identify a file, so two links to one file match. A path that
    // cannot be looked up matches nothing, not even itself.
    return stat(host_fs_resolve(a).c_str(), &sa) == 0 && stat(host_fs_resolve(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

HostFsDir* host_fs_opendir(const char* path) {
    std::string p = host_fs_resolve(path);
    DIR* d = opendir(p.c_str());
    return d ? new HostFsDir{d, p} : nullptr;
}

// The entries . and .. come through too, a long name is cut to cap - 1 bytes, and false means the
// end or an error. stat follows links, so a link to a folder counts as a folder.
bool host_fs_readdir(HostFsDir* dir, char* name, size_t cap, bool* is_dir) {
    dirent* e = readdir(dir->dir);
    if (!e) return false;
    std::snprintf(name, cap, "%s", e->d_name);
    struct stat s;
    *is_dir = stat((dir->path + "/" + e->d_name).c_str(), &s) == 0 && S_ISDIR(s.st_mode);
    return true;
}

void host_fs_closedir(HostFsDir* dir) {
    closedir(dir->dir);
    delete dir;
}

char host_fs_separator() { return '/'; }

bool host_fs_mkdir(const char* path) { return mkdir(host_fs_resolve(path).c_str(), 0777) == 0; }

bool host_fs_rename(const char* from, const char* to, std::string* error_text) {
    // If the target exists in other case, that entry is the one replaced. The resolved path is
    // kept because the folder to sync is taken from it.
    std::string target = host_fs_resolve(to);
    if (rename(host_fs_resolve(from).c_str(), target.c_str()) == 0) {
        sync_folder_of(target);
        return true;
    }
    if (error_text) *error_text = std::strerror(errno);
    return false;
}

bool host_fs_unlink(const char* path) { return unlink(host_fs_resolve(path).c_str()) == 0; }
bool host_fs_rmdir(const char* path) { return rmdir(host_fs_resolve(path).c_str()) == 0; }

// f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
// give 4096000 bytes.
bool host_fs_free_bytes(const char* path, uint64_t* bytes) {
    struct statvfs v;
    if (statvfs(host_fs_resolve(path).c_str(), &v) != 0) return false;
    *bytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    return true;
}

// Linux files are shared by every opener; nothing holds one against others.
HostFsHold* host_fs_hold_unshared(const char*) { return nullptr; }
void host_fs_release(HostFsHold*) {}
