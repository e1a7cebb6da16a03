// Builds the stand-in title's disc tree: PS3_GAME/USRDIR/EBOOT.BIN and PS3_GAME/PARAM.SFO.
// Usage: make_title <output folder> <SPU image header>
//        make_title --damaged <output folder>   (broken copies of EBOOT.BIN for the loader's tests)
// The SPU image header tells the game library the fingerprint of each SPU program in the image.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "title/image/elf_writer.h"
#include "title/image/param_sfo.h"
#include "title/image/spu_mixer.h"
#include "spu/fingerprint.h"
#include "title/title_layout.h"

namespace {

using namespace title;

uint64_t file_offset(uint32_t vaddr) {
    return vaddr >= kDataVaddr ? kDataOffset + (vaddr - kDataVaddr) : vaddr - kTextVaddr;
}

void put_opd(ElfImage* image, uint32_t at, uint32_t code) {
    image->put32(file_offset(at), code);
    image->put32(file_offset(at) + 4, kToc);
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

    std::vector<uint8_t> mixer = mixer_elf();
    for (size_t i = 0; i < mixer.size(); i++) image.bytes[file_offset(kSpuMixerElf) + i] = mixer[i];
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

// Copies of the image, each broken in one way.
bool write_damaged(const std::filesystem::path& dir) {
    struct Damage {
        const char* name;
        void (*apply)(ElfImage*);
    };
    static const Damage kDamage[] = {
        {"bad_magic.elf", [](ElfImage* i) { i->bytes[1] = 'X'; }},
        {"class32.elf", [](ElfImage* i) { i->bytes[4] = 1; }},
        {"little_endian.elf", [](ElfImage* i) { i->bytes[5] = 1; }},
        {"truncated.elf", [](ElfImage* i) { i->bytes.resize(48); }},
        // The code segment's file range runs past the end of the file.
        {"segment_past_file.elf", [](ElfImage* i) { i->put64(ELF_PHDR_OFFSET + 32, kFileSize + 0x1000); }},
        // The data segment would run past the top of the 32-bit address space.
        {"segment_past_vm.elf", [](ElfImage* i) { i->put64(ELF_PHDR_OFFSET + ELF_PHDR_SIZE + 16, 0xFFF00000); }},
    };
    for (const Damage& d : kDamage) {
        ElfImage image = build_eboot();
        d.apply(&image);
        if (!write_file(dir / d.name, image.bytes)) return false;
    }
    return true;
}

bool write_spu_header(const std::filesystem::path& path) {
    std::vector<uint8_t> mixer = mixer_elf();
    if (mixer.size() > kSpuMixerElfRoom) return false;
    char text[512];
    int n = std::snprintf(text, sizeof text,
                          "#pragma once\n// Written by make_title: the SPU programs in the stand-in's image.\n"
                          "#include <cstdint>\n\nnamespace title {\n"
                          "constexpr uint64_t kSpuMixerFingerprint = 0x%016llXull;\n"
                          "constexpr uint32_t kSpuMixerElfSize = %zu;\n} // namespace title\n",
                          static_cast<unsigned long long>(spu_image_fingerprint(mixer.data(), mixer.size())),
                          mixer.size());
    return write_file(path, std::vector<uint8_t>(text, text + n));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--damaged") == 0) return write_damaged(argv[2]) ? 0 : 1;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <output folder> <SPU image header> | --damaged <output folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];
    const SfoEntry sfo[] = {
        {"APP_VER", "01.00", 8},    {"CATEGORY", "HG", 4},        {"PS3_SYSTEM_VER", "03.5500", 8},
        {"TITLE", "Lantern Clash", 128}, {"TITLE_ID", "NPQZ70412", 16}, {"VERSION", "01.00", 8},
    };
    if (!write_file(root / "PS3_GAME" / "USRDIR" / "EBOOT.BIN", build_eboot().bytes) ||
        !write_file(root / "PS3_GAME" / "PARAM.SFO", param_sfo_build(sfo, sizeof sfo / sizeof sfo[0])) ||
        !write_spu_header(argv[2])) {
        std::fprintf(stderr, "make_title: cannot write under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
