#pragma once
// A small assembler for SPU programs: the instruction forms the stand-in title's programs and the
// tests use, labels for branches, and the 32-bit big-endian ELF an SPU program ships as.
#include <cstdint>
#include <string>
#include <vector>

namespace title {

// Instruction words by format: the opcode, then the fields in the order the format places them.
uint32_t spu_rr(uint32_t op11, int rt, int ra, int rb);
uint32_t spu_rrr(uint32_t op4, int rt, int ra, int rb, int rc);
uint32_t spu_ri7(uint32_t op11, int rt, int ra, int32_t i7);
uint32_t spu_ri10(uint32_t op8, int rt, int ra, int32_t i10);
uint32_t spu_ri16(uint32_t op9, int rt, int32_t i16);
uint32_t spu_ri18(uint32_t op7, int rt, uint32_t i18);
uint32_t spu_stop_word(uint32_t code);

// Opcodes of the forms above.
enum SpuOp : uint32_t {
    // RR
    SPU_OP_A = 0x0C0,
    SPU_OP_SF = 0x040,
    SPU_OP_AND = 0x0C1,
    SPU_OP_MPY = 0x3C4,
    SPU_OP_FM = 0x2C6,
    SPU_OP_CGT = 0x240,
    SPU_OP_ROTQBY = 0x1DC,
    SPU_OP_BI = 0x1A8,
    SPU_OP_RDCH = 0x00D,
    SPU_OP_WRCH = 0x10D,
    SPU_OP_NOP = 0x201,
    // RI7
    SPU_OP_SHLI = 0x07B,
    SPU_OP_ROTMAI = 0x07A,
    SPU_OP_CHD = 0x1F5,
    // RI10
    SPU_OP_AI = 0x1C,
    SPU_OP_CGTI = 0x4C,
    SPU_OP_LQD = 0x34,
    SPU_OP_STQD = 0x24,
    // RI16
    SPU_OP_IL = 0x081,
    SPU_OP_ILHU = 0x082,
    SPU_OP_LQA = 0x061,
    SPU_OP_BR = 0x064,
    SPU_OP_BRA = 0x060,
    SPU_OP_BRSL = 0x066,
    SPU_OP_BRASL = 0x062,
    SPU_OP_BRZ = 0x040,
    SPU_OP_BRNZ = 0x042,
    // RI18
    SPU_OP_ILA = 0x21,
    // RRR
    SPU_OP_SELB = 0x8,
    SPU_OP_SHUFB = 0xB,
};

// Every instruction by its mnemonic, for programs and tests that name them.
enum SpuForm { SPU_FORM_RR, SPU_FORM_RRR, SPU_FORM_RI7, SPU_FORM_RI8, SPU_FORM_RI10, SPU_FORM_RI16, SPU_FORM_RI18 };
constexpr uint32_t SPU_ASM_UNKNOWN = 0xFFFFFFFF;
// The form and opcode of `mnemonic`; false when there is no such instruction.
bool spu_asm_lookup(const char* mnemonic, SpuForm* form, uint32_t* op);
// Register forms: rt, ra, rb (the four-register form adds rc). Channel instructions take the
// channel as ra; the indirect branches their interrupt bits as rb.
uint32_t spu_asm_rr(const char* mnemonic, int rt, int ra, int rb);
uint32_t spu_asm_rrr(const char* mnemonic, int rt, int ra, int rb, int rc);
// Immediate forms: the immediate's field as the word holds it (forms with one register ignore ra).
// stop takes its 14-bit code here.
uint32_t spu_asm_ri(const char* mnemonic, int rt, int ra, int32_t imm);

// Code placed from `origin`; branches name labels, resolved by words().
class SpuAssembler {
public:
    explicit SpuAssembler(uint32_t origin) : origin_(origin) {}
    uint32_t here() const { return origin_ + 4 * static_cast<uint32_t>(words_.size()); }
    // Pads with nops up to `address`; false when the code already passed it.
    bool org(uint32_t address);
    void label(const std::string& name);
    uint32_t address_of(const std::string& name) const;  // 0xFFFFFFFF when not defined

    void emit(uint32_t word) { words_.push_back(word); }
    void rr(uint32_t op, int rt, int ra, int rb) { emit(spu_rr(op, rt, ra, rb)); }
    void ri7(uint32_t op, int rt, int ra, int32_t i7) { emit(spu_ri7(op, rt, ra, i7)); }
    void ri10(uint32_t op, int rt, int ra, int32_t i10) { emit(spu_ri10(op, rt, ra, i10)); }
    void rrr(uint32_t op, int rt, int ra, int rb, int rc) { emit(spu_rrr(op, rt, ra, rb, rc)); }
    void il(int rt, int32_t value) { emit(spu_ri16(SPU_OP_IL, rt, value)); }
    void ilhu(int rt, uint32_t upper) { emit(spu_ri16(SPU_OP_ILHU, rt, static_cast<int32_t>(upper))); }
    void ila(int rt, uint32_t value) { emit(spu_ri18(SPU_OP_ILA, rt, value)); }
    void lqa(int rt, uint32_t address) { emit(spu_ri16(SPU_OP_LQA, rt, static_cast<int32_t>(address >> 2))); }
    // Quadword load and store at ra + offset (a multiple of 16).
    void lqd(int rt, int32_t offset, int ra) { ri10(SPU_OP_LQD, rt, ra, offset / 16); }
    void stqd(int rt, int32_t offset, int ra) { ri10(SPU_OP_STQD, rt, ra, offset / 16); }
    void rdch(int rt, uint32_t channel) { rr(SPU_OP_RDCH, rt, static_cast<int>(channel), 0); }
    void wrch(uint32_t channel, int rt) { rr(SPU_OP_WRCH, rt, static_cast<int>(channel), 0); }
    void bi(int ra) { rr(SPU_OP_BI, 0, ra, 0); }
    // A call of code outside this program (an overlay), by its local-store address.
    void brasl(int rt, uint32_t address) { emit(spu_ri16(SPU_OP_BRASL, rt, static_cast<int32_t>(address >> 2))); }
    void stop(uint32_t code) { emit(spu_stop_word(code)); }
    // Any instruction by mnemonic (see spu_asm_rr and spu_asm_ri).
    void op(const char* mnemonic, int rt, int ra, int rb) { emit(spu_asm_rr(mnemonic, rt, ra, rb)); }
    void opi(const char* mnemonic, int rt, int ra, int32_t imm) { emit(spu_asm_ri(mnemonic, rt, ra, imm)); }
    // Relative branches to a label (rt: the tested register, or the link register of brsl).
    void branch(uint32_t op, int rt, const std::string& target);

    // The code with every branch resolved; empty when a label is missing or out of reach.
    std::vector<uint32_t> words() const;
    // The same as big-endian bytes.
    std::vector<uint8_t> bytes() const;

private:
    struct Fixup {
        size_t index;
        std::string target;
    };
    uint32_t origin_;
    std::vector<uint32_t> words_;
    std::vector<std::pair<std::string, uint32_t>> labels_;
    std::vector<Fixup> fixups_;
};

// A loadable segment of an SPU program: `bytes` at `vaddr`, zero-filled up to `memsz`.
struct SpuSegment {
    uint32_t vaddr;
    std::vector<uint8_t> bytes;
    uint32_t memsz;
    uint32_t flags;  // 4 read, 2 write, 1 execute
};

// A 32-bit big-endian executable of machine SPU: header, program headers, then each segment's
// bytes in order. With `section_table`, a table of one empty section ends the file (a raw SPU
// measures its image by the section table); without it, the last segment does.
std::vector<uint8_t> spu_elf_build(uint32_t entry, const std::vector<SpuSegment>& segments,
                                   bool section_table = false);

} // namespace title
