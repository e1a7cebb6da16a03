#include "title/image/spu_asm.h"

#include "spu/elf.h"
#include "title/image/elf_writer.h"

namespace title {

namespace {

constexpr uint32_t kReg = 0x7F;
constexpr uint32_t kMissing = 0xFFFFFFFF;
constexpr uint32_t kElfHeader = SPU_ELF_HEADER_SIZE;
constexpr uint32_t kPhdr = SPU_ELF_PHDR_SIZE;

uint32_t reg(int r) { return static_cast<uint32_t>(r) & kReg; }

} // namespace

uint32_t spu_rr(uint32_t op11, int rt, int ra, int rb) { return op11 << 21 | reg(rb) << 14 | reg(ra) << 7 | reg(rt); }
uint32_t spu_rrr(uint32_t op4, int rt, int ra, int rb, int rc) {
    return op4 << 28 | reg(rt) << 21 | reg(rb) << 14 | reg(ra) << 7 | reg(rc);
}
uint32_t spu_ri7(uint32_t op11, int rt, int ra, int32_t i7) {
    return op11 << 21 | (static_cast<uint32_t>(i7) & 0x7F) << 14 | reg(ra) << 7 | reg(rt);
}
uint32_t spu_ri10(uint32_t op8, int rt, int ra, int32_t i10) {
    return op8 << 24 | (static_cast<uint32_t>(i10) & 0x3FF) << 14 | reg(ra) << 7 | reg(rt);
}
uint32_t spu_ri16(uint32_t op9, int rt, int32_t i16) {
    return op9 << 23 | (static_cast<uint32_t>(i16) & 0xFFFF) << 7 | reg(rt);
}
uint32_t spu_ri18(uint32_t op7, int rt, uint32_t i18) { return op7 << 25 | (i18 & 0x3FFFF) << 7 | reg(rt); }
uint32_t spu_stop_word(uint32_t code) { return code & 0x3FFF; }

bool SpuAssembler::org(uint32_t address) {
    if (address < here()) return false;
    while (here() < address) emit(spu_rr(SPU_OP_NOP, 0, 0, 0));
    return true;
}

void SpuAssembler::label(const std::string& name) { labels_.emplace_back(name, here()); }

uint32_t SpuAssembler::address_of(const std::string& name) const {
    for (const auto& l : labels_)
        if (l.first == name) return l.second;
    return kMissing;
}

void SpuAssembler::branch(uint32_t op, int rt, const std::string& target) {
    fixups_.push_back({words_.size(), target});
    emit(spu_ri16(op, rt, 0));
}

std::vector<uint32_t> SpuAssembler::words() const {
    std::vector<uint32_t> out = words_;
    for (const Fixup& f : fixups_) {
        uint32_t target = address_of(f.target);
        if (target == kMissing) return {};
        int64_t delta = (int64_t{target} - (origin_ + 4 * int64_t(f.index))) / 4;
        if (delta < -0x8000 || delta > 0x7FFF) return {};
        out[f.index] |= (static_cast<uint32_t>(delta) & 0xFFFF) << 7;
    }
    return out;
}

std::vector<uint8_t> SpuAssembler::bytes() const {
    std::vector<uint8_t> out;
    for (uint32_t w : words())
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
    return out;
}

std::vector<uint8_t> spu_elf_build(uint32_t entry, const std::vector<SpuSegment>& segments, bool section_table) {
    ElfImage image;
    uint32_t offset = kElfHeader + kPhdr * static_cast<uint32_t>(segments.size());
    uint32_t size = offset;
    for (const SpuSegment& s : segments) size += static_cast<uint32_t>(s.bytes.size());
    uint32_t sections_at = size;
    image.bytes.assign(size + (section_table ? SPU_ELF_SHDR_SIZE : 0), 0);
    static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
    for (int i = 0; i < 16; i++) image.bytes[i] = ident[i];
    image.put16(16, 2);  // executable
    image.put16(18, SPU_ELF_MACHINE);
    image.put32(20, 1);
    image.put32(24, entry);
    image.put32(28, kElfHeader);
    image.put16(40, kElfHeader);
    image.put16(42, kPhdr);
    image.put16(44, static_cast<uint16_t>(segments.size()));
    image.put16(46, SPU_ELF_SHDR_SIZE);
    if (section_table) {
        image.put32(32, sections_at);
        image.put16(48, 1);
    }
    for (size_t i = 0; i < segments.size(); i++) {
        const SpuSegment& s = segments[i];
        uint32_t at = kElfHeader + kPhdr * static_cast<uint32_t>(i);
        image.put32(at, ELF_PT_LOAD);
        image.put32(at + 4, offset);
        image.put32(at + 8, s.vaddr);
        image.put32(at + 12, s.vaddr);
        image.put32(at + 16, static_cast<uint32_t>(s.bytes.size()));
        image.put32(at + 20, s.memsz);
        image.put32(at + 24, s.flags);
        image.put32(at + 28, 0x80);
        for (size_t k = 0; k < s.bytes.size(); k++) image.bytes[offset + k] = s.bytes[k];
        offset += static_cast<uint32_t>(s.bytes.size());
    }
    return image.bytes;
}

} // namespace title
