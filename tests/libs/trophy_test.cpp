// sceNpTrophy: contexts, registration and its two status calls, unlocks and the trophy file.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "libs/cellSysutil.h"
#include "libs/sceNpTrophy.h"
#include "libs/trophy_file.h"
#include "src/core/process/boot.h"
#include "sysutil_support.h"

namespace {

// One status call as on_status saw it. The PowerPC calling convention puts arguments in r3 upward,
// so these are the first, second and fifth; the two between are dropped.
struct Status {
    uint64_t ctx, status, arg;
};
// Global because the guest calls a plain function that has no fixture pointer. SetUp empties it
// for each test.
std::vector<Status> g_status;
void on_status(PpuContext* ctx) {
    g_status.push_back({ctx->gpr[3], ctx->gpr[4], ctx->gpr[7]});
    // r3 carries both the first argument and the return value, so the context has to be recorded
    // before this line overwrites it.
    ctx->gpr[3] = 0;
}

// The file's text as the host writes a text file.
std::string host_text(std::string text) {
#ifdef _WIN32
    // file() reads in binary mode, so the CR that a text stream adds before each LF on Windows is
    // still there: "{\n" must be compared as the three bytes {, CR, LF.
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
#else
    return text;
#endif
}

// Runs each case against its own host directory, reached through the guest path /set. The guest
// addresses set up here are reused by open(), unlock() and the cases.
struct Trophy : testing::Test {
    TestGuest guest{73};
    std::filesystem::path dir = test_temp_dir("trophies");
    // Owns the characters that boot_vfs_root points at, so it has to live until TearDown puts the
    // old pointer back.
    std::string root = dir.string();
    const char* was_root = boot_vfs_root;
    // Guest addresses, not host pointers. Zero until SetUp allocates them.
    uint32_t ctx_out = 0, handle_out = 0, comm = 0, status_cb = 0;

    void SetUp() override {
        test_game_library();
        // Runs status calls still queued from before, so that they land in g_status ahead of the
        // clear below and cannot be counted by this test.
        hle(cellSysutilCheckCallback);
        g_status.clear();
        np_trophy_reset();
        // Registration restores unlocks from an existing file, so a leftover one would make a
        // first unlock fail with TROPHY_E_UNLOCKED.
        std::filesystem::remove_all(dir);
        boot_vfs_root = root.c_str();
        ASSERT_EQ(hle(sceNpTrophySetStoragePath, guest_str("/set")), 0u);
        ctx_out = test_scratch(4);
        handle_out = test_scratch(4);
        comm = test_scratch(16);
        // Nine characters, four written zeros and the literal's own terminator make the 14 bytes
        // copied.
        std::memcpy(vm_base + comm, "NPWR70412\0\0\0\0", 14);
        status_cb = guest_fn(31, on_status);
    }
    void TearDown() override {
        // A case that registers without a later check leaves its second status call queued; it is
        // delivered here, while the fixture still exists.
        hle(cellSysutilCheckCallback);
        np_trophy_reset();
        boot_vfs_root = was_root;
        std::filesystem::remove_all(dir);
    }
    // Init, a context and a handle, registered; the context's number.
    uint32_t open() {
        // EXPECT rather than ASSERT, because gtest's fatal assertions can be used only in
        // functions that return void.
        EXPECT_EQ(hle(sceNpTrophyInit), 0u);
        EXPECT_EQ(hle(sceNpTrophyCreateContext, ctx_out, comm), 0u);
        EXPECT_EQ(hle(sceNpTrophyCreateHandle, handle_out), 0u);
        // The order matters: a context cannot be created before Init, and registering needs both
        // numbers. 0x55 is the caller's argument, which the status calls must hand back.
        EXPECT_EQ(hle(sceNpTrophyRegisterContext, be32_at(ctx_out), be32_at(handle_out), status_cb, 0x55),
                  0u);
        return be32_at(ctx_out);
    }
    // Reads both numbers from guest memory at each call, so a case picks another context by
    // rewriting ctx_out. The final 0 means that no platinum output is wanted.
    uint64_t unlock(uint32_t id) {
        return hle(sceNpTrophyUnlockTrophy, be32_at(ctx_out), be32_at(handle_out), id, 0);
    }
    // Gives the bytes unchanged, line ends included. A file that cannot be opened gives an empty
    // string.
    std::string file() {
        std::ifstream in(dir / "set" / "NPWR70412.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(Trophy, FileListsUnlocksInIdOrderWithACommaAfterAllButTheLast) {
    open();
    uint32_t plat = test_scratch(4);
    // Id 5 goes first and 3 second, so a file in unlock order would differ from one in id order.
    ASSERT_EQ(hle(sceNpTrophyUnlockTrophy, be32_at(ctx_out), be32_at(handle_out), 5, plat), 0u);
    // The platinum output is set to -1 when the unlock earns no platinum trophy.
    EXPECT_EQ(be32_at(plat), 0xFFFFFFFFu);
    ASSERT_EQ(unlock(3), 0u);
    std::string text = file();
    // The timestamps are the host clock's: read them back to build the expected text.
    TrophySet set{};
    // Text mode this time, which removes the CR on Windows. Lines without an id, such as the
    // brackets, leave the set as it is.
    std::ifstream in(dir / "set" / "NPWR70412.json");
    std::string line;
    while (std::getline(in, line))
        trophy_line_read(line.c_str(), &set);
    ASSERT_TRUE(set.unlocked[3] && set.unlocked[5]);
    EXPECT_GT(set.timestamps[3], 0u);
    EXPECT_EQ(text, host_text("{\n  \"trophies\": [\n    { \"id\": 3, \"timestamp\": " +
                              std::to_string(set.timestamps[3]) + " },\n    { \"id\": 5, \"timestamp\": " +
                              std::to_string(set.timestamps[5]) + " }\n  ]\n}\n"));
}

// Destroying a registered context writes its file even when nothing was unlocked. The closing
// bracket follows the opening line directly, with no blank line between.
TEST_F(Trophy, ANoUnlockContextWritesOnlyTheFrame) {
    open();
    ASSERT_EQ(hle(sceNpTrophyDestroyContext, be32_at(ctx_out)), 0u);
    EXPECT_EQ(file(), host_text("{\n  \"trophies\": [\n  ]\n}\n"));
}

TEST_F(Trophy, ASecondUnlockIsRefusedAndDoesNotRewriteTheFile) {
    open();
    ASSERT_EQ(unlock(7), 0u);
    // With the file gone, a rewrite by the refused unlock would show up as a new file.
    std::filesystem::remove(dir / "set" / "NPWR70412.json");
    EXPECT_EQ(unlock(7), TROPHY_E_UNLOCKED);
    EXPECT_FALSE(std::filesystem::exists(dir / "set" / "NPWR70412.json"));
    // Ids run from 0 to 127, so 128 is the first one refused; -1 arrives as 0xFFFFFFFF and fails
    // the same way.
    EXPECT_EQ(unlock(128), TROPHY_E_ARG);
    EXPECT_EQ(unlock(static_cast<uint32_t>(-1)), TROPHY_E_ARG);
}

TEST_F(Trophy, ARestartRestoresExactlyTheFileAndIgnoresHighIds) {
    // An ofstream does not create missing directories, and the file must be in place before open()
    // registers the context.
    std::filesystem::create_directories(dir / "set");
    {
        // CR LF lines, as the file reads wherever it was written; id 128 lies outside the set.
        std::ofstream out(dir / "set" / "NPWR70412.json", std::ios::binary);
        out << "{\r\n  \"trophies\": [\r\n    { \"id\": 2, \"timestamp\": 1700000002 },\r\n"
               "    { \"id\": 128, \"timestamp\": 9 },\r\n    { \"id\": 9 }\r\n  ]\r\n}\r\n";
    }
    uint32_t ctx = open();
    // The flags take 16 bytes: 128 ids at one bit each, in four big-endian words.
    uint32_t flags = test_scratch(16), count = test_scratch(4), data = test_scratch(TROPHY_DATA_SIZE);
    ASSERT_EQ(hle(sceNpTrophyGetTrophyUnlockState, ctx, be32_at(handle_out), flags, count), 0u);
    // Ids 2 and 9 both fall into the first word, as 4 + 512 = 0x204. A stray id 128 would have to
    // show in the words tested next.
    EXPECT_EQ(be32_at(flags), (1u << 2) | (1u << 9));
    EXPECT_EQ(be32_at(flags + 4) | be32_at(flags + 8) | be32_at(flags + 12), 0u);
    // The count is the size of the id range, not the two trophies that are unlocked.
    EXPECT_EQ(be32_at(count), 128u);
    // The zero skips the details record, so just the data record is filled: time at 0, id at 8,
    // unlocked byte at 12.
    ASSERT_EQ(hle(sceNpTrophyGetTrophyInfo, ctx, be32_at(handle_out), 2, 0, data), 0u);
    EXPECT_EQ(be64_at(data), 1700000002u);
    EXPECT_EQ(be32_at(data + 8), 2u);
    EXPECT_EQ(vm_base[data + 12], 1u);
    ASSERT_EQ(hle(sceNpTrophyGetTrophyInfo, ctx, be32_at(handle_out), 9, 0, data), 0u);
    EXPECT_EQ(be64_at(data), 0u); // no timestamp on its line
    EXPECT_EQ(unlock(2), TROPHY_E_UNLOCKED);
    // Term writes it back, and a second process start reads the same two.
    ASSERT_EQ(hle(sceNpTrophyTerm), 0u);
    open();
    // ctx is the number from the first open(). It is valid here because numbering starts again
    // after Term.
    ASSERT_EQ(hle(sceNpTrophyGetTrophyUnlockState, ctx, be32_at(handle_out), flags, count), 0u);
    EXPECT_EQ(be32_at(flags), (1u << 2) | (1u << 9));
}

TEST_F(Trophy, RegisterCallsTheStatusCallbackAtOnceThenAtTheNextCheck) {
    EXPECT_EQ(hle(sceNpTrophyCreateContext, ctx_out, comm), TROPHY_E_NOT_INIT);
    uint32_t ctx = open();
    // The first call comes from inside the registration itself; no check has run since SetUp.
    ASSERT_EQ(g_status.size(), 1u);
    EXPECT_EQ(g_status[0].ctx, ctx);
    EXPECT_EQ(g_status[0].status, TROPHY_STATUS_INSTALLED);
    EXPECT_EQ(g_status[0].arg, 0x55u);
    hle(cellSysutilCheckCallback);
    ASSERT_EQ(g_status.size(), 2u);
    EXPECT_EQ(g_status[1].status, TROPHY_STATUS_DONE);
    EXPECT_EQ(g_status[1].arg, 0x55u);
    uint32_t h = be32_at(handle_out);
    EXPECT_EQ(hle(sceNpTrophyRegisterContext, ctx, h, status_cb, 0), TROPHY_E_REGISTERED);
    ASSERT_EQ(hle(sceNpTrophyCreateContext, ctx_out, comm), 0u);
    uint32_t second = be32_at(ctx_out);
    EXPECT_EQ(second, 2u);
    // Four refusals for one context, each with a single wrong argument: no callback, an address
    // with no function behind it, a handle that was not created, and a context number past the
    // four slots.
    EXPECT_EQ(hle(sceNpTrophyRegisterContext, second, h, 0, 0), TROPHY_E_ARG);
    EXPECT_EQ(hle(sceNpTrophyRegisterContext, second, h, test_scratch(8), 0), TROPHY_E_NO_CALL);
    EXPECT_EQ(hle(sceNpTrophyRegisterContext, second, 4, status_cb, 0), TROPHY_E_HANDLE);
    EXPECT_EQ(hle(sceNpTrophyRegisterContext, 5, h, status_cb, 0), TROPHY_E_CONTEXT);
    uint32_t progress = test_scratch(4);
    // All the attempts above failed, so the second context exists but is still unregistered.
    EXPECT_EQ(hle(sceNpTrophyGetGameProgress, second, h, progress), TROPHY_E_NOT_REGISTERED);
    // Creating the second context stored 2 in ctx_out, where unlock() looks; the registered one is
    // put back.
    put_be32(ctx_out, ctx);
    for (uint32_t id = 0; id < 32; id++)
        ASSERT_EQ(unlock(id), 0u);
    ASSERT_EQ(hle(sceNpTrophyGetGameProgress, ctx, h, progress), 0u);
    // 32 of 128 ids: 32 * 100 / 128 = 25 percent.
    EXPECT_EQ(be32_at(progress), 25u);
}

TEST_F(Trophy, CommIdsEndWithinTheirRecordAndNameAFile) {
    ASSERT_EQ(hle(sceNpTrophyInit), 0u);
    EXPECT_EQ(hle(sceNpTrophyInit), TROPHY_E_ALREADY_INIT);
    struct Row {
        const char* bytes;
        uint64_t code;
    };
    // Letters, digits, '-' and '_' pass. The third row has 15 characters, so the 14 copied hold no
    // terminator; the rest are empty or contain a dot, slash or space, which must not get into a
    // file name.
    for (Row r :
         {Row{"NPWR70412_00\0\0", 0}, Row{"AB-cd_9\0\0\0\0\0\0\0", 0}, Row{"NPWR70412345678", TROPHY_E_ARG},
          Row{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0", TROPHY_E_ARG}, Row{"../etc\0\0\0\0\0\0\0\0", TROPHY_E_ARG},
          Row{"NP WR\0\0\0\0\0\0\0\0\0", TROPHY_E_ARG}, Row{"a/b\0\0\0\0\0\0\0\0\0\0\0", TROPHY_E_ARG}}) {
        std::memcpy(vm_base + comm, r.bytes, 14);
        uint64_t got = hle(sceNpTrophyCreateContext, ctx_out, comm);
        EXPECT_EQ(got, r.code) << r.bytes;
        if (got == 0) {
            EXPECT_EQ(hle(sceNpTrophyDestroyContext, be32_at(ctx_out)), 0u);
        }
    }
    EXPECT_EQ(hle(sceNpTrophyCreateContext, 0, comm), TROPHY_E_ARG);
    EXPECT_EQ(hle(sceNpTrophyCreateContext, ctx_out, 0), TROPHY_E_ARG);
    // Eight bytes remain between 0xFFFFFFF8 and the end of the 32-bit space, too few for the
    // record.
    EXPECT_EQ(hle(sceNpTrophyCreateContext, ctx_out, 0xFFFFFFF8u), TROPHY_E_ARG);
}

TEST_F(Trophy, FourContextsAndHandlesAtMost) {
    ASSERT_EQ(hle(sceNpTrophyInit), 0u);
    // Numbers count up from 1, which leaves 0 free to be refused as a context and as a handle
    // below.
    for (uint32_t i = 1; i <= 4; i++) {
        ASSERT_EQ(hle(sceNpTrophyCreateContext, ctx_out, comm), 0u);
        EXPECT_EQ(be32_at(ctx_out), i);
        ASSERT_EQ(hle(sceNpTrophyCreateHandle, handle_out), 0u);
        EXPECT_EQ(be32_at(handle_out), i);
    }
    EXPECT_EQ(hle(sceNpTrophyCreateContext, ctx_out, comm), TROPHY_E_NO_SLOT);
    EXPECT_EQ(hle(sceNpTrophyCreateHandle, handle_out), TROPHY_E_NO_SLOT);
    EXPECT_EQ(hle(sceNpTrophyDestroyHandle, 0), TROPHY_E_HANDLE);
    EXPECT_EQ(hle(sceNpTrophyDestroyHandle, 3), 0u);
    EXPECT_EQ(hle(sceNpTrophyDestroyHandle, 3), TROPHY_E_HANDLE);
    EXPECT_EQ(hle(sceNpTrophyDestroyContext, 0), TROPHY_E_CONTEXT);
    // Unregistered contexts write nothing.
    EXPECT_EQ(hle(sceNpTrophyTerm), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "set"));
    EXPECT_EQ(hle(sceNpTrophyTerm), TROPHY_E_NOT_INIT);
}

TEST_F(Trophy, RecordsCarryTheFixedDescriptions) {
    uint32_t ctx = open(), h = be32_at(handle_out);
    ASSERT_EQ(unlock(4), 0u);
    uint32_t details = test_scratch(TROPHY_GAME_DETAILS_SIZE), data = test_scratch(TROPHY_GAME_DATA_SIZE);
    ASSERT_EQ(hle(sceNpTrophyGetGameInfo, ctx, h, details, data), 0u);
    // The first word is the sum of the other four: 1 + 2 + 8 + 21 = 32.
    const uint32_t counts[] = {32, 1, 2, 8, 21};
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(be32_at(details + 4 * i), counts[i]);
    // The texts follow the five counts, so the first starts at 5 * 4 = 20 and the second 128 bytes
    // later.
    EXPECT_EQ(str_at(details + 20), "PS3 Game");
    EXPECT_EQ(str_at(details + 148), "Trophy set");
    EXPECT_EQ(be32_at(data), 1u);
    // Trophy 4 raises the total and the fifth counter, the place where the details hold 21.
    EXPECT_EQ(be32_at(data + 16), 1u);
    uint32_t trophy = test_scratch(TROPHY_DETAILS_SIZE);
    ASSERT_EQ(hle(sceNpTrophyGetTrophyInfo, ctx, h, 4, trophy, 0), 0u);
    EXPECT_EQ(be32_at(trophy), 4u);
    EXPECT_EQ(be32_at(trophy + 4), 4u);
    EXPECT_EQ(str_at(trophy + 8), "Trophy 4");
    EXPECT_EQ(str_at(trophy + 136), "Trophy #4 description");
    uint32_t space = test_scratch(8);
    ASSERT_EQ(hle(sceNpTrophyGetRequiredDiskSpace, ctx, h, space), 0u);
    EXPECT_EQ(be64_at(space), 1048576u);
}

TEST_F(Trophy, AFolderInTheFilesPlaceIsReportedAndIgnored) {
    // A directory under the file's name can be neither read nor opened for writing, which makes
    // the save fail on any host. The unlock still has to succeed, with a warning on stdout.
    std::filesystem::create_directories(dir / "set" / "NPWR70412.json");
    open();
    std::string out = stdout_of([&] { EXPECT_EQ(unlock(1), 0u); });
    EXPECT_NE(out.find("[sceNpTrophy] WARNING: Could not save trophies to "), std::string::npos) << out;
}

TEST(TrophyFile, LinesReadWithOrWithoutTheirEnds) {
    struct Row {
        const char* line;
        int id;
        uint64_t stamp;
    };
    // The largest 64-bit time is kept, and one above it reads as 0 while its id still counts. An
    // id that is negative, above 127 or too long for an integer unlocks nothing, which the rows
    // write as -1.
    for (Row r :
         {Row{"{ \"id\": 7, \"timestamp\": 12 },\r\n", 7, 12}, Row{"\"id\":8", 8, 0},
          Row{"\"id\": 127, \"timestamp\": 18446744073709551615", 127, UINT64_MAX},
          Row{"\"id\": 5, \"timestamp\": 18446744073709551616", 5, 0}, Row{"\"id\": 128", -1, 0},
          Row{"\"id\": -1", -1, 0}, Row{"\"id\": 99999999999999999999", -1, 0}, Row{"id: 3", -1, 0}}) {
        TrophySet set{};
        trophy_line_read(r.line, &set);
        int found = -1;
        for (uint32_t i = 0; i < TROPHY_IDS; i++)
            if (set.unlocked[i]) found = static_cast<int>(i);
        EXPECT_EQ(found, r.id) << r.line;
        // The times are indexed by id, so the -1 rows must not get here.
        if (r.id >= 0) {
            EXPECT_EQ(set.timestamps[r.id], r.stamp) << r.line;
        }
    }
}

} // namespace
