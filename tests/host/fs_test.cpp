/*
 * Exercises the host's path and file calls on a small real tree, with the standard library's
 * filesystem as the second witness. Paths come in other case, with backslashes, dot segments or
 * trailing dots and spaces, and must reach the file they name. Open, rename, replace, resize and
 * folder calls are checked for failures as well as successes. The fixture rebuilds the same tree
 * before each test, so no test depends on another's files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/fs.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct HostFs : testing::Test {
    fs::path root = test_temp_dir("qvra_host_fs");
    void SetUp() override {
        // Clears what a run that ended before its TearDown may have left behind.
        fs::remove_all(root);
        fs::create_directories(root / "Game/Data");
        std::ofstream(root / "Game/Data/Stage01.pak") << "stage";
    }
    void TearDown() override { fs::remove_all(root); }
    // Joins as plain text, so that backslashes, dots and trailing separators in rel reach the host
    // call unchanged.
    std::string at(const std::string& rel) const { return root.generic_string() + "/" + rel; }
    std::string read(const std::string& rel) const {
        std::ifstream in(root / rel);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Windows looks paths up without regard to case; Linux does it for the guest's sake.
TEST_F(HostFs, PathsInOtherCaseFindFilesAndFolders) {
    HostFsStat st{};
    for (const char* rel : {"Game/Data/Stage01.pak", "GAME/data/STAGE01.PAK", "game\\DATA\\stage01.pak"}) {
        EXPECT_TRUE(host_fs_stat(at(rel).c_str(), &st)) << rel;
        EXPECT_FALSE(st.is_dir);
        EXPECT_EQ(st.size, 5u);
        std::FILE* f = host_fs_open(at(rel).c_str(), "rb");
        ASSERT_NE(f, nullptr) << rel;
        std::fclose(f);
    }
    for (const char* folder : {"gAmE/dAtA", "Game/Data/", "Game\\Data\\"}) {
        EXPECT_TRUE(host_fs_stat(at(folder).c_str(), &st)) << folder;
        EXPECT_TRUE(st.is_dir) << folder;
    }
    HostFsDir* d = host_fs_opendir(at("GAME/DATA").c_str());
    ASSERT_NE(d, nullptr);
    char name[256];
    bool is_dir = true, found = false;
    // The listing must give the name in its stored case although the folder was opened in another
    // one; found also requires that the entry is not a folder.
    while (host_fs_readdir(d, name, sizeof name, &is_dir))
        if (std::string(name) == "Stage01.pak") found = !is_dir;
    host_fs_closedir(d);
    EXPECT_TRUE(found);
    // The folders exist and are matched without regard to case; the leaf does not, so it is
    // created as spelled.
    std::FILE* made = host_fs_open(at("GAME/DATA/New.Bin").c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    EXPECT_TRUE(fs::exists(root / "Game/Data/New.Bin")) << "a created file keeps its own leaf name";
    EXPECT_FALSE(host_fs_stat(at("Game/Data/Stage02.pak").c_str(), &st));
}

TEST_F(HostFs, AnExactMatchWinsOverAnotherCase) {
    std::ofstream(root / "Game/Data/stage01.pak") << "lowercase";
    // On a host that folds case the line above has overwritten Stage01.pak itself, which leaves no
    // second file to tell apart.
    if (fs::equivalent(root / "Game/Data/stage01.pak", root / "Game/Data/Stage01.pak"))
        GTEST_SKIP() << "the host folds case";
    std::FILE* f = host_fs_open(at("Game/Data/stage01.pak").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char got[16] = {};
    EXPECT_EQ(std::fread(got, 1, 9, f), 9u);
    std::fclose(f);
    EXPECT_EQ(std::string(got), "lowercase");
    HostFsStat st{};
    // No file has this exact spelling, so two candidates remain. 'S' (0x53) sorts before 's'
    // (0x73), which picks the 5-byte "stage" over the 9-byte "lowercase".
    ASSERT_TRUE(host_fs_stat(at("Game/Data/STAGE01.pak").c_str(), &st));
    EXPECT_EQ(st.size, 5u) << "the first in byte order: Stage01.pak";
}

TEST_F(HostFs, FoldersAreNotOpenedAsFiles) {
    HostFsFailure why{};
    EXPECT_EQ(host_fs_open(at("Game/Data").c_str(), "rb", &why), nullptr);
    // A writing mode, which could create a missing file, must refuse the folder too. The check of
    // why.kind below sees the result of this second open.
    EXPECT_EQ(host_fs_open(at("Game/Data").c_str(), "w+b", &why), nullptr);
    EXPECT_NE(why.kind, HOST_FS_OK);
    EXPECT_EQ(host_fs_open(at("Game/none").c_str(), "rb", &why), nullptr);
    EXPECT_EQ(why.kind, HOST_FS_NOT_FOUND);
    EXPECT_FALSE(why.text.empty());
}

TEST_F(HostFs, RenameReplacesAndFolderOperations) {
    std::ofstream(root / "Game/a.tmp") << "new";
    std::ofstream(root / "Game/a.dat") << "old";
    EXPECT_TRUE(host_fs_rename(at("Game/a.tmp").c_str(), at("Game/a.dat").c_str()));
    EXPECT_EQ(read("Game/a.dat"), "new");
    std::string why;
    // The first rename moved a.tmp away, so its source is now missing and the call must give a
    // reason.
    EXPECT_FALSE(host_fs_rename(at("Game/a.tmp").c_str(), at("Game/b.dat").c_str(), &why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(host_fs_mkdir(at("Game/Sub").c_str()));
    EXPECT_FALSE(host_fs_mkdir(at("Game/Sub").c_str()));
    EXPECT_TRUE(host_fs_rmdir(at("game/sub").c_str()));
    EXPECT_TRUE(host_fs_unlink(at("GAME/A.DAT").c_str()));
    // The unlink above removed this same file through its upper-case spelling.
    EXPECT_FALSE(host_fs_unlink(at("Game/a.dat").c_str()));
    uint64_t bytes = 0;
    EXPECT_TRUE(host_fs_free_bytes(at("Game").c_str(), &bytes));
    EXPECT_GT(bytes, 0u);
}

TEST_F(HostFs, LengthsAndPositionsAreSixtyFourBit) {
    std::FILE* f = host_fs_open(at("Game/big.bin").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    // 5 GiB, beyond 32 bits: a truncated length would come out as 0x40000000.
    constexpr uint64_t kSize = 0x140000000ull;
    ASSERT_TRUE(host_fs_set_length(f, kSize));
    // The last argument is the origin: 0 the start, 1 the current position, 2 the end. An origin
    // of 3 is refused below.
    ASSERT_TRUE(host_fs_seek(f, 0, 2));
    EXPECT_EQ(host_fs_tell(f), static_cast<int64_t>(kSize));
    EXPECT_TRUE(host_fs_seek(f, -0x100, 1));
    EXPECT_EQ(host_fs_tell(f), static_cast<int64_t>(kSize - 0x100));
    EXPECT_FALSE(host_fs_seek(f, 0, 3));
    HostFsStat st{};
    ASSERT_TRUE(host_fs_stat_open(f, &st));
    EXPECT_EQ(st.size, kSize);
    // Shrinking works through the same open stream, and the size on disk is checked after the
    // close.
    ASSERT_TRUE(host_fs_set_length(f, 3));
    std::fclose(f);
    EXPECT_EQ(fs::file_size(root / "Game/big.bin"), 3u);
}

// A file open for writing can be read at the same time (a live stream's reader tails it), and a
// reader that seeks to its place sees what the writer flushed since.
TEST_F(HostFs, AFileBeingWrittenCanBeRead) {
    std::FILE* w = host_fs_open(at("Game/live.bin").c_str(), "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(std::fwrite("head", 1, 4, w), 4u);
    // Without the flush the bytes could still sit in the writer's own buffer, where the reader
    // cannot see them.
    ASSERT_EQ(std::fflush(w), 0);
    HostFsFailure why{};
    std::FILE* r = host_fs_open(at("Game/live.bin").c_str(), "rb", &why);
    ASSERT_NE(r, nullptr) << why.text;
    char got[8] = {};
    // Asks for eight bytes and gets four, so this read also runs into the end of the file; the
    // next one has to get past that.
    EXPECT_EQ(std::fread(got, 1, sizeof got, r), 4u);
    EXPECT_EQ(std::string(got, 4), "head");
    ASSERT_EQ(std::fwrite("tail", 1, 4, w), 4u);
    ASSERT_EQ(std::fflush(w), 0);
    // A seek drops what the C library knew of the end (the Windows one keeps it otherwise).
    ASSERT_TRUE(host_fs_seek(r, 4, 0));
    EXPECT_EQ(std::fread(got, 1, sizeof got, r), 4u);
    EXPECT_EQ(std::string(got, 4), "tail");
    std::fclose(r);
    std::fclose(w);
}

// A replacement is whole or nothing, and leaves no temporary file either way.
TEST_F(HostFs, AReplacementIsWholeOrNothing) {
    // Builds the callback that fills the replacement. With ok false the text is written but
    // failure is reported, like a write that breaks midway. The captures are copies because the
    // callback outlives this call.
    auto writes = [](const char* text, bool ok) {
        return [=](std::FILE* f) { return std::fputs(text, f) >= 0 && ok; };
    };
    EXPECT_TRUE(host_fs_replace(at("Game/Data/Stage01.pak").c_str(), writes("replaced", true), 3));
    EXPECT_EQ(read("Game/Data/Stage01.pak"), "replaced");
    EXPECT_FALSE(host_fs_replace(at("Game/Data/Stage01.pak").c_str(), writes("half", false), 3))
        << "fails midway";
    EXPECT_EQ(read("Game/Data/Stage01.pak"), "replaced");
    fs::create_directories(root / "Game/Data/Folder");
    EXPECT_FALSE(host_fs_replace(at("Game/Data/Folder").c_str(), writes("file", true), 3))
        << "a folder in the way";
    EXPECT_TRUE(fs::is_directory(root / "Game/Data/Folder"));
    EXPECT_TRUE(host_fs_replace(at("Game/Data/New.bin").c_str(), writes("new", true), 1));
    EXPECT_EQ(read("Game/Data/New.bin"), "new");
    // Stage01.pak, Folder and New.bin; a temporary file left by any of the four replacements would
    // raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "Game/Data"), fs::directory_iterator{}), 3);
}

// Each spelling of a path names the file it says: no part is dropped or read as a device.
TEST_F(HostFs, NamesAreTakenLiterally) {
    // Each file holds its own name. If "Game/dot." were shortened to "Game/dot", the second write
    // would replace the first, and reading "Game/dot" back would give the wrong text.
    for (const char* rel : {"Game/dot", "Game/dot.", "Game/space", "Game/space "}) {
        std::FILE* f = host_fs_open(at(rel).c_str(), "wb");
        ASSERT_NE(f, nullptr) << "'" << rel << "'";
        std::fputs(rel, f);
        std::fclose(f);
    }
    for (const char* rel : {"Game/dot", "Game/dot.", "Game/space", "Game/space "}) {
        std::FILE* f = host_fs_open(at(rel).c_str(), "rb");
        ASSERT_NE(f, nullptr) << "'" << rel << "'";
        char got[32] = {};
        // One byte less than the buffer, so the zeroed last byte still ends the string.
        std::fread(got, 1, sizeof got - 1, f);
        std::fclose(f);
        EXPECT_EQ(std::string(got), rel) << "'" << rel << "' is a file of its own";
    }
    EXPECT_TRUE(host_fs_same_file(at("Game/Data/Stage01.pak").c_str(),
                                  at("Game/Data/../Data/./Stage01.pak").c_str()));
    EXPECT_TRUE(
        host_fs_same_file(at("Game/Data/Stage01.pak").c_str(), at("GAME\\data\\STAGE01.PAK").c_str()));
    EXPECT_FALSE(host_fs_same_file(at("Game/Data/Stage01.pak").c_str(), at("Game/dot").c_str()));
    // A path that names no file is the same as none, so the answer is false.
    EXPECT_FALSE(host_fs_same_file(at("Game/Data/Stage01.pak").c_str(), at("Game/none").c_str()));
    // Removed by their own names: the standard library's folder removal cannot name them on Windows.
    for (const char* rel : {"Game/dot.", "Game/space ", "Game/dot", "Game/space"})
        EXPECT_TRUE(host_fs_unlink(at(rel).c_str())) << "'" << rel << "'";
}

} // namespace
