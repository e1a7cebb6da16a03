/*
 * Turns an instruction word into a kind, register fields and an immediate or target address. One
 * list per instruction form is expanded at compile time into a table indexed by that form's opcode
 * field, in which 0 means no instruction. The decoder tries the tables in turn and stops at the
 * first non-zero kind; a word that matches nothing ends with kind 0. Relative targets are worked
 * out from pc here, so such a result holds only for the address it was decoded at.
 */
#include "spu/interp/insn.h"

#include <array>
#include <cstddef>

// The opcode of each instruction, by form, as the instruction set defines them. The decoder
// indexes these lists once, at compile time.
namespace {

struct OpKind {
    uint16_t op;
    uint8_t kind;
};

#define K(name) static_cast<uint8_t>(SPU_INSN_##name)

// Four-register form: the 4-bit opcode w >> 28.
constexpr OpKind kRRR[] = {{0x8, K(SELB)}, {0xB, K(SHUFB)}, {0xC, K(MPYA)},
                           {0xD, K(FNMS)}, {0xE, K(FMA)},   {0xF, K(FMS)}};
// 18-bit immediate: the 7-bit opcode w >> 25.
constexpr OpKind kRI18[] = {{0x08, K(HBRA)}, {0x09, K(HBRR)}, {0x21, K(ILA)}};
// 16-bit immediate: the 9-bit opcode w >> 23.
constexpr OpKind kRI16[] = {{0x040, K(BRZ)},   {0x041, K(STQA)}, {0x042, K(BRNZ)}, {0x044, K(BRHZ)},
                            {0x046, K(BRHNZ)}, {0x047, K(STQR)}, {0x060, K(BRA)},  {0x061, K(LQA)},
                            {0x062, K(BRASL)}, {0x064, K(BR)},   {0x065, K(FSMBI)}, {0x066, K(BRSL)},
                            {0x067, K(LQR)},   {0x081, K(IL)},   {0x082, K(ILHU)}, {0x083, K(ILH)},
                            {0x0C1, K(IOHL)}};
// 10-bit immediate: the 8-bit opcode w >> 24.
constexpr OpKind kRI10[] = {{0x04, K(ORI)},   {0x05, K(ORHI)},   {0x06, K(ORBI)},   {0x0C, K(SFI)},
                            {0x0D, K(SFHI)},  {0x14, K(ANDI)},   {0x15, K(ANDHI)},  {0x16, K(ANDBI)},
                            {0x1C, K(AI)},    {0x1D, K(AHI)},    {0x24, K(STQD)},   {0x34, K(LQD)},
                            {0x44, K(XORI)},  {0x45, K(XORHI)},  {0x46, K(XORBI)},  {0x4C, K(CGTI)},
                            {0x4D, K(CGTHI)}, {0x4E, K(CGTBI)},  {0x4F, K(HGTI)},   {0x5C, K(CLGTI)},
                            {0x5D, K(CLGTHI)}, {0x5E, K(CLGTBI)}, {0x5F, K(HLGTI)}, {0x74, K(MPYI)},
                            {0x75, K(MPYUI)}, {0x7C, K(CEQI)},   {0x7D, K(CEQHI)},  {0x7E, K(CEQBI)},
                            {0x7F, K(HEQI)}};
// 8-bit immediate: the 10-bit opcode w >> 22.
constexpr OpKind kRI8[] = {{0x1D8, K(CFLTS)}, {0x1D9, K(CFLTU)}, {0x1DA, K(CSFLT)}, {0x1DB, K(CUFLT)}};
// Register form, and the forms with a 7-bit immediate: the 11-bit opcode w >> 21.
constexpr OpKind kRR[] = {
    {0x000, K(STOP)},    {0x001, K(LNOP)},   {0x002, K(SYNC)},    {0x003, K(DSYNC)},   {0x00C, K(MFSPR)},
    {0x00D, K(RDCH)},    {0x00F, K(RCHCNT)}, {0x040, K(SF)},      {0x041, K(OR)},      {0x042, K(BG)},
    {0x048, K(SFH)},     {0x049, K(NOR)},    {0x053, K(ABSDB)},   {0x058, K(ROT)},     {0x059, K(ROTM)},
    {0x05A, K(ROTMA)},   {0x05B, K(SHL)},    {0x05C, K(ROTH)},    {0x05D, K(ROTHM)},   {0x05E, K(ROTMAH)},
    {0x05F, K(SHLH)},    {0x0C0, K(A)},      {0x0C1, K(AND)},     {0x0C2, K(CG)},      {0x0C8, K(AH)},
    {0x0C9, K(NAND)},    {0x0D3, K(AVGB)},   {0x10C, K(MTSPR)},   {0x10D, K(WRCH)},    {0x128, K(BIZ)},
    {0x129, K(BINZ)},    {0x12A, K(BIHZ)},   {0x12B, K(BIHNZ)},   {0x140, K(STOPD)},   {0x144, K(STQX)},
    {0x1A8, K(BI)},      {0x1A9, K(BISL)},   {0x1AA, K(IRET)},    {0x1AB, K(BISLED)},  {0x1AC, K(HBR)},
    {0x1B0, K(GB)},      {0x1B1, K(GBH)},    {0x1B2, K(GBB)},     {0x1B4, K(FSM)},     {0x1B5, K(FSMH)},
    {0x1B6, K(FSMB)},    {0x1B8, K(FREST)},  {0x1B9, K(FRSQEST)}, {0x1C4, K(LQX)},     {0x1CC, K(ROTQBYBI)},
    {0x1CD, K(ROTQMBYBI)}, {0x1CF, K(SHLQBYBI)}, {0x1D4, K(CBX)}, {0x1D5, K(CHX)},     {0x1D6, K(CWX)},
    {0x1D7, K(CDX)},     {0x1D8, K(ROTQBI)}, {0x1D9, K(ROTQMBI)}, {0x1DB, K(SHLQBI)},  {0x1DC, K(ROTQBY)},
    {0x1DD, K(ROTQMBY)}, {0x1DF, K(SHLQBY)}, {0x1F0, K(ORX)},     {0x201, K(NOP)},     {0x240, K(CGT)},
    {0x241, K(XOR)},     {0x248, K(CGTH)},   {0x249, K(EQV)},     {0x250, K(CGTB)},    {0x253, K(SUMB)},
    {0x258, K(HGT)},     {0x2A5, K(CLZ)},    {0x2A6, K(XSWD)},    {0x2AE, K(XSHW)},    {0x2B4, K(CNTB)},
    {0x2B6, K(XSBH)},    {0x2C0, K(CLGT)},   {0x2C1, K(ANDC)},    {0x2C2, K(FCGT)},    {0x2C3, K(DFCGT)},
    {0x2C4, K(FA)},      {0x2C5, K(FS)},     {0x2C6, K(FM)},      {0x2C8, K(CLGTH)},   {0x2C9, K(ORC)},
    {0x2CA, K(FCMGT)},   {0x2CB, K(DFCMGT)}, {0x2CC, K(DFA)},     {0x2CD, K(DFS)},     {0x2CE, K(DFM)},
    {0x2D0, K(CLGTB)},   {0x2D8, K(HLGT)},   {0x340, K(ADDX)},    {0x341, K(SFX)},     {0x342, K(CGX)},
    {0x343, K(BGX)},     {0x346, K(MPYHHA)}, {0x34E, K(MPYHHAU)}, {0x35C, K(DFMA)},    {0x35D, K(DFMS)},
    {0x35E, K(DFNMS)},   {0x35F, K(DFNMA)},  {0x398, K(FSCRRD)},  {0x3B8, K(FESD)},    {0x3B9, K(FRDS)},
    {0x3BA, K(FSCRWR)},  {0x3BF, K(DFTSV)},  {0x3C0, K(CEQ)},     {0x3C2, K(FCEQ)},    {0x3C3, K(DFCEQ)},
    {0x3C4, K(MPY)},     {0x3C5, K(MPYH)},   {0x3C6, K(MPYHH)},   {0x3C7, K(MPYS)},    {0x3C8, K(CEQH)},
    {0x3CA, K(FCMEQ)},   {0x3CB, K(DFCMEQ)}, {0x3CC, K(MPYU)},    {0x3CE, K(MPYHHU)},  {0x3D0, K(CEQB)},
    {0x3D4, K(FI)},      {0x3D8, K(HEQ)}};
// These share the 11-bit opcode space with kRR, which is searched first, so an opcode listed in
// both would never reach this form.
constexpr OpKind kRI7[] = {
    {0x078, K(ROTI)},    {0x079, K(ROTMI)},    {0x07A, K(ROTMAI)},   {0x07B, K(SHLI)},    {0x07C, K(ROTHI)},
    {0x07D, K(ROTHMI)},  {0x07E, K(ROTMAHI)},  {0x07F, K(SHLHI)},    {0x1F4, K(CBD)},     {0x1F5, K(CHD)},
    {0x1F6, K(CWD)},     {0x1F7, K(CDD)},      {0x1F8, K(ROTQBII)},  {0x1F9, K(ROTQMBII)}, {0x1FB, K(SHLQBII)},
    {0x1FC, K(ROTQBYI)}, {0x1FD, K(ROTQMBYI)}, {0x1FF, K(SHLQBYI)}};
#undef K

static_assert(std::size(kRR) == 122, "the register form has 122 instructions");
static_assert(std::size(kRRR) + std::size(kRI18) + std::size(kRI16) + std::size(kRI10) + std::size(kRI8) +
                      std::size(kRR) + std::size(kRI7) ==
                  SPU_INSN_KIND_COUNT - 1,
              "every mnemonic has one opcode");

// N must exceed the largest opcode in the list, or the constant evaluation fails to compile. Slots
// not listed stay 0, and of two entries with one opcode the later wins.
template <std::size_t N, std::size_t M> constexpr std::array<uint8_t, N> indexed(const OpKind (&list)[M]) {
    std::array<uint8_t, N> t{};
    for (const OpKind& e : list) t[e.op] = e.kind;
    return t;
}

// Each size is two to the power of the opcode's width, so any value of the field is a valid index:
// 16 for 4 bits, 2048 for 11.
constexpr auto kRRRIndex = indexed<16>(kRRR);
constexpr auto kRI18Index = indexed<128>(kRI18);
constexpr auto kRI16Index = indexed<512>(kRI16);
constexpr auto kRI10Index = indexed<256>(kRI10);
constexpr auto kRI8Index = indexed<1024>(kRI8);
constexpr auto kRRIndex = indexed<2048>(kRR);
constexpr auto kRI7Index = indexed<2048>(kRI7);

// The lowest and highest opcodes in kRI16, 0x040 and 0x0C1; a new opcode outside them is not
// looked up until these are widened.
constexpr uint32_t kRI16First = 64, kRI16Last = 193;
// 0x3D8, the highest opcode in kRR; a higher one added there needs this raised.
constexpr uint32_t kRRLast = 984;

// The first text belongs to kind 0, so a word that decodes to nothing is shown as data.
const char* const kText[SPU_INSN_KIND_COUNT] = {
    ".word",
#define SPU_INSN_TEXT(k, text) text,
    SPU_INSN_LIST(SPU_INSN_TEXT)
#undef SPU_INSN_TEXT
};

// v must have no bits set above the given width. Flipping the sign bit and subtracting it again
// carries the sign upward: for 10 bits 0x3FF becomes 0x1FF, and less 0x200 that is -1.
int32_t sign_extend(uint32_t v, int bits) {
    uint32_t m = 1u << (bits - 1);
    return static_cast<int32_t>((v ^ m) - m);
}

// The field counts words, so it is multiplied by 4, in unsigned arithmetic that wraps. With 0xFFFF
// the offset is -4: a branch at 0x100 goes to 0xFC, and one at 0 wraps to 0x3FFFC at the top of
// local store.
void ri16(uint32_t kind, uint32_t w, uint32_t pc, SpuDecodedInsn* d) {
    uint32_t i16 = (w >> 7) & 0xFFFF;
    uint32_t h = static_cast<uint32_t>(sign_extend(i16, 16)) * 4;
    switch (kind) {
    case SPU_INSN_BR: case SPU_INSN_BRSL: case SPU_INSN_BRZ: case SPU_INSN_BRNZ: case SPU_INSN_BRHZ:
    case SPU_INSN_BRHNZ:
        d->target = (pc + h) & 0x3FFFF;
        break;
    case SPU_INSN_BRA: case SPU_INSN_BRASL:
        d->target = h & 0x3FFFF;
        break;
    case SPU_INSN_LQA: case SPU_INSN_STQA:
        // Quadword accesses also drop the low four address bits: a field of 5 gives 20, then 0x10.
        d->target = h & 0x3FFF0;
        break;
    case SPU_INSN_LQR: case SPU_INSN_STQR:
        d->target = (pc + h) & 0x3FFF0;
        break;
    case SPU_INSN_IL:
        d->imm = sign_extend(i16, 16);
        break;
    default:
        d->imm = static_cast<int32_t>(i16);
        break;
    }
}

// The 7-bit immediate of the byte-insertion forms is an unsigned offset; the others a signed count.
bool unsigned_ri7(uint32_t kind) {
    return kind == SPU_INSN_CBD || kind == SPU_INSN_CHD || kind == SPU_INSN_CWD || kind == SPU_INSN_CDD;
}

} // namespace

const char* spu_insn_text(uint32_t kind) { return kind < SPU_INSN_KIND_COUNT ? kText[kind] : "?"; }

void spu_interp_decode(uint32_t w, uint32_t pc, SpuDecodedInsn* d) {
    // The fields are cut out for every form, even where the bits are an immediate or opcode; the
    // kind decides which of them mean anything. In the four-register form r3 is the destination
    // and r0 the third source.
    d->r0 = w & 0x7F;
    d->r1 = (w >> 7) & 0x7F;
    d->r2 = (w >> 14) & 0x7F;
    d->r3 = (w >> 21) & 0x7F;
    d->channel = (w >> 7) & 0x7F;
    d->imm = 0;
    d->target = 0;
    // Only this form has opcodes with the top bit set. Unlisted ones such as 0x9 miss the later
    // tables too and stay kind 0.
    if ((d->kind = (w >> 31) ? kRRRIndex[w >> 28] : 0)) return;
    if ((d->kind = kRI18Index[w >> 25])) {
        uint32_t i18 = (w >> 7) & 0x3FFFF;
        // ILA takes the full 18 bits, the branch hints only the low 16.
        d->imm = static_cast<int32_t>(d->kind == SPU_INSN_ILA ? i18 : i18 & 0xFFFF);
        return;
    }
    uint32_t o9 = w >> 23;
    if (o9 >= kRI16First && o9 <= kRI16Last && (d->kind = kRI16Index[o9])) {
        ri16(d->kind, w, pc, d);
        return;
    }
    uint32_t o = w >> 21;
    if (o == 0x00D || o == 0x00F || o == 0x10D) {
        d->kind = kRRIndex[o];
        return;
    }
    if ((d->kind = kRI10Index[w >> 24])) {
        // Sign-extended for the unsigned compares and logical forms as well.
        d->imm = sign_extend((w >> 14) & 0x3FF, 10);
        // The offset counts quadwords: a field of 0x3FF is -1, so -16 bytes.
        if (d->kind == SPU_INSN_LQD || d->kind == SPU_INSN_STQD) d->imm *= 16;
        return;
    }
    if ((d->kind = kRI8Index[w >> 22])) {
        d->imm = static_cast<int32_t>((w >> 14) & 0xFF);
        return;
    }
    if (o <= kRRLast && (d->kind = kRRIndex[o])) {
        // An all-zero word arrives here as STOP with code 0.
        if (d->kind == SPU_INSN_STOP) d->imm = static_cast<int32_t>(w & 0x3FFF);
        return;
    }
    if ((d->kind = kRI7Index[o])) {
        uint32_t i7 = (w >> 14) & 0x7F;
        // A field of 0x7C is -4 as a count but 124 as an insertion offset.
        d->imm = unsigned_ri7(d->kind) ? static_cast<int32_t>(i7) : sign_extend(i7, 7);
    }
}
