#pragma once
// Instructions of the SPU as the interpreter knows them: one kind per mnemonic, in the order of
// the mnemonics' names, and the decoded form of one instruction word.
#include <cstdint>

// Every mnemonic: its kind's name and its text.
#define SPU_INSN_LIST(X) X(A, "a") X(ABSDB, "absdb") X(ADDX, "addx") X(AH, "ah") X(AHI, "ahi") X(AI, "ai") \
    X(AND, "and") X(ANDBI, "andbi") X(ANDC, "andc") X(ANDHI, "andhi") X(ANDI, "andi") X(AVGB, "avgb") X(BG, "bg") \
    X(BGX, "bgx") X(BI, "bi") X(BIHNZ, "bihnz") X(BIHZ, "bihz") X(BINZ, "binz") X(BISL, "bisl") X(BISLED, "bisled") \
    X(BIZ, "biz") X(BR, "br") X(BRA, "bra") X(BRASL, "brasl") X(BRHNZ, "brhnz") X(BRHZ, "brhz") X(BRNZ, "brnz") \
    X(BRSL, "brsl") X(BRZ, "brz") X(CBD, "cbd") X(CBX, "cbx") X(CDD, "cdd") X(CDX, "cdx") X(CEQ, "ceq") \
    X(CEQB, "ceqb") X(CEQBI, "ceqbi") X(CEQH, "ceqh") X(CEQHI, "ceqhi") X(CEQI, "ceqi") X(CFLTS, "cflts") \
    X(CFLTU, "cfltu") X(CG, "cg") X(CGT, "cgt") X(CGTB, "cgtb") X(CGTBI, "cgtbi") X(CGTH, "cgth") X(CGTHI, "cgthi") \
    X(CGTI, "cgti") X(CGX, "cgx") X(CHD, "chd") X(CHX, "chx") X(CLGT, "clgt") X(CLGTB, "clgtb") X(CLGTBI, "clgtbi") \
    X(CLGTH, "clgth") X(CLGTHI, "clgthi") X(CLGTI, "clgti") X(CLZ, "clz") X(CNTB, "cntb") X(CSFLT, "csflt") \
    X(CUFLT, "cuflt") X(CWD, "cwd") X(CWX, "cwx") X(DFA, "dfa") X(DFCEQ, "dfceq") X(DFCGT, "dfcgt") \
    X(DFCMEQ, "dfcmeq") X(DFCMGT, "dfcmgt") X(DFM, "dfm") X(DFMA, "dfma") X(DFMS, "dfms") X(DFNMA, "dfnma") \
    X(DFNMS, "dfnms") X(DFS, "dfs") X(DFTSV, "dftsv") X(DSYNC, "dsync") X(EQV, "eqv") X(FA, "fa") X(FCEQ, "fceq") \
    X(FCGT, "fcgt") X(FCMEQ, "fcmeq") X(FCMGT, "fcmgt") X(FESD, "fesd") X(FI, "fi") X(FM, "fm") X(FMA, "fma") \
    X(FMS, "fms") X(FNMS, "fnms") X(FRDS, "frds") X(FREST, "frest") X(FRSQEST, "frsqest") X(FS, "fs") \
    X(FSCRRD, "fscrrd") X(FSCRWR, "fscrwr") X(FSM, "fsm") X(FSMB, "fsmb") X(FSMBI, "fsmbi") X(FSMH, "fsmh") \
    X(GB, "gb") X(GBB, "gbb") X(GBH, "gbh") X(HBR, "hbr") X(HBRA, "hbra") X(HBRR, "hbrr") X(HEQ, "heq") \
    X(HEQI, "heqi") X(HGT, "hgt") X(HGTI, "hgti") X(HLGT, "hlgt") X(HLGTI, "hlgti") X(IL, "il") X(ILA, "ila") \
    X(ILH, "ilh") X(ILHU, "ilhu") X(IOHL, "iohl") X(IRET, "iret") X(LNOP, "lnop") X(LQA, "lqa") X(LQD, "lqd") \
    X(LQR, "lqr") X(LQX, "lqx") X(MFSPR, "mfspr") X(MPY, "mpy") X(MPYA, "mpya") X(MPYH, "mpyh") X(MPYHH, "mpyhh") \
    X(MPYHHA, "mpyhha") X(MPYHHAU, "mpyhhau") X(MPYHHU, "mpyhhu") X(MPYI, "mpyi") X(MPYS, "mpys") X(MPYU, "mpyu") \
    X(MPYUI, "mpyui") X(MTSPR, "mtspr") X(NAND, "nand") X(NOP, "nop") X(NOR, "nor") X(OR, "or") X(ORBI, "orbi") \
    X(ORC, "orc") X(ORHI, "orhi") X(ORI, "ori") X(ORX, "orx") X(RCHCNT, "rchcnt") X(RDCH, "rdch") X(ROT, "rot") \
    X(ROTH, "roth") X(ROTHI, "rothi") X(ROTHM, "rothm") X(ROTHMI, "rothmi") X(ROTI, "roti") X(ROTM, "rotm") \
    X(ROTMA, "rotma") X(ROTMAH, "rotmah") X(ROTMAHI, "rotmahi") X(ROTMAI, "rotmai") X(ROTMI, "rotmi") \
    X(ROTQBI, "rotqbi") X(ROTQBII, "rotqbii") X(ROTQBY, "rotqby") X(ROTQBYBI, "rotqbybi") X(ROTQBYI, "rotqbyi") \
    X(ROTQMBI, "rotqmbi") X(ROTQMBII, "rotqmbii") X(ROTQMBY, "rotqmby") X(ROTQMBYBI, "rotqmbybi") \
    X(ROTQMBYI, "rotqmbyi") X(SELB, "selb") X(SF, "sf") X(SFH, "sfh") X(SFHI, "sfhi") X(SFI, "sfi") X(SFX, "sfx") \
    X(SHL, "shl") X(SHLH, "shlh") X(SHLHI, "shlhi") X(SHLI, "shli") X(SHLQBI, "shlqbi") X(SHLQBII, "shlqbii") \
    X(SHLQBY, "shlqby") X(SHLQBYBI, "shlqbybi") X(SHLQBYI, "shlqbyi") X(SHUFB, "shufb") X(STOP, "stop") \
    X(STOPD, "stopd") X(STQA, "stqa") X(STQD, "stqd") X(STQR, "stqr") X(STQX, "stqx") X(SUMB, "sumb") \
    X(SYNC, "sync") X(WRCH, "wrch") X(XOR, "xor") X(XORBI, "xorbi") X(XORHI, "xorhi") X(XORI, "xori") \
    X(XSBH, "xsbh") X(XSHW, "xshw") X(XSWD, "xswd")

enum SpuInsnKind : uint32_t {
    SPU_INSN_NONE = 0,  // the word is no instruction
#define SPU_INSN_ENUM(k, text) SPU_INSN_##k,
    SPU_INSN_LIST(SPU_INSN_ENUM)
#undef SPU_INSN_ENUM
    SPU_INSN_KIND_COUNT
};
static_assert(SPU_INSN_KIND_COUNT == 200);

// Fields of one word; which of them an instruction uses depends on its form.
struct SpuDecodedInsn {
    uint32_t kind;
    uint8_t r0;  // w & 0x7F: RT, or RC of the four-register form
    uint8_t r1;  // RA
    uint8_t r2;  // RB
    uint8_t r3;  // RT of the four-register form
    uint8_t channel;
    int32_t imm;
    uint32_t target;  // local-store address of branches, and of loads and stores with an address
};

// Decodes `word` found at `pc`; only relative addresses depend on `pc`.
void spu_interp_decode(uint32_t word, uint32_t pc, SpuDecodedInsn* out);
// The mnemonic of `kind`: ".word" for 0, "?" past the last kind.
const char* spu_insn_text(uint32_t kind);
