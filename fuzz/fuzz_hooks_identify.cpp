// The executable on the command line as any file: its first byte picks a length the file is
// stretched to (none, each known build's, one byte more); the rest is the file's start. The build
// found is one of the five, with its own label, and a known build only with its entry and size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_require.h"
#include "host/process.h"
#include "src/platform/game_build.h"

namespace {

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One file per fuzzing process: the fuzz run starts every target at once.
    g_path = (std::filesystem::temp_directory_path() /
              ("fuzz_hooks_identify_" + std::to_string(host_thread_id()) + ".elf"))
                 .string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint64_t stretch = 0;
    uint8_t pick = data[0] % (GAME_BUILD_COUNT + 2);
    if (pick >= 1 && pick <= GAME_BUILD_COUNT) stretch = game_builds[pick - 1].file_size;
    if (pick == GAME_BUILD_COUNT + 1) stretch = game_builds[0].file_size + 1;
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) return 0;
    bool written = std::fwrite(data + 1, 1, size - 1, f) == size - 1;
    if (std::fclose(f) != 0 || !written) return 0; // a full disk is no finding
    std::error_code ec;
    if (stretch > size - 1) std::filesystem::resize_file(g_path, stretch, ec);
    uint64_t file_size = std::filesystem::file_size(g_path, ec);
    if (ec) return 0;
    const char* label = nullptr;
    uint32_t id = game_identify_program(g_path.c_str(), &label);
    require(id <= GAME_BUILD_UNKNOWN && label != nullptr);
    uint8_t header[GAME_ELF_HEADER_BYTES] =
        {}; // the file's first bytes; a stretched file reads zeros past the data
    std::memcpy(header, data + 1, size - 1 < sizeof header ? size - 1 : sizeof header);
    bool elf = file_size >= sizeof header && std::memcmp(header,
                                                         "\x7F"
                                                         "ELF",
                                                         4) == 0;
    require(elf == (id != GAME_BUILD_NONE));
    if (id == GAME_BUILD_NONE) require(std::strcmp(label, GAME_LABEL_NONE) == 0);
    if (id == GAME_BUILD_UNKNOWN) require(std::strcmp(label, GAME_LABEL_UNKNOWN) == 0);
    for (const GameBuild& b : game_builds) {
        bool matches = elf && game_elf_entry(header) == b.entry && file_size == b.file_size;
        require(matches == (id == b.id));
        if (matches) require(std::strcmp(label, b.label) == 0);
    }
    return 0;
}
