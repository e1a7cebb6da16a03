// The advantage comparison's second model: animation names, move data read from guest memory,
// and the mapping, shadow, move and reset lines of scripted moves.
#include "control/training_adv_compare.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/practice_guest.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/vm.h"
#include "practice_test_support.h"
#include "src/core/memory/hle_store.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRecords[2] = {0x30500000, 0x30500900};
// The name lies 0x100 into the 0x200 bytes that wipe() clears from kMoveRecord, so one memset
// covers record and name. kClosed begins a page of its own, because a test takes all access away
// from it.
constexpr uint32_t kMoveRecord = 0x30510000, kName = 0x30510100, kClosed = 0x30520000;
constexpr uint32_t kJab = 0x82000000, kJabLength = 23;

// A movement tag such as cKAM also counts further into the name, while a reaction tag counts at
// the beginning alone, so x_sHit is an action. Where both fit the reaction wins: sDm_cr2st holds
// cr2st but begins with sDm. Jumps differ by form: a_sJUMP_00 is movement, sJUMP_01 an action.
TEST(AdvNames, MovementByWhatTheyHoldReactionsByTheirBeginnings) {
    struct Case {
        const char* name;
        AdvNameKind kind;
    };
    const Case cases[] = {
        {"sKAM_00", ADV_MOVEMENT},
        {"x_cKAM", ADV_MOVEMENT},
        {"sWALK_01", ADV_MOVEMENT},
        {"cWALK", ADV_MOVEMENT},
        {"sDASH_f", ADV_MOVEMENT},
        {"sSTEP", ADV_MOVEMENT},
        {"a_sJUMP_00", ADV_MOVEMENT},
        {"sRUN", ADV_MOVEMENT},
        {"Xcr2st", ADV_MOVEMENT},
        {"st2cr_1", ADV_MOVEMENT},
        {"sJUMP_01", ADV_ACTION},
        {"sGrd_00", ADV_REACTION},
        {"cGrd", ADV_REACTION},
        {"sHit_00", ADV_REACTION},
        {"cHit", ADV_REACTION},
        {"sDm_l", ADV_REACTION},
        {"cDm", ADV_REACTION},
        {"Male_3", ADV_REACTION},
        {"sDw", ADV_REACTION},
        {"wDm", ADV_REACTION},
        {"Ni_crst", ADV_REACTION},
        {"x_sHit", ADV_ACTION},
        {"sDm_cr2st", ADV_REACTION},
        {"sJab_00", ADV_ACTION},
        {"", ADV_UNNAMED},
        {"-", ADV_UNNAMED},
        {nullptr, ADV_UNNAMED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adv_name_kind(c.name), c.kind) << (c.name ? c.name : "(null)");
}

class AdvCompareTest : public testing::Test {
  protected:
    // Guest memory has to exist before wipe() writes to it. The process id in the file name keeps
    // test processes that run side by side out of each other's log.
    void SetUp() override {
        test_guest_memory();
        wipe();
        path = fs::temp_directory_path() / ("qvra-adv-" + std::to_string(host_process_id()) + ".log");
        log = host_fs_open(path.string().c_str(), "wb");
        ASSERT_NE(log, nullptr);
    }
    // The log is closed before it is removed, since Windows does not delete an open file. The
    // closed page is opened again here, so this happens even when an assertion ends the test
    // early.
    void TearDown() override {
        std::fclose(log);
        fs::remove(path);
        host_vm_protect(vm_base + kClosed, 0x1000, HOST_PROT_READWRITE);
        wipe();
    }
    void wipe() {
        for (uint32_t r : kRecords)
            std::memset(vm_base + r, 0, PRF_VIEW_BYTES);
        std::memset(vm_base + kMoveRecord, 0, 0x200);
    }
    // Returns the whole log since it was last opened, not just the new part, and flushes first
    // because the file is still open and buffered. Carriage returns go, so expected lines can end
    // in a bare newline.
    std::string text() {
        std::fflush(log);
        std::string t = test_read_file(path);
        t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
        return t;
    }
    // `name` is the address stored in the record, while the text goes to kName whatever that
    // address is, so a case can point the name at zero or at the closed page. With a null text the
    // bytes at kName stay as they were.
    void move_record(uint32_t name, const char* text) {
        hle_store_be32(kMoveRecord + ADV_MR_NAME, name);
        hle_store_be16(kMoveRecord + ADV_MR_ANIM, 10);
        hle_store_be16(kMoveRecord + ADV_MR_LENGTH, kJabLength);
        hle_store_u8(kMoveRecord + ADV_MR_HITBOX, 1);
        hle_store_u8(kMoveRecord + ADV_MR_CHAR, 4);
        if (text) std::memcpy(vm_base + kName, text, std::strlen(text) + 1);
    }
    fs::path path;
    std::FILE* log = nullptr;
};

TEST_F(AdvCompareTest, MoveDataIsReadOnlyWhereItCanBe) {
    ASSERT_TRUE(host_vm_protect(vm_base + kClosed, 0x1000, HOST_PROT_NONE));
    struct Case {
        uint32_t indirect, name;
        const char* text;
        AdvMapping mapping;
        const char* read_name;
    };
    // The conflict rows point into the other fighter's record, at the last four bytes of the
    // fighter's own, and ahead of it so that just the final byte overlaps: one shared byte is
    // enough. A bad name pointer is milder, as the record still maps and the name reads as a dash.
    // Space and newline come back as '?', which keeps the name one word on a log line.
    const Case cases[] = {
        {0, 0, nullptr, ADV_UNREAD, "-"},
        {kRecords[1] + PRF_X, 0, nullptr, ADV_CONFLICT_POSITION_X, "-"},
        {kRecords[0] + PRF_VIEW_BYTES - 4, 0, nullptr, ADV_CONFLICT_POSITION_X, "-"},
        {kRecords[0] - ADV_MR_BYTES + 1, 0, nullptr, ADV_CONFLICT_POSITION_X, "-"},
        {0x8000, 0, nullptr, ADV_UNREADABLE, "-"},
        {0x7FFFFFF0, 0, nullptr, ADV_UNREADABLE, "-"},
        {kClosed + 8, 0, nullptr, ADV_UNREADABLE, "-"},
        {kClosed - 8, 0, nullptr, ADV_UNREADABLE, "-"}, // its end lies on the closed page
        {kMoveRecord, kName, "sJab 00\n", ADV_MAPPED, "sJab?00?"},
        {kMoveRecord, kClosed, nullptr, ADV_MAPPED, "-"},
        {kMoveRecord, 0, nullptr, ADV_MAPPED, "-"},
    };
    for (const Case& c : cases) {
        hle_store_be32(kRecords[0] + PRF_MOVE, kJab);
        hle_store_be32(kRecords[0] + ADV_MOVE_RECORD, c.indirect);
        move_record(c.name, c.text);
        AdvSample s = adv_read_sample(kRecords[0], kRecords);
        EXPECT_EQ(s.mapping, c.mapping) << std::hex << c.indirect;
        // The pointer and the move word are kept even when the mapping fails, because the log's
        // mapping line prints them. The fields of the move record stay zero then.
        EXPECT_EQ(s.indirect, c.indirect);
        EXPECT_EQ(s.raw_move_word, kJab);
        EXPECT_STREQ(s.name, c.read_name) << std::hex << c.indirect;
        bool mapped = c.mapping == ADV_MAPPED;
        EXPECT_EQ(s.anim, mapped ? 10u : 0u);
        EXPECT_EQ(s.length, mapped ? kJabLength : 0u);
        EXPECT_EQ(s.hitbox, mapped ? 1u : 0u);
        EXPECT_EQ(s.chr, mapped ? 4u : 0u);
        EXPECT_EQ(s.kind, c.text ? ADV_ACTION : ADV_UNNAMED);
    }
}

// The log gets a line when a player's status turns into a different failure, not at each poll that
// fails. The second zero pointer, at poll 2, is silent, and so are the good polls 3 and 6.
TEST_F(AdvCompareTest, AMappingLineForEachNewFailure) {
    AdvCompare c;
    hle_store_be32(kRecords[0] + PRF_MOVE, 0x80010000);
    hle_store_be32(kRecords[1] + PRF_MOVE, 0x80010000);
    move_record(kName, "sKAM_00");
    hle_store_be32(kRecords[1] + ADV_MOVE_RECORD, kMoveRecord);
    // Player 1's pointer by poll: unread twice, good, inside player 2's record, unreadable, good.
    const uint32_t pointers[] = {0, 0, kMoveRecord, kRecords[1] + PRF_X, 0x8000, kMoveRecord};
    uint64_t poll = 0;
    for (uint32_t p : pointers) {
        hle_store_be32(kRecords[0] + ADV_MOVE_RECORD, p);
        AdvSample s[2] = {adv_read_sample(kRecords[0], kRecords), adv_read_sample(kRecords[1], kRecords)};
        adv_poll(c, log, ++poll, s);
    }
    EXPECT_EQ(
        text(),
        "1 adv_compare mapping P1 status=unread raw_move_word=80010000 anim=0 length=0 hitbox=0 char=0 "
        "indirect=00000000\n"
        "4 adv_compare mapping P1 status=mapping_conflict_position_x raw_move_word=80010000 anim=0 length=0 "
        "hitbox=0 char=0 indirect=30500910\n"
        "5 adv_compare mapping P1 status=unreadable_scalar_claim raw_move_word=80010000 anim=0 length=0 "
        "hitbox=0 char=0 indirect=00008000\n");
}

// A poll's sample from one letter: s stand, w walk, j jab, k kick, h hit, g guard, c a jab of
// another character, n a jab without a name, u no move record, x a record that cannot be read.
AdvSample sample(char letter) {
    // Letters u and x have no row, so they keep the sample's starting values beside a failed
    // mapping. The c row equals the j row; the character number set below tells them apart.
    AdvSample s;
    struct Row {
        char letter;
        uint32_t move, anim, length;
        const char* name;
    };
    const Row rows[] = {{'s', 0x80010000, 0, 0, "sKAM_00"},     {'w', 0x80010000, 1, 0, "sWALK_00"},
                        {'j', kJab, 10, kJabLength, "sJab_00"}, {'k', 0x85000000, 11, 30, "sKick_00"},
                        {'h', 0x83000000, 20, 0, "sHit_00"},    {'g', 0x84000000, 21, 0, "sGrd_00"},
                        {'c', kJab, 10, kJabLength, "sJab_00"}, {'n', kJab, 10, kJabLength, "-"}};
    s.mapping = letter == 'u' ? ADV_UNREAD : letter == 'x' ? ADV_UNREADABLE : ADV_MAPPED;
    for (const Row& r : rows)
        if (r.letter == letter) {
            s.raw_move_word = r.move;
            s.anim = r.anim;
            s.length = r.length;
            std::strcpy(s.name, r.name);
            s.chr = letter == 'c' ? 2 : 1;
            s.hitbox = 1;
            s.indirect = kMoveRecord;
        }
    s.kind = s.mapping == ADV_MAPPED ? adv_name_kind(s.name) : ADV_UNNAMED;
    return s;
}

// Plays two scripts, one letter a poll. p1 sets the number of polls, and a shorter p2 is filled up
// with standing. Without `polls` the numbers run from 1; a given list needs a number for each
// letter of p1, and may skip or repeat one to test the clock.
void run(AdvCompare& c, std::FILE* log, const std::string& p1, const std::string& p2,
         const std::vector<uint64_t>& polls = {}) {
    for (size_t i = 0; i < p1.size(); i++) {
        AdvSample s[2] = {sample(p1[i]), sample(i < p2.size() ? p2[i] : 's')};
        adv_poll(c, log, polls.empty() ? i + 1 : polls[i], s);
    }
}

// A shadow waits for two ends: the attacker leaving the move and the defender leaving the
// reaction. The value is the defender's end minus the attacker's, and the line is written at the
// poll that settles the outcome, which can be later than end_poll.
TEST_F(AdvCompareTest, EachMoveEndsInAShadowLine) {
    struct Case {
        const char* what;
        std::string p1, p2;
        std::vector<uint64_t> polls;
        const char* line; // P1's first shadow line
    };
    // Jabs at polls 2 to 602. The last is 600 polls after the edge, where the move times out; with
    // one letter less no line would come.
    const std::string long_jab = "s" + std::string(601, 'j');
    // In the first row the jab ends at poll 8 and the guard, seen at 4 and 5, ends at 6: 6 - 8 =
    // -2. In the second the jab ends at 5 and the reaction at 9, so +4 is logged at poll 9 with
    // end_poll still 5. The reaction that outlasts the wait is given up at 94, 90 polls after the
    // move's end at 4.
    const Case cases[] = {
        {"blocked, the guard ends 2 polls first",
         "ssjjjjjsss",
         "sssggssss",
         {},
         "8 adv_compare shadow P1 id=1 edge_poll=3 end_poll=8 move=82000000 char=1 name=sJab_00 "
         "new=candidate "
         "value=-2 flags=3 status=candidate old=unmatched\n"},
        {"hit, the reaction ends 4 polls after",
         "sjjjsssss",
         "ssshhhhhs",
         {},
         "9 adv_compare shadow P1 id=1 edge_poll=2 end_poll=5 move=82000000 char=1 name=sJab_00 "
         "new=candidate "
         "value=+4 flags=1 status=candidate old=unmatched\n"},
        {"a walk ends it too",
         "sjjjwss",
         "ssgws",
         {},
         "5 adv_compare shadow P1 id=1 edge_poll=2 end_poll=5 move=82000000 char=1 name=sJab_00 "
         "new=candidate "
         "value=-1 flags=3 status=candidate old=unmatched\n"},
        {"nothing reacts",
         "sjjjs",
         "sssss",
         {},
         "5 adv_compare shadow P1 id=1 edge_poll=2 end_poll=5 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=0 status=no-contact old=unmatched\n"},
        {"hit during it",
         "sjjhh",
         "",
         {},
         "4 adv_compare shadow P1 id=1 edge_poll=2 end_poll=4 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=0 status=interrupted old=unmatched\n"},
        {"another move",
         "sjjkks",
         "",
         {},
         "4 adv_compare shadow P1 id=1 edge_poll=2 end_poll=4 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=0 status=superseded old=unmatched\n"},
        {"another move while the reaction lasts",
         "sjjsj",
         "sshhhhh",
         {},
         "5 adv_compare shadow P1 id=1 edge_poll=2 end_poll=4 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=1 status=superseded old=unmatched\n"},
        {"another character",
         "sjjcc",
         "",
         {},
         "4 adv_compare shadow P1 id=1 edge_poll=2 end_poll=4 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=0 status=identity-change old=unmatched\n"},
        {"a record that cannot be read",
         "sjjxs",
         "",
         {},
         "4 adv_compare shadow P1 id=1 edge_poll=2 end_poll=4 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=0 status=invalid-sample old=unmatched\n"},
        {"a record without a name",
         "sjjns",
         "",
         {},
         "4 adv_compare shadow P1 id=1 edge_poll=2 end_poll=4 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=0 status=invalid-sample old=unmatched\n"},
        {"no record",
         "sjjus",
         "",
         {},
         "4 adv_compare shadow P1 id=1 edge_poll=2 end_poll=4 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=0 status=unavailable old=unmatched\n"},
        {"the reaction outlasts the wait",
         "sjjs" + std::string(96, 's'),
         "ssh" + std::string(97, 'h'),
         {},
         "94 adv_compare shadow P1 id=1 edge_poll=2 end_poll=4 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=1 status=timeout old=unmatched\n"},
        {"the move outlasts its polls",
         long_jab,
         "",
         {},
         "602 adv_compare shadow P1 id=1 edge_poll=2 end_poll=602 move=82000000 char=1 name=sJab_00 "
         "new=unavailable value=+0 flags=4 status=timeout old=unmatched\n"},
        {"a gap in the polls",
         "sjjjs",
         "",
         {1, 2, 3, 10, 11},
         "10 adv_compare shadow P1 id=1 edge_poll=2 end_poll=10 move=82000000 char=1 name=sJab_00 "
         "new=unavailable value=+0 flags=0 status=discontinuity old=unmatched\n"},
        {"a poll again",
         "sjjjs",
         "",
         {1, 2, 3, 3, 4},
         "3 adv_compare shadow P1 id=1 edge_poll=2 end_poll=3 move=82000000 char=1 name=sJab_00 "
         "new=unavailable "
         "value=+0 flags=0 status=invalid-clock old=unmatched\n"},
    };
    for (const Case& k : cases) {
        // Opening with "wb" empties the file, so text() returns this row's lines alone. TearDown
        // closes whichever log was opened last.
        std::fclose(log);
        log = host_fs_open(path.string().c_str(), "wb");
        AdvCompare c;
        run(c, log, k.p1, k.p2, k.polls);
        std::string t = text();
        // Rows with a missing or unreadable record log a mapping line too, and a superseding move
        // can log a shadow of its own, so the first P1 shadow line is picked out by its text.
        size_t at = t.find(" adv_compare shadow P1 ");
        ASSERT_NE(at, std::string::npos) << k.what << "\n" << t;
        size_t from = t.rfind('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        EXPECT_EQ(t.substr(from, t.find('\n', at) + 1 - from), k.line) << k.what << "\n" << t;
    }
}

// A shadow opens at the edge into an action, seen against the poll before. The first poll has
// nothing before it, so the start of a jab already under way there is unknown.
TEST_F(AdvCompareTest, AMoveOfAMovingFighterStartsNoShadow) {
    AdvCompare c;
    // Already in the jab at the first poll, and no edge after: nothing to decide.
    run(c, log, "jjjjs", "sssss");
    EXPECT_EQ(text(), "");
    // A reaction or movement of its own is never a move of the model.
    run(c, log, "hhsswwss", "sssssssss");
    // This run numbers its polls from 1 again after poll 5; with no move open, that step back is
    // silent too.
    EXPECT_EQ(text(), "");
}

// Sets the tracker's result beside the last sample of that player's move. The tracker counts ticks
// and the model polls, so the active poll is found by going back from the current poll as far as
// the anchor lies behind the tick.
TEST_F(AdvCompareTest, EachResultOfTheTrackerGetsAMoveLine) {
    struct Case {
        uint32_t player;
        uint8_t kind, noadv;
        int32_t adv;
        uint64_t tick, anchor;
        const char* line;
    };
    const char* const kSample = " sample_poll=7 raw_move_word=82000000 anim=10 length=23 hitbox=1 char=1\n";
    // Tick 50 and anchor 46 give 10 - 4 = 6, and anchor 49 gives 9. An anchor of 0, one after the
    // tick (60), or one leading before the first poll (35 gives 10 - 15) leaves active_poll at 0
    // and the anchor unknown. The sample is from poll 7, the jab's last, though the fighter stands
    // at polls 8 to 10.
    const Case cases[] = {
        {0, TRK_BLOCK, 0, -2, 50, 46,
         "10 adv_compare move P1 active_poll=6 anchor=old-active-window old=-2 old_status=available "
         "new=unavailable new_status=candidate"},
        {0, TRK_HIT, 1, 0, 50, 0,
         "10 adv_compare move P1 active_poll=0 anchor=unknown old=+0 old_status=no-advantage new=unavailable "
         "new_status=candidate"},
        {0, TRK_WHIFF, 1, 0, 50, 49,
         "10 adv_compare move P1 active_poll=9 anchor=old-active-window old=+0 old_status=whiff "
         "new=unavailable new_status=unavailable"},
        {0, TRK_DOWN, 0, 0, 50, 60,
         "10 adv_compare move P1 active_poll=0 anchor=unknown old=+0 old_status=down new=unavailable "
         "new_status=candidate"},
        {0, TRK_COUNTER, 0, 5, 50, 35,
         "10 adv_compare move P1 active_poll=0 anchor=unknown old=+5 old_status=available new=unavailable "
         "new_status=candidate"},
    };
    AdvCompare c;
    run(c, log, "ssjjjjjsss", "sssggssss");
    std::string before = text();
    for (const Case& k : cases) {
        TrainingResult r;
        r.player = k.player;
        r.kind = k.kind;
        r.noadv = k.noadv;
        r.adv = k.adv;
        r.tick = k.tick;
        r.anchor = k.anchor;
        adv_result(c, log, 10, r);
        std::string t = text().substr(before.size());
        before += t;
        EXPECT_EQ(t, std::string(k.line) + kSample);
    }
    // Player 2 made no move the model saw.
    TrainingResult r;
    r.player = 1;
    adv_result(c, log, 10, r);
    EXPECT_EQ(
        text().substr(before.size()),
        "10 adv_compare move P2 active_poll=0 anchor=unknown old=+0 old_status=available new=unavailable "
        "new_status=unavailable sample_poll=0 raw_move_word=00000000 anim=0 length=0 hitbox=0 char=0\n");
}

// A reset drops an open move without a shadow line, as the exact text shows, and reports itself
// once: the call on a fresh comparison and the repeat at poll 5 find nothing to clear.
TEST_F(AdvCompareTest, AResetLineOnlyWhenThereWasState) {
    AdvCompare c;
    adv_reset(c, log, 3, "outside-fight");
    EXPECT_EQ(text(), "");
    run(c, log, "sjj", "sss");
    EXPECT_TRUE(c.shadow[0].open);
    adv_reset(c, log, 4, "ab-gap");
    adv_reset(c, log, 5, "ab-gap");
    EXPECT_EQ(text(), "4 adv_compare reset reason=ab-gap\n");
    EXPECT_FALSE(c.active);
    EXPECT_FALSE(c.shadow[0].open);
    // The next poll starts over: no gap in the polls, and no move under way.
    AdvSample s[2] = {sample('j'), sample('s')};
    // Poll 9 after poll 3 would be a gap, and a jab after standing an edge. Neither shows, since
    // the reset forgot both the clock and the last sample.
    adv_poll(c, log, 9, s);
    EXPECT_EQ(text(), "4 adv_compare reset reason=ab-gap\n");
    EXPECT_FALSE(c.shadow[0].open);
}

} // namespace
