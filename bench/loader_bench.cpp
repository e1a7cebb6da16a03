// Loading an executable image into a fresh guest space: the stand-in's 5 MB image against an image
// of 8 KB whose segments declare 256 MB of zero-filled memory. The zero fill touches no fresh
// page, so the second is to cost no more than twice the first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "host/vm.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/vm.h"
#include "title/image/elf_writer.h"

namespace {

std::string write_zero_filled_image() {
    using namespace title;
    ElfImage image;
    image.bytes.assign(0x2000, 0);
    const ElfSegment segments[] = {
        {ELF_PT_LOAD, 0, 0x00010000, 0x1000, 0x1000, 5},
        {ELF_PT_LOAD, 0x1000, 0x10000000, 0x1000, 256u << 20, 6},
    };
    elf_write_headers(&image, 0x00010800, segments, 2);
    std::string path =
        (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/qvra_bench_zero_filled.elf");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(image.bytes.data(), 1, image.bytes.size(), f) != image.bytes.size()) std::abort();
    std::fclose(f);
    return path;
}

// Each load starts from a guest space that reads zero and holds no memory, as at boot; the loader's
// lines are left out of the output.
void load(benchmark::State& state, const std::string& path) {
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    int saved_stderr = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    for (auto _ : state) {
        state.PauseTiming();
        host_vm_zero(vm_base, VM_RESERVATION_SIZE);
        state.ResumeTiming();
        if (!ppu_load_elf(path.c_str())) state.SkipWithError("the image did not load");
    }
    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(null);
}

void load_stand_in(benchmark::State& state) {
    load(state, TITLE_EBOOT);
}
void load_zero_filled_256mb(benchmark::State& state) {
    static const std::string path = write_zero_filled_image();
    load(state, path);
}

} // namespace

BENCHMARK(load_stand_in)->Unit(benchmark::kMicrosecond);
BENCHMARK(load_zero_filled_256mb)->Unit(benchmark::kMicrosecond);
