// The control channel's poll of an unchanged 1 KiB cmd.json (open, write time, read, hash,
// compare) against opening and reading the same file with host_file_read_at.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/ctl_channel.h"
#include "control/df_unit.h"
#include "host/file.h"
#include "host/process.h"

namespace {

constexpr size_t kFileBytes = 1024;

// Writes cmd.json on the first call and returns the same directory from then on, so both
// benchmarks read one file that stays unchanged. The process id in the name keeps concurrent runs
// apart.
std::string bench_dir() {
    static const std::string dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("qvra-ctl-bench-" + std::to_string(host_process_id()));
        std::filesystem::create_directories(d);
        std::string text = R"({"seq": 1, "cmd": "idle", "pad": ")";
        // Pads to exactly kFileBytes: the opening text is 34 bytes and the closing quote and brace
        // take 2, so 988 fill bytes make 1024.
        text += std::string(kFileBytes - text.size() - 2, 'x') + "\"}";
        std::ofstream(d / "cmd.json", std::ios::binary) << text;
        return d.string();
    }();
    return dir;
}

void BM_CtlPollUnchanged(benchmark::State& state) {
    fight_log_quiet = true;
    ctl_reset();
    ctl_channel.directory = bench_dir();
    ControlCommand c;
    uint32_t frame = CTL_POLL_SHORT;
    // This untimed first poll takes the command, so the loop measures only polls of a file already
    // seen.
    if (!ctl_poll_command(&c, frame, CTL_POLL_SHORT)) state.SkipWithError("the command was not accepted");
    for (auto _ : state) {
        // Moves a full poll interval ahead each time, since the frame number is the clock the poll
        // is given.
        frame += CTL_POLL_SHORT;
        benchmark::DoNotOptimize(ctl_poll_command(&c, frame, CTL_POLL_SHORT));
    }
    ctl_reset();
}
BENCHMARK(BM_CtlPollUnchanged);

void BM_ReadAtSameFile(benchmark::State& state) {
    std::string path = bench_dir() + "/cmd.json";
    std::vector<char> buffer(kFileBytes);
    for (auto _ : state) {
        uint64_t size = 0;
        HostFileError error;
        HostFile* f = host_file_open_read(path.c_str(), &size, &error);
        if (!f) {
            // SkipWithError does not leave the loop by itself; without the break the null handle
            // would reach the read.
            state.SkipWithError("no file");
            break;
        }
        benchmark::DoNotOptimize(host_file_read_at(f, 0, buffer.data(), buffer.size(), &error));
        host_file_close(f);
    }
}
BENCHMARK(BM_ReadAtSameFile);

} // namespace
