// Builds the stand-in title's disc tree: PS3_GAME/USRDIR/EBOOT.BIN, PS3_GAME/PARAM.SFO and the data
// files in PS3_GAME/USRDIR/data; and the same game folder in the flat layout beside it (<folder>_flat,
// USRDIR beside PARAM.SFO).
// Usage: make_title <output folder> <SPU image header>
//        make_title --damaged <output folder>   (broken copies of EBOOT.BIN for the loader's tests, and a
//                                                game folder whose SPU mixer copy mixes differently)
//        make_title --seeds <output folder>     (a miniature image and its broken copies, a few KB
//                                                each: the seed corpus of the loader's fuzz target)
// The SPU image header tells the game library the fingerprint of each SPU program in the image.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "title/image/atrac3p_writer.h"
#include "title/image/elf_writer.h"
#include "title/image/param_sfo.h"
#include "title/image/spu_mixer.h"
#include "title/image/spurs_programs.h"
#include "spu/fingerprint.h"
#include "title/stage_texture.h"
#include "title/title_layout.h"
#include "title/image/costume_data.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

using namespace title;

// The SPU programs in the image's data, each with the name of its fingerprint in the header.
struct SpuProgram {
    std::vector<uint8_t> (*build)();
    uint32_t at;
    const char* name;
};
const SpuProgram kSpuPrograms[] = {
    {mixer_elf, kSpuMixerElf, "Mixer"},
    {table_elf, kSpuTableElf, "Table"},
    {raw_elf, kSpuRawElf, "Raw"},
    {spurs_lifted_module, kSpursLiftedModule, "SpursLiftedModule"},
    {spurs_plain_module, kSpursPlainModule, "SpursPlainModule"},
    {spurs_task0_elf, kSpursTask0Elf, "SpursTask0"},
    {spurs_task1_elf, kSpursTask1Elf, "SpursTask1"},
    {spurs_task2_elf, kSpursTask2Elf, "SpursTask2"},
};

uint64_t file_offset(uint32_t vaddr) {
    return vaddr >= kDataVaddr ? kDataOffset + (vaddr - kDataVaddr) : vaddr - kTextVaddr;
}

void put_opd(ElfImage* image, uint32_t at, uint32_t code) {
    image->put32(file_offset(at), code);
    image->put32(file_offset(at) + 4, kToc);
}

// The data pack as the disc holds it: zlib-compressed, then scrambled; its checksum is over the
// unscrambled words.
struct StoredPack {
    std::vector<uint8_t> bytes;
    uint32_t unpacked = 0, checksum = 0;
};
StoredPack stored_pack() {
    std::vector<uint8_t> raw = title_costumes::unpacked_pack();
    int n = 0;
    unsigned char* z = stbi_zlib_compress(raw.data(), static_cast<int>(raw.size()), &n, 8);
    StoredPack p;
    if (!z) return p;
    p.bytes.assign(z, z + n);
    STBIW_FREE(z);
    p.unpacked = static_cast<uint32_t>(raw.size());
    p.checksum = title_pack::scramble(p.bytes, title_costumes::kPackKey);
    return p;
}

void put_costume_rows(ElfImage* image) {
    StoredPack p = stored_pack();
    title_costumes::put_rows([image](uint32_t at, uint32_t v) { image->put32(file_offset(at), v); },
                             [image](uint32_t at, uint16_t v) {
                                 image->bytes[file_offset(at)] = static_cast<uint8_t>(v >> 8);
                                 image->bytes[file_offset(at) + 1] = static_cast<uint8_t>(v);
                             },
                             static_cast<uint32_t>(p.bytes.size()), p.unpacked, p.checksum);
}

ElfImage build_eboot() {
    ElfImage image;
    image.bytes.assign(kFileSize, 0);
    const ElfSegment segments[] = {
        {ELF_PT_LOAD, 0, kTextVaddr, kTextFileSize, kTextFileSize, 5},
        {ELF_PT_LOAD, kDataOffset, kDataVaddr, kDataFileSize, kDataEnd - kDataVaddr, 6},
        {ELF_PT_TLS, file_offset(kTlsTemplate), kTlsTemplate, kTlsFileSize, kTlsMemSize, 4},
        {ELF_PT_PROC_PARAM, file_offset(kProcParam), kProcParam, kProcParamSize, kProcParamSize, 4},
    };
    elf_write_headers(&image, kEntryOpd, segments, 4);

    put_opd(&image, kEntryOpd, FN_START);
    put_opd(&image, kOpdStrike, FN_FIGHTER_STRIKE);
    put_opd(&image, kOpdGuard, FN_FIGHTER_GUARD);
    put_opd(&image, kOpdCombo, FN_COMBO_OPENER);
    put_opd(&image, kOpdVsyncThread, FN_VSYNC_THREAD);
    put_opd(&image, kOpdWorkerThread, FN_WORKER_THREAD);
    put_opd(&image, kOpdOnceInit, FN_ONCE_INIT);
    put_opd(&image, kOpdOnceNested, FN_ONCE_NESTED);
    put_opd(&image, kOpdFlipHandler, FN_FLIP_HANDLER);
    put_opd(&image, kOpdVblankHandler, FN_VBLANK_HANDLER);
    put_opd(&image, kOpdUserHandler, FN_USER_HANDLER);
    put_opd(&image, kOpdSpuIntrThread, FN_SPU_INTR_THREAD);
    put_opd(&image, kOpdFighterAi, FN_FIGHTER_AI);
    put_opd(&image, kOpdNetPeer, FN_NET_PEER);
    put_opd(&image, kOpdStageLoaded, FN_STAGE_LOADED);
    put_opd(&image, kOpdAudioThread, FN_AUDIO_THREAD);
    put_opd(&image, kOpdSpursShutdownHook, FN_SPURS_SHUTDOWN_HOOK);
    put_opd(&image, kOpdKeyreadThread, FN_KEYREAD_THREAD);
    put_opd(&image, kOpdNpGuiHandler, FN_NP_GUI_HANDLER);
    put_opd(&image, kOpdNpCtxHandler, FN_NP_CTX_HANDLER);
    put_opd(&image, kOpdAutosaveThread, FN_AUTOSAVE_THREAD);
    put_opd(&image, kOpdReaderWait, FN_READER_WAIT);
    put_opd(&image, kOpdReaderThread, FN_READER_THREAD);
    put_opd(&image, kOpdTrophyStatus, FN_TROPHY_STATUS);
    put_opd(&image, kOpdMovieDmux, FN_MOVIE_DMUX);
    put_opd(&image, kOpdMovieEs, FN_MOVIE_ES);
    put_opd(&image, kOpdMovieVdec, FN_MOVIE_VDEC);
    put_opd(&image, kOpdMovieSail, FN_MOVIE_SAIL);
    put_opd(&image, kOpdMovieFeed, FN_MOVIE_FEED);
    put_opd(&image, kOpdSoundThread, FN_SOUND_THREAD);
    for (const SaveOpd& o : kSaveOpds)
        put_opd(&image, o.opd, o.code);

    for (uint32_t i = 0; i < kTlsFileSize / 4; i++) image.put32(file_offset(kTlsTemplate) + 4 * i, kTlsSeed + i);

    uint64_t param = file_offset(kProcParam);
    image.put32(param, kProcParamSize);
    image.put32(param + 4, 0x13BCC5F6);
    image.put32(param + 8, 0x00330000);
    image.put32(param + 12, kSdkVersion);
    image.put32(param + 16, static_cast<uint32_t>(kPrimaryPriority));

    image.put32(file_offset(kFighterVtable), kOpdStrike);
    image.put32(file_offset(kFighterVtable) + 4, kOpdGuard);
    image.put32(file_offset(kFighter), kFighterVtable);
    image.put32(file_offset(kFighter) + 4, kFighterHp);
    image.put32(file_offset(kCameraPointer), kCameraRecord);

    for (const SpuProgram& p : kSpuPrograms) {
        std::vector<uint8_t> elf = p.build();
        std::copy(elf.begin(), elf.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(file_offset(p.at)));
    }
    std::vector<uint8_t> clip = clip_code();
    std::copy(clip.begin(), clip.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(file_offset(kSpuClipCode)));
    put_costume_rows(&image);
    return image;
}

bool write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::string temp = path.string() + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) std::filesystem::rename(temp, path, ec);
    return ok && !ec;
}

// The stand-in's program headers over 2 KB of file: code with the entry descriptor, then data with
// the TLS template and the process parameters.
ElfImage build_miniature() {
    constexpr uint32_t kCode = 0x500, kData = 0x300, kEntry = kTextVaddr + 0x400;
    constexpr uint32_t kTls = kDataVaddr + 0x100, kParam = kDataVaddr + 0x200;
    ElfImage image;
    image.bytes.assign(kCode + kData, 0);
    const ElfSegment segments[] = {
        {ELF_PT_LOAD, 0, kTextVaddr, kCode, kCode, 5},
        {ELF_PT_LOAD, kCode, kDataVaddr, kData, kDataEnd - kDataVaddr, 6},
        {ELF_PT_TLS, kCode + 0x100, kTls, kTlsFileSize, kTlsMemSize, 4},
        {ELF_PT_PROC_PARAM, kCode + 0x200, kParam, kProcParamSize, kProcParamSize, 4},
    };
    elf_write_headers(&image, kEntry, segments, 4);
    image.put32(kEntry - kTextVaddr, FN_START);
    image.put32(kEntry - kTextVaddr + 4, kToc);
    image.put32(kCode + 0x200 + 4, 0x13BCC5F6);
    image.put32(kCode + 0x200 + 12, kSdkVersion);
    return image;
}

// 12 KB of file that declares 3.75 GB of memory; the entry descriptor lies in the zero-filled
// part, so it is loaded but names no code.
ElfImage build_tiny_huge() {
    ElfImage image;
    image.bytes.assign(0x3000, 0);
    const ElfSegment load = {ELF_PT_LOAD, 0, 0x00440000, 0x3000, 0xEF000000, 6};
    elf_write_headers(&image, kEntryOpd, &load, 1);
    return image;
}

// 65,535 program headers, each loading the whole file again with 64 MB of memory; the entry
// descriptor lies among the headers themselves.
ElfImage build_many_segments() {
    constexpr uint32_t kCount = 0xFFFF;
    constexpr uint32_t kVaddr = 0x00010000;
    ElfImage image;
    image.bytes.assign(ELF_PHDR_OFFSET + uint64_t{ELF_PHDR_SIZE} * kCount, 0);
    const ElfSegment load = {ELF_PT_LOAD, 0, kVaddr, image.bytes.size(), 0x04000000, 6};
    elf_write_headers(&image, kVaddr + ELF_PHDR_OFFSET, &load, 1);
    image.put16(56, kCount);
    for (uint64_t at = ELF_PHDR_OFFSET + ELF_PHDR_SIZE; at < image.bytes.size(); at += ELF_PHDR_SIZE)
        std::copy_n(image.bytes.begin() + ELF_PHDR_OFFSET, ELF_PHDR_SIZE, image.bytes.begin() + at);
    return image;
}

// Offset of field `at` of program header `index` of the stand-in (code, data, TLS, parameters).
uint64_t phdr_field(int index, uint64_t at) { return ELF_PHDR_OFFSET + uint64_t{ELF_PHDR_SIZE} * index + at; }
constexpr uint64_t kPhdrMemsz = 40;

// Where the ELF header holds the entry address, and the other editions' entries and sizes.
constexpr uint64_t kElfEntryOffset = 24;
constexpr uint64_t kEuV100Entry = 0x356980, kEuV100FileSize = 4168760;
constexpr uint64_t kEuOnlineEntry = 0x457898, kEuOnlineFileSize = 5363592;

// Copies of an image, each broken in one way; `file_size` (when not 0) stretches the file with a
// hole, which takes no disk space. Copies larger than `max_bytes` in all are not written.
bool write_damaged(const std::filesystem::path& dir, ElfImage (*build)(), uint64_t max_bytes) {
    struct Damage {
        const char* name;
        void (*apply)(ElfImage*);
        uint64_t file_size;
    };
    static const Damage kDamage[] = {
        {"bad_magic.elf", [](ElfImage* i) { i->bytes[1] = 'X'; }, 0},
        {"class32.elf", [](ElfImage* i) { i->bytes[4] = 1; }, 0},
        {"little_endian.elf", [](ElfImage* i) { i->bytes[5] = 1; }, 0},
        {"truncated.elf", [](ElfImage* i) { i->bytes.resize(48); }, 0},
        // The code segment's file range runs past the end of the file.
        {"segment_past_file.elf", [](ElfImage* i) { i->put64(phdr_field(0, 32), kFileSize + 0x1000); }, 0},
        // The data segment would run past the top of the 32-bit address space.
        {"segment_past_vm.elf", [](ElfImage* i) { i->put64(phdr_field(1, 16), 0xFFF00000); }, 0},
        // The data segment ends exactly at 4 GB, or high enough that the argument block cannot follow.
        {"segment_ends_at_4gb.elf", [](ElfImage* i) { i->put64(phdr_field(1, kPhdrMemsz), 0xF0000000); }, 0},
        {"segment_ends_past_ffff0000.elf",
         [](ElfImage* i) { i->put64(phdr_field(1, kPhdrMemsz), 0xEFFF8000); }, 0},
        // 3.5 GB of zero-filled memory after the data.
        {"huge_bss.elf", [](ElfImage* i) { i->put64(phdr_field(1, kPhdrMemsz), 0xE0000000); }, 0},
        {"tls_memsz_wraps.elf", [](ElfImage* i) { i->put64(phdr_field(2, kPhdrMemsz), 0xFFFF9000); }, 0},
        // The TLS template lies in the lv2 stack area, where the first stack's guard page goes.
        {"tls_in_stack_area.elf", [](ElfImage* i) { i->put64(phdr_field(2, 16), 0xD0000000); }, 0},
        // The data segment ends where the argument block would land on a range the runtime owns:
        // the stack area (at its base or inside it), raw SPU 0's problem-state registers, the TLS
        // window.
        {"argv_at_d0000000.elf",
         [](ElfImage* i) { i->put64(phdr_field(1, kPhdrMemsz), 0xD0000000 - kDataVaddr); }, 0},
        {"argv_at_d0010000.elf",
         [](ElfImage* i) { i->put64(phdr_field(1, kPhdrMemsz), 0xD0008000 - kDataVaddr); }, 0},
        {"argv_at_e0040000.elf",
         [](ElfImage* i) { i->put64(phdr_field(1, kPhdrMemsz), 0xE0040000 - kDataVaddr); }, 0},
        {"argv_at_10f00000.elf",
         [](ElfImage* i) { i->put64(phdr_field(1, kPhdrMemsz), 0x10F00000 - kDataVaddr); }, 0},
        // The data segment covers the TLS window, where the threads' blocks are cut.
        {"segment_over_tls_window.elf",
         [](ElfImage* i) { i->put64(phdr_field(1, kPhdrMemsz), 0x11008000 - kDataVaddr); }, 0},
        {"phentsize_zero.elf", [](ElfImage* i) { i->put16(54, 0), i->put16(56, 0xFFFF); }, 0},
        {"tiny_huge_memsz.elf", [](ElfImage* i) { *i = build_tiny_huge(); }, 0},
        {"many_segments.elf", [](ElfImage* i) { *i = build_many_segments(); }, 0},
        {"big_file.elf", [](ElfImage*) {}, 0x60000000},
        {"too_large.elf", [](ElfImage*) {}, 0x80000000},
        // Edition fixtures: the reference build's entry with one byte more, and the other two
        // builds' entries and sizes.
        {"plus_one_byte.elf", [](ElfImage*) {}, kFileSize + 1},
        {"eu_v0100.elf", [](ElfImage* i) { i->put64(kElfEntryOffset, kEuV100Entry); }, kEuV100FileSize},
        {"eu_online.elf", [](ElfImage* i) { i->put64(kElfEntryOffset, kEuOnlineEntry); }, kEuOnlineFileSize},
    };
    for (const Damage& d : kDamage) {
        ElfImage image = build();
        d.apply(&image);
        if (d.file_size > max_bytes || image.bytes.size() > max_bytes) continue;
        if (!write_file(dir / d.name, image.bytes)) return false;
        std::error_code ec;
        if (d.file_size) std::filesystem::resize_file(dir / d.name, d.file_size, ec);
        if (ec) return false;
    }
    return true;
}

std::vector<uint8_t> build_roster() {
    std::vector<uint8_t> bytes;
    auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
    };
    put32(kRosterMagic);
    put32(kRosterCount);
    for (const RosterFighter& f : kRoster) {
        for (uint32_t i = 0; i < kRosterNameBytes; i++)
            bytes.push_back(i < std::strlen(f.name) ? static_cast<uint8_t>(f.name[i]) : 0);
        put32(f.hp);
    }
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    put32(sum);
    return bytes;
}

std::vector<uint8_t> build_stage() {
    std::vector<uint8_t> bytes(kStageBytes);
    for (uint32_t i = 0; i < kStageBytes; i++) bytes[i] = stage_byte(i);
    return bytes;
}

void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// The stage texture as RGBA samples in a PNG file: the texels the scene draws.
std::vector<uint8_t> build_stage_png() {
    std::vector<uint8_t> rgba, png;
    for (uint32_t r = 0; r < title::kStageTextureSide; r++)
        for (uint32_t c = 0; c < title::kStageTextureSide; c++) {
            uint32_t argb = title::stage_texel(r, c);
            rgba.insert(rgba.end(), {uint8_t(argb >> 16), uint8_t(argb >> 8), uint8_t(argb), uint8_t(argb >> 24)});
        }
    int side = static_cast<int>(title::kStageTextureSide);
    if (!stbi_write_png_to_func(append_bytes, &png, side, side, 4, rgba.data(), side * 4)) png.clear();
    return png;
}

// A 16 x 16 JPEG of two halves, dark above and light below.
std::vector<uint8_t> build_small_jpeg() {
    std::vector<uint8_t> rgb, jpeg;
    for (uint32_t y = 0; y < kSmallJpegSide; y++)
        for (uint32_t x = 0; x < kSmallJpegSide; x++) {
            uint8_t v = y < kSmallJpegSide / 2 ? 0x20 : 0xE0;
            rgb.insert(rgb.end(), {v, v, v});
        }
    int side = static_cast<int>(kSmallJpegSide);
    if (!stbi_write_jpg_to_func(append_bytes, &jpeg, side, side, 3, rgb.data(), 90)) jpeg.clear();
    return jpeg;
}

// A 2 x 1 GIF of a red and a green pixel.
std::vector<uint8_t> build_small_gif() {
    return {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0,
            0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x44, 0x0A, 0, 0x3B};
}

// The title's font: the system's DejaVu Sans (fonts-dejavu-core), copied as lantern.ttf.
std::vector<uint8_t> read_font() {
    std::FILE* f = std::fopen(kSystemFontPath, "rb");
    std::vector<uint8_t> bytes;
    if (!f) return bytes;
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
}

// The jingle: stereo, 48 one-tone frames stepping in pitch, a loop over frames 16 to 31, frame 40
// broken; and a sound bank that holds it at kJingleBankOffset.
std::vector<uint8_t> build_jingle() {
    Atrac3pFileShape shape;
    shape.channels = kJingleChannels;
    shape.block_align = kJingleBlockAlign;
    shape.frames = kJingleFrames;
    shape.loop_begin = kJingleLoopBegin;
    shape.loop_end = kJingleLoopEnd;
    shape.broken_frame = kJingleBrokenFrame;
    return atrac3p_file(shape);
}
std::vector<uint8_t> build_jingle_bank() {
    std::vector<uint8_t> bank(kJingleBankOffset, 0);
    for (uint32_t i = 0; i < kJingleBankOffset; i++)
        bank[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> jingle = build_jingle();
    bank.insert(bank.end(), jingle.begin(), jingle.end());
    return bank;
}

// One game folder: the disc layout (USRDIR in PS3_GAME) or the flat one (USRDIR beside PARAM.SFO).
bool write_game(const std::filesystem::path& game, const std::vector<uint8_t>& eboot, const std::vector<uint8_t>& sfo,
                const std::vector<uint8_t>& list_mixer = mixer_list_elf()) {
    std::filesystem::path usrdir = game / "USRDIR";
    return write_file(usrdir / "EBOOT.BIN", eboot) && write_file(game / "PARAM.SFO", sfo) &&
           write_file(usrdir / "data" / "fighters.bin", build_roster()) &&
           write_file(usrdir / "data" / "stage01.pak", build_stage()) &&
           write_file(usrdir / "data" / kStagePngName, build_stage_png()) &&
           write_file(usrdir / "data" / kSmallJpegName, build_small_jpeg()) &&
           write_file(usrdir / "data" / kSmallGifName, build_small_gif()) &&
           write_file(usrdir / "data" / kFontName, read_font()) &&
           write_file(usrdir / kSpuInterpMixerFile, list_mixer) &&
           write_file(usrdir / "data" / title_costumes::kPackName, stored_pack().bytes) &&
           write_file(usrdir / "data" / title_costumes::kSaveNames[0], title_costumes::sysdata(0)) &&
           write_file(usrdir / "data" / title_costumes::kSaveNames[1], title_costumes::sysdata(1)) &&
           write_file(usrdir / "sound" / kJingleName, build_jingle()) &&
           write_file(usrdir / "sound" / kJingleBankName, build_jingle_bank()) &&
           write_file(game / "ICON0.PNG", std::vector<uint8_t>(kIconPng, kIconPng + sizeof kIconPng));
}

bool write_spu_header(const std::filesystem::path& path) {
    std::string text = "#pragma once\n// Written by make_title: the SPU programs in the stand-in's image.\n"
                       "#include <cstdint>\n\nnamespace title {\n";
    for (const SpuProgram& p : kSpuPrograms) {
        std::vector<uint8_t> elf = p.build();
        if (elf.size() > kSpuElfRoom) return false;
        char line[160];
        std::snprintf(line, sizeof line, "constexpr uint64_t kSpu%sFingerprint = 0x%016llXull;\n", p.name,
                      static_cast<unsigned long long>(spu_image_fingerprint(elf.data(), elf.size())));
        text += line;
        std::snprintf(line, sizeof line, "constexpr uint32_t kSpu%sSize = %zu;\n", p.name, elf.size());
        text += line;
    }
    text += "} // namespace title\n";
    return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> build_sfo() {
    const SfoEntry sfo[] = {
        {"APP_VER", "01.00", 8},    {"CATEGORY", "HG", 4},        {"PS3_SYSTEM_VER", "03.5500", 8},
        {"TITLE", "Lantern Clash", 128}, {"TITLE_ID", "NPQZ70412", 16}, {"VERSION", "01.00", 8},
    };
    return param_sfo_build(sfo, sizeof sfo / sizeof sfo[0]);
}

// The game folder with a mixer copy whose first voice is louder than the translated mixer's: it runs
// to its end, but its mix differs.
bool write_louder_list_game(const std::filesystem::path& dir) {
    std::vector<uint8_t> elf = mixer_list_elf();
    const uint8_t volumes[4] = {0, static_cast<uint8_t>(mixer_volume(0)), 0, static_cast<uint8_t>(mixer_volume(1))};
    auto at = std::search(elf.begin(), elf.end(), volumes, volumes + 4);
    if (at == elf.end()) return false;
    at[1] = static_cast<uint8_t>(at[1] + 1);
    return write_game(dir / "game_louder_list" / "PS3_GAME", build_eboot().bytes, build_sfo(), elf);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--damaged") == 0)
        return write_damaged(argv[2], build_eboot, UINT64_MAX) && write_louder_list_game(argv[2]) ? 0 : 1;
    if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) {
        constexpr uint64_t kSeedMaxBytes = 0x4000;
        bool ok = write_file(std::filesystem::path(argv[2]) / "miniature.elf", build_miniature().bytes) &&
                  write_damaged(argv[2], build_miniature, kSeedMaxBytes);
        return ok ? 0 : 1;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <output folder> <SPU image header> | --damaged <output folder> | --seeds <output folder>\n",
                     argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];
    std::vector<uint8_t> eboot = build_eboot().bytes, param = build_sfo();
    std::filesystem::path flat = root.parent_path() / (root.filename().string() + "_flat");
    if (!write_game(root / "PS3_GAME", eboot, param) || !write_game(flat, eboot, param) || !write_spu_header(argv[2])) {
        std::fprintf(stderr, "make_title: cannot write under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
