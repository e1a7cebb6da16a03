// The emulated program's reports over guest words the cases write: the exact lines, a closed page,
// the event blocks from the third report, the packet ring's histogram and dumps, the ready mark
// that the surface dump waits for, and the picture of the video memory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host/vm.h"
#include "live_draw/emulated_program.h"
#include "live_draw/frame_dumps.h"
#include "src/platform/guest_diag.h"
#include "stream_text.h"
#include "test_support.h"

namespace {

constexpr uint32_t kVramEa = 0x2F000000;
constexpr uint32_t kRingBase = 0x2E000000;
constexpr uint32_t kRingSize = 0x800000;
constexpr uint32_t kEmuRam = 0x2D000000;
// Lies inside the page at kPointerPage, so clearing that page also clears the ring position.
constexpr uint32_t kRingOffsetHolder = 0x1BC500;
constexpr uint32_t kStateWords = 0x76C000; // the page of the program's state words
constexpr uint32_t kPointerPage = 0x1BC000;
constexpr uint32_t kSpuPublished = 0xE0015010;
constexpr uint32_t kSpuStride = 0x100000;

void put(uint32_t address, uint32_t value) {
    game_poke32(address, value);
}
// The emulated program's own memory is little-endian.
void put_le(uint32_t address, uint32_t value) {
    std::memcpy(vm_base + address, &value, sizeof value);
}

// Answers only the one request for the whole video memory; any other location, offset or size
// counts as unmapped, so a report that asks for something else fails its case.
void* vram_resolver(void*, int32_t location, uint32_t offset, uint32_t size) {
    return location == 1 && offset == LD_EMU_VRAM_OFFSET && size == LD_EMU_VRAM_BYTES ? vm_base + kVramEa
                                                                                      : nullptr;
}
void* no_resolver(void*, int32_t, uint32_t, uint32_t) {
    return nullptr;
}

// Lays out the guest words that a report follows, so that each printed field has its own
// recognisable value. The cases then change single words and compare the text. Guest memory
// outlives a case, which is why it is cleared both before and after.
class LdEmuReport : public testing::Test {
  protected:
    void SetUp() override {
        // Guest memory has to be there before anything is cleared or poked, and the clearing has
        // to come before the words are written.
        test_guest_memory();
        clear();
        put(0x76C188, 0x00123456);
        put(0x76C190, 1);
        put(0x76C1A4, 16);
        put(0x76C194, 7);
        // Stored as 0xFFFFFFFB; the report has to print it as a signed number, budget=-5.
        put(0x76C1A0, static_cast<uint32_t>(-5));
        put(0x76C1B8, 2);
        put(0x76C5C0, 0x80012340);
        // The ring position is reached through two reads: this word holds the address of a second
        // word, and that one holds the position 0x4000.
        put(0x1BC3E4, kRingOffsetHolder);
        put(kRingOffsetHolder, 0x4000);
        // Four blocks lie 0x100000 apart, each with a published word and, 0x10 bytes on, a done
        // word. Block 2 therefore shows as 001002 under pub and 002002 under done.
        for (uint32_t n = 0; n < 4; n++) {
            put(kSpuPublished + n * kSpuStride, 0x1000 + n);
            put(kSpuPublished + n * kSpuStride + 0x10, 0x2000 + n);
        }
        // Two nonzero words, the first at +0x40, give "nonzero=2/262144 first=+0x40": the 1 MiB of
        // video memory is counted in 4-byte words.
        put(kVramEa + 0x40, 0xDEADBEEF);
        put(kVramEa + 0x80, 1);
    }
    void TearDown() override { clear(); }
    static void clear() {
        host_vm_zero(vm_base + kStateWords, 0x1000);
        host_vm_zero(vm_base + kPointerPage, 0x1000);
        host_vm_zero(vm_base + kVramEa, LD_EMU_VRAM_BYTES);
        host_vm_zero(vm_base + kRingBase, kRingSize);
        host_vm_zero(vm_base + kEmuRam, 0x10000);
        for (uint32_t n = 0; n < 4; n++)
            host_vm_zero(vm_base + (kSpuPublished & ~0xFFFu) + n * kSpuStride, 0x1000);
    }
    // The text of `reports` reports in a row under `s`.
    std::string run(const LdEmuSettings& s, LdEmuState* state, int reports = 1,
                    LdGuestResolver resolve = vram_resolver) {
        // The caller owns the state, so a second run with the same state carries on the count of
        // reports and whatever was already printed or dumped once.
        FILE* out = test_tmpfile();
        for (int i = 0; i < reports; i++)
            ld_emu_report(s, state, resolve, nullptr, out);
        return text_of(out);
    }
    LdEmuSettings plain() {
        LdEmuSettings s{};
        s.on = true;
        // Both thresholds sit far above the two nonzero words of SetUp, so neither the ready mark
        // nor the picture comes into play unless a case lowers them.
        s.vram_ready = s.fbdump_min = LD_EMU_DEFAULT_READY;
        return s;
    }
};

const char* const kWordsLine =
    "[ps1] pc=0x00123456(chg=0) exited=1 total=16 cost=7 budget=-5 reason=2 evhead=0x80012340 "
    "ring[off=0x00004000] pub[001000 001001 001002 001003] done[002000 002001 002002 002003]\n";

TEST_F(LdEmuReport, TheWordsAndTheVideoMemoryGiveTheirLines) {
    const struct {
        const char* name;
        LdGuestResolver resolve;
        int reports;
        std::string text;
    } cases[] = {
        {"mapped", vram_resolver, 2,
         std::string(kWordsLine) +
             "[ps1] VRAM guest EA = 0x2F000000\n[ps1] vram nonzero=2/262144 first=+0x40\n" + kWordsLine +
             "[ps1] vram nonzero=2/262144 first=+0x40\n"},
        {"not mapped", no_resolver, 1, std::string(kWordsLine) + "[ps1] vram: not mapped\n"},
        {"no resolver", nullptr, 1, std::string(kWordsLine) + "[ps1] vram: not mapped\n"},
    };
    // Each case starts with a fresh state, because the line with the guest address is printed once
    // per state: in the mapped case it follows the first report and is absent from the second.
    for (const auto& c : cases) {
        LdEmuState state{};
        EXPECT_EQ(run(plain(), &state, c.reports, c.resolve), c.text) << c.name;
    }
}

TEST_F(LdEmuReport, NoRingOffsetAndEmptyVideoMemory) {
    // With a null pointer word the position is reported as 0xFFFFFFFF, which tells "no position"
    // apart from a position of 0.
    put(0x1BC3E4, 0);
    host_vm_zero(vm_base + kVramEa, LD_EMU_VRAM_BYTES);
    LdEmuState state{};
    std::string text = run(plain(), &state);
    EXPECT_NE(text.find("ring[off=0xFFFFFFFF]"), std::string::npos) << text;
    EXPECT_NE(text.find("[ps1] vram nonzero=0/262144 first=+0x0\n"), std::string::npos) << text;
}

TEST_F(LdEmuReport, AClosedPageReadsZero) {
    // Only the page of the state words is closed. Their fields must read as zero, while the ring
    // and the pub and done words, on other pages, keep their values.
    ASSERT_TRUE(host_vm_protect(vm_base + kStateWords, 0x1000, HOST_PROT_NONE));
    LdEmuState state{};
    std::string text = run(plain(), &state);
    // The page is opened again before the text is checked, since TearDown writes zeros to it.
    ASSERT_TRUE(host_vm_protect(vm_base + kStateWords, 0x1000, HOST_PROT_READWRITE));
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "[ps1] pc=0x00000000(chg=0) exited=0 total=0 cost=0 budget=0 reason=0 evhead=0x00000000 "
              "ring[off=0x00004000] pub[001000 001001 001002 001003] done[002000 002001 002002 002003]\n");
}

TEST_F(LdEmuReport, EventBlocksOnceFromTheThirdReport) {
    constexpr uint32_t kTable = 0x80001000; // the program's address: its RAM at +0x1000
    put(0x1BC35C, kEmuRam);
    // The table's address and its size in bytes are kept in the program's RAM. Three entries of 28
    // bytes make the 84 that the report prints.
    put_le(kEmuRam + 288, kTable);
    put_le(kEmuRam + 292, 3 * 28);
    // The low part of a handle is the index of its entry: 0xF1000001 names entry 1 and gets its
    // fields printed, while 7 is outside the three entries and leaves the handle alone on its
    // line.
    put_le(kEmuRam + 0xB21C, 0xF1000001);
    put_le(kEmuRam + 0xB220, 0xF1000007); // past the table: no entry
    // Entry 1 starts one entry size after the table, at RAM offset 0x1000 + 28 = 0x101C.
    uint32_t entry1 = kEmuRam + 0x1000 + 28;
    const uint32_t fields[] = {0xF0000011, 0x2000, 0x20, 0x1000, 0x80045678};
    for (uint32_t i = 0; i < 5; i++)
        put_le(entry1 + 4 * i, fields[i]);
    LdEmuSettings s = plain();
    s.events = true;
    LdEmuState state{};
    // The same state goes through both runs. Reports 1 and 2 print no event block, report 3 prints
    // it, and report 4 adds just its usual two lines, which is why the expected text ends with
    // them.
    std::string two = run(s, &state, 2);
    EXPECT_EQ(count(two, "[ps1ev]"), 0u) << two;
    std::string text = run(s, &state, 2);
    EXPECT_EQ(text.substr(text.find("[ps1ev]")),
              "[ps1ev] ram=0x2D000000  EvCB tbl=0x80001000 size=84\n"
              "[ps1ev]   slot 0xB218 handle=0x00000000\n"
              "[ps1ev]   slot 0xB21C handle=0xF1000001  idx=1 class=0xF0000011 status=0x00002000 "
              "spec=0x00000020 mode=0x00001000\n"
              "[ps1ev]   slot 0xB220 handle=0xF1000007\n"
              "[ps1ev]   slot 0xB224 handle=0x00000000\n"
              "[ps1ev]   slot 0xB228 handle=0x00000000\n"
              "[ps1ev]   EvCB[ 1] class=0xF0000011 status=0x00002000 spec=0x00000020 mode=0x00001000 "
              "func=0x80045678\n"
              "[ps1ev]   1 of 3 EvCB entries in use\n" +
                  std::string(kWordsLine) + "[ps1] vram nonzero=2/262144 first=+0x40\n");
}

// 64 packets before position 0x4000: packet k starts with k; packet 5 holds a fill, packet 9 one
// command word of each class from 1 to 7.
void fill_ring() {
    // Without this base the ring reports stay silent, as the second quiet case below shows.
    put(0x1BC418, kRingBase);
    for (uint32_t k = 0; k < 64; k++)
        put(kRingBase + k * 256, k);
    // The fill command and its two arguments are words 10 to 12 of packet 5. Their top three bits
    // are 0, so the histogram counts them as misc.
    put(kRingBase + 5 * 256 + 40, 0x02FF0000);
    put(kRingBase + 5 * 256 + 44, 0x00100020);
    put(kRingBase + 5 * 256 + 48, 0x00400080);
    // The class is the top three bits of a word. Class 1 lands in word 4, the first word that is
    // counted, and class 7 in word 10.
    for (uint32_t c = 1; c < 8; c++)
        put(kRingBase + 9 * 256 + 4 * (3 + c), c << 29);
}

TEST_F(LdEmuReport, PacketHistogramOverTheLastSixtyFourPackets) {
    fill_ring();
    LdEmuSettings s = plain();
    s.gp0hist = true;
    LdEmuState state{};
    std::string text = run(s, &state);
    // The first four words of a packet are left out, so 64 packets give 64 * 60 = 3840 counted
    // words; less the seven commands of packet 9, 3833 remain as misc. The type is the packet
    // number modulo 8, hence eight of each.
    EXPECT_EQ(text.substr(text.find("[gp0")), "[gp0fill] pkt+0x500 cmd=02FF0000 xy=00100020 wh=00400080\n"
                                              "[gp0hist] last 64 pkts types[8 8 8 8 8 8 8 8 ] words: "
                                              "misc=3833 POLY=1 line=1 rect=1 xfer=1 1 1 1\n");
    // Three ways to get no histogram: a position one packet short of 64, a base of zero, and a
    // position past the end of the ring.
    const struct {
        uint32_t position, base;
    } quiet[] = {{0x3F00, kRingBase}, {0x4000, 0}, {kRingSize + 0x100, kRingBase}};
    for (const auto& q : quiet) {
        put(kRingOffsetHolder, q.position);
        put(0x1BC418, q.base);
        EXPECT_EQ(count(run(s, &state), "[gp0"), 0u) << std::hex << q.position << " " << q.base;
    }
}

TEST_F(LdEmuReport, RingDumpsAtMostThreeTimes) {
    fill_ring();
    LdEmuSettings s = plain();
    s.ringdump = true;
    LdEmuState state{};
    std::string text = run(s, &state, 5);
    // Each dump shows the last three packets before the position, and five reports make three
    // dumps, so nine lines.
    EXPECT_EQ(count(text, "[ring] pkt@"), 9u) << text;
    // Twelve words of a packet are printed: its number and then eleven zeros.
    std::string zeros;
    for (int i = 0; i < 11; i++)
        zeros += " 00000000";
    size_t at = text.find("[ring]");
    // Cuts the text at the next report's first line, which leaves one dump to compare.
    EXPECT_EQ(text.substr(at, text.find("[ps1]", at) - at),
              "[ring] pkt@0x2E003D00 type=5: 0000003D" + zeros + "\n[ring] pkt@0x2E003E00 type=6: 0000003E" +
                  zeros + "\n[ring] pkt@0x2E003F00 type=7: 0000003F" + zeros + "\n");
}

TEST_F(LdEmuReport, TheReadyMarkTriggersTheSurfaceDump) {
    LdEmuSettings s = plain();
    // SetUp leaves two nonzero words, one short of this mark.
    s.vram_ready = 3;
    LdEmuState state{};
    run(s, &state);
    EXPECT_FALSE(state.vram_ready);
    EXPECT_FALSE(ld_surface_dump_due(5000, 1200, true, state.vram_ready));
    // The third word is the last one of the video memory, so the mark is reached only if the scan
    // runs to the very end.
    put(kVramEa + 0xFFFFC, 9);
    run(s, &state);
    EXPECT_TRUE(state.vram_ready);
    EXPECT_TRUE(ld_surface_dump_due(0, 1200, true, state.vram_ready));
    host_vm_zero(vm_base + kVramEa, LD_EMU_VRAM_BYTES);
    run(s, &state);
    EXPECT_TRUE(state.vram_ready) << "the mark stays once set";
    // A dump of another surface goes by the frame number and ignores the mark; a dump of the video
    // memory goes by the mark and ignores the frame number.
    const struct {
        uint32_t frame, at;
        bool on_vram, ready, due;
    } rule[] = {
        {1199, 1200, false, true, false}, {1200, 1200, false, false, true}, {1200, 1200, true, false, false}};
    for (const auto& r : rule)
        EXPECT_EQ(ld_surface_dump_due(r.frame, r.at, r.on_vram, r.ready), r.due)
            << r.frame << " " << r.on_vram;
}

TEST_F(LdEmuReport, ThePictureOfTheVideoMemory) {
    host_vm_zero(vm_base + kVramEa, LD_EMU_VRAM_BYTES);
    // Five bits a channel with red on top, scaled by 255 / 31 and cut: green 16 gives 131, where
    // repeating the bits would give 132. The top bit of 0x8000 does not show.
    const struct {
        uint16_t pixel;
        uint8_t rgb[3];
    } pixels[] = {
        {0x7FFF, {255, 255, 255}}, {0x001F, {0, 0, 255}}, {0x0421, {8, 8, 8}},
        {0x7C00, {255, 0, 0}},     {0x8000, {0, 0, 0}},   {0x0200, {0, 131, 0}},
    };
    // Six pixels fill three words, none of them zero, which just reaches the fbdump_min of 3.
    for (uint32_t i = 0; i < 6; i++)
        std::memcpy(vm_base + kVramEa + 2 * i, &pixels[i].pixel, 2);
    std::string path = test_temp_file("ps1_vram.ppm");
    LdEmuSettings s = plain();
    s.fbdump = path.c_str();
    s.fbdump_min = 3;
    LdEmuState state{};
    std::string text = run(s, &state);
    EXPECT_EQ(count(text, "[ps1] fbdump "), 1u) << text;
    std::string picture = test_read_file(path);
    const std::string header = "P6\n1024 512\n255\n";
    ASSERT_EQ(picture.size(), header.size() + 1024 * 512 * 3);
    EXPECT_EQ(picture.substr(0, header.size()), header);
    for (uint32_t i = 0; i < 6; i++)
        for (uint32_t ch = 0; ch < 3; ch++)
            EXPECT_EQ(static_cast<uint8_t>(picture[header.size() + 3 * i + ch]), pixels[i].rgb[ch])
                << "pixel " << i << " channel " << ch;
    // The state remembers that the picture was written, so removing the file does not bring it
    // back.
    std::filesystem::remove(path);
    run(s, &state);
    EXPECT_FALSE(std::filesystem::exists(path)) << "written once";
}

TEST_F(LdEmuReport, APictureThatCannotBeWrittenSaysSo) {
    std::filesystem::path dir = test_temp_dir("ps1_fbdump");
    std::filesystem::create_directories(dir);
    std::string folder = dir.string(), missing = (dir / "no" / "such.ppm").string();
    const struct {
        std::string path, line;
    } cases[] = {
        {folder, "[ps1] fbdump " + folder + " refused: a folder\n"},
        {missing, "[ps1] fbdump " + missing + " could not be written\n"},
    };
    for (const auto& c : cases) {
        LdEmuSettings s = plain();
        s.fbdump = c.path.c_str();
        // The two nonzero words of SetUp are enough for an attempt, so each case gets as far as
        // the file itself.
        s.fbdump_min = 1;
        LdEmuState state{};
        std::string text = run(s, &state);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

// A count must be a whole number that fits 32 bits. Trailing letters, a minus sign or 99999999999
// give a logged line and the default, while 0 is accepted as a value.
TEST(LdEmuSettings, TheSwitchesAndTheirCounts) {
    const struct {
        TestEnv env;
        bool on, events;
        uint32_t ready, min;
        const char* fbdump;
        const char* log;
    } cases[] = {
        {{{"PS1_PC", "1"}}, true, false, 20000, 20000, nullptr, ""},
        {{{"PS1_PC", "1"},
          {"PS1_EVENTS", "1"},
          {"PS1_VRAM_READY", "300"},
          {"PS1_FBDUMP", "v.ppm"},
          {"PS1_FBDUMP_MIN", "0"}},
         true,
         true,
         300,
         0,
         "v.ppm",
         ""},
        {{{"PS1_VRAM_READY", "12x"}, {"PS1_FBDUMP_MIN", "-1"}, {"PS1_FBDUMP", ""}},
         false,
         false,
         20000,
         20000,
         nullptr,
         "[ps1] PS1_VRAM_READY=\"12x\" is not a whole number; using 20000\n"
         "[ps1] PS1_FBDUMP_MIN=\"-1\" is not a whole number; using 20000\n"},
        {{{"PS1_VRAM_READY", "99999999999"}},
         false,
         false,
         20000,
         20000,
         nullptr,
         "[ps1] PS1_VRAM_READY=\"99999999999\" is not a whole number; using 20000\n"},
    };
    for (const auto& c : cases) {
        // The variables have to be in place before the settings are read, and they stay in place
        // until the checks of this case are done.
        TestEnvScope env(c.env);
        FILE* log = test_tmpfile();
        LdEmuSettings s = ld_emu_settings_read(log);
        EXPECT_EQ(text_of(log), c.log);
        EXPECT_EQ(s.on, c.on);
        EXPECT_EQ(s.events, c.events);
        EXPECT_EQ(s.vram_ready, c.ready);
        EXPECT_EQ(s.fbdump_min, c.min);
        EXPECT_STREQ(s.fbdump ? s.fbdump : "", c.fbdump ? c.fbdump : "");
    }
}

} // namespace
