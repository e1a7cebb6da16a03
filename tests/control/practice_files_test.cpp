// settings.txt and the recordings files: parsing, the exact texts written, and the writes
// through a temporary file in the practice folder.
#include "control/practice_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/practice_recorder.h"
#include "control_test_support.h"

namespace {

namespace fs = std::filesystem;

// The digit at the end of each head is part of the match: a text that opens with "QVRA practice
// settings 2" reads as a foreign file and leaves the defaults.
const std::string kSettingsHead = "QVRA practice settings 1\n";
const std::string kRecordingsHead = "QVRA practice recordings 1\n";

struct SettingsCase {
    const char* name;
    std::string text;
    PracticeSettings want;
};

// Starts from the defaults and lets f change a few fields, so a case names only what its text
// should alter. f is a plain function pointer, which means the lambdas passed in can't capture
// anything.
PracticeSettings with(void (*f)(PracticeSettings&)) {
    PracticeSettings s;
    f(s);
    return s;
}

TEST(PracticeSettingsFile, Table) {
    // Each refused value leaves its own field at the default without spoiling the lines around it.
    // In the first case counter_every 7 is not taken, yet the delay 3 after it still is.
    const SettingsCase cases[] = {
        {"the Part's case", kSettingsHead + "counter either\ncounter_every 7\ndelay 3\n",
         with([](PracticeSettings& s) {
             s.counter = 3;
             s.delay = 3;
         })},
        {"leading digits count", kSettingsHead + "delay 5x\ncounter_slot 8\n", with([](PracticeSettings& s) {
             s.delay = 5;
             s.counter_slot = 8;
         })},
        {"a later line wins, CR is blank", kSettingsHead + "restart wall_back\r\nrestart remembered\r\n",
         with([](PracticeSettings& s) { s.restart = PRS_REMEMBERED; })},
        {"flags: 1 on, other numbers off, words nothing",
         kSettingsHead + "random_play 1\nswitched 2\nback_turned yes\n",
         with([](PracticeSettings& s) { s.random_play = 1; })},
        {"unknown keys and half lines", kSettingsHead + "colour red\ndelay\n   \ncounter hit extra\n",
         with([](PracticeSettings& s) { s.counter = 2; })},
        {"out of range values",
         kSettingsHead + "delay 7\ncounter_slot -1\ncounter_every 0\ncounter sometimes\n",
         PracticeSettings{}},
        {"a foreign file", "QVRA practice settings 2\ndelay 3\n", PracticeSettings{}},
        {"no first line", "delay 3\n", PracticeSettings{}},
        {"an empty file", "", PracticeSettings{}},
        {"a key longer than 31 characters", kSettingsHead + "delayyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy 3\n",
         PracticeSettings{}},
    };
    for (const SettingsCase& c : cases) {
        // A fresh object for each case, so a field that the text fails to set shows its default
        // and not the value of the case before.
        PracticeSettings s;
        practice_settings_read(c.text, &s);
        // The fields are compared one by one, so a field added to PracticeSettings needs its own
        // line here or a wrong value in it goes unnoticed.
        EXPECT_EQ(s.counter, c.want.counter) << c.name;
        EXPECT_EQ(s.counter_every, c.want.counter_every) << c.name;
        EXPECT_EQ(s.counter_slot, c.want.counter_slot) << c.name;
        EXPECT_EQ(s.random_play, c.want.random_play) << c.name;
        EXPECT_EQ(s.restart, c.want.restart) << c.name;
        EXPECT_EQ(s.switched, c.want.switched) << c.name;
        EXPECT_EQ(s.back_turned, c.want.back_turned) << c.name;
        EXPECT_EQ(s.delay, c.want.delay) << c.name;
    }
}

TEST(PracticeSettingsFile, TheTextWrittenAndReadBack) {
    PracticeSettings s;
    s.restart = PRS_DUMMY_WALL_FRONT;
    s.counter = 1;
    s.delay = 2;
    // The whole text is compared, which fixes the order of the keys as well as their words. The
    // two literals join into one, so "restart dummy_wall_front" is a single line of the file.
    EXPECT_EQ(practice_settings_text(s),
              kSettingsHead + "counter block\ncounter_every 1\ncounter_slot 0\nrandom_play 0\nrestart "
                              "dummy_wall_front\nswitched 0\nback_turned 0\ndelay 2\n");
    PracticeSettings back;
    ASSERT_TRUE(practice_settings_read(practice_settings_text(s), &back));
    EXPECT_EQ(back.restart, PRS_DUMMY_WALL_FRONT);
    EXPECT_EQ(back.counter, 1);
    EXPECT_EQ(back.delay, 2);
    // Neither 9 nor 77 has a word of its own. The writer then falls back to "off" and "start", so
    // the file still holds words the reader knows.
    s.counter = 9;
    s.restart = 77;
    EXPECT_NE(practice_settings_text(s).find("counter off\n"), std::string::npos);
    EXPECT_NE(practice_settings_text(s).find("restart start\n"), std::string::npos);
}

// Gives n words on one line, with spaces between them and a newline after the last: n = 2 gives
// "0040 0040\n", n = 0 an empty string.
std::string frames(int n, const char* word = "0040") {
    std::string s;
    for (int i = 0; i < n; i++)
        s += std::string(word) + (i + 1 == n ? "\n" : " ");
    return s;
}

struct RecordingsCase {
    const char* name;
    std::string text;
    bool ok;
    std::vector<int32_t> counts; // slots 1..8
};

TEST(PracticeRecordingsFile, Table) {
    // Frames read before a bad word are kept: "0040 0040 zz 0040" gives 2, and 10000 ends its slot
    // because it needs more than 16 bits. The words of slot 9 are passed over, so the slot 2 entry
    // behind them is still found.
    const RecordingsCase cases[] = {
        {"slot 9 is skipped",
         kRecordingsHead + "slot 9 2\n0040 0040\nslot 2 1\n0080\n",
         true,
         {0, 1, 0, 0, 0, 0, 0, 0}},
        {"1500 announced and held loads 1200",
         kRecordingsHead + "slot 1 1500\n" + frames(1500),
         true,
         {1200, 0, 0, 0, 0, 0, 0, 0}},
        {"damage ends the slot early",
         kRecordingsHead + "slot 3 4\n0040 0040 zz 0040\n",
         true,
         {0, 0, 2, 0, 0, 0, 0, 0}},
        {"a value above FFFF ends it",
         kRecordingsHead + "slot 3 3\n0040 10000 0040\n",
         true,
         {0, 0, 1, 0, 0, 0, 0, 0}},
        {"fewer frames than announced",
         kRecordingsHead + "slot 4 10\n0040\r\n0040",
         true,
         {0, 0, 0, 2, 0, 0, 0, 0}},
        {"a later entry replaces",
         kRecordingsHead + "slot 1 2\n0040 0040\nslot 1 1\n0080\n",
         true,
         {1, 0, 0, 0, 0, 0, 0, 0}},
        {"a negative count and a missing number",
         kRecordingsHead + "slot 1 -2\n0040\nslot 2 x\n0040\n",
         true,
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"no next line ends the reading", kRecordingsHead + "slot 1 2", true, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a foreign file", "QVRA practice settings 1\nslot 1 1\n0040\n", false, {5, 5, 5, 5, 5, 5, 5, 5}},
        {"an empty file", "", false, {5, 5, 5, 5, 5, 5, 5, 5}},
    };
    for (const RecordingsCase& c : cases) {
        PracticeRecordings r;
        // The 5 is a marker that no good text here produces. An accepted text must bring unnamed
        // slots to 0, while a refused one must leave all the counts as they were.
        for (int32_t& n : r.counts)
            n = 5;
        // Any state but idle would do: an accepted text has to stop the recorder, since the frames
        // it may be playing are replaced.
        r.recorder = PREC_PLAY_ONCE;
        EXPECT_EQ(practice_recordings_read(c.text, &r), c.ok) << c.name;
        // Vectors compare by length too, so the eight counts in each case also require PR_SLOTS to
        // be 8.
        EXPECT_EQ(std::vector<int32_t>(r.counts, r.counts + PR_SLOTS), c.counts) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.recorder, PREC_IDLE) << c.name;
        }
    }
}

TEST(PracticeRecordingsFile, WordsAreStoredWithoutStartAndSelect) {
    PracticeRecordings r;
    ASSERT_TRUE(practice_recordings_read(kRecordingsHead + "slot 1 2\nFFFF 0940\n", &r));
    // The two buttons are the bits 0x0900. FFFF without them is F6FF, and 0940 becomes 0040.
    EXPECT_EQ(r.slots[0][0], 0xF6FF);
    EXPECT_EQ(r.slots[0][1], 0x0040);
}

TEST(PracticeRecordingsFile, FortyOneFramesAreThreeLinesAndReadBack) {
    PracticeRecordings r;
    r.counts[1] = 41;
    // Each frame gets its own value, so a lost or swapped word would show. The last one, i = 40,
    // is 0x00A0 + 0x28 = 0x00C8.
    for (int i = 0; i < 41; i++)
        r.slots[1][i] = static_cast<uint16_t>(0x00A0 + i);
    std::string text = practice_recordings_text(r);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the head and the slot line.
    ASSERT_EQ(text.rfind(kRecordingsHead + "slot 2 41\n00A0 00A1 ", 0), 0u) << text;
    // 10 is the length of "slot 2 41\n", newline included, so body points at the first frame word.
    size_t body = text.find("slot 2 41\n") + 10;
    std::vector<std::string> lines;
    std::stringstream rest(text.substr(body));
    for (std::string line; std::getline(rest, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    // Twenty words of four digits and the 19 spaces between them make 99 characters, so a full
    // line ends without a trailing space.
    EXPECT_EQ(lines[0].size(), 20u * 5 - 1);
    EXPECT_EQ(lines[1].size(), 20u * 5 - 1);
    EXPECT_EQ(lines[2], "00C8");
    PracticeRecordings back;
    ASSERT_TRUE(practice_recordings_read(text, &back));
    EXPECT_EQ(back.counts[1], 41);
    EXPECT_EQ(back.slots[1][40], 0x00C8);
}

class PracticeFolder : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folder.
        // The folder is only removed here, not made, so the first practice_write has to create it.
        dir = fs::temp_directory_path() / ("qvra-practice-files-" + std::to_string(host_process_id()));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(PracticeFolder, WritesMakeTheFolderAndLeaveNoTemporary) {
    std::string folder = dir.string();
    EXPECT_EQ(practice_path("", "settings.txt"), "");
    EXPECT_EQ(practice_path(folder, "settings.txt"), folder + "/settings.txt");
    EXPECT_FALSE(practice_write("", "settings.txt", "x")) << "no folder, nothing written";
    ASSERT_TRUE(practice_write(folder, "settings.txt", "one"));
    // The second write goes over an existing file, the case where moving the temporary into place
    // has to replace the old text.
    ASSERT_TRUE(practice_write(folder, "settings.txt", "two"));
    EXPECT_EQ(practice_read_file(practice_path(folder, "settings.txt")), "two");
    // Counts whatever is left in the folder; a temporary file that stayed behind would make it 2.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        files++;
    }
    EXPECT_EQ(files, 1u);
    // A missing file and an empty path both read as an empty text, which the two readers take as a
    // file without their head.
    EXPECT_EQ(practice_read_file(practice_path(folder, "missing.txt")), "");
    EXPECT_EQ(practice_read_file(""), "");
    EXPECT_EQ(practice_character_file(7), "char07.txt");
}

TEST_F(PracticeFolder, AReadStopsOnceTheTextPassesItsLimit) {
    // The big file is written directly and not through practice_write, so the folder has to be
    // made first.
    fs::create_directories(dir);
    std::string path = (dir / "big.txt").string();
    {
        // The inner block closes the stream, which flushes the last bytes to disk before the file
        // is read.
        std::ofstream f(path, std::ios::binary);
        f << std::string(PR_FILE_LIMIT + 3 * PR_FILE_CHUNK, 'a');
    }
    std::string text = practice_read_file(path);
    // The text may run over the limit by one chunk at most, because reading stops after the chunk
    // that passes it. A size above the limit also lets a caller tell a file that is too big from
    // one that just fits.
    EXPECT_GT(text.size(), PR_FILE_LIMIT);
    EXPECT_LE(text.size(), PR_FILE_LIMIT + PR_FILE_CHUNK);
}

} // namespace
