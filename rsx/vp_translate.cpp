/*
 * Turns vertex-program microcode into the text of one HLSL vertex shader, written front to back
 * into the caller's buffer. A first pass finds where blocks start and whether the program
 * branches, since that decides if the header opens a dispatch loop around the body. Instructions
 * are then decoded one by one, their operands are put into expression templates, and the results
 * are written under mask and condition. A branching program becomes a run of if (_pc == n) blocks
 * inside that loop, with -1 as the end. VpTranslation carries the block table and the body text
 * between these steps.
 */
#include "rsx/vp_translate.h"

#include <array>
#include <string_view>

#include "rsx/shader_text.h"
#include "rsx/shader_types.h"
#include "rsx/vp_decode.h"

namespace {

// Read at the start of each shader_vp_to_hlsl call and not reset afterwards, so a value set for
// one program also applies to the next one on this thread.
thread_local uint32_t t_start_slot = 0;

constexpr char kVpLetters[] = "xyzw";
constexpr uint32_t kNoTemp = 63, kNoOutput = 31, kTempCount = 32;

struct VpTranslation {
    ShaderText body;
    uint32_t vtex_mask;
    uint32_t start;
    bool branches;
    bool block_open = false;
    uint32_t count = 0; // instructions the program has: up to the end bit or the length
    // pc opens a block: a branch target or fall-through point within the leader scan, or any
    // instruction after a branch. Covers every pc a 10-bit target can name.
    bool block_start[kVpTargetSlots] = {};
};

// With start 100, target 130 becomes 30. A target below start, such as 20, is kept as it is,
// because the subtraction would wrap to a huge unsigned value.
uint32_t rebase(uint32_t target, uint32_t start) {
    return target >= start ? target - start : target;
}

uint32_t scalar_opcode(const uint32_t* words, uint32_t pc) {
    return (words[4 * pc + 1] >> 27) & 31;
}

// Marks where blocks start and counts the instructions; returns whether the program branches.
bool find_blocks(VpTranslation& t, const uint32_t* words, uint32_t length) {
    t.count = shader_vp_length(words, length);
    // Without an end bit the whole buffer is the program: 40 bytes give two instructions, and the
    // odd 8 bytes are ignored.
    if (t.count == 0) t.count = length / 16;
    bool any = false;
    t.block_start[0] = true;
    for (uint32_t pc = 0; pc < kVpLeaderSlots && pc < t.count; pc++) {
        const uint32_t op = scalar_opcode(words, pc);
        if (!vp_is_branch(op)) continue;
        any = true;
        VpInstr in;
        vp_decode(words + 4 * pc, in);
        const uint32_t target = rebase(in.branch_target, t.start);
        if (target < kVpLeaderSlots) t.block_start[target] = true;
        // The not-taken path, and the return point of a call, need a block of their own. For pc
        // 511 this is entry 512, still inside the table.
        t.block_start[pc + 1] = true;
    }
    // Looks back one instruction, so entry 512 gets the same value the first loop gave it.
    // Branches seen here do not change the result: a program whose first branch is at 600 is
    // written as straight-line text.
    for (uint32_t pc = kVpLeaderSlots; pc < kVpTargetSlots && pc < t.count; pc++)
        t.block_start[pc] = vp_is_branch(scalar_opcode(words, pc - 1));
    return any;
}

// The pc a transfer goes to: -1 (the program ends) past the last instruction or where no block
// starts, so that the state machine never spins on a pc it has no block for.
int transfer_pc(const VpTranslation& t, uint32_t pc) {
    // With ten instructions, pc 10 gives -1. From 1024 on there is no table to ask, so a pc inside
    // the program is accepted; enter_instruction opens a block there after a branch.
    return pc < t.count && (pc >= kVpTargetSlots || t.block_start[pc]) ? int(pc) : -1;
}

std::string_view vp_mask_letters(uint32_t mask, char out[5]) {
    int n = 0;
    for (int c = 0; c < 4; c++)
        if (mask & (1u << c)) out[n++] = kVpLetters[c];
    out[n] = 0;
    return {out, size_t(n)};
}

// Writes the operand text; returns its end. Operand texts stay below 64 bytes.
char* source_text(const VpInstr& in, const VpSource& s, char* p) {
    if (s.negate) *p++ = '-';
    p = shader_cat(p, s.abs ? "abs(" : "(");
    switch (s.type) {
    case VP_SRC_INPUT:
        p = shader_cat(shader_cat_u(shader_cat(p, "v["), in.input), "]");
        break;
    case VP_SRC_CONST:
        // The generated code wraps the index to 0-511, as the address is known only when the
        // shader runs. Constant 510 with a0.x = 3 reads vp_c[1]; constant 5 with a0.x = -2 reads
        // vp_c[3], since unsigned arithmetic wraps.
        if (in.relative) {
            p = shader_cat_u(shader_cat(p, "vp_c[("), in.constant);
            p = shader_cat_u(shader_cat(p, "u + a"), in.addr_reg);
            *p++ = '.';
            *p++ = kVpLetters[in.addr_comp];
            p = shader_cat(p, ") & 511u]");
        } else {
            p = shader_cat(shader_cat_u(shader_cat(p, "vp_c["), in.constant & 511), "]");
        }
        break;
    default:
        p = shader_cat(shader_cat_u(shader_cat(p, "r["), s.temp), "]");
        break; // type 0 is undefined: a temporary
    }
    *p++ = ')';
    *p++ = '.';
    // All four letters are written even for the identity order, which keeps the operand a float4.
    // The forms rely on that when they append .x, .y or .w to it.
    for (int c = 0; c < 4; c++)
        *p++ = kVpLetters[s.swizzle[c]];
    *p = 0;
    return p;
}

// A destination register: o[n], r[n] or cc[n].
struct VpRegister {
    const char* file;
    uint32_t index;
};

// `cc` names the condition register the writes test: cc[n], or its copy taken before the
// instruction wrote it.
void write_destination(VpTranslation& t, const VpInstr& in, std::string_view cc, VpRegister reg,
                       uint32_t mask) {
    char letters[5];
    const std::string_view m = vp_mask_letters(mask, letters);
    // Condition 7 is true for every component, so one masked assignment will do: mask 5 into r[2]
    // gives r[2].xz = _v.xz. Conditions 0 and 7 must be dealt with before the loop, because
    // vp_cond_operator has no operator for them.
    if (!in.cond_test || in.cond == 7) {
        shader_text_cat(t.body, "        ", reg.file, "[", reg.index, "].", m, " = _v.", m, ";\n");
        return;
    }
    if (in.cond == 0) return;
    // Each component has its own test, picked by the condition swizzle. With cond_swizzle[2] = 1,
    // the write to z depends on the y component of the condition register.
    for (int c = 0; c < 4; c++)
        if (mask & (1u << c))
            shader_text_cat(t.body, "        if (", cc, ".", kVpLetters[in.cond_swizzle[c]], " ",
                            vp_cond_operator(in.cond), " 0.0) ", reg.file, "[", reg.index, "].", kVpLetters[c],
                            " = _v.", kVpLetters[c], ";\n");
}

// Forms of the two units' opcodes; their operands: 0-2 the sources, 3 the vertex texture unit.

constexpr std::array<ShaderForm, 32> make_vector_forms() {
    // Opcodes without an entry keep a null form, for which fill_expression returns false. ARL is
    // one of them: it writes an address register, and translate_instruction handles it apart.
    std::array<ShaderForm, 32> f{};
    f[VP_VEC_MOV] = {"%s", "0"};
    f[VP_VEC_MUL] = {"vp_mul((%s),(%s))", "01"};
    f[VP_VEC_ADD] = {"(%s)+(%s)", "02"};
    f[VP_VEC_MAD] = {"vp_mul((%s),(%s))+(%s)", "012"};
    f[VP_VEC_DP3] = {"vp_dot3((%s),(%s))", "01"};
    f[VP_VEC_DP4] = {"vp_dot4((%s),(%s))", "01"};
    // Source 1 appears twice: its xyz go into the dot product and its w is added, as if source 0
    // had a w of 1.
    f[VP_VEC_DPH] = {"(vp_dot3((%s),(%s))+(%s).w)", "011"};
    f[VP_VEC_DST] = {"float4(1,(%s).y*(%s).y,(%s).z,(%s).w)", "0101"};
    f[VP_VEC_MIN] = {"min((%s),(%s))", "01"};
    f[VP_VEC_MAX] = {"max((%s),(%s))", "01"};
    f[VP_VEC_SLT] = {"(float4)((%s)<(%s))", "01"};
    f[VP_VEC_SGE] = {"(float4)((%s)>=(%s))", "01"};
    f[VP_VEC_SEQ] = {"(float4)((%s)==(%s))", "01"};
    f[VP_VEC_SGT] = {"(float4)((%s)>(%s))", "01"};
    f[VP_VEC_SLE] = {"(float4)((%s)<=(%s))", "01"};
    f[VP_VEC_SNE] = {"(float4)((%s)!=(%s))", "01"};
    f[VP_VEC_FRC] = {"frac(%s)", "0"};
    f[VP_VEC_FLR] = {"floor(%s)", "0"};
    f[VP_VEC_SSG] = {"sign(%s)", "0"};
    f[VP_VEC_SFL] = {"(float4)0", ""};
    f[VP_VEC_STR] = {"float4(1,1,1,1)", ""};
    f[VP_VEC_TXL] = {"rsx_vtex%s.SampleLevel(rsx_vsamp%s, (%s).xy, 0.0)", "330"};
    return f;
}
constexpr std::array<ShaderForm, 32> kVectorForms = make_vector_forms();
constexpr ShaderForm kNoVertexTexture = {"float4(0,0,0,0)", ""};
constexpr ShaderForm kSource0 = {"%s", "0"};

constexpr std::array<ShaderForm, 32> make_scalar_forms() {
    std::array<ShaderForm, 32> f{};
    f[VP_SCA_MOV] = {"%s", "2"};
    f[VP_SCA_RCP] = {"(1.0/(%s).x)", "2"};
    f[VP_SCA_RCC] = {"clamp(1.0/(%s).x, 5.42101e-20, 1.884467e19)", "2"};
    // The magnitude is held at 1e-10 or more, so that 0 gives about 100000 and not infinity. LOG
    // has the same floor and gives about -33.2 for 0.
    f[VP_SCA_RSQ] = {"rsqrt(max(abs((%s).x), 1e-10))", "2"};
    f[VP_SCA_EXP] = {"exp2((%s).x)", "2"};
    f[VP_SCA_EX2] = f[VP_SCA_EXP];
    f[VP_SCA_LOG] = {"log2(max(abs((%s).x), 1e-10))", "2"};
    f[VP_SCA_LG2] = f[VP_SCA_LOG];
    // For x = 0.5, y = 0.5, w = 2 the result is (1, 0.5, 0.25, 1), z being exp2(2 * log2(0.5)).
    // The floor on y keeps log2 finite, and z is 0 when x is not positive.
    f[VP_SCA_LIT] = {"float4(1.0, max((%s).x, 0.0), ((%s).x > 0.0) ? exp2(clamp((%s).w, -127.996, 127.996) * "
                     "log2(max((%s).y, 1e-10))) : 0.0, 1.0)",
                     "2222"};
    f[VP_SCA_SIN] = {"sin((%s).x)", "2"};
    f[VP_SCA_COS] = {"cos((%s).x)", "2"};
    return f;
}
constexpr std::array<ShaderForm, 32> kScalarForms = make_scalar_forms();

// Operand texts of one instruction, built when a form first names them.
struct VpOperands {
    const VpInstr& in;
    // A view stays empty until its text is built, then points into src or unit below. The
    // expressions of both units borrow these texts, so this object has to stay in place while they
    // are in use.
    std::string_view text[4];
    char src[3][64];
    char unit[4];
};

struct VpExpression {
    const char* form = nullptr;
    std::string_view args[4];
};

// Fills x from a form; false for an opcode without one.
bool fill_expression(const ShaderForm& f, VpOperands& o, VpExpression& x) {
    if (!f.form) return false;
    x.form = f.form;
    // Each digit of order supplies the next %s. For 330, slots 0 and 1 get the unit number and
    // slot 2 gets source 0. A text built earlier, also for the other unit, is used again.
    for (int i = 0; f.order[i]; i++) {
        const uint32_t k = uint32_t(f.order[i] - '0');
        if (o.text[k].empty())
            o.text[k] =
                k < 3
                    ? std::string_view(o.src[k], size_t(source_text(o.in, o.in.src[k], o.src[k]) - o.src[k]))
                    : std::string_view(o.unit, size_t(shader_cat_u(o.unit, o.in.tex_unit) - o.unit));
        x.args[i] = o.text[k];
    }
    return true;
}

bool vector_expression(const VpTranslation& t, VpOperands& o, VpExpression& x) {
    const VpInstr& in = o.in;
    // A texture outside vtex_mask has no declaration in the header, and naming it would stop the
    // shader from compiling. Such a fetch yields zero.
    if (in.vec_op == VP_VEC_TXL && !((t.vtex_mask >> in.tex_unit) & 1))
        return fill_expression(kNoVertexTexture, o, x);
    return fill_expression(kVectorForms[in.vec_op & 31], o, x);
}

// "    { float4 _v = (float4)(E); [saturate]"
void open_result(VpTranslation& t, const VpInstr& in, const VpExpression& x) {
    // The cast spreads a scalar such as a dot product over all four components, so that a mask of
    // w alone finds its value in _v.w. The caller closes the brace opened here after its writes,
    // which need _v in scope.
    shader_text_cat(t.body, "    { float4 _v = (float4)(");
    shader_text_form(t.body, x.form, x.args);
    shader_text_cat(t.body, ");", in.saturate ? " _v = saturate(_v);" : "", "\n");
}

// Temporary destinations are six-bit fields over a 32-entry file; the low five bits select the
// register, as they do for temporary sources.
void vector_writes(VpTranslation& t, const VpInstr& in, const char* cc) {
    if (in.out_reg != kNoOutput && in.vec_to_output)
        write_destination(t, in, cc, {"o", in.out_reg & 15}, in.vec_mask);
    // The test for 63 has to look at the full six bits, since 63 % 32 would name register 31.
    if (in.vec_temp != kNoTemp) write_destination(t, in, cc, {"r", in.vec_temp % kTempCount}, in.vec_mask);
    if (in.update_cc) write_destination(t, in, cc, {"cc", in.cc}, in.vec_mask);
}

void scalar_writes(VpTranslation& t, const VpInstr& in, const char* cc) {
    if (in.out_reg != kNoOutput && !in.vec_to_output)
        write_destination(t, in, cc, {"o", in.out_reg & 15}, in.sca_mask);
    if (in.sca_temp != kNoTemp) write_destination(t, in, cc, {"r", in.sca_temp % kTempCount}, in.sca_mask);
}

// Writes the transfer of a branch-class scalar opcode; the caller closes the block.
void branch_transfer(VpTranslation& t, const VpInstr& in, uint32_t pc, const char* cc) {
    const uint32_t target = rebase(in.branch_target, t.start);
    const uint8_t* cs = in.cond_swizzle;
    shader_text_fmt(t.body, "    /* %s pc=%u target=%u cond=%u test=%u swz=%c%c%c%c */\n",
                    shader_vp_scalar_name(in.sca_op), pc, target, in.cond, in.cond_test ? 1 : 0,
                    kVpLetters[cs[0]], kVpLetters[cs[1]], kVpLetters[cs[2]], kVpLetters[cs[3]]);
    // A straight-line program has no state machine to transfer through (a branch past the
    // leader scan's reach): it falls through.
    if (!t.branches) return;
    char cond[40];
    // A branch tests a single component, the first of the condition swizzle, whereas a register
    // write has a test for each component.
    if (in.cond == 0)
        shader_format(cond, sizeof cond, "false");
    else if (in.cond == 7)
        shader_format(cond, sizeof cond, "true");
    else
        shader_format(cond, sizeof cond, "(%s.%c %s 0.0)", cc, kVpLetters[cs[0]], vp_cond_operator(in.cond));
    // Both destinations are settled now and end up as plain numbers in the text. For a branch at
    // pc 5 with target 12 they are 6 and 12, or -1 where the program ends.
    const int next = transfer_pc(t, pc + 1), to = transfer_pc(t, target);
    switch (in.sca_op) {
    case VP_SCA_BRA:
    case VP_SCA_BRI:
        shader_text_fmt(t.body, "        _pc = %s ? %d : %d;\n", cond, to, next);
        break;
    case VP_SCA_CAL:
    case VP_SCA_CLI:
        // The return point is pushed even if it is -1, so returning from a call made by the last
        // instruction ends the program. The min keeps the index inside the eight entries of _cs.
        shader_text_fmt(
            t.body, "        if (%s) { _cs[_csp] = %d; _csp = min(_csp + 1, 7); _pc = %d; } else _pc = %d;\n",
            cond, next, to, next);
        break;
    case VP_SCA_RET:
        shader_text_fmt(
            t.body,
            "        if (%s) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = %d;\n",
            cond, next);
        break;
    default:
        shader_text_fmt(t.body, "        _pc = %d; /* TODO: %s not modelled */\n", next,
                        shader_vp_scalar_name(in.sca_op));
        break;
    }
}

// One instruction. The two units issue together: both read their operands, and the condition
// register, before either writes. When the vector unit writes, the scalar value is taken first
// (`_s`), and when it updates the condition register that this instruction also tests, the tests
// read a copy (`_c`).
void translate_instruction(VpTranslation& t, const VpInstr& in, uint32_t pc) {
    VpOperands o{in, {}, {}, {}};
    VpExpression ve, se;
    const bool vec_on = in.vec_mask && in.vec_op != VP_VEC_NOP;
    const bool sca_on = in.sca_mask && in.sca_op != VP_SCA_NOP;
    const bool arl = vec_on && in.vec_op == VP_VEC_ARL;
    const bool vec_value = vec_on && !arl && vector_expression(t, o, ve);
    const bool sca_value = sca_on && fill_expression(kScalarForms[in.sca_op & 31], o, se);
    const bool branch = vp_is_branch(in.sca_op);
    const bool partial = in.cond != 0 && in.cond != 7;
    // A branch tests the condition register whether or not cond_test is set. In a straight-line
    // program the transfer is left out, and its test with it.
    const bool tests_cc = partial && (in.cond_test || (branch && t.branches));
    // If the vector unit writes r[3] and the scalar unit reads r[3], the scalar operand must be
    // the old value. ARL counts as well, since the scalar source may be a constant indexed by the
    // address register it changes.
    const bool hoist = sca_value && (vec_value || arl);
    // Without the copy, a write to cc.x could change the test for the components after it, and
    // also the tests of the scalar writes and the branch.
    const bool copy_cc = vec_value && in.update_cc && tests_cc;
    char cc_text[8];
    shader_cat(shader_cat_u(shader_cat(cc_text, "cc["), in.cc), "]");
    const char* cc = copy_cc ? "_c" : cc_text;
    if (hoist || copy_cc) {
        shader_text_str(t.body, "    {");
        if (copy_cc) shader_text_cat(t.body, " float4 _c = cc[", in.cc, "];");
        if (hoist) {
            shader_text_str(t.body, " float4 _s = (float4)(");
            shader_text_form(t.body, se.form, se.args);
            shader_text_str(t.body, ");");
            se = VpExpression{"_s", {}};
        }
        shader_text_str(t.body, "\n");
    }
    if (arl) {
        char letters[5];
        const std::string_view m = vp_mask_letters(in.vec_mask, letters);
        VpExpression s0;
        fill_expression(kSource0, o, s0);
        // floor comes before the integer cast because the cast alone cuts towards zero: -1.5 has
        // to become -2, not -1.
        shader_text_cat(t.body, "    { int4 _a = (int4)floor(", s0.args[0], "); a", in.addr_reg, ".", m,
                        " = _a.", m, "; }\n");
    } else if (vec_value) {
        open_result(t, in, ve);
        vector_writes(t, in, cc);
        shader_text_str(t.body, "    }\n");
    } else if (vec_on) {
        shader_text_str(t.body, "    /* TODO: unhandled VP vec op */\n");
    }
    if (sca_value) {
        open_result(t, in, se);
        scalar_writes(t, in, cc);
        shader_text_str(t.body, "    }\n");
    } else if (sca_on) {
        shader_text_str(t.body, "    /* TODO: VP flow-control op skipped */\n");
    }
    // Goes after the writes of both units but before the extra brace closes, since its condition
    // may read _c.
    if (branch) branch_transfer(t, in, pc, cc);
    if (hoist || copy_cc) shader_text_str(t.body, "    }\n");
    if (branch && t.branches) {
        shader_text_str(t.body, "    }\n");
        t.block_open = false;
    }
}

void enter_instruction(VpTranslation& t, uint32_t pc) {
    if (!t.branches) return;
    // Past the table, an instruction after a branch starts a block, so that no instruction runs
    // outside the state machine.
    const bool start = pc < kVpTargetSlots ? t.block_start[pc] : !t.block_open;
    // Flow into a new block hands over through _pc. The blocks stand in ascending order, so this
    // step and a forward branch go on within the same pass of the loop, while a backward branch
    // waits for the next pass.
    if (start && t.block_open) shader_text_fmt(t.body, "        _pc = %d;\n    }\n", int(pc));
    if (start || !t.block_open) {
        shader_text_fmt(t.body, "    if (_pc == %d) {\n", int(pc));
        t.block_open = true;
    }
}

uint32_t translate_body(VpTranslation& t, const uint32_t* words, uint32_t length) {
    uint32_t count = 0;
    // The length is in bytes, and the 64-bit product keeps the bound right for large pc values.
    for (uint32_t pc = 0; uint64_t(pc) * 16 + 16 <= length && t.body.ok; pc++) {
        VpInstr in;
        vp_decode(words + 4 * pc, in);
        enter_instruction(t, pc);
        count++;
        translate_instruction(t, in, pc);
        if (in.end) break;
    }
    // A program that ends inside a block has to say so; otherwise _pc would still name that block
    // and the loop would run it again.
    if (t.block_open) shader_text_str(t.body, "        _pc = -1;\n    }\n");
    return count;
}

void write_inputs(ShaderText& o, bool input_mode, uint32_t input_mask) {
    if (!input_mode) {
        shader_text_str(o, "struct VSInput {\n"
                           "    float4 a0:ATTR0;  float4 a1:ATTR1;  float4 a2:ATTR2;  float4 a3:ATTR3;\n"
                           "    float4 a4:ATTR4;  float4 a5:ATTR5;  float4 a6:ATTR6;  float4 a7:ATTR7;\n"
                           "    float4 a8:ATTR8;  float4 a9:ATTR9;  float4 a10:ATTR10; float4 a11:ATTR11;\n"
                           "    float4 a12:ATTR12; float4 a13:ATTR13; float4 a14:ATTR14; float4 a15:ATTR15;\n"
                           "};\n");
        return;
    }
    shader_text_str(o, "struct VSInput {\n");
    if ((input_mask & 0xFFFF) == 0) shader_text_str(o, "    uint vertex_id:SV_VertexID;\n");
    for (uint32_t i = 0; i < 16; i++)
        if ((input_mask >> i) & 1) shader_text_fmt(o, "    float4 a%u:ATTR%u;\n", i, i);
    shader_text_str(o, "};\n");
}

void write_declarations(ShaderText& o, uint32_t vtex_mask) {
    shader_text_str(
        o, "struct VSOutput {\n"
           "    float4 pos:SV_Position; float4 col0:COLOR0; float4 col1:COLOR1; float4 fog:FOG;\n"
           "    float4 t0:TEXCOORD0; float4 t1:TEXCOORD1; float4 t2:TEXCOORD2; float4 t3:TEXCOORD3;\n"
           "    float4 t4:TEXCOORD4; float4 t5:TEXCOORD5; float4 t6:TEXCOORD6; float4 t7:TEXCOORD7;\n"
           "};\n"
           "cbuffer VPConst : register(b0) {\n    float4 vp_c[512];\n    float4 vp_posscale;\n"
           "    float4 vp_posoffset;\n};\n"
           // Multiplication where zero times anything (even infinity) is zero.
           "float vp_mul1(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }\n"
           "float4 vp_mul(float4 a, float4 b) {\n"
           "    return float4(vp_mul1(a.x, b.x), vp_mul1(a.y, b.y), vp_mul1(a.z, b.z), vp_mul1(a.w, b.w));\n"
           "}\n"
           "float vp_dot3(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z; }\n"
           "float vp_dot4(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z + m.w; }\n");
    for (uint32_t i = 0; i < 4; i++)
        if ((vtex_mask >> i) & 1)
            shader_text_fmt(
                o, "Texture2D rsx_vtex%u : register(t%u);\nSamplerState rsx_vsamp%u : register(s%u);\n", i,
                16 + i, i, i);
}

void write_main_prologue(ShaderText& o, bool input_mode, uint32_t input_mask, bool branches) {
    shader_text_str(o, "VSOutput main(VSInput input) {\n");
    if (!input_mode) {
        shader_text_str(o, "    float4 v[16];\n"
                           "    v[0]=input.a0; v[1]=input.a1; v[2]=input.a2; v[3]=input.a3;\n"
                           "    v[4]=input.a4; v[5]=input.a5; v[6]=input.a6; v[7]=input.a7;\n"
                           "    v[8]=input.a8; v[9]=input.a9; v[10]=input.a10; v[11]=input.a11;\n"
                           "    v[12]=input.a12; v[13]=input.a13; v[14]=input.a14; v[15]=input.a15;\n");
    } else {
        // Attributes left out of the mask read as (0,0,0,1). The defaults come first, so the
        // assignments below replace them only for declared ones.
        shader_text_str(o,
                        "    float4 v[16];\n    [unroll] for (int _k=0;_k<16;_k++) v[_k]=float4(0,0,0,1);\n");
        for (uint32_t i = 0; i < 16; i++)
            if ((input_mask >> i) & 1) shader_text_fmt(o, "    v[%u]=input.a%u;\n", i, i);
    }
    shader_text_str(o, "    float4 r[32]; float4 o[16];\n"
                       "    [unroll] for (int _i=0;_i<32;_i++) r[_i]=(float4)0;\n"
                       "    [unroll] for (int _j=0;_j<16;_j++) o[_j]=float4(0,0,0,1);\n"
                       "    int4 a0 = (int4)0; int4 a1 = (int4)0;\n"
                       "    float4 cc[2]; cc[0] = (float4)0; cc[1] = (float4)0;\n");
    // The pass limit bounds a program that loops without end; it then leaves with whatever o holds
    // at that point.
    if (branches)
        shader_text_str(o, "    int _pc = 0; int _cs[8]; int _csp = 0;\n"
                           "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n");
}

void write_epilogue(ShaderText& o, bool branches) {
    if (branches) shader_text_str(o, "    }\n");
    // The offset is multiplied by w so that it survives the later division by w. With x = 2, w =
    // 4, scale 0.5 and offset 0.25, x becomes 2, and 2 / 4 = 0.5 equals (2 / 4) * 0.5 + 0.25.
    shader_text_str(o, "    VSOutput Out;\n"
                       "    float4 _p = o[0];\n"
                       "    Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);\n"
                       "    Out.col0 = o[1]; Out.col1 = o[2]; Out.fog = o[5].xxxx;\n"
                       "    Out.t0 = o[7]; Out.t1 = o[8]; Out.t2 = o[9]; Out.t3 = o[10];\n"
                       "    Out.t4 = o[11]; Out.t5 = o[12]; Out.t6 = o[13]; Out.t7 = o[14];\n"
                       "    return Out;\n}\n");
}

} // namespace

void shader_vp_set_start(uint32_t start) {
    t_start_slot = start;
}

uint32_t shader_vp_to_hlsl(const uint32_t* words, uint32_t length, uint32_t vtex_mask, bool input_mode,
                           uint32_t input_mask, char* out, uint32_t capacity) {
    if (!words || !out || capacity <= 255) return kShaderFail;
    VpTranslation t;
    t.vtex_mask = vtex_mask & 15;
    t.start = t_start_slot;
    t.branches = find_blocks(t, words, length);

    // The header does not depend on the body, so the body is written in place behind it.
    ShaderText o = shader_text_begin(out, capacity);
    write_inputs(o, input_mode, input_mask);
    write_declarations(o, t.vtex_mask);
    write_main_prologue(o, input_mode, input_mask, t.branches);
    if (!o.ok) return kShaderFail;
    const uint32_t room = capacity - o.len;
    t.body = shader_text_begin(out + o.len, room < kVpMaxBodyBytes ? room : kVpMaxBodyBytes);
    const uint32_t count = translate_body(t, words, length);
    if (!t.body.ok) return kShaderFail;
    // The length has to include the body before the epilogue is appended, or the epilogue would
    // overwrite it.
    o.len += t.body.len;
    write_epilogue(o, t.branches);
    return o.ok ? count : kShaderFail;
}

uint32_t shader_vp_to_hlsl_basic(const uint32_t* words, uint32_t length, char* out, uint32_t capacity) {
    return shader_vp_to_hlsl(words, length, 0, false, 0, out, capacity);
}

uint32_t shader_vp_to_hlsl_at(const uint32_t* words, uint32_t length, uint32_t vtex_mask, char* out,
                              uint32_t capacity) {
    return shader_vp_to_hlsl(words, length, vtex_mask, false, 0, out, capacity);
}

uint32_t shader_vp_to_hlsl_inputs(const uint32_t* words, uint32_t length, uint32_t vtex_mask,
                                  uint32_t enabled_attrs, char* out, uint32_t capacity) {
    uint64_t m = 0;
    uint32_t mask = 0xFFFF;
    // If attributes 0 and 3 are read (mask 9) and enabled_attrs is 15, only those two are
    // declared. With enabled_attrs 1, attribute 3 is not enabled and all sixteen are declared, as
    // they are when the set is inexact or there is no end bit.
    if (shader_vp_input_mask(words, length, &m) >= 0 && (m >> 32) & 1) {
        const uint32_t used = uint32_t(m & 0xFFFF);
        if ((used & ~enabled_attrs) == 0) mask = used;
    }
    return shader_vp_to_hlsl(words, length, vtex_mask, true, mask, out, capacity);
}
