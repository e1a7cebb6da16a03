/*
 * Checks that a program file is identified by its ELF entry address and its exact size taken
 * together, and that a process learns its own build from its command line. The program files are
 * made on the spot from a bare header and a hole, so multi-gigabyte sizes cost nothing.
 * Identification is tested directly on paths first. The second test then goes through
 * game_note_argv, which has to run before the path, id, label and address queries it feeds, and
 * does so in isolated bodies so that one noted command line does not reach the other.
 */
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/platform/game_build.h"
#include "src/platform/qv_addr.h"
#include "test_support.h"

namespace {

constexpr uint64_t kUsEntry = 0x447690, kUsSize = 5294536;
constexpr uint64_t kEuEntry = 0x356980, kEuSize = 4168760;
constexpr uint64_t kOnlineEntry = 0x457898, kOnlineSize = 5363592;
// Adding 2^32 leaves the low 32 bits of a size as they were.
constexpr uint64_t k4Gb = 0x100000000ull;

// Creates the folder on each call, so the clean-up at the end of a test also works when nothing
// was written.
std::filesystem::path folder() {
    std::filesystem::path dir = test_temp_dir("game_build");
    std::filesystem::create_directories(dir);
    return dir;
}

// A file whose first `header` bytes are an ELF header start with `entry`, stretched to `size`
// bytes with a hole (no disk space taken).
std::string elf_file(const char* name, uint64_t entry, uint64_t size, size_t header = 64, bool magic = true) {
    std::vector<uint8_t> bytes(header, 0);
    if (magic && header >= 4) bytes[0] = 0x7F, bytes[1] = 'E', bytes[2] = 'L', bytes[3] = 'F';
    // The entry is stored big-endian at offset 24: 0x447690 becomes five zero bytes, then 44 76 90
    // at offsets 29 to 31. The second bound keeps a shorter header from being overrun.
    for (int i = 0; i < 8 && 24 + i < static_cast<int>(header); i++)
        bytes[24 + i] = static_cast<uint8_t>(entry >> (56 - 8 * i));
    std::string path = (folder() / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (size > header) test_stretch_file(path, size);
    return path;
}

} // namespace

// GAME_BUILD_NONE means there is no complete 64-byte ELF header to read, while GAME_BUILD_UNKNOWN
// means a readable ELF whose entry and size match no known pair.
TEST(GameBuild, IdentificationByEntryAndSize) {
    struct Case {
        const char* what;
        std::string path;
        uint32_t id;
        const char* label;
    } const cases[] = {
        {"no path", "", GAME_BUILD_NONE, "?"},
        {"missing file", (folder() / "missing.elf").string(), GAME_BUILD_NONE, "?"},
        {"a folder", folder().string(), GAME_BUILD_NONE, "?"},
        {"not an ELF", elf_file("text.elf", kUsEntry, kUsSize, 64, false), GAME_BUILD_NONE, "?"},
        {"63 bytes", elf_file("short.elf", kUsEntry, 63, 63), GAME_BUILD_NONE, "?"},
        {"US", elf_file("us.elf", kUsEntry, kUsSize), GAME_BUILD_US, "NPQZ70412 v01.00 (US)"},
        {"US plus a byte", elf_file("us1.elf", kUsEntry, kUsSize + 1), GAME_BUILD_UNKNOWN,
         "an unknown program"},
        // A 32-bit file position would see the reference size here.
        {"US plus 4 GB", elf_file("us4g.elf", kUsEntry, kUsSize + k4Gb), GAME_BUILD_UNKNOWN,
         "an unknown program"},
        {"EU v01.00", elf_file("eu.elf", kEuEntry, kEuSize), GAME_BUILD_EU_V100, "NPXK52087 v01.00 (EU)"},
        {"EU v01.00, other size", elf_file("eu1.elf", kEuEntry, kUsSize), GAME_BUILD_UNKNOWN,
         "an unknown program"},
        {"EU Online", elf_file("online.elf", kOnlineEntry, kOnlineSize), GAME_BUILD_EU_ONLINE,
         "NPXK52087 v02.00/v02.01 Online (EU)"},
        {"EU Online's size, US entry", elf_file("mixed.elf", kUsEntry, kOnlineSize), GAME_BUILD_UNKNOWN,
         "an unknown program"},
        {"another entry", elf_file("other.elf", 0x10000, kUsSize), GAME_BUILD_UNKNOWN, "an unknown program"},
    };
    for (const Case& c : cases) {
        // Starts as null so that a call that leaves the label unwritten fails the comparison
        // below.
        const char* label = nullptr;
        EXPECT_EQ(game_identify_program(c.path.c_str(), &label), c.id) << c.what;
        EXPECT_STREQ(label, c.label) << c.what;
        // The label pointer is optional, and leaving it out must not change the id.
        EXPECT_EQ(game_identify_program(c.path.c_str(), nullptr), c.id) << c.what;
    }
    const char* label = nullptr;
    EXPECT_EQ(game_identify_program(nullptr, &label), GAME_BUILD_NONE);
    EXPECT_STREQ(label, "?");
    std::filesystem::remove_all(folder());
}

TEST(GameBuild, TheProcessBuildComesFromTheSecondArgument) {
    // Made outside the isolated body, and removed only at the end of the test, because the body
    // needs the file on disk.
    std::string online = elf_file("online_arg.elf", kOnlineEntry, kOnlineSize);
    RUN_ISOLATED({}, [&] {
        char self[] = "qvra";
        char* argv[] = {self, online.data(), nullptr};
        game_note_argv(2, argv);
        ISO_CHECK(std::string(game_elf_path()) == online);
        ISO_CHECK(game_program_id() == GAME_BUILD_EU_ONLINE);
        ISO_CHECK(std::string(game_program_label()) == "NPXK52087 v02.00/v02.01 Online (EU)");
        // Both mappings of the start-up list, on this build.
        ISO_CHECK(game_addr(GAME_FRAME_SEM_ID_US, 1) == 0x106DCA30u);
        ISO_CHECK(game_addr(GAME_CLOCK_US, 1) == 0x106DCD88u);
        return true;
    });
    RUN_ISOLATED({}, [&] {
        char self[] = "qvra";
        char* argv[] = {self, nullptr};
        // With a count of 1 there is no program argument, so the path stays null and addresses
        // pass through unchanged.
        game_note_argv(1, argv);
        ISO_CHECK(game_elf_path() == nullptr);
        ISO_CHECK(game_program_id() == GAME_BUILD_NONE);
        ISO_CHECK(std::string(game_program_label()) == "?");
        ISO_CHECK(game_addr(0x12345678, 0) == 0x12345678u); // the reference build's identity
        ISO_CHECK(hook_feature_gate("x") && hook_feature_gate_us("x"));
        return true;
    });
    std::filesystem::remove_all(folder());
}
