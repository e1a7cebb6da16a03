/*
 * Checks the PARAM.SFO reader on images built in memory, then the cellGame handlers that use the
 * title and title id. The reader cases start from a good image and damage one field or its length,
 * expecting a missing value or a shortened one. The handler cases share a fixture that sets the
 * content root, id and title before each case. A check call (data or boot) decides which folders
 * the following ContentPermit reports, so their order matters. The content root's own lookup runs
 * isolated, with its own environment settings.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "libs/cellGame.h"
#include "libs/param_sfo.h"
#include "src/core/process/boot.h"
#include "sysutil_support.h"

namespace {

namespace fs = std::filesystem;

// Turns the reader's return code into text, so a case can compare one string. The buffer is filled
// beforehand: a reader that reported success without writing would show up as "untouched".
std::string find(const std::vector<uint8_t>& image, const char* key) {
    char out[PARAM_SFO_VALUE_MAX + 1] = "untouched";
    return paramsfo_find(image.data(), image.size(), key, out) == 0 ? std::string(out)
                                                                    : std::string("<missing>");
}

// The image's numbers are little-endian, unlike the big-endian words in guest memory.
void put_le32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

TEST(ParamSfo, ReadsKeysAndTheFirstMatchWins) {
    auto image = sfo_image({{"TITLE", "Lantern Clash"}, {"TITLE_ID", "NPQZ70412"}, {"TITLE", "second"}});
    EXPECT_EQ(find(image, "TITLE"), "Lantern Clash");
    EXPECT_EQ(find(image, "TITLE_ID"), "NPQZ70412");
    // A prefix of TITLE_ID must not match, so keys are compared to their full length.
    EXPECT_EQ(find(image, "TITLE_I"), "<missing>");
    EXPECT_EQ(find(image, "VERSION"), "<missing>");
}

// The fields damaged here: the entry count is at byte 16 and the index begins at byte 20. Within
// an entry the key offset is at 0, the used length at 4 and the value offset at 12.
TEST(ParamSfo, DamagedImagesReadAsMissing) {
    auto good = sfo_image({{"TITLE", "x"}});
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
    };
    std::vector<Case> cases;
    // One byte short of the 20 that come before the index.
    cases.push_back({"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19)});
    auto magic = good;
    magic[1] = 'Q';
    cases.push_back({"bad magic", magic});
    auto zero = good;
    put_le32(zero, 16, 0);
    cases.push_back({"no entries", zero});
    // The part before the index is complete and still announces an entry, but the index itself is
    // gone.
    std::vector<uint8_t> twenty(good.begin(), good.begin() + 20);
    cases.push_back({"20 bytes, index past the end", twenty});
    auto value_past = good;
    put_le32(value_past, 20 + 12, 0xFFFFFFF0); // the value offset wraps in 32 bits
    cases.push_back({"value offset past the end", value_past});
    for (const Case& c : cases)
        EXPECT_EQ(find(c.image, "TITLE"), "<missing>") << c.what;
    auto huge_count = good;
    put_le32(huge_count, 16, 0xFFFFFFFF);
    EXPECT_EQ(find(huge_count, "TITLE"), "x"); // entries are checked one at a time
    // The count promises over four billion entries, so the search has to stop where the image ends
    // and not where the count says.
    EXPECT_EQ(find(huge_count, "NOPE"), "<missing>");
}

TEST(ParamSfo, LengthsAreCutAndBadKeysSkipped) {
    std::string long_value(300, 'v');
    auto image = sfo_image({{"JUNK", "a"}, {"TITLE", long_value}});
    // A value of 300 characters is cut to 255, which leaves room for the NUL in a 256-byte buffer.
    EXPECT_EQ(find(image, "TITLE"), std::string(255, 'v'));
    // A key offset past the file skips that entry; the search goes on.
    auto skip = sfo_image({{"TITLE", "first"}, {"TITLE", "second"}});
    // Bytes 20 and 21 are the first entry's key offset. 0xFFFF lies far outside this small image,
    // so the second TITLE is the first that can match.
    skip[20] = 0xFF, skip[21] = 0xFF;
    EXPECT_EQ(find(skip, "TITLE"), "second");
    // A used length beyond the file is cut to its end; the key at the very end is not read past it.
    auto cut = sfo_image({{"TITLE", "abc"}});
    put_le32(cut, 20 + 4, 0x7FFFFFFF);
    // Compares the first three characters only, because the enlarged length takes in whatever
    // follows the value up to the end of the image.
    EXPECT_EQ(find(cut, "TITLE").substr(0, 3), "abc");
    auto tail_key = sfo_image({{"TITLE", ""}});
    tail_key.resize(tail_key.size() - 3); // the key "TITLE" loses its NUL and last letters
    EXPECT_EQ(find(tail_key, "TITLE"), "<missing>");
}

TEST(ParamSfo, FilesOfTheWrongSizeReadAsMissing) {
    fs::path dir = test_temp_dir("qvra_sfo");
    fs::create_directories(dir);
    // The stream is a temporary, closed and flushed at the end of its statement, so the bytes are
    // on disk before the path is returned to the reader.
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return (dir / name).string();
    };
    auto good = sfo_image({{"TITLE", "x"}});
    char out[256];
    EXPECT_EQ(paramsfo_read_string(write("good", good).c_str(), "TITLE", out), 0);
    auto big = good;
    // One byte over the limit; the contents are otherwise still a good image.
    big.resize(PARAM_SFO_MAX_BYTES + 1);
    EXPECT_EQ(paramsfo_read_string(write("big", big).c_str(), "TITLE", out), -1);
    EXPECT_EQ(paramsfo_read_string((dir / "none").string().c_str(), "TITLE", out), -1);
    fs::remove_all(dir);
}

// An input the fuzzer found, kept as a case: each value read is bytes the image holds.
TEST(ParamSfo, FuzzedImageReadsOnlyItsOwnBytes) {
    // The length is given because the data holds NUL bytes, the very first among them; without it
    // the string would end at once.
    const std::string in(
        "\x00\x50\x53\x46\x01\x01\x00\x00\x54\x00\x00\x00\x73\x00\x00\x00\x04\x00\x00\x00\x00\x00\x04\x02\x0a"
        "\x00\x00\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x09\x00\x04\x02\x0e\x00\x00\x00\x0e\x00\x00\x00\x0a\x00"
        "\x00\x00\x0f\x00\x04\x05\xfa\xff\xff\xff\xf9\xff\xff\x00\x18\x00\x00\x00\x00\x00\x04\x02\x06\x00\x00"
        "\x00\x06\x00\x00\x00\x1e\x00\x00\x00\x54\x49\x54\x4c\x45\x5f\x49\x44\x00\x54\x49\x54\xae\x45\x00\x56"
        "\x45\x52\x53\x49\x4f\x4e\x00\x41\x50\x50\x5f\x56\x45\x52\x00\x4e\x50\x51\x5a\x37\x30\x34\x31\x32\x00"
        "\x4c\x61\x6e\x74\x65\x72\x6e\x20\x43\x6c\x61\x73\x68\xfe\xcf\xce\xd1\x30\x30\x00\x30\x31\x2e\x30\x30"
        "\x00",
        151);
    std::vector<uint8_t> image(in.begin(), in.end());
    for (const char* key : {"TITLE_ID", "TITLE", "VERSION", "PS3_SYSTEM_VER", "APP_VER", ""}) {
        char out[PARAM_SFO_VALUE_MAX + 1];
        // Finding nothing is a fine outcome for a damaged image. The case fails only on a value
        // that isn't in the input.
        if (paramsfo_find(image.data(), image.size(), key, out) != 0) continue;
        std::string v(out);
        EXPECT_NE(in.find(v), std::string::npos) << key << " -> " << v;
    }
}

// Gives each case the same content root, title id and title. They are set again every time because
// a case may change them, as the PARAM.SFO one does with the title. The folder is removed
// afterwards.
struct GameContent : testing::Test {
    TestGuest guest{71};
    fs::path root = test_temp_dir("qvra_game_root");
    void SetUp() override {
        test_game_library();
        fs::create_directories(root);
        cellGame_set_content_path(root.string().c_str());
        cellGame_set_title_id("NPQZ70412");
        cellGame_set_title("Lantern Clash");
    }
    void TearDown() override { fs::remove_all(root); }
};

// The two fields are taken independently: an empty id is reported and leaves the old one in place,
// while the title from the same file is still accepted.
TEST_F(GameContent, TitleIdEntryEmptyKeepsTheOldId) {
    fs::path sfo = root / "PARAM.SFO";
    auto image = sfo_image({{"TITLE_ID", ""}, {"TITLE", "Other"}});
    std::ofstream(sfo, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    std::string out = stdout_of([&] { cellGame_init_from_paramsfo(sfo.string().c_str()); });
    EXPECT_NE(out.find("PARAM.SFO not read"), std::string::npos);
    EXPECT_STREQ(cellGame_get_title_id(), "NPQZ70412");
    EXPECT_STREQ(cellGame_get_title(), "Other");
}

TEST_F(GameContent, ParamStringsByIdAndBufferSize) {
    uint32_t buf = test_scratch(300);
    // Ids 0 and 21 both answer with the title, and 100 with the title id.
    EXPECT_EQ(hle(cellGameGetParamString, 0, buf, 256), 0u);
    EXPECT_EQ(str_at(buf), "Lantern Clash");
    EXPECT_EQ(hle(cellGameGetParamString, 21, buf, 256), 0u);
    EXPECT_EQ(str_at(buf), "Lantern Clash");
    EXPECT_EQ(hle(cellGameGetParamString, 100, buf, 256), 0u);
    EXPECT_EQ(str_at(buf), "NPQZ70412");
    vm_base[buf] = 'x';
    // A one-byte buffer has room for the NUL alone, so the 'x' put there must be overwritten.
    EXPECT_EQ(hle(cellGameGetParamString, 0, buf, 1), 0u);
    EXPECT_EQ(vm_base[buf], 0);
    // An unknown id still succeeds. It leaves an empty string and prints a line naming the id.
    std::string out = stdout_of([&] { EXPECT_EQ(hle(cellGameGetParamString, 103, buf, 16), 0u); });
    EXPECT_NE(out.find("unknown param string id 103"), std::string::npos);
    EXPECT_EQ(str_at(buf), "");
    EXPECT_EQ(hle(cellGameGetParamString, 0, 0, 16), GAME_E_PARAM);
    EXPECT_EQ(hle(cellGameGetParamString, 0, buf, 0), GAME_E_PARAM);
}

// The callback's view of the scratch block, copied while it runs.
std::vector<uint8_t> g_seen_block;
// What the callback answers: record_stat writes it to the first word of the block, where the
// handler picks it up. Set it before the call.
int32_t g_stat_answer;
// Stands in for the game's callback. The handler passes the three block addresses in r3, r4 and
// r5.
void record_stat(PpuContext* ctx) {
    uint32_t base = static_cast<uint32_t>(ctx->gpr[3]);
    // Copy before answering, since the answer overwrites the block's first word and the case wants
    // to see that word as the handler left it.
    g_seen_block.assign(vm_base + base, vm_base + base + GAME_STAT_SCRATCH_BYTES);
    EXPECT_EQ(ctx->gpr[4], GAME_STAT_GET);
    EXPECT_EQ(ctx->gpr[5], GAME_STAT_SET);
    put_be32(base, static_cast<uint32_t>(g_stat_answer));
}

TEST_F(GameContent, FuncStatScratchBytes) {
    cellGame_set_title_id("NPQZ70412");
    uint32_t fn = guest_fn(1, record_stat), dir = guest_str("NPQZ70412");
    // The fill makes later zeros meaningful: a byte the handler failed to clear would still read
    // 0xAB.
    std::memset(vm_base + GAME_STAT_SCRATCH, 0xAB, GAME_STAT_SCRATCH_BYTES);
    g_stat_answer = 1;
    EXPECT_EQ(hle(cellGameDataCheckCreate2, 0, dir, 0, fn), 0u);
    ASSERT_EQ(g_seen_block.size(), GAME_STAT_SCRATCH_BYTES);
    // Both helpers take a guest address and turn it into an index into the copy, so the checks
    // below can use the addresses a game would see.
    auto text = [&](uint32_t at) {
        return std::string(reinterpret_cast<const char*>(&g_seen_block[at - GAME_STAT_SCRATCH]));
    };
    auto word = [&](uint32_t at) {
        const uint8_t* p = &g_seen_block[at - GAME_STAT_SCRATCH];
        return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    EXPECT_EQ(word(0x02520000), 0u);
    EXPECT_EQ(word(0x02520024), 0u);
    EXPECT_EQ(text(0x02520028), "/dev_hdd0/game/NPQZ70412");
    EXPECT_EQ(text(0x02520447), "/dev_hdd0/game/NPQZ70412/USRDIR");
    EXPECT_EQ(text(0x02520880), "Lantern Clash");
    EXPECT_EQ(word(0x02520BBC), 0xFFFFFFFFu);
    EXPECT_EQ(word(0x02520BC0), 0u);
    // Read from guest memory after the call and not from the copy, so these strings must outlast
    // the callback.
    EXPECT_EQ(str_at(0x02521300), "NPQZ70412");
    EXPECT_EQ(str_at(0x0252130C), "01.00");
    EXPECT_EQ(g_seen_block[0x02520C20 - GAME_STAT_SCRATCH], 0); // the zeroing reached every byte
    EXPECT_EQ(g_seen_block[0x02520100 - GAME_STAT_SCRATCH], 0);
    g_stat_answer = -1;
    // A negative answer becomes an error: -1 gives the parameter error here, and -5 through the
    // hard disk check gives the broken one.
    EXPECT_EQ(hle(cellGameDataCheckCreate2, 0, dir, 0, fn), GAME_E_PARAM);
    // Emptied so that the next check can tell whether the callback ran: a nonzero first argument
    // is refused before it is called.
    g_seen_block.clear();
    EXPECT_EQ(hle(cellGameDataCheckCreate2, 1, dir, 0, fn), GAME_E_PARAM);
    EXPECT_TRUE(g_seen_block.empty());
    g_stat_answer = -5;
    std::string out = stdout_of([&] { EXPECT_EQ(hle(cellHddGameCheck, 7, dir, 0, fn), GAME_HDD_E_BROKEN); });
    EXPECT_NE(out.find("HddGameCheck(version=7"), std::string::npos);
}

TEST_F(GameContent, DataCheckRefusesNamesThatLeaveTheRoot) {
    uint32_t size = test_scratch(12);
    // Separators of both kinds and the two dot names are refused, since joined to the content root
    // they could name a folder other than a direct child.
    for (const char* bad : {"../escape", "a/b", "a\\b", ".", ".."}) {
        EXPECT_EQ(hle(cellGameDataCheck, 2, guest_str(bad), size), GAME_E_PARAM) << bad;
    }
    // Nothing was noted for them: ContentPermit creates the last good name's folders only.
    EXPECT_EQ(hle(cellGameDataCheck, 2, guest_str("SAVEDIR"), size), GAME_DATA_NONE);
    // The word at offset 4 is 0 while the folder is missing and 0xFFFFFFFF once it exists.
    EXPECT_EQ(be32_at(size + 4), 0u);
    fs::create_directories(root / "SAVEDIR");
    EXPECT_EQ(hle(cellGameDataCheck, 2, guest_str("SAVEDIR"), size), 0u);
    EXPECT_EQ(be32_at(size + 4), 0xFFFFFFFFu);
    uint32_t info = test_scratch(128), usrdir = test_scratch(128);
    // Reports the folders of the name checked last, as guest paths and not host ones.
    EXPECT_EQ(hle(cellGameContentPermit, info, usrdir), 0u);
    EXPECT_EQ(str_at(info), "/dev_hdd0/game/SAVEDIR");
    EXPECT_EQ(str_at(usrdir), "/dev_hdd0/game/SAVEDIR/USRDIR");
    // "../escape" would have landed beside the root, so that is where to look.
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));
}

TEST_F(GameContent, BootCheckReportsTheDisc) {
    uint32_t type = test_scratch(4), attr = test_scratch(4), size = test_scratch(12), dir = test_scratch(32);
    EXPECT_EQ(hle(cellGameBootCheck, type, attr, size, dir), 0u);
    EXPECT_EQ(be32_at(type), GAME_TYPE_DISC);
    EXPECT_EQ(str_at(dir), "NPQZ70412");
    EXPECT_EQ(be32_at(size + 4), 0xFFFFFFFFu);
    uint32_t info = test_scratch(128), usrdir = test_scratch(128);
    // After a boot check the permit answers with the disc's folders, where a data check led to the
    // hard disk's.
    EXPECT_EQ(hle(cellGameContentPermit, info, usrdir), 0u);
    EXPECT_EQ(str_at(info), "/dev_bdvd/PS3_GAME");
    EXPECT_EQ(str_at(usrdir), "/dev_bdvd/PS3_GAME/USRDIR");
}

TEST_F(GameContent, RecordingAndExitParameterStates) {
    // Clears any recording state left by an earlier case. The result depends on that state, so it
    // isn't checked.
    hle(cellGameRecordingEnd);
    EXPECT_EQ(hle(cellGameRecordingStart), GAME_REC_E_NOT_INIT);
    EXPECT_EQ(hle(cellGameRecordingInit), 0u);
    EXPECT_EQ(hle(cellGameRecordingInit), GAME_REC_E_INIT);
    EXPECT_EQ(hle(cellGameRecordingStart), 0u);
    EXPECT_EQ(hle(cellGameRecordingIsRecording), 1u);
    EXPECT_EQ(hle(cellGameRecordingPause), 0u);
    // A pause counts as not recording, though the library stays initialised until the end call.
    EXPECT_EQ(hle(cellGameRecordingIsRecording), 0u);
    EXPECT_EQ(hle(cellGameRecordingEnd), 0u);
    EXPECT_EQ(hle(cellGameRecordingStart), GAME_REC_E_NOT_INIT);
    EXPECT_EQ(hle(cellGameSetExitParam, 0), GAME_EXEC_E_PARAM);
}

TEST(GameContentRoot, ResolvedFromTheHardDiskSettingThenTheFileRoot) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    RUN_ISOLATED(({{"PS3_HDD0_ROOT", "/tmp/hdd0\\x"}}), [] {
        std::string out = stdout_of([] { cellGame_content_root(); });
        // The backslash in the setting comes back as a slash, and /game is added to it.
        ISO_CHECK(std::string(cellGame_content_root()) == "/tmp/hdd0/x/game");
        return out.find("content root (host /dev_hdd0/game): /tmp/hdd0/x/game") != std::string::npos;
    });
    RUN_ISOLATED(({{"PS3_HDD0_ROOT", ""}}), [] {
        // Here the file root itself gets /game added.
        boot_vfs_root = "/games/root";
        return std::string(cellGame_content_root()) == "/games/root/game";
    });
    RUN_ISOLATED(({{"PS3_HDD0_ROOT", nullptr}}), [] {
        // A root of "." leads to the gamedata folder below it, not to ./game.
        boot_vfs_root = ".";
        return std::string(cellGame_content_root()) == "./gamedata/dev_hdd0/game";
    });
}

} // namespace
