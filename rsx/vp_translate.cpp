#include "rsx/vp_translate.h"

#include "rsx/shader_text.h"
#include "rsx/shader_types.h"
#include "rsx/vp_decode.h"

namespace {

thread_local uint32_t t_start_slot = 0;

constexpr char kLetters[] = "xyzw";
constexpr uint32_t kNoTemp = 63, kNoOutput = 31, kTempCount = 32;

struct Translation {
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

uint32_t rebase(uint32_t target, uint32_t start) {
    return target >= start ? target - start : target;
}

uint32_t scalar_opcode(const uint32_t* words, uint32_t pc) {
    return (words[4 * pc + 1] >> 27) & 31;
}

// Marks where blocks start and counts the instructions; returns whether the program branches.
bool find_blocks(Translation& t, const uint32_t* words, uint32_t length) {
    t.count = shader_vp_length(words, length);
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
        t.block_start[pc + 1] = true;
    }
    for (uint32_t pc = kVpLeaderSlots; pc < kVpTargetSlots && pc < t.count; pc++)
        t.block_start[pc] = vp_is_branch(scalar_opcode(words, pc - 1));
    return any;
}

// The pc a transfer goes to: -1 (the program ends) past the last instruction or where no block
// starts, so that the state machine never spins on a pc it has no block for.
int transfer_pc(const Translation& t, uint32_t pc) {
    return pc < t.count && (pc >= kVpTargetSlots || t.block_start[pc]) ? int(pc) : -1;
}

void mask_letters(uint32_t mask, char out[5]) {
    int n = 0;
    for (int c = 0; c < 4; c++)
        if (mask & (1u << c)) out[n++] = kLetters[c];
    out[n] = 0;
}

// Operand texts stay below 64 bytes.
void source_text(const VpInstr& in, const VpSource& s, char* p) {
    if (s.negate) *p++ = '-';
    p = shader_cat(p, s.abs ? "abs(" : "(");
    switch (s.type) {
    case VP_SRC_INPUT:
        p = shader_cat(shader_cat_u(shader_cat(p, "v["), in.input), "]");
        break;
    case VP_SRC_CONST:
        if (in.relative) {
            p = shader_cat_u(shader_cat(p, "vp_c[("), in.constant);
            p = shader_cat_u(shader_cat(p, "u + a"), in.addr_reg);
            *p++ = '.';
            *p++ = kLetters[in.addr_comp];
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
    for (int c = 0; c < 4; c++)
        *p++ = kLetters[s.swizzle[c]];
    *p = 0;
}

// `cc` names the condition register the writes test: cc[n], or its copy taken before the
// instruction wrote it.
void write_destination(Translation& t, const VpInstr& in, const char* cc, const char* reg, uint32_t mask) {
    char m[5];
    mask_letters(mask, m);
    if (!in.cond_test || in.cond == 7) {
        shader_text_fmt(t.body, "        %s.%s = _v.%s;\n", reg, m, m);
        return;
    }
    if (in.cond == 0) return;
    for (int c = 0; c < 4; c++)
        if (mask & (1u << c))
            shader_text_fmt(t.body, "        if (%s.%c %s 0.0) %s.%c = _v.%c;\n", cc,
                            kLetters[in.cond_swizzle[c]], vp_cond_operator(in.cond), reg, kLetters[c],
                            kLetters[c]);
}

// Temporary destinations are six-bit fields over a 32-entry file; the low five bits select the
// register, as they do for temporary sources.
void temp_name(uint32_t index, char* out, size_t n) {
    shader_format(out, n, "r[%u]", index % kTempCount);
}

void open_result(Translation& t, const VpInstr& in, const char* e) {
    shader_text_fmt(t.body, "    { float4 _v = (float4)(%s);%s\n", e,
                    in.saturate ? " _v = saturate(_v);" : "");
}

bool vector_expression(const Translation& t, const VpInstr& in, const char (*s)[160], char* e, size_t n) {
    switch (in.vec_op) {
    case VP_VEC_MOV:
        shader_format(e, n, "%s", s[0]);
        return true;
    case VP_VEC_MUL:
        shader_format(e, n, "vp_mul((%s),(%s))", s[0], s[1]);
        return true;
    case VP_VEC_ADD:
        shader_format(e, n, "(%s)+(%s)", s[0], s[2]);
        return true;
    case VP_VEC_MAD:
        shader_format(e, n, "vp_mul((%s),(%s))+(%s)", s[0], s[1], s[2]);
        return true;
    case VP_VEC_DP3:
        shader_format(e, n, "vp_dot3((%s),(%s))", s[0], s[1]);
        return true;
    case VP_VEC_DP4:
        shader_format(e, n, "vp_dot4((%s),(%s))", s[0], s[1]);
        return true;
    case VP_VEC_DPH:
        shader_format(e, n, "(vp_dot3((%s),(%s))+(%s).w)", s[0], s[1], s[1]);
        return true;
    case VP_VEC_DST:
        shader_format(e, n, "float4(1,(%s).y*(%s).y,(%s).z,(%s).w)", s[0], s[1], s[0], s[1]);
        return true;
    case VP_VEC_MIN:
        shader_format(e, n, "min((%s),(%s))", s[0], s[1]);
        return true;
    case VP_VEC_MAX:
        shader_format(e, n, "max((%s),(%s))", s[0], s[1]);
        return true;
    case VP_VEC_SLT:
        shader_format(e, n, "(float4)((%s)<(%s))", s[0], s[1]);
        return true;
    case VP_VEC_SGE:
        shader_format(e, n, "(float4)((%s)>=(%s))", s[0], s[1]);
        return true;
    case VP_VEC_SEQ:
        shader_format(e, n, "(float4)((%s)==(%s))", s[0], s[1]);
        return true;
    case VP_VEC_SGT:
        shader_format(e, n, "(float4)((%s)>(%s))", s[0], s[1]);
        return true;
    case VP_VEC_SLE:
        shader_format(e, n, "(float4)((%s)<=(%s))", s[0], s[1]);
        return true;
    case VP_VEC_SNE:
        shader_format(e, n, "(float4)((%s)!=(%s))", s[0], s[1]);
        return true;
    case VP_VEC_FRC:
        shader_format(e, n, "frac(%s)", s[0]);
        return true;
    case VP_VEC_FLR:
        shader_format(e, n, "floor(%s)", s[0]);
        return true;
    case VP_VEC_SSG:
        shader_format(e, n, "sign(%s)", s[0]);
        return true;
    case VP_VEC_SFL:
        shader_format(e, n, "(float4)0");
        return true;
    case VP_VEC_STR:
        shader_format(e, n, "float4(1,1,1,1)");
        return true;
    case VP_VEC_TXL:
        if ((t.vtex_mask >> in.tex_unit) & 1)
            shader_format(e, n, "rsx_vtex%u.SampleLevel(rsx_vsamp%u, (%s).xy, 0.0)", in.tex_unit, in.tex_unit,
                          s[0]);
        else
            shader_format(e, n, "float4(0,0,0,0)");
        return true;
    default:
        return false;
    }
}

void vector_writes(Translation& t, const VpInstr& in, const char* cc) {
    char reg[16];
    if (in.out_reg != kNoOutput && in.vec_to_output) {
        shader_format(reg, sizeof reg, "o[%u]", in.out_reg & 15);
        write_destination(t, in, cc, reg, in.vec_mask);
    }
    if (in.vec_temp != kNoTemp) {
        temp_name(in.vec_temp, reg, sizeof reg);
        write_destination(t, in, cc, reg, in.vec_mask);
    }
    if (in.update_cc) {
        shader_format(reg, sizeof reg, "cc[%u]", in.cc);
        write_destination(t, in, cc, reg, in.vec_mask);
    }
}

bool scalar_expression(const VpInstr& in, const char* s, char* e, size_t n) {
    switch (in.sca_op) {
    case VP_SCA_MOV:
        shader_format(e, n, "%s", s);
        return true;
    case VP_SCA_RCP:
        shader_format(e, n, "(1.0/(%s).x)", s);
        return true;
    case VP_SCA_RCC:
        shader_format(e, n, "clamp(1.0/(%s).x, 5.42101e-20, 1.884467e19)", s);
        return true;
    case VP_SCA_RSQ:
        shader_format(e, n, "rsqrt(max(abs((%s).x), 1e-10))", s);
        return true;
    case VP_SCA_EXP:
    case VP_SCA_EX2:
        shader_format(e, n, "exp2((%s).x)", s);
        return true;
    case VP_SCA_LOG:
    case VP_SCA_LG2:
        shader_format(e, n, "log2(max(abs((%s).x), 1e-10))", s);
        return true;
    case VP_SCA_LIT:
        shader_format(
            e, n,
            "float4(1.0, max((%s).x, 0.0), ((%s).x > 0.0) ? exp2(clamp((%s).w, -127.996, 127.996) * "
            "log2(max((%s).y, 1e-10))) : 0.0, 1.0)",
            s, s, s, s);
        return true;
    case VP_SCA_SIN:
        shader_format(e, n, "sin((%s).x)", s);
        return true;
    case VP_SCA_COS:
        shader_format(e, n, "cos((%s).x)", s);
        return true;
    default:
        return false;
    }
}

void scalar_writes(Translation& t, const VpInstr& in, const char* cc) {
    char reg[16];
    if (in.out_reg != kNoOutput && !in.vec_to_output) {
        shader_format(reg, sizeof reg, "o[%u]", in.out_reg & 15);
        write_destination(t, in, cc, reg, in.sca_mask);
    }
    if (in.sca_temp != kNoTemp) {
        temp_name(in.sca_temp, reg, sizeof reg);
        write_destination(t, in, cc, reg, in.sca_mask);
    }
}

// Writes the transfer of a branch-class scalar opcode; the caller closes the block.
void branch_transfer(Translation& t, const VpInstr& in, uint32_t pc, const char* cc) {
    const uint32_t target = rebase(in.branch_target, t.start);
    const uint8_t* cs = in.cond_swizzle;
    shader_text_fmt(t.body, "    /* %s pc=%u target=%u cond=%u test=%u swz=%c%c%c%c */\n",
                    shader_vp_scalar_name(in.sca_op), pc, target, in.cond, in.cond_test ? 1 : 0,
                    kLetters[cs[0]], kLetters[cs[1]], kLetters[cs[2]], kLetters[cs[3]]);
    // A straight-line program has no state machine to transfer through (a branch past the
    // leader scan's reach): it falls through.
    if (!t.branches) return;
    char cond[40];
    if (in.cond == 0)
        shader_format(cond, sizeof cond, "false");
    else if (in.cond == 7)
        shader_format(cond, sizeof cond, "true");
    else
        shader_format(cond, sizeof cond, "(%s.%c %s 0.0)", cc, kLetters[cs[0]], vp_cond_operator(in.cond));
    const int next = transfer_pc(t, pc + 1), to = transfer_pc(t, target);
    switch (in.sca_op) {
    case VP_SCA_BRA:
    case VP_SCA_BRI:
        shader_text_fmt(t.body, "        _pc = %s ? %d : %d;\n", cond, to, next);
        break;
    case VP_SCA_CAL:
    case VP_SCA_CLI:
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
void translate_instruction(Translation& t, const VpInstr& in, uint32_t pc, const char (*s)[160]) {
    const bool vec_on = in.vec_mask && in.vec_op != VP_VEC_NOP;
    const bool sca_on = in.sca_mask && in.sca_op != VP_SCA_NOP;
    const bool arl = vec_on && in.vec_op == VP_VEC_ARL;
    char ve[1024], se[1024];
    const bool vec_value = vec_on && !arl && vector_expression(t, in, s, ve, sizeof ve);
    const bool sca_value = sca_on && scalar_expression(in, s[2], se, sizeof se);
    const bool branch = vp_is_branch(in.sca_op);
    const bool partial = in.cond != 0 && in.cond != 7;
    const bool tests_cc = partial && (in.cond_test || (branch && t.branches));
    const bool hoist = sca_value && (vec_value || arl);
    const bool copy_cc = vec_value && in.update_cc && tests_cc;
    char cc[8];
    shader_format(cc, sizeof cc, copy_cc ? "_c" : "cc[%u]", in.cc);
    if (hoist || copy_cc) {
        shader_text_str(t.body, "    {");
        if (copy_cc) shader_text_fmt(t.body, " float4 _c = cc[%u];", in.cc);
        if (hoist) shader_text_fmt(t.body, " float4 _s = (float4)(%s);", se);
        shader_text_str(t.body, "\n");
    }
    if (arl) {
        char m[5];
        mask_letters(in.vec_mask, m);
        shader_text_fmt(t.body, "    { int4 _a = (int4)floor(%s); a%u.%s = _a.%s; }\n", s[0], in.addr_reg, m,
                        m);
    } else if (vec_value) {
        open_result(t, in, ve);
        vector_writes(t, in, cc);
        shader_text_str(t.body, "    }\n");
    } else if (vec_on) {
        shader_text_str(t.body, "    /* TODO: unhandled VP vec op */\n");
    }
    if (sca_value) {
        open_result(t, in, hoist ? "_s" : se);
        scalar_writes(t, in, cc);
        shader_text_str(t.body, "    }\n");
    } else if (sca_on) {
        shader_text_str(t.body, "    /* TODO: VP flow-control op skipped */\n");
    }
    if (branch) branch_transfer(t, in, pc, cc);
    if (hoist || copy_cc) shader_text_str(t.body, "    }\n");
    if (branch && t.branches) {
        shader_text_str(t.body, "    }\n");
        t.block_open = false;
    }
}

void enter_instruction(Translation& t, uint32_t pc) {
    if (!t.branches) return;
    // Past the table, an instruction after a branch starts a block, so that no instruction runs
    // outside the state machine.
    const bool start = pc < kVpTargetSlots ? t.block_start[pc] : !t.block_open;
    if (start && t.block_open) shader_text_fmt(t.body, "        _pc = %d;\n    }\n", int(pc));
    if (start || !t.block_open) {
        shader_text_fmt(t.body, "    if (_pc == %d) {\n", int(pc));
        t.block_open = true;
    }
}

uint32_t translate_body(Translation& t, const uint32_t* words, uint32_t length) {
    uint32_t count = 0;
    for (uint32_t pc = 0; uint64_t(pc) * 16 + 16 <= length && t.body.ok; pc++) {
        VpInstr in;
        vp_decode(words + 4 * pc, in);
        enter_instruction(t, pc);
        count++;
        char s[3][160];
        for (int i = 0; i < 3; i++)
            source_text(in, in.src[i], s[i]);
        translate_instruction(t, in, pc, s);
        if (in.end) break;
    }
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
    if (branches)
        shader_text_str(o, "    int _pc = 0; int _cs[8]; int _csp = 0;\n"
                           "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n");
}

void write_epilogue(ShaderText& o, bool branches) {
    if (branches) shader_text_str(o, "    }\n");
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
    Translation t;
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
    if (shader_vp_input_mask(words, length, &m) >= 0 && (m >> 32) & 1) {
        const uint32_t used = uint32_t(m & 0xFFFF);
        if ((used & ~enabled_attrs) == 0) mask = used;
    }
    return shader_vp_to_hlsl(words, length, vtex_mask, true, mask, out, capacity);
}
