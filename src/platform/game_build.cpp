/*
 * Recognises the game executable by matching its ELF entry address and file size against a small
 * table. The path from the command line is kept as an atomic pointer, and the id and the label are
 * each worked out from it on first use and then kept. That makes game_note_argv the step that has
 * to come first, since a path noted later changes neither cached answer.
 */
#include "src/platform/game_build.h"

#include <atomic>
#include <cstring>

#include "host/file.h"

const char* const GAME_LABEL_NONE = "?";
const char* const GAME_LABEL_UNKNOWN = "an unknown program";

constinit const GameBuild game_builds[GAME_BUILD_COUNT] = {
    {GAME_BUILD_US, 0x447690, 5294536, "NPQZ70412 v01.00 (US)"},
    {GAME_BUILD_EU_V100, 0x356980, 4168760, "NPXK52087 v01.00 (EU)"},
    {GAME_BUILD_EU_ONLINE, 0x457898, 5363592, "NPXK52087 v02.00/v02.01 Online (EU)"},
};

namespace {

constexpr size_t kEntryOffset = 24;
constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

std::atomic<const char*> g_elf_path{nullptr};
std::atomic<const char*> g_label{nullptr};

} // namespace

uint64_t game_elf_entry(const uint8_t* header) {
    uint64_t v = 0;
    // The first byte ends up highest: 00 00 00 00 00 44 76 90 gives 0x447690.
    for (size_t i = 0; i < sizeof(uint64_t); i++)
        v = v << 8 | header[kEntryOffset + i];
    return v;
}

uint32_t game_identify_program(const char* path, const char** label_out) {
    if (label_out) *label_out = GAME_LABEL_NONE;
    if (!path || !*path) return GAME_BUILD_NONE;
    uint64_t size = 0;
    HostFileError error;
    HostFile* file = host_file_open_read(path, &size, &error);
    if (!file) return GAME_BUILD_NONE;
    uint8_t header[GAME_ELF_HEADER_BYTES] = {};
    bool whole =
        size >= GAME_ELF_HEADER_BYTES && host_file_read_at(file, 0, header, GAME_ELF_HEADER_BYTES, &error);
    host_file_close(file);
    if (!whole || std::memcmp(header, kElfMagic, sizeof kElfMagic) != 0) return GAME_BUILD_NONE;
    uint64_t entry = game_elf_entry(header);
    for (const GameBuild& build : game_builds) {
        if (build.entry != entry) continue;
        // No two table rows share an entry address, so a wrong size ends the search and the
        // program counts as unknown, not as none.
        if (build.file_size != size) break;
        if (label_out) *label_out = build.label;
        return build.id;
    }
    if (label_out) *label_out = GAME_LABEL_UNKNOWN;
    return GAME_BUILD_UNKNOWN;
}

void game_note_argv(int argc, char** argv) {
    g_elf_path.store(argc >= 2 && argv ? argv[1] : nullptr, std::memory_order_release);
}

const char* game_elf_path() {
    return g_elf_path.load(std::memory_order_acquire);
}

uint32_t game_program_id() {
    static const uint32_t id = game_identify_program(game_elf_path(), nullptr);
    return id;
}

const char* game_program_label() {
    // Two first calls at once compute the same pointer; no lock is needed.
    const char* label = g_label.load(std::memory_order_acquire);
    if (label) return label;
    // The label is set on every path, to "?" at the least, so the cached pointer is never null
    // afterwards.
    game_identify_program(game_elf_path(), &label);
    g_label.store(label, std::memory_order_release);
    return label;
}
