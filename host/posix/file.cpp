/*
 * Opens a regular file for reading and serves reads from it at given offsets. The open takes size
 * and write time from one fstat on the descriptor, so both describe the very file that is read
 * later. The HostFile it returns belongs to the caller and ends with host_file_close. Failed opens
 * and reads fill the caller's error text.
 */
#include "host/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct HostFile {
    int fd;
    int64_t write_time; // from the open's own look at the file: no second system call
};

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

} // namespace

namespace {

void say(HostFileError* error, const char* text) {
    std::snprintf(error->text, sizeof error->text, "%s", text);
}

} // namespace

HostFile* host_file_open_read(const char* path, uint64_t* size, HostFileError* error) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        say(error, std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    const char* refused = fstat(fd, &st) != 0    ? std::strerror(errno)
                          : !S_ISREG(st.st_mode) ? "not a regular file"
                                                 : nullptr;
    if (refused) {
        say(error, refused);
        close(fd);
        return nullptr;
    }
    *size = static_cast<uint64_t>(st.st_size);
    // One count of nanoseconds: 2 s and 5 ns give 2000000005.
    return new HostFile{fd, static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec};
}

bool host_file_read_at(HostFile* file, uint64_t offset, void* dst, size_t len, HostFileError* error) {
    auto* out = static_cast<char*>(dst);
    while (len) {
        // pread takes its own offset and leaves the descriptor's position alone. A short read goes
        // round again: 6 of 10 bytes leave 4 to fetch at offset + 6. A read of 0 bytes is the end
        // of the file and fails, with dst perhaps partly filled.
        ssize_t n = pread(file->fd, out, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            say(error, n < 0 ? std::strerror(errno) : "the file ends early");
            return false;
        }
        out += n;
        offset += static_cast<uint64_t>(n);
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool host_file_write_time(HostFile* file, int64_t* stamp) {
    *stamp = file->write_time;
    return true;
}

void host_file_close(HostFile* file) {
    close(file->fd);
    delete file;
}

bool host_file_exists(const char* path) { return path && access(path, F_OK) == 0; }
