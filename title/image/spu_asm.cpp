/*
 * Turns SPU mnemonics and operands into 32-bit instruction words, collects them into programs with
 * labels, and wraps finished code in an ELF file. The spu_asm functions look a mnemonic up in one
 * table and pass its opcode to the encoder for its form. SpuAssembler stores words as they are
 * emitted and notes each branch to a label; those branches are resolved only when words() or
 * bytes() is called, so a label may be defined after its use. The ELF builder is independent of
 * the assembler and takes segments of ready bytes.
 */
#include "title/image/spu_asm.h"

#include <cstring>

#include "spu/elf.h"
#include "title/image/elf_writer.h"

namespace title {

namespace {

constexpr uint32_t kReg = 0x7F;
// Marks an undefined label in address_of, so no label can usefully stand at this address.
constexpr uint32_t kMissing = 0xFFFFFFFF;
constexpr uint32_t kElfHeader = SPU_ELF_HEADER_SIZE;
constexpr uint32_t kPhdr = SPU_ELF_PHDR_SIZE;

// Keeps the low seven bits so that a register number cannot spill into a neighbouring field; 128
// becomes 0 and -1 becomes 127.
uint32_t reg(int r) { return static_cast<uint32_t>(r) & kReg; }

// The instruction set's opcodes by mnemonic.
struct Mnemonic {
    const char* text;
    SpuForm form;
    uint16_t op;
};
// An opcode means nothing without its form, because its width depends on it: 4 bits for RRR, 7 for
// RI18, 8 for RI10, 9 for RI16, 10 for RI8 and 11 for RI7 and RR. The value 0x1D8, for example, is
// cflts as RI8 but rotqbi as RR. The search takes the first match, so each mnemonic should appear
// once.
constexpr Mnemonic kMnemonics[] = {
    // Four registers.
    {"selb", SPU_FORM_RRR, 0x8}, {"shufb", SPU_FORM_RRR, 0xB}, {"mpya", SPU_FORM_RRR, 0xC},
    {"fnms", SPU_FORM_RRR, 0xD}, {"fma", SPU_FORM_RRR, 0xE}, {"fms", SPU_FORM_RRR, 0xF},
    // 18-bit immediate.
    {"hbra", SPU_FORM_RI18, 0x08}, {"hbrr", SPU_FORM_RI18, 0x09}, {"ila", SPU_FORM_RI18, 0x21},
    // 16-bit immediate.
    {"brz", SPU_FORM_RI16, 0x040}, {"stqa", SPU_FORM_RI16, 0x041}, {"brnz", SPU_FORM_RI16, 0x042},
    {"brhz", SPU_FORM_RI16, 0x044}, {"brhnz", SPU_FORM_RI16, 0x046}, {"stqr", SPU_FORM_RI16, 0x047},
    {"bra", SPU_FORM_RI16, 0x060}, {"lqa", SPU_FORM_RI16, 0x061}, {"brasl", SPU_FORM_RI16, 0x062},
    {"br", SPU_FORM_RI16, 0x064}, {"fsmbi", SPU_FORM_RI16, 0x065}, {"brsl", SPU_FORM_RI16, 0x066},
    {"lqr", SPU_FORM_RI16, 0x067}, {"il", SPU_FORM_RI16, 0x081}, {"ilhu", SPU_FORM_RI16, 0x082},
    {"ilh", SPU_FORM_RI16, 0x083}, {"iohl", SPU_FORM_RI16, 0x0C1},
    // 10-bit immediate.
    {"ori", SPU_FORM_RI10, 0x04}, {"orhi", SPU_FORM_RI10, 0x05}, {"orbi", SPU_FORM_RI10, 0x06},
    {"sfi", SPU_FORM_RI10, 0x0C}, {"sfhi", SPU_FORM_RI10, 0x0D}, {"andi", SPU_FORM_RI10, 0x14},
    {"andhi", SPU_FORM_RI10, 0x15}, {"andbi", SPU_FORM_RI10, 0x16}, {"ai", SPU_FORM_RI10, 0x1C},
    {"ahi", SPU_FORM_RI10, 0x1D}, {"stqd", SPU_FORM_RI10, 0x24}, {"lqd", SPU_FORM_RI10, 0x34},
    {"xori", SPU_FORM_RI10, 0x44}, {"xorhi", SPU_FORM_RI10, 0x45}, {"xorbi", SPU_FORM_RI10, 0x46},
    {"cgti", SPU_FORM_RI10, 0x4C}, {"cgthi", SPU_FORM_RI10, 0x4D}, {"cgtbi", SPU_FORM_RI10, 0x4E},
    {"hgti", SPU_FORM_RI10, 0x4F}, {"clgti", SPU_FORM_RI10, 0x5C}, {"clgthi", SPU_FORM_RI10, 0x5D},
    {"clgtbi", SPU_FORM_RI10, 0x5E}, {"hlgti", SPU_FORM_RI10, 0x5F}, {"mpyi", SPU_FORM_RI10, 0x74},
    {"mpyui", SPU_FORM_RI10, 0x75}, {"ceqi", SPU_FORM_RI10, 0x7C}, {"ceqhi", SPU_FORM_RI10, 0x7D},
    {"ceqbi", SPU_FORM_RI10, 0x7E}, {"heqi", SPU_FORM_RI10, 0x7F},
    // 8-bit immediate.
    {"cflts", SPU_FORM_RI8, 0x1D8}, {"cfltu", SPU_FORM_RI8, 0x1D9}, {"csflt", SPU_FORM_RI8, 0x1DA},
    {"cuflt", SPU_FORM_RI8, 0x1DB},
    // 7-bit immediate.
    {"roti", SPU_FORM_RI7, 0x078}, {"rotmi", SPU_FORM_RI7, 0x079}, {"rotmai", SPU_FORM_RI7, 0x07A},
    {"shli", SPU_FORM_RI7, 0x07B}, {"rothi", SPU_FORM_RI7, 0x07C}, {"rothmi", SPU_FORM_RI7, 0x07D},
    {"rotmahi", SPU_FORM_RI7, 0x07E}, {"shlhi", SPU_FORM_RI7, 0x07F}, {"cbd", SPU_FORM_RI7, 0x1F4},
    {"chd", SPU_FORM_RI7, 0x1F5}, {"cwd", SPU_FORM_RI7, 0x1F6}, {"cdd", SPU_FORM_RI7, 0x1F7},
    {"rotqbii", SPU_FORM_RI7, 0x1F8}, {"rotqmbii", SPU_FORM_RI7, 0x1F9}, {"shlqbii", SPU_FORM_RI7, 0x1FB},
    {"rotqbyi", SPU_FORM_RI7, 0x1FC}, {"rotqmbyi", SPU_FORM_RI7, 0x1FD}, {"shlqbyi", SPU_FORM_RI7, 0x1FF},
    // Registers.
    {"stop", SPU_FORM_RR, 0x000}, {"lnop", SPU_FORM_RR, 0x001}, {"sync", SPU_FORM_RR, 0x002},
    {"dsync", SPU_FORM_RR, 0x003}, {"mfspr", SPU_FORM_RR, 0x00C}, {"rdch", SPU_FORM_RR, 0x00D},
    {"rchcnt", SPU_FORM_RR, 0x00F}, {"sf", SPU_FORM_RR, 0x040}, {"or", SPU_FORM_RR, 0x041},
    {"bg", SPU_FORM_RR, 0x042}, {"sfh", SPU_FORM_RR, 0x048}, {"nor", SPU_FORM_RR, 0x049},
    {"absdb", SPU_FORM_RR, 0x053}, {"rot", SPU_FORM_RR, 0x058}, {"rotm", SPU_FORM_RR, 0x059},
    {"rotma", SPU_FORM_RR, 0x05A}, {"shl", SPU_FORM_RR, 0x05B}, {"roth", SPU_FORM_RR, 0x05C},
    {"rothm", SPU_FORM_RR, 0x05D}, {"rotmah", SPU_FORM_RR, 0x05E}, {"shlh", SPU_FORM_RR, 0x05F},
    {"a", SPU_FORM_RR, 0x0C0}, {"and", SPU_FORM_RR, 0x0C1}, {"cg", SPU_FORM_RR, 0x0C2},
    {"ah", SPU_FORM_RR, 0x0C8}, {"nand", SPU_FORM_RR, 0x0C9}, {"avgb", SPU_FORM_RR, 0x0D3},
    {"mtspr", SPU_FORM_RR, 0x10C}, {"wrch", SPU_FORM_RR, 0x10D}, {"biz", SPU_FORM_RR, 0x128},
    {"binz", SPU_FORM_RR, 0x129}, {"bihz", SPU_FORM_RR, 0x12A}, {"bihnz", SPU_FORM_RR, 0x12B},
    {"stopd", SPU_FORM_RR, 0x140}, {"stqx", SPU_FORM_RR, 0x144}, {"bi", SPU_FORM_RR, 0x1A8},
    {"bisl", SPU_FORM_RR, 0x1A9}, {"iret", SPU_FORM_RR, 0x1AA}, {"bisled", SPU_FORM_RR, 0x1AB},
    {"hbr", SPU_FORM_RR, 0x1AC}, {"gb", SPU_FORM_RR, 0x1B0}, {"gbh", SPU_FORM_RR, 0x1B1},
    {"gbb", SPU_FORM_RR, 0x1B2}, {"fsm", SPU_FORM_RR, 0x1B4}, {"fsmh", SPU_FORM_RR, 0x1B5},
    {"fsmb", SPU_FORM_RR, 0x1B6}, {"frest", SPU_FORM_RR, 0x1B8}, {"frsqest", SPU_FORM_RR, 0x1B9},
    {"lqx", SPU_FORM_RR, 0x1C4}, {"rotqbybi", SPU_FORM_RR, 0x1CC}, {"rotqmbybi", SPU_FORM_RR, 0x1CD},
    {"shlqbybi", SPU_FORM_RR, 0x1CF}, {"cbx", SPU_FORM_RR, 0x1D4}, {"chx", SPU_FORM_RR, 0x1D5},
    {"cwx", SPU_FORM_RR, 0x1D6}, {"cdx", SPU_FORM_RR, 0x1D7}, {"rotqbi", SPU_FORM_RR, 0x1D8},
    {"rotqmbi", SPU_FORM_RR, 0x1D9}, {"shlqbi", SPU_FORM_RR, 0x1DB}, {"rotqby", SPU_FORM_RR, 0x1DC},
    {"rotqmby", SPU_FORM_RR, 0x1DD}, {"shlqby", SPU_FORM_RR, 0x1DF}, {"orx", SPU_FORM_RR, 0x1F0},
    {"nop", SPU_FORM_RR, 0x201}, {"cgt", SPU_FORM_RR, 0x240}, {"xor", SPU_FORM_RR, 0x241},
    {"cgth", SPU_FORM_RR, 0x248}, {"eqv", SPU_FORM_RR, 0x249}, {"cgtb", SPU_FORM_RR, 0x250},
    {"sumb", SPU_FORM_RR, 0x253}, {"hgt", SPU_FORM_RR, 0x258}, {"clz", SPU_FORM_RR, 0x2A5},
    {"xswd", SPU_FORM_RR, 0x2A6}, {"xshw", SPU_FORM_RR, 0x2AE}, {"cntb", SPU_FORM_RR, 0x2B4},
    {"xsbh", SPU_FORM_RR, 0x2B6}, {"clgt", SPU_FORM_RR, 0x2C0}, {"andc", SPU_FORM_RR, 0x2C1},
    {"fcgt", SPU_FORM_RR, 0x2C2}, {"dfcgt", SPU_FORM_RR, 0x2C3}, {"fa", SPU_FORM_RR, 0x2C4},
    {"fs", SPU_FORM_RR, 0x2C5}, {"fm", SPU_FORM_RR, 0x2C6}, {"clgth", SPU_FORM_RR, 0x2C8},
    {"orc", SPU_FORM_RR, 0x2C9}, {"fcmgt", SPU_FORM_RR, 0x2CA}, {"dfcmgt", SPU_FORM_RR, 0x2CB},
    {"dfa", SPU_FORM_RR, 0x2CC}, {"dfs", SPU_FORM_RR, 0x2CD}, {"dfm", SPU_FORM_RR, 0x2CE},
    {"clgtb", SPU_FORM_RR, 0x2D0}, {"hlgt", SPU_FORM_RR, 0x2D8}, {"addx", SPU_FORM_RR, 0x340},
    {"sfx", SPU_FORM_RR, 0x341}, {"cgx", SPU_FORM_RR, 0x342}, {"bgx", SPU_FORM_RR, 0x343},
    {"mpyhha", SPU_FORM_RR, 0x346}, {"mpyhhau", SPU_FORM_RR, 0x34E}, {"dfma", SPU_FORM_RR, 0x35C},
    {"dfms", SPU_FORM_RR, 0x35D}, {"dfnms", SPU_FORM_RR, 0x35E}, {"dfnma", SPU_FORM_RR, 0x35F},
    {"fscrrd", SPU_FORM_RR, 0x398}, {"fesd", SPU_FORM_RR, 0x3B8}, {"frds", SPU_FORM_RR, 0x3B9},
    {"fscrwr", SPU_FORM_RR, 0x3BA}, {"dftsv", SPU_FORM_RR, 0x3BF}, {"ceq", SPU_FORM_RR, 0x3C0},
    {"fceq", SPU_FORM_RR, 0x3C2}, {"dfceq", SPU_FORM_RR, 0x3C3}, {"mpy", SPU_FORM_RR, 0x3C4},
    {"mpyh", SPU_FORM_RR, 0x3C5}, {"mpyhh", SPU_FORM_RR, 0x3C6}, {"mpys", SPU_FORM_RR, 0x3C7},
    {"ceqh", SPU_FORM_RR, 0x3C8}, {"fcmeq", SPU_FORM_RR, 0x3CA}, {"dfcmeq", SPU_FORM_RR, 0x3CB},
    {"mpyu", SPU_FORM_RR, 0x3CC}, {"mpyhhu", SPU_FORM_RR, 0x3CE}, {"ceqb", SPU_FORM_RR, 0x3D0},
    {"fi", SPU_FORM_RR, 0x3D4}, {"heq", SPU_FORM_RR, 0x3D8},
};

const Mnemonic* find(const char* text) {
    for (const Mnemonic& m : kMnemonics)
        if (std::strcmp(m.text, text) == 0) return &m;
    return nullptr;
}

} // namespace

// A null or unknown mnemonic returns false and leaves both outputs untouched, so callers must test
// the result before reading them. On success both pointers are written without a check.
bool spu_asm_lookup(const char* mnemonic, SpuForm* form, uint32_t* op) {
    const Mnemonic* m = mnemonic ? find(mnemonic) : nullptr;
    if (!m) return false;
    *form = m->form;
    *op = m->op;
    return true;
}

uint32_t spu_asm_rr(const char* mnemonic, int rt, int ra, int rb) {
    SpuForm form;
    uint32_t op;
    // The lookup has to come first: form is uninitialised when it fails, and the short circuit
    // avoids reading it. A mnemonic of another form is refused too, since its opcode would land in
    // the wrong bits.
    if (!spu_asm_lookup(mnemonic, &form, &op) || form != SPU_FORM_RR) return SPU_ASM_UNKNOWN;
    return spu_rr(op, rt, ra, rb);
}

uint32_t spu_asm_rrr(const char* mnemonic, int rt, int ra, int rb, int rc) {
    SpuForm form;
    uint32_t op;
    if (!spu_asm_lookup(mnemonic, &form, &op) || form != SPU_FORM_RRR) return SPU_ASM_UNKNOWN;
    return spu_rrr(op, rt, ra, rb, rc);
}

// Takes every immediate form and lets the table choose the encoder. Immediates go in as raw field
// values, without scaling: lqd counts in 16-byte quadwords, so a displacement of 32 bytes is
// passed as 2. For the 16-bit and 18-bit forms ra is ignored.
uint32_t spu_asm_ri(const char* mnemonic, int rt, int ra, int32_t imm) {
    SpuForm form;
    uint32_t op;
    if (!spu_asm_lookup(mnemonic, &form, &op)) return SPU_ASM_UNKNOWN;
    switch (form) {
    case SPU_FORM_RI7: return spu_ri7(op, rt, ra, imm);
    // The 10-bit opcode sits one bit higher than an 11-bit one. The immediate is stored as given,
    // so any bias the conversion instructions put on their scale is the caller's to apply.
    case SPU_FORM_RI8: return op << 22 | (static_cast<uint32_t>(imm) & 0xFF) << 14 | reg(ra) << 7 | reg(rt);
    case SPU_FORM_RI10: return spu_ri10(op, rt, ra, imm);
    case SPU_FORM_RI16: return spu_ri16(op, rt, imm);
    case SPU_FORM_RI18: return spu_ri18(op, rt, static_cast<uint32_t>(imm));
    // Opcode 0 is stop, the one register-form mnemonic accepted here; the immediate becomes its
    // code and both registers are ignored.
    case SPU_FORM_RR: return op == 0 ? spu_stop_word(static_cast<uint32_t>(imm)) : SPU_ASM_UNKNOWN;
    default: return SPU_ASM_UNKNOWN;
    }
}

// Register fields run rb, ra, rt from high to low. For "a" with rt 3, ra 4 and rb 5 the word is
// 0x18014203.
uint32_t spu_rr(uint32_t op11, int rt, int ra, int rb) { return op11 << 21 | reg(rb) << 14 | reg(ra) << 7 | reg(rt); }
// Here rt moves up to bit 21 and rc takes the lowest field, unlike the other forms. selb with 3,
// 4, 5, 6 gives 0x80614206.
uint32_t spu_rrr(uint32_t op4, int rt, int ra, int rb, int rc) {
    return op4 << 28 | reg(rt) << 21 | reg(rb) << 14 | reg(ra) << 7 | reg(rc);
}
uint32_t spu_ri7(uint32_t op11, int rt, int ra, int32_t i7) {
    return op11 << 21 | (static_cast<uint32_t>(i7) & 0x7F) << 14 | reg(ra) << 7 | reg(rt);
}
// Masking keeps a negative immediate's sign bits out of the opcode: "ai" with rt 3, ra 3 and -1
// gives 0x1CFFC183. Values outside ten bits are cut without notice, as in the other immediate
// encoders.
uint32_t spu_ri10(uint32_t op8, int rt, int ra, int32_t i10) {
    return op8 << 24 | (static_cast<uint32_t>(i10) & 0x3FF) << 14 | reg(ra) << 7 | reg(rt);
}
uint32_t spu_ri16(uint32_t op9, int rt, int32_t i16) {
    return op9 << 23 | (static_cast<uint32_t>(i16) & 0xFFFF) << 7 | reg(rt);
}
uint32_t spu_ri18(uint32_t op7, int rt, uint32_t i18) { return op7 << 25 | (i18 & 0x3FFFF) << 7 | reg(rt); }
uint32_t spu_stop_word(uint32_t code) { return code & 0x3FFF; }

// Moves forward by filling with nop, so execution can fall through the gap. An address behind the
// current position is refused before anything is emitted; the current position itself succeeds and
// adds nothing.
bool SpuAssembler::org(uint32_t address) {
    if (address < here()) return false;
    while (here() < address) emit(spu_rr(SPU_OP_NOP, 0, 0, 0));
    return true;
}

// Names are not checked for duplicates. address_of searches from the front, so the first
// definition of a name wins.
void SpuAssembler::label(const std::string& name) { labels_.emplace_back(name, here()); }

uint32_t SpuAssembler::address_of(const std::string& name) const {
    for (const auto& l : labels_)
        if (l.first == name) return l.second;
    return kMissing;
}

// The target is resolved later as a distance, so op must be a relative 16-bit branch such as br,
// brsl or brnz; bra and brasl expect an absolute address.
void SpuAssembler::branch(uint32_t op, int rt, const std::string& target) {
    // Recorded before emit, while the word count still equals the index of the branch about to be
    // added.
    fixups_.push_back({words_.size(), target});
    // The immediate must be zero here because words() puts the distance in with OR.
    emit(spu_ri16(op, rt, 0));
}

// Patches a copy, so the stored words keep their empty fields and the call can be repeated after
// more code is added. One undefined label or one branch out of reach makes the whole result empty,
// which looks the same as a program without words.
std::vector<uint32_t> SpuAssembler::words() const {
    std::vector<uint32_t> out = words_;
    for (const Fixup& f : fixups_) {
        uint32_t target = address_of(f.target);
        if (target == kMissing) return {};
        // The distance is counted in words from the branch itself, not from the instruction after
        // it. With origin 0, a branch at index 5 to address 8 gives (8 - 20) / 4 = -3, stored as
        // 0xFFFD. Signed 64-bit arithmetic keeps backward distances negative.
        int64_t delta = (int64_t{target} - (origin_ + 4 * int64_t(f.index))) / 4;
        if (delta < -0x8000 || delta > 0x7FFF) return {};
        out[f.index] |= (static_cast<uint32_t>(delta) & 0xFFFF) << 7;
    }
    return out;
}

// Writes each word with its highest byte first, the SPU's byte order. The result is empty whenever
// words() is.
std::vector<uint8_t> SpuAssembler::bytes() const {
    std::vector<uint8_t> out;
    for (uint32_t w : words())
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
    return out;
}

// The file holds the ELF header, one program header per segment, the segment bytes in the given
// order without gaps, and optionally one section header. All sizes are added up first so the image
// is allocated once.
std::vector<uint8_t> spu_elf_build(uint32_t entry, const std::vector<SpuSegment>& segments, bool section_table) {
    ElfImage image;
    // Where the first segment's bytes begin; the loop below moves it on. With the 52-byte and
    // 32-byte headers of 32-bit ELF, two segments put it at 116.
    uint32_t offset = kElfHeader + kPhdr * static_cast<uint32_t>(segments.size());
    uint32_t size = offset;
    for (const SpuSegment& s : segments) size += static_cast<uint32_t>(s.bytes.size());
    uint32_t sections_at = size;
    image.bytes.assign(size + (section_table ? SPU_ELF_SHDR_SIZE : 0), 0);
    // The values after the magic select 32-bit, big-endian and version 1; the remaining nine bytes
    // are zero.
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
    // The single section header stays all zero, which is ELF's null section. Without it, the table
    // offset and count remain zero.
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
        // The size in memory is given separately from the byte count, so a segment can reserve
        // zero-filled room that the file does not store. ELF requires it to be no smaller than the
        // file size.
        image.put32(at + 20, s.memsz);
        image.put32(at + 24, s.flags);
        image.put32(at + 28, 0x80);
        for (size_t k = 0; k < s.bytes.size(); k++) image.bytes[offset + k] = s.bytes[k];
        offset += static_cast<uint32_t>(s.bytes.size());
    }
    return image.bytes;
}

} // namespace title
