/*
 * Checks the host side of the save store directly, without guest callbacks. The tests build
 * folders under save_root(), then look at how parameters are written as text and parsed back, how
 * files are typed and listed, and how deletion moves a folder into .deleted under a time stamp.
 * The Delete2 tests choose what goes through the PS3_SAVEDATA_DELETE environment variable. Both
 * fixtures clear the root first, since leftover folders would change the counts and listings.
 */
#include <algorithm>
#include <ctime>

#include "libs/cellGame.h"
#include "libs/cellSaveData.h"
#include "savedata_support.h"

namespace {

namespace fs = std::filesystem;

struct SaveStore : testing::Test {
    void SetUp() override { save_root_clear(); }
};

TEST_F(SaveStore, ParamSfoEscapesLineBreaksAndBackslashes) {
    // Zeroed so that the memcmp below also covers the bytes after each string. The struct parsed
    // into starts uninitialised, so the parser has to fill those bytes too.
    SaveParams p{};
    std::strcpy(p.title, "Lantern\\Clash");
    std::strcpy(p.subtitle, "two\r\nlines");
    // Left unescaped, the line break would turn ATTRIBUTE=99 into a line of its own.
    std::strcpy(p.detail, "DETAIL=inside\nATTRIBUTE=99");
    p.attribute = 7;
    std::strcpy(p.list_param, "LP");
    std::string text = savedata_param_sfo_text(p);
    EXPECT_EQ(text, "TITLE=Lantern\\\\Clash\nSUB_TITLE=two\\r\\nlines\nDETAIL=DETAIL=inside\\nATTRIBUTE=99\n"
                    "ATTRIBUTE=7\nLIST_PARAM=LP\n");
    SaveParams back;
    savedata_parse_param_sfo(text.data(), text.size(), &back);
    EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);
    // A file written without escapes reads as it always did; a backslash before another letter stays.
    std::string old = "TITLE=C:\\saves\\x\r\nTITLE =ignored\nATTRIBUTE=12\nDETAIL=plain\n";
    // The carriage return before the newline is dropped, the single backslashes stay, and "TITLE "
    // with a space is not taken for the key.
    savedata_parse_param_sfo(old.data(), old.size(), &back);
    EXPECT_STREQ(back.title, "C:\\saves\\x");
    EXPECT_EQ(back.attribute, 12u);
    EXPECT_STREQ(back.detail, "plain");
}

TEST_F(SaveStore, FilesAreTypedAndExistingSavesNeedAFile) {
    std::string folder = (save_root() / "NPQZ70412-A").string();
    write_file(fs::path(folder) / "PARAM.SFO", "TITLE=x\n");
    // Parameters alone do not make an existing save; with the icon and the record added it becomes
    // one.
    EXPECT_FALSE(savedata_is_existing(folder));
    write_file(fs::path(folder) / "ICON0.PNG", "i");
    write_file(fs::path(folder) / "RECORD.DAT", "rrrr");
    savedata_add_secure_file(folder, "RECORD.DAT");
    // Adding a name twice must leave one line.
    savedata_add_secure_file(folder, "RECORD.DAT");
    EXPECT_EQ(read_file(fs::path(folder) / "PARAM.PFD"), "RECORD.DAT\n");
    EXPECT_TRUE(savedata_is_existing(folder));
    SaveFileEntry e[8];
    // Four files are on disk, but PARAM.SFO and PARAM.PFD are not listed.
    ASSERT_EQ(savedata_list_dir(folder, e, 8), 2u);
    for (int i = 0; i < 2; i++) {
        const SaveFileEntry& f = e[i];
        if (!std::strcmp(f.name, "ICON0.PNG")) {
            EXPECT_EQ(f.type, SAVE_FILE_ICON0);
        }
        if (!std::strcmp(f.name, "RECORD.DAT")) {
            EXPECT_EQ(f.type, SAVE_FILE_SECURE);
            EXPECT_EQ(f.size, 4u);
        }
    }
}

// The icon's name is compared in its own case (a folder of its own: Windows keeps one of the two).
TEST_F(SaveStore, ALowerCaseIconIsANormalFile) {
    std::string folder = (save_root() / "NPQZ70412-B").string();
    write_file(fs::path(folder) / "icon0.png", "i");
    SaveFileEntry e[2];
    ASSERT_EQ(savedata_list_dir(folder, e, 2), 1u);
    EXPECT_STREQ(e[0].name, "icon0.png");
    EXPECT_EQ(e[0].type, SAVE_FILE_NORMAL);
}

TEST_F(SaveStore, TwoDeletionsInOneSecondGetTwoTrashNames) {
    const int64_t t = 1236254400;
    std::string stamp = savedata_trash_stamp(t);
    make_save("NPQZ70412-REC");
    // The time is passed in, so both deletions fall in the same second whatever the clock says,
    // and the second one gets "-1" after the stamp.
    EXPECT_EQ(savedata_delete_move_at("NPQZ70412-REC", t), 1);
    make_save("NPQZ70412-REC");
    EXPECT_EQ(savedata_delete_move_at("NPQZ70412-REC", t), 1);
    EXPECT_TRUE(fs::is_directory(save_root() / ".deleted" / ("NPQZ70412-REC." + stamp)));
    EXPECT_TRUE(fs::is_directory(save_root() / ".deleted" / ("NPQZ70412-REC." + stamp + "-1")));
    EXPECT_FALSE(fs::exists(save_root() / "NPQZ70412-REC"));
    EXPECT_EQ(savedata_list_folders(nullptr, nullptr, 0), 0u); // the trash is never listed
    // A name that leads out of the root is refused with 0.
    EXPECT_EQ(savedata_delete_move_at("../NPQZ70412-REC", t), 0);
}

struct Delete2 : SaveStore {
    void SetUp() override {
        SaveStore::SetUp();
        // Deletion keeps to folders of this title, which is why OTHER-A survives even the "all"
        // policy.
        cellGame_set_title_id("NPQZ70412");
    }
    // Skips dot names, so the trash folder does not appear, and sorts because directory iteration
    // has no set order.
    std::vector<std::string> left() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(save_root()))
            if (e.path().filename().string()[0] != '.') names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Backdates PARAM.SFO only. With 300, 200 and 100 seconds for A, B and C, C is the youngest
    // and "newest" removes it.
    void age(const char* name, int seconds_ago) {
        fs::last_write_time(save_root() / name / "PARAM.SFO",
                            fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
    }
};

TEST_F(Delete2, Policies) {
    struct Case {
        const char* policy;
        // 0 when a folder was deleted, 1 when none was, as with a policy naming a folder that does
        // not exist.
        uint64_t result;
        std::vector<std::string> left;
    } cases[] = {
        {"none", 1, {"NPQZ70412-A", "NPQZ70412-B", "NPQZ70412-C", "OTHER-A"}},
        {"cancel", 1, {"NPQZ70412-A", "NPQZ70412-B", "NPQZ70412-C", "OTHER-A"}},
        {"NPQZ70412-Z", 1, {"NPQZ70412-A", "NPQZ70412-B", "NPQZ70412-C", "OTHER-A"}},
        {"NPQZ70412-B", 0, {"NPQZ70412-A", "NPQZ70412-C", "OTHER-A"}},
        {"newest", 0, {"NPQZ70412-A", "NPQZ70412-B", "OTHER-A"}},
        {"all", 0, {"OTHER-A"}},
    };
    for (const Case& c : cases) {
        // The case before may have removed folders and filled the trash, so each one starts over.
        save_root_clear();
        for (const char* n : {"NPQZ70412-A", "NPQZ70412-B", "NPQZ70412-C", "OTHER-A"})
            make_save(n);
        age("NPQZ70412-A", 300), age("NPQZ70412-B", 200), age("NPQZ70412-C", 100);
        TestEnvScope env({{"PS3_SAVEDATA_DELETE", c.policy}});
        EXPECT_EQ(savedata_delete2(0), c.result) << c.policy;
        EXPECT_EQ(left(), c.left) << c.policy;
    }
}

TEST_F(Delete2, NewestOfEqualTimesIsTheFirstListed) {
    for (const char* n : {"NPQZ70412-A", "NPQZ70412-B"})
        make_save(n);
    age("NPQZ70412-A", 50), age("NPQZ70412-B", 50);
    SaveFolderName names[2];
    // The folder expected to go is taken from this listing and not from the order in which the two
    // were made.
    ASSERT_EQ(savedata_list_folders("NPQZ70412", names, 2), 2u);
    TestEnvScope env({{"PS3_SAVEDATA_DELETE", "newest"}});
    EXPECT_EQ(savedata_delete2(0), 0u);
    EXPECT_FALSE(fs::exists(save_root() / names[0].name));
    EXPECT_TRUE(fs::exists(save_root() / names[1].name));
}

// Inputs the fuzzer found, kept as cases.
TEST_F(SaveStore, FuzzedParamSfoRoundTrips) {
    const std::string inputs[] = {
        std::string("\x54\x49\x54\x4c\x45\x3d\x4c\x61\x6e\x74\x65\x72\x6e\x20\x43\x6c\x61\x73\x68\x0a\x53\x55"
                    "\x42\x5f\x54\x49\x54\x4c\x45\x3d\x4d\x61\x74\x63\x68\x20\x72\x65\x63\x6f\x72\x64\x0a\x44"
                    "\x45\x54\x41\x49\x4c\x3d\x32\x30\x4c\x61\x6e\x74\x65\x72\x6e\x20\x43\x6c\x61\x73\x68\x0a"
                    "\x53\x55\x42\x5f\x54\x49\x54\x4c\x45\x3d\x4d\x61\x74\x63\x68\x20\x72\x65\x63\x6f\x72\x64"
                    "\x0a\x44\x45\x54\x41\x49\x4c\x3d\x32\x30\x30\x39\x2d\x30\x33\x41\x4d\x1d\x0a",
                    107)};
    for (const std::string& in : inputs) {
        SaveParams p, back;
        // The input need not come back unchanged; what must hold is that parsing, writing and
        // parsing again gives the same struct byte for byte.
        savedata_parse_param_sfo(in.data(), in.size(), &p);
        std::string text = savedata_param_sfo_text(p);
        savedata_parse_param_sfo(text.data(), text.size(), &back);
        EXPECT_STREQ(back.title, p.title);
        EXPECT_STREQ(back.subtitle, p.subtitle);
        EXPECT_STREQ(back.detail, p.detail) << text;
        EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0) << text;
        std::string name = in.substr(0, 12);
        // The input serves as earlier list content, and the name added after it must still be
        // found.
        std::string pfd = in + name + "\n";
        EXPECT_TRUE(savedata_pfd_lists(pfd.data(), pfd.size(), name.c_str()));
    }
}

} // namespace
