/*
 * Runs the auto, fixed and list save flows against real files under save_root(), with scripted
 * guest callbacks in the place of a game. A test fills a Script and calls an entry point through
 * hle; the flow calls back into func_stat and func_file, and the fixed and list flows first ask a
 * callback to pick the folder. The callbacks receive only a PpuContext, so they reach the Script
 * through g_script, which SetUp must set before a flow starts. They record what they were given,
 * and the test compares return codes, recordings and files.
 */
#include <atomic>
#include <thread>

#include "libs/cellSaveData.h"
#include "libs/savedata_scratch.h"
#include "savedata_support.h"

namespace {

namespace fs = std::filesystem;

// What the scripted callbacks do: funcStat's answer and new parameters, then one file step per
// funcFile call, and what they saw.
struct FileStep {
    uint32_t op, type;
    std::string name; // empty: no name pointer
    uint32_t offset;
    std::string data; // written, or the size to read
    uint32_t buf = 0; // 0: a fresh buffer
    uint32_t buf_size = 0;
};
// Assigning Script{} clears the recordings in place, so g_script stays valid, and also turns
// new_params back on.
struct Script {
    int32_t stat_result = 0;
    bool new_params = true;
    std::vector<FileStep> steps;
    // Result once the steps have run out: 1 ends the flow with success, while a played step
    // answers 0.
    int32_t file_end = 1;
    // Copy of the block funcStat was given, which itself lives in guest memory. Empty means
    // funcStat has not run since the last reset.
    std::vector<uint8_t> stat_get;
    std::vector<uint32_t> processed;
    std::vector<std::string> read_back;
    uint32_t last_read_buf = 0;
    int32_t fixed_result = 0;
    std::string fixed_name;
    std::string list_focus;
};
Script* g_script;
std::atomic<int> g_in_flight{0}, g_most_in_flight{0};

uint32_t text_at(const std::string& s) {
    return guest_str(s);
}

// Arguments arrive in guest registers: r3 is the result block, r4 what the flow tells the
// callback, r5 the block for its answer.
void func_stat(PpuContext* ctx) {
    Script& s = *g_script;
    int now = ++g_in_flight;
    g_most_in_flight = std::max(g_most_in_flight.load(), now);
    std::this_thread::yield(); // room for another saver to overlap, if the entry points let it
    uint32_t result = static_cast<uint32_t>(ctx->gpr[3]), get = static_cast<uint32_t>(ctx->gpr[4]),
             set = static_cast<uint32_t>(ctx->gpr[5]);
    s.stat_get.assign(vm_base + get, vm_base + get + SAVEDATA_STAT_GET_BYTES);
    // With new_params off the set block stays untouched, so the flow has no parameters to write to
    // PARAM.SFO.
    if (s.new_params) {
        uint32_t p = test_scratch(sizeof(SaveParams));
        std::strcpy(reinterpret_cast<char*>(vm_base + p), "Lantern Clash");
        std::strcpy(reinterpret_cast<char*>(vm_base + p + 128), "Match record");
        std::strcpy(reinterpret_cast<char*>(vm_base + p + 256), "2009-03-05T12:00:00Z");
        put_be32(p + SAVE_PARAMS_ATTRIBUTE, 3);
        put_be32(set, p);
    }
    put_be32(result + SAVEDATA_RESULT_USERDATA, be32_at(result + SAVEDATA_RESULT_USERDATA) + 1);
    put_be32(result, static_cast<uint32_t>(s.stat_result));
    --g_in_flight;
}

// Plays one step per call. The flow reports the previous step's byte count here, so that is
// recorded, and a pending read collected, before the next step is set up.
void func_file(PpuContext* ctx) {
    Script& s = *g_script;
    uint32_t result = static_cast<uint32_t>(ctx->gpr[3]), get = static_cast<uint32_t>(ctx->gpr[4]),
             set = static_cast<uint32_t>(ctx->gpr[5]);
    s.processed.push_back(be32_at(get));
    // A read's bytes are in place only by the following call, and the count just reported gives
    // their length.
    if (s.last_read_buf) {
        s.read_back.emplace_back(reinterpret_cast<const char*>(vm_base + s.last_read_buf),
                                 s.processed.back());
        s.last_read_buf = 0;
    }
    // The count was pushed above, so the first call has size 1 and plays step 0. The counts thus
    // double as the step position, and a second flow on the same Script must clear them.
    size_t i = s.processed.size() - 1;
    if (i >= s.steps.size()) {
        put_be32(result, static_cast<uint32_t>(s.file_end));
        return;
    }
    const FileStep& f = s.steps[i];
    // A read carries its size as decimal text: "64" asks for 64 bytes.
    uint32_t size = f.op == SAVE_OP_READ ? static_cast<uint32_t>(std::stoul(f.data))
                                         : static_cast<uint32_t>(f.data.size());
    uint32_t buf = f.buf ? f.buf : test_scratch(size + 16);
    // A scripted buffer address is passed on without being written to, so a case can name
    // 0xFFFFFFF0 without touching that memory here.
    if (!f.buf && f.op != SAVE_OP_READ) std::memcpy(vm_base + buf, f.data.data(), f.data.size());
    if (f.op == SAVE_OP_READ) s.last_read_buf = buf;
    put_be32(set + FILE_SET_OP, f.op);
    put_be32(set + FILE_SET_TYPE, f.type);
    put_be32(set + FILE_SET_NAME, f.name.empty() ? 0 : text_at(f.name));
    put_be32(set + FILE_SET_OFFSET, f.offset);
    put_be32(set + FILE_SET_SIZE, size);
    put_be32(set + FILE_SET_BUF_SIZE, f.buf_size ? f.buf_size : size);
    put_be32(set + FILE_SET_BUF, buf);
    put_be32(result, 0);
}

// The folder name pointer goes in the first set word. An empty fixed_name leaves that word alone,
// which is how a missing name is presented.
void func_fixed(PpuContext* ctx) {
    Script& s = *g_script;
    uint32_t result = static_cast<uint32_t>(ctx->gpr[3]), set = static_cast<uint32_t>(ctx->gpr[5]);
    if (!s.fixed_name.empty()) put_be32(set, text_at(s.fixed_name));
    put_be32(result, static_cast<uint32_t>(s.fixed_result));
}

// Here the name pointer is the second set word. Without list_focus it is not written, and the flow
// takes the first listed folder.
void func_list(PpuContext* ctx) {
    Script& s = *g_script;
    uint32_t set = static_cast<uint32_t>(ctx->gpr[5]);
    if (!s.list_focus.empty()) put_be32(set + 4, text_at(s.list_focus));
    put_be32(static_cast<uint32_t>(ctx->gpr[3]), 0);
}

struct SaveProtocol : testing::Test {
    TestGuest guest{75};
    Script script;
    uint32_t set_buf = 0, stat = 0, file = 0, fixed = 0, list = 0, set_list = 0;
    void SetUp() override {
        test_game_library();
        save_root_clear();
        g_script = &script;
        set_buf = test_scratch(64);
        put_be32(set_buf, 10);     // dirListMax
        put_be32(set_buf + 4, 10); // file list max
        // Offsets 32 and 36 hold the size and address of the list area, with room for the ten
        // folders allowed above.
        put_be32(set_buf + 32, 10 * SAVE_FOLDER_ENTRY_BYTES);
        put_be32(set_buf + 36, test_scratch(10 * SAVE_FOLDER_ENTRY_BYTES));
        set_list = test_scratch(16);
        stat = guest_fn(40, func_stat);
        file = guest_fn(41, func_file);
        fixed = guest_fn(42, func_fixed);
        list = guest_fn(43, func_list);
    }
    uint64_t auto_save(const std::string& dir) {
        return hle(cellSaveDataAutoSave2, 0, text_at(dir), 0, set_buf, stat, file, 0, 0x100);
    }
    uint64_t auto_load(const std::string& dir) {
        return hle(cellSaveDataAutoLoad2, 0, text_at(dir), 0, set_buf, stat, file, 0, 0x100);
    }
    // Builds a big-endian word from the snapshot: bytes 00 00 00 0A give 10. The first byte is
    // widened so that the shift by 24 is done unsigned.
    uint32_t get_word(uint32_t at) const {
        const uint8_t* p = &script.stat_get[at];
        return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
    std::string get_text(uint32_t at) const { return reinterpret_cast<const char*>(&script.stat_get[at]); }
};

TEST_F(SaveProtocol, NewSaveThenLoadBlocksByteForByte) {
    // The icon step has no name; its type alone leads to ICON0.PNG.
    script.steps = {{SAVE_OP_WRITE, SAVE_FILE_SECURE, "RECORD.DAT", 0, "record-bytes"},
                    {SAVE_OP_WRITE, SAVE_FILE_ICON0, "", 0, "png"}};
    EXPECT_EQ(auto_save("NPQZ70412-REC"), 0u);
    EXPECT_EQ(get_word(0), SAVEDATA_STAT_FREE_KB);
    EXPECT_EQ(get_word(STAT_GET_IS_NEW), 1u);
    EXPECT_EQ(get_text(STAT_GET_DIR), "NPQZ70412-REC");
    EXPECT_EQ(get_word(STAT_GET_FILE_NUM), 0u);
    EXPECT_EQ(get_word(STAT_GET_FILE_LIST), 0u);
    // Three calls for two steps: 0 before anything ran, 12 for "record-bytes", 3 for "png". The
    // third call ends the flow.
    EXPECT_EQ(script.processed, (std::vector<uint32_t>{0, 12, 3}));
    fs::path folder = save_root() / "NPQZ70412-REC";
    EXPECT_EQ(read_file(folder / "RECORD.DAT"), "record-bytes");
    EXPECT_EQ(read_file(folder / "ICON0.PNG"), "png");
    EXPECT_EQ(read_file(folder / "PARAM.PFD"), "RECORD.DAT\n");
    EXPECT_EQ(read_file(folder / "PARAM.SFO"), "TITLE=Lantern Clash\nSUB_TITLE=Match record\n"
                                               "DETAIL=2009-03-05T12:00:00Z\nATTRIBUTE=3\nLIST_PARAM=\n");
    // The load sees it: parameters, typed file list, and the bytes read back.
    script = Script{};
    script.new_params = false;
    // Asks for 64 bytes of a 12-byte file, so a short read is covered too.
    script.steps = {{SAVE_OP_READ, SAVE_FILE_SECURE, "RECORD.DAT", 0, "64"}};
    EXPECT_EQ(auto_load("NPQZ70412-REC"), 0u);
    EXPECT_EQ(get_word(STAT_GET_IS_NEW), 0u);
    EXPECT_EQ(get_text(STAT_GET_PARAMS), "Lantern Clash");
    EXPECT_EQ(get_text(STAT_GET_PARAMS + 128), "Match record");
    EXPECT_EQ(get_word(STAT_GET_PARAMS + SAVE_PARAMS_ATTRIBUTE), 3u);
    // Four files are on disk, but PARAM.SFO and PARAM.PFD are not counted.
    EXPECT_EQ(get_word(STAT_GET_FILE_NUM), 2u);
    EXPECT_EQ(get_word(STAT_GET_FILE_LISTED), 2u);
    EXPECT_NE(get_word(STAT_GET_TIMES + 12), 0u); // the last write, low word
    uint32_t list = get_word(STAT_GET_FILE_LIST);
    ASSERT_NE(list, 0u);
    // Sorted by name below, since the test does not assume a directory order. An entry has its
    // type at 0, size at 8 and name at 40.
    std::vector<std::pair<std::string, uint32_t>> typed;
    for (int i = 0; i < 2; i++)
        typed.push_back({str_at(list + i * SAVEDATA_FILE_ENTRY_BYTES + 40),
                         be32_at(list + i * SAVEDATA_FILE_ENTRY_BYTES)});
    std::sort(typed.begin(), typed.end());
    EXPECT_EQ(typed[0], std::make_pair(std::string("ICON0.PNG"), uint32_t{SAVE_FILE_ICON0}));
    EXPECT_EQ(typed[1], std::make_pair(std::string("RECORD.DAT"), uint32_t{SAVE_FILE_SECURE}));
    // Finds the icon in the unsorted guest list by checking whether entry 0 holds its name, then
    // checks its size.
    EXPECT_EQ(be64_at(list + SAVEDATA_FILE_ENTRY_BYTES * (typed[0].first == str_at(list + 40) ? 0 : 1) + 8),
              3u);
    ASSERT_EQ(script.read_back.size(), 1u);
    EXPECT_EQ(script.read_back[0], "record-bytes");
}

TEST_F(SaveProtocol, WithoutNewParametersNoParamSfo) {
    script.new_params = false;
    script.steps = {{SAVE_OP_WRITE, SAVE_FILE_NORMAL, "A.BIN", 0, "a"}};
    EXPECT_EQ(auto_save("NPQZ70412-X"), 0u);
    EXPECT_TRUE(fs::exists(save_root() / "NPQZ70412-X" / "A.BIN"));
    EXPECT_FALSE(fs::exists(save_root() / "NPQZ70412-X" / "PARAM.SFO"));
    // The reset script has new parameters but no file step: parameters alone do not create a
    // folder.
    std::string out = stdout_of([&] {
        script = Script{};
        EXPECT_EQ(auto_save("NPQZ70412-Y"), 0u);
    });
    EXPECT_NE(out.find("(nothing written, no directory created)"), std::string::npos);
    EXPECT_FALSE(fs::exists(save_root() / "NPQZ70412-Y"));
}

TEST_F(SaveProtocol, AFailedSaveRemovesOnlyItsNewFolder) {
    make_save("NPQZ70412-OLD");
    // The first step puts A.BIN on disk before the slash in the second name fails the save, so
    // there is something to undo.
    script.steps = {{SAVE_OP_WRITE, SAVE_FILE_NORMAL, "A.BIN", 0, "a"},
                    {SAVE_OP_WRITE, SAVE_FILE_NORMAL, "x/y", 0, "b"}};
    EXPECT_EQ(auto_save("NPQZ70412-NEW"), SAVEDATA_E_PARAM);
    EXPECT_FALSE(fs::exists(save_root() / "NPQZ70412-NEW"));
    // Starts the steps again. With the two counts of the first save left in, the next call would
    // be at index 2 of 2 steps and end the flow without writing.
    script.processed.clear();
    EXPECT_EQ(auto_save("NPQZ70412-OLD"), SAVEDATA_E_PARAM);
    EXPECT_TRUE(fs::exists(save_root() / "NPQZ70412-OLD" / "A.BIN"));
    EXPECT_TRUE(fs::exists(save_root() / "NPQZ70412-OLD" / "DATA.BIN"));
}

TEST_F(SaveProtocol, WriteAtAnOffsetKeepsTheRest) {
    make_save("NPQZ70412-W");
    write_file(save_root() / "NPQZ70412-W" / "F.BIN", std::string(200, '.'));
    script.new_params = false;
    script.steps = {{SAVE_OP_WRITE, SAVE_FILE_NORMAL, "F.BIN", 100, "DATA"}};
    EXPECT_EQ(auto_save("NPQZ70412-W"), 0u);
    std::string f = read_file(save_root() / "NPQZ70412-W" / "F.BIN");
    EXPECT_EQ(f.size(), 200u);
    // Bytes 98 to 105: two old dots, the new bytes at 100 to 103, two old dots.
    EXPECT_EQ(f.substr(98, 8), "..DATA..");
}

TEST_F(SaveProtocol, FileRequestsThatAreRefused) {
    // In the last case 0xFFFFFFF0 + 0x100 is 0x1000000F0, past 32 bits. The single byte of data
    // would still fit, so it is the stated buffer size that counts.
    struct Case {
        const char* what;
        FileStep step;
    } cases[] = {
        {"no name", {SAVE_OP_WRITE, SAVE_FILE_NORMAL, "", 0, "a"}},
        {"13 characters", {SAVE_OP_WRITE, SAVE_FILE_NORMAL, "ABCDEFGHI.BIN", 0, "a"}},
        {"dot dot", {SAVE_OP_WRITE, SAVE_FILE_NORMAL, "..", 0, "a"}},
        {"backslash", {SAVE_OP_WRITE, SAVE_FILE_NORMAL, "a\\b", 0, "a"}},
        {"type 6", {SAVE_OP_WRITE, 6, "A", 0, "a"}},
        {"buffer past 4 GB", {SAVE_OP_WRITE, SAVE_FILE_NORMAL, "A", 0, "a", 0xFFFFFFF0u, 0x100}},
    };
    for (const Case& c : cases) {
        script = Script{};
        script.steps = {c.step};
        EXPECT_EQ(auto_save("NPQZ70412-BAD"), SAVEDATA_E_PARAM) << c.what;
        EXPECT_FALSE(fs::exists(save_root() / "NPQZ70412-BAD")) << c.what;
    }
}

TEST_F(SaveProtocol, TheNameRuleHoldsInEveryFlow) {
    for (const char* bad : {"../escape", "a/b", ".", "..", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}) {
        EXPECT_EQ(auto_save(bad), SAVEDATA_E_PARAM) << bad;
        EXPECT_EQ(auto_load(bad), SAVEDATA_E_PARAM) << bad;
        script.fixed_name = bad;
        EXPECT_EQ(hle(cellSaveDataFixedSave2, 0, set_list, set_buf, fixed, stat, file, 0, 0),
                  SAVEDATA_E_PARAM)
            << bad;
        // An empty focus writes no name, which the list flow takes as a request for the first
        // listed folder, not as a bad name.
        if (!*bad) continue;
        script.list_focus = bad;
        EXPECT_EQ(hle(cellSaveDataListSave2, 0, set_list, set_buf, list, stat, file, 0, 0), SAVEDATA_E_PARAM)
            << bad;
    }
    EXPECT_FALSE(fs::exists(save_root().parent_path() / "escape"));
    EXPECT_TRUE(script.stat_get.empty());
}

TEST_F(SaveProtocol, LoadOfAMissingSaveWithNoDataIsNoError) {
    // The same answer is success for a load and an error for a save; the -2 below fails even the
    // load.
    script.stat_result = SAVEDATA_CB_NODATA;
    EXPECT_EQ(auto_load("NPQZ70412-NONE"), 0u);
    EXPECT_EQ(auto_save("NPQZ70412-NONE"), SAVEDATA_E_NODATA);
    script.stat_result = -2;
    EXPECT_EQ(auto_load("NPQZ70412-NONE"), SAVEDATA_E_CBRESULT);
}

TEST_F(SaveProtocol, FixedFlowResults) {
    // A 1 from funcFixed finishes the flow with success before funcStat is reached, hence the
    // empty snapshot.
    script.fixed_result = 1;
    EXPECT_EQ(hle(cellSaveDataFixedLoad2, 0, set_list, set_buf, fixed, stat, file, 0, 0), 0u);
    EXPECT_TRUE(script.stat_get.empty());
    script.fixed_result = -4;
    std::string out = stdout_of([&] {
        EXPECT_EQ(hle(cellSaveDataFixedLoad2, 0, set_list, set_buf, fixed, stat, file, 0, 0),
                  SAVEDATA_E_CBRESULT);
    });
    EXPECT_NE(out.find("funcFixed: ERR_NODATA"), std::string::npos);
    script.fixed_result = 0;
    script.fixed_name = "NPQZ70412-F";
    EXPECT_EQ(hle(cellSaveDataFixedSave2, 0, set_list, set_buf, fixed, stat, file, 0, 0), 0u);
    EXPECT_EQ(get_text(STAT_GET_DIR), "NPQZ70412-F");
    put_be32(set_buf, SAVEDATA_LIST_MAX + 1);
    EXPECT_EQ(hle(cellSaveDataFixedSave2, 0, set_list, set_buf, fixed, stat, file, 0, 0), SAVEDATA_E_PARAM);
}

TEST_F(SaveProtocol, FileMaximumAbove2048) {
    put_be32(set_buf + 4, SAVEDATA_FILE_LIST_MAX + 1);
    std::string out = stdout_of([&] { EXPECT_EQ(auto_save("NPQZ70412-M"), SAVEDATA_E_PARAM); });
    // The folder line is printed although the save is refused, so the limit is checked after that
    // point.
    EXPECT_NE(out.find("SAVE dir='NPQZ70412-M' (new=1)"), std::string::npos);
}

TEST_F(SaveProtocol, ListFlowWithNoNameTakesTheFirstListed) {
    make_save("NPQZ70412-L1");
    make_save("NPQZ70412-L2");
    SaveFolderName names[2];
    // The expected name is taken from the listing, so the test does not assume which folder comes
    // first.
    ASSERT_EQ(savedata_list_folders(nullptr, names, 2), 2u);
    script.new_params = false;
    EXPECT_EQ(hle(cellSaveDataListLoad2, 0, set_list, set_buf, list, stat, file, 0, 0), 0u);
    EXPECT_EQ(get_text(STAT_GET_DIR), names[0].name);
    // The folder entries were copied into the game's buffer.
    EXPECT_EQ(str_at(be32_at(set_buf + 36)), names[0].name);
}

TEST_F(SaveProtocol, ScratchRegionRules) {
    // Refused in turn: a base 8 bytes past 0x02400000, a size one byte short of 0x20000, a zero
    // base, and a range that ends at exactly 0x100000000.
    EXPECT_EQ(cellSaveData_set_scratch_region(0x02400008, 0x20000), SAVEDATA_E_PARAM);
    EXPECT_EQ(cellSaveData_set_scratch_region(0x02400000, 0x1FFFF), SAVEDATA_E_PARAM);
    EXPECT_EQ(cellSaveData_set_scratch_region(0, 0x20000), SAVEDATA_E_PARAM);
    EXPECT_EQ(cellSaveData_set_scratch_region(0xFFFE0000, 0x20000), SAVEDATA_E_PARAM);
    EXPECT_EQ(cellSaveData_set_scratch_region(SAVEDATA_SCRATCH_BASE, SAVEDATA_SCRATCH_SIZE), 0u);
}

// Two guest threads saving at once: the second waits for the first, so the scratch region is
// never shared.
TEST_F(SaveProtocol, ConcurrentSavesAreSerialised) {
    // Both threads share one Script, whose vectors have no lock of their own; they stay consistent
    // only while flows run one at a time.
    script.new_params = false;
    g_most_in_flight = 0;
    std::vector<std::thread> savers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 2; t++)
        savers.emplace_back([&, t] {
            TestGuest g(90 + t);
            for (int i = 0; i < 20; i++)
                if (auto_save("NPQZ70412-C" + std::to_string(t)) != 0) failures++;
        });
    for (auto& s : savers)
        s.join();
    EXPECT_EQ(failures.load(), 0);
    // func_stat counts itself in, yields, and counts itself out at its end, so overlapping flows
    // could raise this to 2.
    EXPECT_EQ(g_most_in_flight.load(), 1);
}

} // namespace
