// The file library's hot paths against their host counterparts: cellFsRead of 1 MB from a cached
// file into guest memory against fread of the same into host memory, and the library's mapping of
// a present disc path against one host stat of the mapped path.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/fs.h"
#include "host/vm.h"
#include "libs/cellFs.h"
#include "src/core/memory/vm.h"
#include "src/core/process/boot.h"
#include "src/kernel/cellfs_path.h"
#include "src/kernel/lv2_handler.h"

namespace {

constexpr uint64_t kBytes = 1 << 20;
constexpr uint32_t kPath = 0x00400000, kOut = 0x00401000, kBuffer = 0x00500000;
constexpr const char* kGuest = "/dev_bdvd/PS3_GAME/USRDIR/data/stage01.pak";

// A game folder with a 1 MB file, read once so that the host caches it.
struct Folder {
    std::filesystem::path root = std::filesystem::temp_directory_path() / "qvra_fs_bench";
    std::string root_text = root.generic_string();
    std::string file = root_text + "/PS3_GAME/USRDIR/data/stage01.pak";
    Folder() {
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        std::filesystem::create_directories(root / "PS3_GAME/USRDIR/data");
        std::ofstream(file, std::ios::binary) << std::string(kBytes, 'p');
        boot_vfs_root = root_text.c_str();
        std::memcpy(vm_base + kPath, kGuest, std::strlen(kGuest) + 1);
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_CellFsRead1MB(benchmark::State& state) {
    folder();
    PpuContext ctx{};
    ctx.gpr[3] = kPath;
    ctx.gpr[4] = 0;
    ctx.gpr[5] = kOut;
    cellFsOpen(&ctx);
    uint32_t fd = lv2_in_be32(kOut);
    for (auto _ : state) {
        ctx.gpr[3] = fd;
        ctx.gpr[4] = 0;
        ctx.gpr[5] = 0;
        ctx.gpr[6] = kOut;
        cellFsLseek(&ctx);
        ctx.gpr[3] = fd;
        ctx.gpr[4] = kBuffer;
        ctx.gpr[5] = kBytes;
        ctx.gpr[6] = kOut;
        cellFsRead(&ctx);
        benchmark::DoNotOptimize(vm_base[kBuffer]);
    }
    ctx.gpr[3] = fd;
    cellFsClose(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CellFsRead1MB);

void BM_HostFread1MB(benchmark::State& state) {
    std::FILE* f = std::fopen(folder().file.c_str(), "rb");
    std::vector<char> buffer(kBytes);
    for (auto _ : state) {
        std::fseek(f, 0, SEEK_SET);
        benchmark::DoNotOptimize(std::fread(buffer.data(), 1, kBytes, f));
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_HostFread1MB);

void BM_CellFsMapPath(benchmark::State& state) {
    folder();
    char out[CELLFS_MAP_PATH_MAX];
    for (auto _ : state) {
        cellfs_map_path(out, kGuest);
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_CellFsMapPath);

// One stat of the host path, as the C++ library makes it.
void BM_HostStat(benchmark::State& state) {
    std::filesystem::path file = folder().file;
    std::error_code ec;
    for (auto _ : state) benchmark::DoNotOptimize(std::filesystem::status(file, ec));
}
BENCHMARK(BM_HostStat);

} // namespace
