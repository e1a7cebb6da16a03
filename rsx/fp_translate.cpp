/*
 * Translates fragment-program microcode into HLSL text in the caller's buffer. The body is written
 * first, at the start of the buffer, because the header depends on which colour outputs the body
 * turned out to write; the body is then moved up and the header copied in front. For each
 * instruction, translate_body closes the flow-control blocks that end there, decodes it, and hands
 * it to the first-page (value) or second-page (flow) writer. A Translation carries the block
 * stack, constant index and written outputs between these steps. The exact spelling of samples,
 * returns and main matters, as the text patches search for it.
 */
#include "rsx/fp_translate.h"

#include <array>
#include <cstring>
#include <string_view>

#include "rsx/fp_decode.h"
#include "rsx/shader_text.h"
#include "rsx/shader_types.h"

namespace {

constexpr uint32_t kMaxBlocks = 32;
constexpr uint32_t kHeaderCapacity = 2048;
// Marks a block without an else branch, or one whose else has already been printed.
constexpr uint32_t kNoOffset = 0xFFFFFFFFu;
constexpr char kLetters[] = "xyzw";

const char* const kInputNames[12] = {
    "input.position", "input.col0", "input.col1", "input.fog", "input.tc0", "input.tc1",
    "input.tc2",      "input.tc3",  "input.tc4",  "input.tc5", "input.tc6", "input.tc7",
};
// Used only with uniform constants, because fp_alpha is declared only in that header. Its y and z
// scale and shift the vertical position.
const char kWindowPosition[] =
    "float4(input.position.x, input.position.y * fp_alpha.y + fp_alpha.z, input.position.zw)";
// Indexed by the three-bit scale field: 1 to 3 multiply, 5 to 7 divide, and 0 and 4 leave the
// value alone.
constexpr std::string_view kScaleSuffix[8] = {"", " * 2.0", " * 4.0", " * 8.0",
                                              "", " / 2.0", " / 4.0", " / 8.0"};

// Colour output slot of a destination register, or -1: r0, r2, r3, r4 and h0, h4, h6, h8.
const uint8_t kOutputRegister[2][4] = {{0, 2, 3, 4}, {0, 4, 6, 8}};

// An open if or loop. Both offsets are in bytes from the start of the program, directly comparable
// with the translation offset.
struct Block {
    uint32_t end;
    uint32_t else_offset;
    bool loop;
};

// State of one translation. loops_open is the number of loops among the open blocks, and
// constant_index is the number of instructions with a constant seen so far, kept in both constant
// modes.
struct Translation {
    ShaderText body;
    uint32_t cube_mask;
    bool uniform_constants;
    Block blocks[kMaxBlocks];
    uint32_t depth = 0;
    uint32_t loops_open = 0;
    int loop_number = 0;
    uint32_t constant_index = 0;
    uint32_t outputs_written[2] = {0, 0}; // [r, h]: bit j for colour output j
};

// Mask 11 (binary 1011) gives "xyw". The view points into `out`, which must outlive it.
std::string_view mask_letters(uint32_t mask, char out[5]) {
    int n = 0;
    for (int c = 0; c < 4; c++)
        if (mask & (1u << c)) out[n++] = kLetters[c];
    out[n] = 0;
    return {out, size_t(n)};
}

void swizzle_letters(const uint8_t swz[4], char out[5]) {
    for (int c = 0; c < 4; c++)
        out[c] = kLetters[swz[c]];
    out[4] = 0;
}

// Appends the bare register, before swizzle and modifiers. An input index of 12 or more reads as
// zero, and so does a literal constant when the caller passes null because its bytes run past the
// length.
char* register_text(const Translation& t, const FpSource& s, const float* constant, char* p) {
    switch (s.type) {
    case FP_SRC_INPUT:
        if (s.index == 0 && t.uniform_constants) return shader_cat(p, kWindowPosition);
        return shader_cat(p, s.index < 12 ? kInputNames[s.index] : "float4(0,0,0,0)");
    case FP_SRC_CONST:
        if (t.uniform_constants)
            return shader_cat(shader_cat_u(shader_cat(p, "fp_constants["), t.constant_index), "]");
        if (!constant) return shader_cat(p, "float4(0,0,0,0)");
        p = shader_cat(p, "float4(");
        for (int c = 0; c < 4; c++) {
            p = shader_cat_float(p, constant[c]);
            *p++ = c < 3 ? ',' : ')';
        }
        *p = 0;
        return p;
    default: // temporaries; type 3 is not defined and reads a temporary too
        return shader_cat(shader_cat_u(shader_cat(p, s.half ? "h[" : "r["), s.index), "]");
    }
}

// Writes the operand text; returns its end.
char* source_text(const Translation& t, const FpSource& s, const float* constant, char* p) {
    // Negation goes outside the absolute value, so a source with both becomes
    // "-(abs((r[3]).xyzw))". The closing parentheses below follow the same conditions in reverse.
    if (s.negate) p = shader_cat(p, "-(");
    if (s.abs) p = shader_cat(p, "abs(");
    *p++ = '(';
    p = register_text(t, s, constant, p);
    *p++ = ')';
    *p++ = '.';
    for (int c = 0; c < 4; c++)
        *p++ = kLetters[s.swizzle[c]];
    if (s.abs) *p++ = ')';
    if (s.negate) *p++ = ')';
    *p = 0;
    return p;
}

// Forms of the first-page opcodes that produce a value; their operands: 0-2 the sources, 3 the
// texture, 4 the unit, 5 the sampling method, 6 the coordinate swizzle. Texture forms begin with
// the texture.
constexpr std::array<ShaderForm, 64> make_forms() {
    // Entries not set below keep a null form, which is how expression() recognises an opcode
    // without a value. Each digit of the order string feeds one %s, so the two must agree in
    // number; at most six fit FpExpression::args.
    std::array<ShaderForm, 64> f{};
    f[FP_MOV] = {"%s", "0"};
    f[FP_MUL] = {"(%s) * (%s)", "01"};
    f[FP_ADD] = {"(%s) + (%s)", "01"};
    f[FP_MAD] = {"(%s) * (%s) + (%s)", "012"};
    f[FP_DP3] = {"dot((%s).xyz, (%s).xyz)", "01"};
    f[FP_DP4] = {"dot((%s), (%s))", "01"};
    f[FP_DP2] = {"dot((%s).xy, (%s).xy)", "01"};
    f[FP_MIN] = {"min((%s), (%s))", "01"};
    f[FP_MAX] = {"max((%s), (%s))", "01"};
    f[FP_SLT] = {"(float4)((%s) <  (%s))", "01"};
    f[FP_SGE] = {"(float4)((%s) >= (%s))", "01"};
    f[FP_SLE] = {"(float4)((%s) <= (%s))", "01"};
    f[FP_SGT] = {"(float4)((%s) >  (%s))", "01"};
    f[FP_SNE] = {"(float4)((%s) != (%s))", "01"};
    f[FP_SEQ] = {"(float4)((%s) == (%s))", "01"};
    f[FP_FRC] = {"frac(%s)", "0"};
    f[FP_FLR] = {"floor(%s)", "0"};
    f[FP_RCP] = {"(1.0 / (%s).x)", "0"};
    f[FP_RSQ] = {"rsqrt(abs((%s).x))", "0"};
    f[FP_EX2] = {"exp2((%s).x)", "0"};
    f[FP_LG2] = {"log2((%s).x)", "0"};
    f[FP_COS] = {"cos((%s).x)", "0"};
    f[FP_SIN] = {"sin((%s).x)", "0"};
    f[FP_POW] = {"pow((%s).x, (%s).x)", "01"};
    f[FP_NRM] = {"float4(normalize((%s).xyz), 1.0)", "0"};
    f[FP_DIV] = {"(%s) / (%s).x", "01"};
    // The operands run backwards: source 0 is the blend weight, source 2 the value at weight 0 and
    // source 1 the value at weight 1.
    f[FP_LRP] = {"lerp((%s), (%s), (%s))", "210"};
    f[FP_DIVSQ] = {"(abs(%s) > 0.0 ? (%s) / sqrt(abs((%s).x)) : (float4)0.0)", "001"};
    f[FP_LIF] = {"float4(1.0, (%s).y, (%s).y > 0.0 ? exp2((%s).w) : 0.0, 1.0)", "000"};
    // The shadow, scale and tap patches look for "Sample(rsx_samp[N], " literally, and the shadow
    // patch accepts only "(c).xy" or "(c).xy / (c).w" after it. Changing even the spacing of this
    // form or the next makes those patches miss the call or fail.
    f[FP_TEX] = {"%s.Sample(rsx_samp[%s], (%s).%s)", "3406"};
    f[FP_TXP] = {"%s.Sample(rsx_samp[%s], (%s).xy / (%s).w)", "3400"};
    f[FP_TXL] = {"%s.%s(rsx_samp[%s], (%s).%s, (%s).x)", "354061"};
    // The same text serves both opcodes; the method name, operand 5, tells them apart.
    f[FP_TXB] = f[FP_TXL];
    return f;
}
constexpr std::array<ShaderForm, 64> kForms = make_forms();

// The args are views into this object's own src, texture and unit arrays, or into static text.
// Copying the object would leave the copy's views pointing at the first one, so it is filled in
// place and passed by reference.
struct FpExpression {
    const char* form;
    std::string_view args[6];
    // Operand texts stay below 128 bytes: the longest register text is the window position.
    char src[3][192];
    char texture[16];
    char unit[4];
};

// Fills the expression of a first-page opcode, with the texts of the sources it reads; false
// for opcodes that produce no value.
bool expression(const Translation& t, const FpInstr& in, const float* constant, FpExpression& x) {
    // Flow-control opcodes start at 0x40, just past the table, so the range test has to come
    // before the lookup.
    if (in.opcode >= kForms.size() || !kForms[in.opcode].form) return false;
    const uint32_t unit = in.tex_unit;
    const bool cube = (t.cube_mask >> unit) & 1;
    // A projected sample of a cube unit reads the direction as a plain one does.
    const ShaderForm& f = kForms[in.opcode == FP_TXP && cube ? uint32_t(FP_TEX) : in.opcode];
    std::string_view pool[7] = {
        {}, {}, {}, {}, {}, in.opcode == FP_TXL ? "SampleLevel" : "SampleBias", cube ? "xyz" : "xy"};
    // Renders only the sources the form names, each once. FP_DIVSQ, with order "001", writes
    // source 0 a single time and uses its view twice; an empty view means not yet rendered.
    for (const char* k = f.order; *k; k++) {
        const uint32_t i = uint32_t(*k - '0');
        if (i < 3 && pool[i].empty())
            pool[i] = {x.src[i], size_t(source_text(t, in.src[i], constant, x.src[i]) - x.src[i])};
    }
    if (f.order[0] == '3') {
        // One cube unit is enough to switch every unit from "rsx_tex[3]" to "rsx_tex3".
        // write_header makes the same choice from the same mask, and the two must stay in step.
        const char* end = t.cube_mask
                              ? shader_cat_u(shader_cat(x.texture, "rsx_tex"), unit)
                              : shader_cat(shader_cat_u(shader_cat(x.texture, "rsx_tex["), unit), "]");
        pool[3] = {x.texture, size_t(end - x.texture)};
        pool[4] = {x.unit, size_t(shader_cat_u(x.unit, unit) - x.unit)};
    }
    x.form = f.form;
    for (int i = 0; f.order[i]; i++)
        x.args[i] = pool[f.order[i] - '0'];
    return true;
}

// Records a write to a colour output register; h4, for example, sets bit 1 of the half set.
// Neither the component mask nor the execution condition is considered, so a suppressed write
// counts too.
void note_output(Translation& t, const FpInstr& in) {
    for (uint32_t j = 0; j < 4; j++)
        if (kOutputRegister[in.dst_half][j] == in.dst_index) t.outputs_written[in.dst_half] |= 1u << j;
}

// Evaluates the operation into a local _v and then assigns from it, inside braces so that each
// instruction can reuse the names _v and _p. The condition register, if updated, is written last.
void write_result(Translation& t, const FpInstr& in, const FpExpression& x) {
    if (in.no_dst && !in.set_cc) return;
    ShaderText& b = t.body;
    const char d = in.dst_half ? 'h' : 'r';
    char letters[5], cs[5];
    const std::string_view m = mask_letters(in.mask, letters);
    swizzle_letters(in.cond_swizzle, cs);
    if (!in.no_dst) note_output(t, in);
    // The cast spreads a scalar result such as a dot product over four components. Its parentheses
    // also make the scale apply to the whole expression: without them "(a) + (b) * 2.0" would
    // double only b.
    shader_text_cat(b, "    { float4 _v = (float4)(");
    shader_text_form(b, x.form, x.args);
    shader_text_cat(b, ")", kScaleSuffix[in.scale], ";", in.saturate ? " _v = saturate(_v);" : "");
    // The common case, an unconditional write with no condition update, closes its brace on the
    // same line.
    if (!in.no_dst && !in.set_cc && in.cond == FP_COND_TR) {
        shader_text_cat(b, " ", d, "[", in.dst_index, "].", m, " = _v.", m, "; }\n");
        return;
    }
    shader_text_cat(b, "\n");
    if (in.no_dst) {
        shader_text_cat(b, "      cc", in.cc_update, ".", m, " = _v.", m, ";\n");
    } else {
        // A partial condition is applied per component: _p is 1 where the comparison with zero
        // holds and 0 elsewhere, so the lerp takes _v or keeps the old register value.
        if (in.cond == FP_COND_TR)
            shader_text_cat(b, "      ", d, "[", in.dst_index, "].", m, " = _v.", m, ";\n");
        else if (in.cond == FP_COND_FL)
            shader_text_str(b, "      /* exec_if=none: write suppressed */\n");
        else
            shader_text_cat(b, "      float4 _p = (float4)((cc", in.cc_test, ").", cs, " ",
                            fp_cond_operator(in.cond), " (float4)0.0);\n      ", d, "[", in.dst_index, "].",
                            m, " = lerp(", d, "[", in.dst_index, "].", m, ", _v.", m, ", _p.", m, ");\n");
        // Reads the register back after the write, so components the condition held back pass
        // their old value to the condition register.
        if (in.set_cc)
            shader_text_cat(b, "      cc", in.cc_update, ".", m, " = ", d, "[", in.dst_index, "].", m, ";\n");
    }
    shader_text_str(b, "    }\n");
}

// Discards the pixel if any of the four swizzled condition components passes. The always and never
// conditions are handled first because fp_cond_operator has no operator for them.
void write_kill(Translation& t, const FpInstr& in) {
    if (in.cond == FP_COND_FL) return;
    if (in.cond == FP_COND_TR) {
        shader_text_str(t.body, "    discard;\n");
        return;
    }
    char cs[5];
    swizzle_letters(in.cond_swizzle, cs);
    shader_text_fmt(t.body, "    if (any(cc%u.%s %s (float4)0)) discard;\n", in.cc_test, cs,
                    fp_cond_operator(in.cond));
}

void first_page(Translation& t, const FpInstr& in, const float* constant) {
    switch (in.opcode) {
    case FP_NOP:
    case FP_FENCT:
    case FP_FENCB:
        return;
    case FP_KIL:
        write_kill(t, in);
        return;
    default:
        break;
    }
    FpExpression x;
    // An unknown opcode leaves a comment in the HLSL and translation goes on, so the result can
    // still compile without that operation.
    if (!expression(t, in, constant, x)) {
        shader_text_fmt(t.body, "    /* TODO: unhandled FP opcode %s */\n", shader_fp_opcode_name(in.opcode));
        return;
    }
    write_result(t, in, x);
}

void condition_text(const FpInstr& in, char* out, size_t n) {
    if (in.cond == FP_COND_TR)
        shader_format(out, n, "true");
    else if (in.cond == FP_COND_FL)
        shader_format(out, n, "false");
    else
        shader_format(out, n, "cc%u.%c %s 0.0", in.cc_test, kLetters[in.cond_swizzle[0]],
                      fp_cond_operator(in.cond));
}

// Pushes a block, and the caller must print an opening brace exactly when this returns true, since
// close_blocks_at prints one closing brace per entry. An end at or before the current offset is
// refused because the walk only moves forward and would never reach it.
bool open_block(Translation& t, uint32_t offset, uint32_t end, uint32_t else_offset, bool loop) {
    if (t.depth >= kMaxBlocks || end <= offset) {
        shader_text_str(t.body, "    /* TODO: malformed flow-control op skipped */\n");
        return false;
    }
    // An else that starts at the end offset is empty, so it is dropped.
    t.blocks[t.depth++] = Block{end, else_offset == end ? kNoOffset : else_offset, loop};
    if (loop) t.loops_open++;
    return true;
}

void second_page(Translation& t, const FpInstr& in, uint32_t offset) {
    char cond[32];
    condition_text(in, cond, sizeof cond);
    const uint32_t w2 = in.word[2], w3 = in.word[3];
    switch (in.opcode) {
    case FP_IFE:
        // Branch targets count 4-byte words, so 12 means byte 48. The 32-bit multiplication also
        // drops the page flag in bit 31 of w2: 0x80000008 becomes 0x20.
        if (open_block(t, offset, w3 * 4, w2 * 4, false)) {
            // The block is on the stack already; emit its opening line.
            shader_text_fmt(t.body, "    if (%s) {\n", cond);
        }
        return;
    case FP_LOOP:
    case FP_REP: {
        uint32_t end_count = (w2 >> 2) & 0xFF, start = (w2 >> 10) & 0xFF, step = (w2 >> 19) & 0xFF;
        // A step of 0 would never reach the end count. With start 0 and end 4 it now runs four
        // times.
        if (step == 0) step = 1;
        if (open_block(t, offset, w3 * 4, kNoOffset, true)) {
            // Numbers are not reused within a program, so nested loops get distinct counters.
            int l = t.loop_number++;
            shader_text_fmt(t.body, "    if (%s) [loop] for (int _l%d = %u; _l%d < %u; _l%d += %u) {\n", cond,
                            l, start, l, end_count, l, step);
        }
        return;
    }
    case FP_BRK:
        // HLSL rejects a break outside a loop, which could arise when open_block refused the loop.
        // A break inside an if is accepted as long as some enclosing loop is open.
        if (t.loops_open) shader_text_fmt(t.body, "    if (%s) break;\n", cond);
        return;
    default:
        shader_text_str(t.body, "    /* TODO: CAL/RET flow-control op skipped */\n");
        return;
    }
}

// Only the innermost block is examined, and the loop repeats because several blocks may end at one
// offset. With an else at 32 and an end at 64, "} else {" is printed at 32 and "}" at 64. Clearing
// else_offset stops the else from being printed again on the next pass.
void close_blocks_at(Translation& t, uint32_t offset) {
    while (t.depth) {
        Block& top = t.blocks[t.depth - 1];
        if (top.end == offset) {
            shader_text_str(t.body, "    }\n");
            if (top.loop) t.loops_open--;
            t.depth--;
        } else if (top.else_offset == offset) {
            shader_text_str(t.body, "    } else {\n");
            top.else_offset = kNoOffset;
        } else {
            return;
        }
    }
}

// Translates the instructions into the body; returns the instruction count.
uint32_t translate_body(Translation& t, const uint8_t* p, uint32_t length) {
    uint32_t count = 0;
    // Running out of bytes ends the walk quietly, so with literal constants a program lacking an
    // end instruction is still translated.
    for (uint32_t off = 0; uint64_t(off) + 16 <= length && t.body.ok;) {
        // Done before decoding, so the closing brace lands ahead of the instruction that follows
        // the block.
        close_blocks_at(t, off);
        const uint8_t* at = p + off;
        count++;
        FpInstr in;
        fp_decode(at, in);
        const bool has_constant = fp_reads_constant(at);
        float constant[4];
        const float* cptr = nullptr;
        uint32_t next = off + 16;
        // When the constant is cut off, cptr stays null and `next` is not moved past it; too few
        // bytes then remain for another instruction, so the walk ends.
        if (has_constant && uint64_t(next) + 16 <= length) {
            if (!t.uniform_constants) {
                fp_read_constant(at + 16, constant);
                cptr = constant;
            }
            next += 16;
        }
        if (in.second_page) {
            second_page(t, in, off);
        } else {
            first_page(t, in, cptr);
        }
        // Advanced after the text is written, because register_text uses the current index for
        // every source of this instruction. The numbering matches the order in which
        // shader_fp_constants fills its table.
        if (has_constant) t.constant_index++;
        if (in.end) break;
        off = next;
    }
    // Closes blocks whose end was never reached, so that the braces balance before the epilogue.
    while (t.depth) {
        shader_text_str(t.body, "    }\n");
        t.depth--;
    }
    return count;
}

// Register set and number of colour outputs the program returns.
struct Outputs {
    uint32_t half; // 0: r, 1: h
    uint32_t count;
};

// A control word of all ones means it is unknown, and the half registers are then chosen only if
// h0 was written and r0 was not. Otherwise bit 0x40 selects the full registers.
Outputs choose_outputs(const Translation& t, uint32_t shader_control) {
    Outputs o;
    if (shader_control == 0xFFFFFFFFu)
        o.half = (t.outputs_written[1] & 1) && !(t.outputs_written[0] & 1);
    else
        o.half = (shader_control & 0x40) ? 0 : 1;
    uint32_t w = t.outputs_written[o.half];
    // Counts up to the highest slot written, not the slots themselves: a mask of 4 gives three
    // outputs, and the unwritten ones return the registers' initial zero.
    o.count = (w & 8) ? 4 : (w & 4) ? 3 : (w & 2) ? 2 : 1;
    return o;
}

// A NaN differs from itself, so each self-comparison turns NaN components into 0. The alpha-test
// patch finds the last "    return " and the ";\n}\n" after it, so the text must keep ending this
// way.
void write_epilogue(ShaderText& b, const Outputs& o) {
    const char* d = o.half ? "h" : "r";
    if (o.count == 1) {
        shader_text_fmt(b, "    float4 _o = %s[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n", d);
        return;
    }
    shader_text_str(b, "    PSOutput _out;\n");
    for (uint32_t j = 0; j < o.count; j++)
        shader_text_fmt(b, "    float4 _o%u = %s[%u];\n    _out.t%u = (_o%u == _o%u) ? _o%u : (float4)0;\n",
                        j, d, kOutputRegister[o.half][j], j, j, j, j);
    shader_text_str(b, "    return _out;\n}\n");
}

void write_header(ShaderText& h, uint32_t cube_mask, bool uniform_constants, uint32_t constants,
                  const Outputs& o) {
    shader_text_str(
        h, "struct PSInput {\n"
           "    float4 position : SV_POSITION; float4 col0 : COLOR0; float4 col1 : COLOR1;\n"
           "    float4 fog : FOG;\n"
           "    float4 tc0:TEXCOORD0; float4 tc1:TEXCOORD1; float4 tc2:TEXCOORD2; float4 tc3:TEXCOORD3;\n"
           "    float4 tc4:TEXCOORD4; float4 tc5:TEXCOORD5; float4 tc6:TEXCOORD6; float4 tc7:TEXCOORD7;\n"
           "};\n");
    // A texture array has a single element type, so mixing cube and 2D units requires separately
    // named textures. Both spellings occupy registers t0 to t15.
    if (cube_mask == 0) {
        shader_text_str(h, "Texture2D    rsx_tex[16] : register(t0);\n");
    } else {
        for (uint32_t i = 0; i < 16; i++)
            shader_text_fmt(h, "%s rsx_tex%u : register(t%u);\n",
                            ((cube_mask >> i) & 1) ? "TextureCube" : "Texture2D  ", i, i);
    }
    shader_text_str(h, "SamplerState rsx_samp[16] : register(s0);\n");
    // The array is given at least one element, since HLSL does not allow an array of size zero.
    if (uniform_constants)
        shader_text_fmt(
            h,
            "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[%u];\n    float4 fp_alpha;\n};\n",
            constants ? constants : 1);
    // The patches tell single from multiple outputs by the presence of "struct PSOutput", and they
    // use the main signature to place their insertions.
    if (o.count == 1) {
        shader_text_str(h, "float4 main(PSInput input) : SV_TARGET {\n");
        return;
    }
    shader_text_str(h, "struct PSOutput {\n");
    for (uint32_t j = 0; j < o.count; j++)
        shader_text_fmt(h, "    float4 t%u : SV_TARGET%u;\n", j, j);
    shader_text_str(h, "};\nPSOutput main(PSInput input) {\n");
}

} // namespace

uint32_t shader_fp_to_hlsl(const void* ucode, uint32_t length, uint32_t shader_control, uint32_t cube_mask,
                           uint32_t constant_mode, char* out, uint32_t capacity, uint32_t* constant_count) {
    if (!ucode || !out || !capacity) return kShaderFail;
    const uint8_t* p = static_cast<const uint8_t*>(ucode);
    const bool uniform_constants = constant_mode != 0;
    uint32_t constants = 0;
    if (uniform_constants) {
        // The count must be known for the array size in the header. In this mode it also rejects a
        // program with no end instruction or with a truncated constant before any text is written.
        constants = shader_fp_constants(p, length, nullptr);
        if (constants == kShaderFail) return kShaderFail;
    }

    Translation t;
    t.body = shader_text_begin(out, capacity);
    t.cube_mask = cube_mask & 0xFFFF;
    t.uniform_constants = uniform_constants;
    // These lines already belong inside main, whose opening brace is the last thing the header
    // writes. Zeroing matters because conditional writes and unwritten outputs read registers that
    // may never have been set.
    shader_text_fmt(t.body,
                    "    float4 r[%u]; float4 h[%u];\n"
                    "    [unroll] for (int _i = 0; _i < %u; _i++) { r[_i] = (float4)0; h[_i] = (float4)0; }\n"
                    "    float4 cc0 = (float4)0; float4 cc1 = (float4)0;\n",
                    kFpRegisterCount, kFpRegisterCount, kFpRegisterCount);
    const uint32_t count = translate_body(t, p, length);
    const Outputs o = choose_outputs(t, shader_control);
    write_epilogue(t.body, o);
    if (!t.body.ok) return kShaderFail;

    char header_buf[kHeaderCapacity];
    ShaderText h = shader_text_begin(header_buf, sizeof header_buf);
    write_header(h, t.cube_mask, uniform_constants, constants, o);
    // The extra byte is the terminating NUL: a 700-byte header and a 300-byte body need a capacity
    // of 1001.
    if (!h.ok || uint64_t(h.len) + t.body.len + 1 > capacity) return kShaderFail;
    // The two ranges can overlap, hence memmove, and the body has to move before the header is
    // copied over its old start.
    std::memmove(out + h.len, out, t.body.len + 1);
    std::memcpy(out, header_buf, h.len);
    // Left untouched on failure, when `out` may already hold part of a body.
    if (constant_count) *constant_count = uniform_constants ? constants : t.constant_index;
    return count;
}

uint32_t shader_fp_to_hlsl_basic(const void* ucode, uint32_t length, uint32_t shader_control, char* out,
                                 uint32_t capacity) {
    return shader_fp_to_hlsl(ucode, length, shader_control, 0, 0, out, capacity, nullptr);
}

uint32_t shader_fp_to_hlsl_cube(const void* ucode, uint32_t length, uint32_t shader_control,
                                uint32_t cube_mask, char* out, uint32_t capacity) {
    return shader_fp_to_hlsl(ucode, length, shader_control, cube_mask, 0, out, capacity, nullptr);
}

uint32_t shader_fp_to_hlsl_consts(const void* ucode, uint32_t length, uint32_t shader_control,
                                  uint32_t cube_mask, char* out, uint32_t capacity,
                                  uint32_t* constant_count) {
    return shader_fp_to_hlsl(ucode, length, shader_control, cube_mask, 1, out, capacity, constant_count);
}
