// The European program's timing switch on a generated image of its reviewed values in guest
// memory, with game libraries whose manifests are exact or wrong in one way each.
#include <filesystem>
#include <vector>

#include "host/module.h"
#include "netplay/eu_timing.h"
#include "netplay_test_support.h"
#include "src/core/memory/vm.h"
#include "src/platform/game_build.h"
#include "test_support.h"

namespace {

// Lays out the European program's timing words in guest memory, asks for a switch between the
// original and the mixed set, and checks the outcome, the log and the words afterwards. Guest
// words are big-endian, so peek and poke swap bytes on the way. The fixture writes the original
// set and keeps a snapshot of it; image_words() takes the same snapshot later, which lets a test
// prove that nothing changed or that everything came back. The switch needs a matching build, a
// library with the exact manifest and an image that agrees in full, and a refusal must leave
// memory as it was.
uint32_t peek(uint32_t address) {
    uint32_t be;
    // The copy through memcpy reads four bytes without any demand on alignment or on the type
    // stored there.
    std::memcpy(&be, vm_base + address, sizeof be);
    return __builtin_bswap32(be);
}
// The inverse of peek: poking back a peeked value restores the same four bytes.
void poke(uint32_t address, uint32_t value) {
    uint32_t be = __builtin_bswap32(value);
    std::memcpy(vm_base + address, &be, sizeof be);
}

// The 45 compared values and the records' other words, in order.
std::vector<uint32_t> image_words() {
    // Holds 9 immediates and then 4 words for each of 36 records, 153 in all. Fixed words are
    // included too, so a stray write beside a duration shows up.
    std::vector<uint32_t> out;
    for (const NetEuImmediate& w : net_eu_immediates)
        out.push_back(peek(w.address));
    // Word k of record i lies at base + stride * i + 4 * k, so the duration, word 2, is at offset
    // 8 of its record.
    for (size_t i = 0; i < NET_EU_VOICE_RECORDS; i++)
        for (uint32_t k = 0; k < 4; k++)
            out.push_back(peek(NET_EU_VOICE_BASE + NET_EU_VOICE_STRIDE * static_cast<uint32_t>(i) + 4 * k));
    return out;
}

HostModule* variant(const char* name) {
    char file[64];
    host_module_file_name("qvra_game", file, sizeof file);
    std::string path = (std::filesystem::path(EU_VARIANTS_DIR) / name / file).string();
    HostModule* m = host_module_load(path.c_str(), nullptr);
    // An EXPECT, since the ASSERT forms cannot be used in a function that returns a value. A
    // failed load is reported and the null goes on to the caller.
    EXPECT_NE(m, nullptr) << path;
    return m;
}

class EuTiming : public NetCase {
  protected:
    void SetUp() override {
        NetCase::SetUp();
        // Guest memory has to be in place before the pokes below write through vm_base.
        test_guest_memory();
        net_eu_timing_test_reset();
        // The European online program as loaded: set 0 everywhere.
        for (const NetEuImmediate& w : net_eu_immediates)
            poke(w.address, w.word[NET_EU_SET_ORIGINAL]);
        for (size_t i = 0; i < NET_EU_VOICE_RECORDS; i++) {
            const NetEuVoiceRecord& r = net_eu_voice_records[i];
            // Only the third word depends on the set; the other three are the same in both.
            const uint32_t words[4] = {r.word0, r.word1, r.duration[NET_EU_SET_ORIGINAL], r.word3};
            for (uint32_t k = 0; k < 4; k++)
                poke(NET_EU_VOICE_BASE + NET_EU_VOICE_STRIDE * static_cast<uint32_t>(i) + 4 * k, words[k]);
        }
        original = image_words();
    }
    void TearDown() override {
        // The active set is remembered outside the fixture, so without this reset the next test
        // could start from the mixed one.
        net_eu_timing_test_reset();
        NetCase::TearDown();
    }
    NetEuOutcome step(uint32_t build, uint32_t wanted, HostModule* module, std::string* log) {
        // The capture wraps just this one call, and the log is overwritten each time, so an empty
        // text means that this very step printed nothing.
        testing::internal::CaptureStderr();
        NetEuOutcome o = net_eu_timing_step(build, wanted, module, vm_base);
        *log = testing::internal::GetCapturedStderr();
        return o;
    }
    std::vector<uint32_t> original;
};

TEST_F(EuTiming, OtherBuildsAndSameProgramSessionsTouchNothing) {
    HostModule* good = variant("eu_exact");
    std::string log;
    // A build other than the European online one is left alone even when the mixed set is wanted
    // and the library is exact.
    for (uint32_t build : {GAME_BUILD_US, GAME_BUILD_EU_V100}) {
        EXPECT_EQ(step(build, NET_EU_SET_MIXED, good, &log), NET_EU_UNCHANGED);
        EXPECT_EQ(log, "");
    }
    // The right build, but the set asked for is already active, so there is nothing to write and
    // nothing to log.
    EXPECT_EQ(step(GAME_BUILD_EU_ONLINE, NET_EU_SET_ORIGINAL, good, &log), NET_EU_UNCHANGED);
    EXPECT_EQ(log, "");
    EXPECT_EQ(image_words(), original);
}

TEST_F(EuTiming, MixedMatchSwitchesOnceAndBack) {
    HostModule* good = variant("eu_exact");
    std::string log;
    ASSERT_EQ(step(GAME_BUILD_EU_ONLINE, NET_EU_SET_MIXED, good, &log), NET_EU_SWITCHED);
    EXPECT_NE(
        log.find("EU timing: mixed-program US deadlines (9 reviewed live immediates, 36 voice durations)"),
        std::string::npos)
        << log;
    // Spot checks from the reviewed tables: the last immediate and the last record.
    EXPECT_EQ(peek(0x00044CF0), 0x2B800708u);
    // Offset 8 is the duration, which the switch changes; offset 12 is the record's fixed last
    // word, which has to stay 32.
    EXPECT_EQ(peek(0x10005AAC + 8), 90u);
    EXPECT_EQ(peek(0x10005AAC + 12), 32u);
    // Asking again for the active set is silent, so the step can be repeated without rewriting
    // memory.
    EXPECT_EQ(step(GAME_BUILD_EU_ONLINE, NET_EU_SET_MIXED, good, &log), NET_EU_UNCHANGED);
    EXPECT_EQ(log, "");
    ASSERT_EQ(step(GAME_BUILD_EU_ONLINE, NET_EU_SET_ORIGINAL, good, &log), NET_EU_SWITCHED);
    EXPECT_NE(
        log.find(
            "EU timing: original same-program deadlines (9 reviewed live immediates, 36 voice durations)"),
        std::string::npos)
        << log;
    EXPECT_EQ(image_words(), original);
}

TEST_F(EuTiming, LibraryWithoutTheExactManifestStopsBeforeAnyWrite) {
    // Each refusal leaves the original set active and the memory unchanged, so the next library in
    // the list starts from the same state.
    for (const char* name : {"eu_upper", "eu_longer", "eu_no_manifest", "eu_abi2", "gates"}) {
        std::string log;
        EXPECT_EQ(step(GAME_BUILD_EU_ONLINE, NET_EU_SET_MIXED, variant(name), &log), NET_EU_FATAL_LIBRARY)
            << name;
        EXPECT_NE(
            log.find(
                "FATAL: this EU game DLL lacks the exact mixed-timing manifest; rebuild it with the current "
                "tools"),
            std::string::npos)
            << log;
        EXPECT_EQ(image_words(), original) << name;
        EXPECT_EQ(net_eu_timing_set(), NET_EU_SET_ORIGINAL);
    }
    std::string log;
    // No module at all counts the same as one without the manifest.
    EXPECT_EQ(step(GAME_BUILD_EU_ONLINE, NET_EU_SET_MIXED, nullptr, &log), NET_EU_FATAL_LIBRARY);
}

TEST_F(EuTiming, OneDifferentValueRefusesTheWholeSwitch) {
    struct Case {
        // The rows spoil word 2 of record 20, word 3 of the last record and one immediate. The
        // second shows that words the switch never alters are compared too.
        const char* what;
        uint32_t address, value;
    } const cases[] = {
        {"a duration", NET_EU_VOICE_BASE + NET_EU_VOICE_STRIDE * 20 + 8, 54},
        {"a record's fixed word", NET_EU_VOICE_BASE + NET_EU_VOICE_STRIDE * 35 + 12, 35},
        {"an immediate", 0x00042AC4, 0x38000065},
    };
    HostModule* good = variant("eu_exact");
    for (const Case& c : cases) {
        uint32_t kept = peek(c.address);
        poke(c.address, c.value);
        // Taken after the value was spoiled, so it must match exactly afterwards: even the words
        // that did agree may not have been written.
        std::vector<uint32_t> before = image_words();
        std::string log;
        EXPECT_EQ(step(GAME_BUILD_EU_ONLINE, NET_EU_SET_MIXED, good, &log), NET_EU_FATAL_IMAGE) << c.what;
        EXPECT_NE(
            log.find("FATAL: EU timing instruction or voice-duration record differs from the reviewed image; "
                     "refusing a partial timing change"),
            std::string::npos)
            << log;
        EXPECT_EQ(image_words(), before) << c.what;
        // Puts the true value back, so that each row tests a single difference.
        poke(c.address, kept);
    }
    EXPECT_FALSE(net_patch_eu_timing(nullptr, NET_EU_SET_ORIGINAL, NET_EU_SET_MIXED));
    // The image still holds set 0, so a change that claims to start from set 1 finds other values
    // and is refused.
    EXPECT_FALSE(net_patch_eu_timing(vm_base, NET_EU_SET_MIXED, NET_EU_SET_ORIGINAL))
        << "set 1 is not in memory";
}

TEST(EuTimingManifest, TextsCheckedInFull) {
    const int32_t one = 1, two = 2;
    // The manifest text is 64 characters, and each bad row below breaks one thing: the version,
    // the length by one either way, or the case of a single letter.
    std::string exact = "c27c066f67db03d889a09f679d3a503e0015c9eadc361828444d5003efcbacd2";
    struct Case {
        const char* what;
        const int32_t* abi;
        std::string text;
        bool ok;
    } const cases[] = {
        {"exact", &one, exact, true},
        {"version 2", &two, exact, false},
        {"one short", &one, exact.substr(0, 63), false},
        {"one more", &one, exact + "0", false},
        {"upper case", &one, "C" + exact.substr(1), false},
        {"empty", &one, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(net_eu_library_ok(c.abi, c.text.c_str()), c.ok) << c.what;
    // A library may lack either value, so a null version or a null text is answered with false.
    EXPECT_FALSE(net_eu_library_ok(nullptr, exact.c_str()));
    EXPECT_FALSE(net_eu_library_ok(&one, nullptr));
}

} // namespace
