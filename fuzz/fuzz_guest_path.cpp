// Guest paths through the three mappers, and the PRX calls' guest records, fed any bytes. Every
// mapped path must stay below its root whole, with no ".." and no part a host reads as a device
// left in it, and a refused path must map to nothing; the records' calls may answer anything but
// must not write past the guest space.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/process.h"
#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "src/core/process/boot.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/cellfs_path.h"
#include "src/kernel/fs_guest_path.h"
#include "src/kernel/lv2_fs_path.h"
#include "src/kernel/lv2_prx.h"
#include "src/kernel/lv2_syscall.h"

namespace {

constexpr const char* kRoot = "/nonexistent_qvra_fuzz";
constexpr const char* kTableRoot = "/nonexistent_qvra_fuzz_table";
constexpr uint32_t kRecords = 0x00400000;
constexpr size_t kRecordBytes = 0x200;
constexpr size_t kPathMax = 2048;
Lv2SyscallTable g_table;

bool climbs(const std::string& path) {
    return path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
           (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

// No part from `from` on is one a host reads as a device or shortens.
bool names_device(const std::string& path, size_t from) {
    for (size_t at = from; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (fs_path_part_refused(path.c_str() + at, end - at)) return true;
        at = end + 1;
    }
    return false;
}

// A mapped path: empty when refused, else below its root, whole inside its buffer, no device.
void check_mapped(const char* guest, FsPathAnswer answer, const char* mapped, size_t size, const char* root) {
    std::string s = mapped;
    for (char& c : s)
        if (c == '\\') c = '/';
    size_t n = std::strlen(root);
    bool fine = answer
                    ? s.empty()
                    : s.size() < size && s.rfind(root, 0) == 0 && !climbs(s.substr(n)) && !names_device(s, n);
    if (fine) return;
    std::fprintf(stderr, "'%.200s' left its root or named a device: '%.200s' (answer %d)\n", guest, mapped,
                 static_cast<int>(answer));
    std::abort();
}

void map_paths(const uint8_t* data, size_t size) {
    std::string guest(reinterpret_cast<const char*>(data), size < kPathMax ? size : kPathMax);
    guest = guest.c_str();  // up to the first NUL, as a guest text ends
    std::string normal;
    if (!fs_guest_path_normal(guest.c_str(), &normal) && (climbs(normal) || names_device(normal, 0)))
        std::abort();
    char cellfs[CELLFS_MAP_PATH_MAX], lv2[1024], table[1024];
    check_mapped(guest.c_str(), cellfs_map_path(cellfs, guest.c_str()), cellfs, sizeof cellfs, kRoot);
    check_mapped(guest.c_str(), lv2_fs_map_path(guest.c_str(), lv2, sizeof lv2), lv2, sizeof lv2, kRoot);
    table[0] = 0;
    FsPathAnswer translated =
        cellfs_translate_path(guest.c_str(), table, sizeof table) ? FS_PATH_DEVICE : FS_PATH_OK;
    check_mapped(guest.c_str(), translated, table, sizeof table, kTableRoot);
}

// One PRX call chosen by the first byte, its records in guest memory from the rest.
void prx_records(const uint8_t* data, size_t size) {
    static const uint16_t kCalls[] = {SYS_PRX_START_MODULE,    SYS_PRX_STOP_MODULE,     SYS_PRX_REGISTER_MODULE,
                                      SYS_PRX_GET_MODULE_LIST, SYS_PRX_GET_MODULE_INFO, SYS_PRX_LOAD_MODULE_LIST,
                                      SYS_PRX_GET_MODULE_ID_BY_NAME};
    if (size < 1 + 8 * 6) return;
    PpuContext ctx{};
    for (int r = 0; r < 6; r++) {
        uint64_t v;
        std::memcpy(&v, data + 1 + 8 * r, sizeof v);
        // Record addresses mostly land in the fed window; the rest are kept as given.
        ctx.gpr[3 + r] = (v & 1) ? kRecords + (v >> 1) % kRecordBytes : v;
    }
    size_t n = size - 1 - 8 * 6;
    std::memset(vm_base + kRecords, 0, kRecordBytes * 2);
    std::memcpy(vm_base + kRecords, data + 1 + 8 * 6, n < kRecordBytes ? n : kRecordBytes);
    std::memset(vm_base + VM_GUEST_SPACE, 0x5A, 16);
    uint16_t call = kCalls[data[0] % (sizeof kCalls / sizeof kCalls[0])];
    g_table.entry[call](&ctx, &g_table);
    for (int i = 0; i < 16; i++)
        if (vm_base[VM_GUEST_SPACE + i] != 0x5A) std::abort();
    lv2_prx_reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    if (!vm_base) std::abort();
    static const std::string vfs = std::string(kRoot) + "/vfs", hdd = std::string(kRoot) + "/hdd",
                             flash = std::string(kRoot) + "/flash";
    host_setenv("PS3_VFS_ROOT", vfs.c_str());
    host_setenv("PS3_HDD0_ROOT", hdd.c_str());
    host_setenv("PS3_DEV_FLASH", flash.c_str());
    host_setenv("PS3_USRDIR_BASE", nullptr);
    boot_vfs_root = vfs.c_str();
    cellfs_set_root_path(kTableRoot);
    lv2_prx_register_syscalls(&g_table);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x80) prx_records(data + 1, size - 1);
    else map_paths(data + 1, size - 1);
    return 0;
}
