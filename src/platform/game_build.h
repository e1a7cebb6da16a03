#pragma once
// Which build of the game the executable on the command line is. Every layer that touches the
// game's own code or data asks this, directly or through `game_addr`.
#include <cstddef>
#include <cstdint>

enum GameBuildId : uint32_t {
    GAME_BUILD_NONE = 0, // nothing identified: treated as the reference build
    GAME_BUILD_US = 1,   // the reference edition
    GAME_BUILD_EU_V100 = 2,
    GAME_BUILD_EU_ONLINE = 3,
    GAME_BUILD_UNKNOWN = 4, // an ELF that matches no known build
};

// A known build: recognised only when both its entry address and its file size match.
struct GameBuild {
    uint32_t id;
    uint64_t entry;
    uint64_t file_size;
    const char* label;
};
constexpr uint32_t GAME_BUILD_COUNT = 3;
extern const GameBuild game_builds[GAME_BUILD_COUNT];

extern const char* const GAME_LABEL_NONE;    // "?"
extern const char* const GAME_LABEL_UNKNOWN; // "an unknown program"

// The entry address in an ELF header: the big-endian 64-bit word at byte 24.
constexpr size_t GAME_ELF_HEADER_BYTES = 64;
uint64_t game_elf_entry(const uint8_t* header);

// Reads the file every call and keeps nothing. Only a regular file is opened (a FIFO or device
// would block the start); `label_out` (may be null) receives the build's label.
uint32_t game_identify_program(const char* path, const char** label_out);

// The start-up list hands over the process's arguments before any other step asks for the build.
void game_note_argv(int argc, char** argv);
// The executable named on the command line, null with fewer than two arguments.
const char* game_elf_path();
// The build and its label, computed once on first use.
uint32_t game_program_id();
const char* game_program_label();
