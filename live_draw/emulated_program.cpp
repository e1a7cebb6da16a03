/*
 * Prints a diagnostic report on a program emulated inside guest memory. Each step reads the
 * settings and, if reporting is on, prints the program's state words, then copies the emulated
 * video memory into a static buffer and counts its non-zero words. Event blocks, ring packets and
 * a picture follow when asked for, some of them limited to one or a few times by the state kept
 * between reports. If the video memory cannot be resolved, the report ends after the state words.
 * That state also remembers that the video memory once held enough data, which other code can ask
 * about.
 */
#include "live_draw/emulated_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/fs.h"
#include "live_draw/shot_files.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/platform/guest_diag.h"

namespace {

// The program's words in guest memory.
constexpr uint32_t kPcWord = 0x76C188;
constexpr uint32_t kExitedWord = 0x76C190;
constexpr uint32_t kCostWord = 0x76C194;
constexpr uint32_t kBudgetWord = 0x76C1A0;
constexpr uint32_t kTotalWord = 0x76C1A4;
constexpr uint32_t kReasonWord = 0x76C1B8;
constexpr uint32_t kEventHeadWord = 0x76C5C0;
// These three are read through, unlike the words above: the RAM and ring base words hold an
// address, while the ring offset word holds the address of another word that has the offset in it.
constexpr uint32_t kRamBasePointer = 0x1BC35C;
constexpr uint32_t kRingOffsetPointer = 0x1BC3E4;
constexpr uint32_t kRingBasePointer = 0x1BC418;
constexpr uint32_t kNoRingOffset = 0xFFFFFFFF;

// 20,001 reads give 20,000 chances to see the counter move.
constexpr uint32_t kPcReads = 20001;

constexpr uint32_t kRawSpus = 4;
constexpr uint32_t kRawSpuStride = 0x100000;
constexpr uint32_t kPublishedWord = 0x15010;
constexpr uint32_t kDoneAfterPublished = 0x10;

// Event control blocks, in the program's own (little-endian) memory.
constexpr uint32_t kEventTableField = 288;
constexpr uint32_t kEventSizeField = 292;
// Both ends are included and the step is 4 bytes, so five handle slots are shown.
constexpr uint32_t kEventSlotFirst = 0xB218;
constexpr uint32_t kEventSlotLast = 0xB228;
constexpr uint32_t kEventEntryBytes = 28;
constexpr uint32_t kEventEntriesShown = 32;
constexpr uint32_t kEmuRamMask = 0x1FFFFF; // the program's addresses carry segment bits above 2 MiB
// Reports that found no video memory count towards this number too.
constexpr uint32_t kEventsFromReport = 3;

// The display-packet ring.
constexpr uint32_t kRingBytes = 0x800000;
// The ring has room for 0x800000 / 256 = 32,768 packets.
constexpr uint32_t kPacketBytes = 256;
constexpr uint32_t kHistPackets = 64;
constexpr uint32_t kPacketHeaderWords = 4; // the 60 words after it are commands
constexpr uint32_t kPacketWords = kPacketBytes / 4;
constexpr uint32_t kFillCommand = 2;
constexpr uint32_t kRingDumpsMax = 3;
constexpr uint32_t kRingDumpPackets = 3;
constexpr uint32_t kRingDumpWords = 12;

constexpr uint32_t kVramWords = LD_EMU_VRAM_BYTES / 4;
constexpr uint32_t kPictureWidth = 1024, kPictureHeight = 512;
constexpr uint32_t kChannelScale = 2156535; // over 2^18: 31 becomes 255
constexpr uint32_t kChannelShift = 18;
constexpr int kRenameTries = 3;
constexpr uint32_t kLineBytes = 512;

// game_peek32 takes a word as big-endian while the emulated program stores little-endian, so the
// bytes are swapped back: 78 56 34 12 is peeked as 0x78563412 and returned as 0x12345678. Words
// the host program itself keeps, such as the pointers above, must not go through here.
uint32_t emu_word(uint32_t address) {
    return __builtin_bswap32(game_peek32(address));
}

// An unset or empty variable quietly gives the fallback and true; a malformed one gives the
// fallback, a log line and false.
bool count_of(const char* name, uint32_t fallback, FILE* log, uint32_t* out) {
    *out = fallback;
    const char* v = env_get(name);
    if (!v || !*v) return true;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an older error would look like a
    // bad number.
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    // The test of the first character turns away what strtoull would accept, such as leading
    // spaces or "-1", which it would wrap to a huge value. *end catches trailing text as in "12k",
    // and the last test catches 4294967296 and above.
    if (*v < '0' || *v > '9' || *end || errno || n > UINT32_MAX) {
        std::fprintf(log, "[ps1] %s=\"%s\" is not a whole number; using %u\n", name, v, fallback);
        return false;
    }
    *out = static_cast<uint32_t>(n);
    return true;
}

// A null pointer gives 0xFFFFFFFF, which is larger than the ring and so fails the range check in
// ld_emu_report.
uint32_t ring_position() {
    uint32_t at = game_peek32(kRingOffsetPointer);
    return at ? game_peek32(at) : kNoRingOffset;
}

// Polls the program counter in a tight loop to tell a running program from a stuck one: reads of
// A, B, B, A count two changes, and chg=0 means no read differed from the one before. The pc
// printed is the lowest value seen, not the latest.
void program_words(FILE* out) {
    uint32_t first = game_peek32(kPcWord), lowest = first, previous = first, changes = 0;
    for (uint32_t i = 1; i < kPcReads; i++) {
        uint32_t pc = game_peek32(kPcWord);
        changes += pc != previous;
        lowest = std::min(lowest, pc);
        previous = pc;
    }
    uint32_t ring = ring_position();
    uint32_t pub[kRawSpus], done[kRawSpus];
    for (uint32_t n = 0; n < kRawSpus; n++) {
        // For n = 2 the published word is at base + 0x215010 and the done word at base + 0x215020.
        uint32_t word = VM_RAW_SPU_BASE + n * kRawSpuStride + kPublishedWord;
        pub[n] = game_peek32(word);
        done[n] = game_peek32(word + kDoneAfterPublished);
    }
    std::fprintf(out,
                 "[ps1] pc=0x%08X(chg=%u) exited=%u total=%u cost=%u budget=%d reason=%d evhead=0x%08X "
                 "ring[off=0x%08X] pub[%06X %06X %06X %06X] done[%06X %06X %06X %06X]\n",
                 lowest, changes, game_peek32(kExitedWord), game_peek32(kTotalWord), game_peek32(kCostWord),
                 static_cast<int32_t>(game_peek32(kBudgetWord)),
                 static_cast<int32_t>(game_peek32(kReasonWord)), game_peek32(kEventHeadWord), ring, pub[0],
                 pub[1], pub[2], pub[3], done[0], done[1], done[2], done[3]);
}

void event_blocks(FILE* out) {
    uint32_t ram = game_peek32(kRamBasePointer);
    uint32_t table = emu_word(ram + kEventTableField), size = emu_word(ram + kEventSizeField);
    // A size of 448 bytes makes 16 blocks; a remainder smaller than a block is ignored.
    uint32_t entries = size / kEventEntryBytes;
    // The table address is the program's own, so its segment bits are masked off before the guest
    // address of its RAM is added: 0x80012340 becomes ram + 0x12340.
    uint32_t entry0 = ram + (table & kEmuRamMask);
    auto entry = [&](uint32_t i, uint32_t field) {
        return emu_word(entry0 + i * kEventEntryBytes + 4 * field);
    };
    std::fprintf(out, "[ps1ev] ram=0x%08X  EvCB tbl=0x%08X size=%u\n", ram, table, size);
    for (uint32_t slot = kEventSlotFirst; slot <= kEventSlotLast; slot += 4) {
        // The low 16 bits of a handle are the block's index, so 0xF1000003 means block 3. A zero
        // handle or an index past the table prints the handle alone, which keeps the reads inside
        // the table.
        uint32_t handle = emu_word(ram + slot), idx = handle & 0xFFFF;
        std::fprintf(out, "[ps1ev]   slot 0x%04X handle=0x%08X", slot, handle);
        if (handle && idx < entries)
            std::fprintf(out, "  idx=%u class=0x%08X status=0x%08X spec=0x%08X mode=0x%08X", idx,
                         entry(idx, 0), entry(idx, 1), entry(idx, 2), entry(idx, 3));
        std::fputc('\n', out);
    }
    // The closing line counts within these at most 32 blocks, not within a larger table.
    uint32_t shown = std::min(entries, kEventEntriesShown), used = 0;
    for (uint32_t i = 0; i < shown; i++) {
        if (!entry(i, 1)) continue; // a free block has no status
        used++;
        std::fprintf(out,
                     "[ps1ev]   EvCB[%2u] class=0x%08X status=0x%08X spec=0x%08X mode=0x%08X func=0x%08X\n",
                     i, entry(i, 0), entry(i, 1), entry(i, 2), entry(i, 3), entry(i, 4));
    }
    std::fprintf(out, "[ps1ev]   %u of %u EvCB entries in use\n", used, shown);
}

// Needs position to be at least 64 * 256 = 16,384, which the caller checks; below that the offset
// would wrap around. Packets are taken oldest first, from position - 16,384 up to position - 256.
void packet_histogram(uint32_t base, uint32_t position, FILE* out) {
    uint32_t types[8] = {}, classes[8] = {};
    for (uint32_t k = 0; k < kHistPackets; k++) {
        uint32_t offset = position - (kHistPackets - k) * kPacketBytes, packet = base + offset;
        types[game_peek32(packet) & 7]++;
        bool filled = false;
        for (uint32_t w = kPacketHeaderWords; w < kPacketWords; w++) {
            uint32_t word = game_peek32(packet + 4 * w);
            // Sorts by the top three bits. Each of the 60 words is counted, parameters as well as
            // commands, so the classes show a tendency rather than a number of commands.
            classes[word >> 29]++;
            // Only the first word of a packet whose top byte matches is printed, so one packet
            // gives at most one fill line.
            if (filled || word >> 24 != kFillCommand) continue;
            filled = true;
            std::fprintf(out, "[gp0fill] pkt+0x%X cmd=%08X xy=%08X wh=%08X\n", offset, word,
                         game_peek32(packet + 4 * (w + 1)), game_peek32(packet + 4 * (w + 2)));
        }
    }
    std::fprintf(out,
                 "[gp0hist] last 64 pkts types[%u %u %u %u %u %u %u %u ] words: misc=%u POLY=%u line=%u "
                 "rect=%u xfer=%u %u %u %u\n",
                 types[0], types[1], types[2], types[3], types[4], types[5], types[6], types[7], classes[0],
                 classes[1], classes[2], classes[3], classes[4], classes[5], classes[6], classes[7]);
}

void ring_dump(uint32_t base, uint32_t position, FILE* out) {
    for (uint32_t k = kRingDumpPackets; k >= 1; k--) {
        uint32_t packet = base + position - k * kPacketBytes;
        char line[kLineBytes];
        int used =
            std::snprintf(line, sizeof line, "[ring] pkt@0x%08X type=%u:", packet, game_peek32(packet) & 7);
        // The start of the line takes 29 characters and each word 9, so 12 words end at 137, well
        // inside the 512 bytes; `used` therefore stays a valid offset.
        for (uint32_t w = 0; w < kRingDumpWords; w++)
            used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %08X",
                                  game_peek32(packet + 4 * w));
        std::fprintf(out, "%s\n", line);
    }
}

// The factor is slightly more than 255 / 31 so that the cut-off fraction does no harm at the top:
// 31 * 2156535 = 66,852,585, which shifts down to 255, where a factor rounded down would give 254.
// 16 becomes 131, and the product fits 32 bits for 5-bit input.
uint8_t channel(uint32_t v) {
    return static_cast<uint8_t>(v * kChannelScale >> kChannelShift);
}

// The video memory copied out of guest memory: 1 MiB, so a static rather than the stack.
uint8_t g_vram[LD_EMU_VRAM_BYTES];

void write_picture_once(const LdEmuSettings& s, LdEmuState* state, uint32_t nonzero, FILE* out) {
    if (!s.fbdump || state->fbdump_done || nonzero < s.fbdump_min) return;
    // Marked done before the attempt, so a refused path or a failed write is reported once and not
    // tried again at each report.
    state->fbdump_done = true;
    if (const char* why = ld_picture_path_refusal(s.fbdump, nullptr))
        std::fprintf(out, "[ps1] fbdump %s refused: %s\n", s.fbdump, why);
    else if (!ld_emu_write_picture(s.fbdump, g_vram))
        std::fprintf(out, "[ps1] fbdump %s could not be written\n", s.fbdump);
    else
        std::fprintf(out, "[ps1] fbdump %s nonzero=%u\n", s.fbdump, nonzero);
}

// env_cached is given a function without arguments, so this one fixes the log to stderr.
LdEmuSettings settings_from_env() {
    return ld_emu_settings_read(stderr);
}

LdEmuState g_state;

} // namespace

// The four switches go by presence alone: even an empty value or "0" turns them on. The picture
// path must be non-empty, and it points at env_get's string rather than a copy.
LdEmuSettings ld_emu_settings_read(FILE* log) {
    LdEmuSettings s{};
    s.on = env_get("PS1_PC") != nullptr;
    s.events = env_get("PS1_EVENTS") != nullptr;
    s.gp0hist = env_get("PS1_GP0HIST") != nullptr;
    s.ringdump = env_get("PS1_RINGDUMP") != nullptr;
    count_of("PS1_VRAM_READY", LD_EMU_DEFAULT_READY, log, &s.vram_ready);
    count_of("PS1_FBDUMP_MIN", LD_EMU_DEFAULT_READY, log, &s.fbdump_min);
    const char* fb = env_get("PS1_FBDUMP");
    s.fbdump = fb && *fb ? fb : nullptr;
    return s;
}

// `vram` must hold 1024 * 512 * 2 = 1,048,576 bytes. Pixel (1, 1) starts at byte 2 * 1025 = 2050;
// the top bit of its 16 is not used.
bool ld_emu_write_picture(const char* path, const uint8_t* vram) {
    return host_fs_replace(
        path,
        [vram](FILE* f) {
            if (std::fprintf(f, "P6\n%u %u\n255\n", kPictureWidth, kPictureHeight) < 0) return false;
            uint8_t row[kPictureWidth * 3];
            for (uint32_t y = 0; y < kPictureHeight; y++) {
                for (uint32_t x = 0; x < kPictureWidth; x++) {
                    const uint8_t* p = vram + 2 * (y * kPictureWidth + x);
                    uint32_t px = p[0] | uint32_t{p[1]} << 8;
                    row[3 * x] = channel(px >> 10 & 31);
                    row[3 * x + 1] = channel(px >> 5 & 31);
                    row[3 * x + 2] = channel(px & 31);
                }
                if (std::fwrite(row, 1, sizeof row, f) != sizeof row) return false;
            }
            return true;
        },
        kRenameTries);
}

void ld_emu_report(const LdEmuSettings& s, LdEmuState* state, LdGuestResolver resolve, void* context,
                   FILE* out) {
    state->reports++;
    program_words(out);
    auto* host =
        static_cast<uint8_t*>(resolve ? resolve(context, 1, LD_EMU_VRAM_OFFSET, LD_EMU_VRAM_BYTES) : nullptr);
    // Turns the resolver's host pointer into a guest address. A null pointer, or one below
    // vm_base, becomes VM_GUEST_SPACE, the first address outside, so the one range check below
    // handles these failures as well.
    uint64_t ea = vm_base && host >= vm_base ? static_cast<uint64_t>(host - vm_base) : VM_GUEST_SPACE;
    if (!vm_in_guest_space(ea, LD_EMU_VRAM_BYTES)) {
        std::fputs("[ps1] vram: not mapped\n", out);
        return;
    }
    if (!state->vram_seen) std::fprintf(out, "[ps1] VRAM guest EA = 0x%08X\n", static_cast<uint32_t>(ea));
    state->vram_seen = true;
    // The count and the picture both use this copy, so they agree even if the program draws
    // meanwhile.
    game_peek_bytes(static_cast<uint32_t>(ea), g_vram, LD_EMU_VRAM_BYTES);
    uint32_t nonzero = 0, first = 0;
    for (uint32_t i = 0; i < kVramWords; i++) {
        uint32_t w;
        std::memcpy(&w, g_vram + 4 * i, sizeof w);
        if (!w) continue;
        // `first` is a byte offset. It stays 0 when nothing is set, so it means something only
        // beside a non-zero count.
        if (!nonzero) first = 4 * i;
        nonzero++;
    }
    std::fprintf(out, "[ps1] vram nonzero=%u/%u first=+0x%X\n", nonzero, kVramWords, first);
    if (s.events && !state->events_done && state->reports >= kEventsFromReport) {
        state->events_done = true;
        event_blocks(out);
    }
    uint32_t position = ring_position(), base = game_peek32(kRingBasePointer);
    // A position past the ring's end is no position in it.
    bool in_ring = base && position <= kRingBytes;
    // Shortly after the ring starts over, fewer than 64 packets lie before the position, and the
    // histogram is left out of that report.
    if (s.gp0hist && in_ring && position >= kHistPackets * kPacketBytes)
        packet_histogram(base, position, out);
    if (s.ringdump && in_ring && state->ring_dumps < kRingDumpsMax &&
        position >= kRingDumpPackets * kPacketBytes) {
        state->ring_dumps++;
        ring_dump(base, position, out);
    }
    // Set once and not cleared here, even if the video memory is later emptied.
    if (nonzero >= s.vram_ready) state->vram_ready = true;
    write_picture_once(s, state, nonzero, out);
}

void ld_emu_report_step(LdGuestResolver resolve, void* context) {
    const LdEmuSettings& s = env_cached<LdEmuSettings, settings_from_env>();
    if (!s.on) return;
    ld_emu_report(s, &g_state, resolve, context, stderr);
}

// Stays false while reporting is off, since ld_emu_report_step then returns before anything
// updates the state.
bool ld_emu_vram_ready() {
    return g_state.vram_ready;
}
