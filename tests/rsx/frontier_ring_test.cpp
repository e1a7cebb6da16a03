// The frontier ring's one dump per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "rsx/frontier_ring.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A fresh working folder for the isolated process, with or without its scratch folder.
fs::path work_folder(const char* name, bool with_scratch) {
    // Starts from an empty folder so files left by an earlier run cannot satisfy a check. The dump
    // writes to a relative scratch path, so the working directory decides where it lands; that
    // change is process-wide and needs an isolated process.
    fs::path p = fs::path(testing::TempDir()) / name;
    fs::remove_all(p);
    fs::create_directories(with_scratch ? p / "scratch" : p);
    fs::current_path(p);
    return p;
}

// A file that cannot be opened reads as an empty string, so a missing dump fails the caller's
// comparison instead of throwing.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(FrontierRing, TheFirstDumpWritesAnEmptyRingAndLaterOnesNothing) {
    RUN_ISOLATED_MATCHING(
        {}, "\\[frontier-ring\\] dumped n=1 reason=7 records=0 retained=0 binary=scratch/frontier_ring.bin",
        [] {
            fs::path p = work_folder("frontier_with", true);
            rsx_frontier_note(1, 2, 3, 4, 5, 6, 7, 8, 9);
            ISO_CHECK(rsx_frontier_dump(7) == 1);
            std::string bin = read_all(p / "scratch/frontier_ring.bin");
            // The header's 0x20000 times 56 gives 7340032, and 48 more bytes make the 7340080 the
            // short-write test expects.
            ISO_CHECK(bin.size() == FRONTIER_HEADER_SIZE + size_t{FRONTIER_CAPACITY} * FRONTIER_RECORD_SIZE);
            // The explicit length keeps the trailing NUL in the comparison.
            ISO_CHECK(bin.compare(0, 8, std::string("KXFTRC1\0", 8)) == 0);
            const uint8_t want[] = {1, 0, 0, 0, 56, 0, 0, 0, 0, 0, 2, 0, 7, 0, 0, 0};
            ISO_CHECK(std::equal(std::begin(want), std::end(want),
                                 reinterpret_cast<const uint8_t*>(bin.data() + 8)));
            // Byte 24 follows the 8 magic bytes and the 16 in want; the note made earlier must
            // leave nothing there.
            ISO_CHECK(bin.find_first_not_of('\0', 24) == std::string::npos);
            ISO_CHECK(read_all(p / "scratch/frontier_ring.tsv") ==
                      "sequence\tqpc\ttype\tname\tactor\tpc\ta0\ta1\ta2\ta3\ta4\ta5\n");
            // Removed so that only a second write could bring it back.
            fs::remove(p / "scratch/frontier_ring.tsv");
            ISO_CHECK(rsx_frontier_dump(8) == 0);
            ISO_CHECK(!fs::exists(p / "scratch/frontier_ring.tsv"));
            return true;
        });
}

TEST(FrontierRing, WithoutAScratchFolderTheDumpOnlyLogs) {
    RUN_ISOLATED_MATCHING({}, "\\[frontier-ring\\] dumped n=1", [] {
        fs::path p = work_folder("frontier_without", false);
        ISO_CHECK(rsx_frontier_dump(0) == 1);
        ISO_CHECK(fs::is_empty(p));
        return true;
    });
}

// A file that takes no byte (the ring file on a full device) is cut short, and the dump says so.
TEST(FrontierRing, AShortWriteIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no full device to write to";
    RUN_ISOLATED_MATCHING(
        {}, "\\[frontier-ring\\] short write: scratch/frontier_ring.bin holds [0-9]+ of 7340080 bytes", [] {
            fs::path p = work_folder("frontier_full", true);
            // Writes through the link reach /dev/full, which refuses them with a no-space error.
            fs::create_symlink("/dev/full", p / "scratch/frontier_ring.bin");
            ISO_CHECK(rsx_frontier_dump(1) == 1);
            return true;
        });
}

} // namespace
