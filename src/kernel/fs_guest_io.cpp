#include "src/kernel/fs_guest_io.h"

#include <atomic>
#include <cstring>

#include "src/kernel/lv2_handler.h"

namespace {

constexpr uint64_t kTouchStep = 4096;
constexpr uint64_t kReadChunk = 256 * 1024;

} // namespace

uint64_t fs_guest_clamp(uint32_t buffer, uint64_t count) {
    uint64_t room = vm_guest_top() > buffer ? vm_guest_top() - buffer : 0;
    return count < room ? count : room;
}

void fs_guest_touch(uint32_t buffer, uint64_t count) {
    if (!count) return;
    // An atomic no-op write per page: the commit-on-touch handler (and a write watch) sees a
    // write, and a guest thread writing the same byte meanwhile loses nothing.
    for (uint64_t at = buffer; at < buffer + count; at += kTouchStep)
        std::atomic_ref<uint8_t>(vm_base[at]).fetch_or(0);
    std::atomic_ref<uint8_t>(vm_base[buffer + count - 1]).fetch_or(0);
}

uint64_t fs_guest_read(std::FILE* f, uint32_t buffer, uint64_t count) {
    count = fs_guest_clamp(buffer, count);
    // A chunk at a time, each committed just before it is filled: a count far past the end of the
    // file commits no more host memory than the bytes that came.
    uint64_t got = 0;
    while (got < count) {
        size_t want = static_cast<size_t>(count - got < kReadChunk ? count - got : kReadChunk);
        fs_guest_touch(static_cast<uint32_t>(buffer + got), want);
        size_t n = std::fread(vm_base + buffer + got, 1, want, f);
        got += n;
        if (n < want) break;
    }
    return got;
}

uint64_t fs_guest_write(std::FILE* f, uint32_t buffer, uint64_t count) {
    count = fs_guest_clamp(buffer, count);
    fs_guest_touch(buffer, count);
    return count ? std::fwrite(vm_base + buffer, 1, count, f) : 0;
}

void fs_guest_stat_record(uint32_t out, uint32_t mode, uint64_t size, const HostFsStat* st, uint64_t block) {
    if (!out || !vm_in_guest_space(out, 52)) return;
    lv2_out_be32_inside(out, mode);
    lv2_out_be32_inside(out + 4, 0);
    lv2_out_be32_inside(out + 8, 0);
    lv2_out_be64_inside(out + 12, st ? static_cast<uint64_t>(st->atime) : 0);
    lv2_out_be64_inside(out + 20, st ? static_cast<uint64_t>(st->mtime) : 0);
    lv2_out_be64_inside(out + 28, st ? static_cast<uint64_t>(st->ctime) : 0);
    lv2_out_be64_inside(out + 36, size);
    lv2_out_be64_inside(out + 44, block);
}

void fs_guest_dirent(uint32_t entry, const char* name, bool is_dir) {
    size_t len = std::strlen(name);
    if (!entry || !vm_in_guest_space(entry, len + 3)) return;
    vm_base[entry] = is_dir ? 1 : 2;
    vm_base[entry + 1] = static_cast<uint8_t>(len);
    std::memcpy(vm_base + entry + 2, name, len + 1);
}
