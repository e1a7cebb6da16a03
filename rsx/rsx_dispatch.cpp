/*
 * Applies method writes to an RsxRegisterState by two routes meant to leave the same state:
 * rsx_dispatch_method takes one host-order word, rsx_dispatch_block a run of big-endian words that
 * it stores in stretches of one class. On both, the register is stored first and its side effect
 * follows, so a callback already sees the new value. Program and constant words find their place
 * through load registers in the same image, which must therefore be written before the data.
 * Between BEGIN and END, draws go out at once, while inline words and immediate vertices wait for
 * END. rsx_state_init must have run before either route.
 */
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rsx/rsx_state.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr uint32_t kSubchannel7 = 7u << 13;
// The highest word address inside the register image; anything above it is left to
// rsx_dispatch_method, which drops it.
constexpr uint32_t kRawMask = 0xFFFC;
constexpr uint32_t kInitialColorMask = 0x01010101, kInitialFrontFace = 0x901, kInitialZstencil = 0xFFFFFF00;
constexpr uint32_t kImmFormatFloat4 = 0x42; // four float components
constexpr int kRangeLogs = 8, kEmptyDrawLogs = 12, kConstLogs = 400;
constexpr uint32_t kEmptyDrawWords = 24;

// What a store to a register sets off. The first three values are also the cls argument of
// rsx_store_register_run, and plain must stay 0 because build_tables relies on zeroed tables for
// unmarked registers.
enum Class : uint8_t { CLASS_PLAIN = 0, CLASS_PROGRAM = 1, CLASS_CONSTANT = 2, CLASS_DISPATCH = 3 };

uint32_t word(uint32_t raw) {
    return raw / 4;
}
float as_float(uint32_t v) {
    return std::bit_cast<float>(v);
}
uint32_t bswap(uint32_t v) {
    return __builtin_bswap32(v);
}

// ---- diagnostics ----

struct ConstLog {
    bool on;
    uint32_t first, last;
};
// "10,20" logs constants 10 to 20 and "10" logs constant 10 alone; unset or empty text turns the
// log off.
ConstLog read_const_log() {
    const char* v = env_get("RSX_CONST_LOG");
    if (!v || !v[0]) return {false, 0, 0};
    char* end = nullptr;
    uint32_t first = static_cast<uint32_t>(std::strtoul(v, &end, 10));
    uint32_t last = end && *end == ',' ? static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10)) : first;
    return {true, first, last};
}
const ConstLog& const_log() {
    return env_cached<ConstLog, read_const_log>();
}
// The number of flips to wait before reporting, or -1 for off. "0" therefore means report from the
// start, not disabled.
int64_t read_empty_draw() {
    const char* v = env_get("RSX_EMPTY_DRAW_LOG");
    return v && v[0] ? std::strtoll(v, nullptr, 10) : -1;
}
int64_t empty_draw_after() {
    return env_cached<int64_t, read_empty_draw>();
}

std::atomic<int> g_range_logs{0}, g_empty_logs{0}, g_const_logs{0};

// The empty-draw diagnostic's own record (the walker's thread only).
struct EmptyDraw {
    uint32_t flips, count;
    uint32_t words[kEmptyDrawWords][2];
};
EmptyDraw g_empty;

// Must run before begin_end handles the same word: at END it reads in_begin and draws_in_begin as
// the closing primitive left them. BEGIN empties the word list, and later words are kept up to
// kEmptyDrawWords.
void empty_draw_note(const RsxRegisterState* s, uint32_t a, uint32_t v) {
    int64_t after = empty_draw_after();
    if (after < 0) return;
    if ((a >= RSX_RAW_FLIP_A && a < RSX_RAW_FLIP_A + 8) || a == RSX_RAW_FLIP_C) g_empty.flips++;
    if (a == RSX_RAW_BEGIN_END && v) {
        g_empty.count = 0;
        return;
    }
    if (a == RSX_RAW_BEGIN_END) {
        // report_turn comes last so that only a primitive meeting the other conditions asks for
        // one of the limited log turns.
        if (s->in_begin && s->draws_in_begin == 0 && g_empty.flips >= after &&
            report_turn(g_empty_logs, kEmptyDrawLogs)) {
            std::printf("[rsx empty-draw] flip=%u prim=%u methods(%u):", g_empty.flips, s->primitive,
                        g_empty.count);
            for (uint32_t i = 0; i < g_empty.count; i++)
                std::printf(" %04X=%08X", g_empty.words[i][0], g_empty.words[i][1]);
            std::printf("\n");
        }
        return;
    }
    if (s->in_begin && g_empty.count < kEmptyDrawWords) {
        g_empty.words[g_empty.count][0] = a;
        g_empty.words[g_empty.count][1] = v;
        g_empty.count++;
    }
}

void const_note(const RsxRegisterState* s, uint32_t slot, uint32_t lane, uint32_t v, uint32_t a) {
    const ConstLog& c = const_log();
    if (c.on && slot >= c.first && slot <= c.last && report_turn(g_const_logs, kConstLogs))
        std::printf("[const-load] c[%u].%c = 0x%08X (method 0x%04X id=%u)\n", slot, "xyzw"[lane & 3], v, a,
                    s -> regs[word(RSX_RAW_CONSTANT_LOAD)]);
}

// ---- stores ----

void store(RsxRegisterState* s, uint32_t index, uint32_t v) {
    // The comparison needs the old value, so it precedes the write. group_changes counts only real
    // changes, while reg_writes counts rewrites of the same value too.
    if (s->regs[index] != v) s->group_changes[rsx_state_group_of[index]]++;
    s->regs[index] = v;
    s->reg_writes[index]++;
}

// The lane comes from the address but the instruction from the load register, which serves as the
// cursor. With 10 loaded, words at 0xB80 to 0xB8C fill instruction 10 and the last moves the
// cursor to 11, so 0xB90 goes to instruction 11. The cursor moves without store(), hence without
// change or write counts.
void program_word(RsxRegisterState* s, uint32_t a, uint32_t v) {
    uint32_t& cursor = s->regs[word(RSX_RAW_PROGRAM_LOAD)];
    uint32_t lane = word(a) & 3;
    // Past the last instruction the word is dropped, yet the cursor still advances. Rewriting the
    // same word leaves vp_changes alone, so readers of the counter see no new program.
    if (cursor < RSX_VP_INSTRUCTIONS && s->vp_ucode[cursor][lane] != v) {
        s->vp_ucode[cursor][lane] = v;
        s->vp_changes++;
    }
    if (lane == 3) cursor++;
}

void constant_word(RsxRegisterState* s, uint32_t a, uint32_t v) {
    // Unlike the program cursor, the load register stays put and the address picks the slot: with
    // 100 loaded, 0x1F14 is slot 101, lane 1. The 64-bit sum keeps a huge load value from wrapping
    // back into range.
    uint64_t slot = uint64_t{s->regs[word(RSX_RAW_CONSTANT_LOAD)]} + (a - RSX_RAW_CONSTANT) / 16;
    uint32_t lane = word(a) & 3;
    if (slot < RSX_VP_CONSTANTS) s->vp_constants[slot][lane] = v;
    // Counts words, including those dropped for lying past the last constant.
    s->const_writes++;
    const_note(s, static_cast<uint32_t>(slot), lane, v, a);
}

// Completes an immediate vertex when attribute 0 has had its words.
void attr_written(RsxRegisterState* s, uint32_t attr, uint32_t words_per_vertex) {
    // Outside BEGIN/END an attribute write only changes the current value; it neither joins the
    // mask nor completes a vertex.
    if (!s->in_begin) return;
    s->imm_mask |= 1u << attr;
    // Called once per method word, so imm_lanes counts the words of attribute 0. Its last word
    // ends the vertex, so the other attributes of that vertex must be written before it.
    if (attr != 0 || ++s->imm_lanes < words_per_vertex) return;
    s->imm_lanes = 0;
    if (s->imm_count < RSX_IMM_VERTICES) {
        // Copies all sixteen current attributes, so one not rewritten since the previous vertex
        // carries its value over.
        std::memcpy(s->imm_vertices[s->imm_count], s->imm_current, sizeof s->imm_current);
        s->imm_count++;
    } else {
        s->imm_overflows++;
    }
}

// Half 0 is the low 16 bits. The int16_t cast gives the sign: 0xFFFF becomes -1.
float signed_half(uint32_t v, int half) {
    return static_cast<float>(static_cast<int16_t>(v >> (16 * half)));
}

// The immediate formats: true when the address was one.
bool immediate(RsxRegisterState* s, uint32_t a, uint32_t v) {
    if (a >= RSX_RAW_4F && a < RSX_RAW_4F + 0x100) {
        float x = as_float(v);
        // The four-float form keeps the other lanes and needs no defaults; the vertex completes
        // after four words of attribute 0, whichever lanes they name.
        rsx_set_vertex_attr(s, (a - RSX_RAW_4F) / 16, true, 4, &x, word(a) & 3, 1, 4);
    } else if (a >= RSX_RAW_2F && a < RSX_RAW_2F + 0x80) {
        float x = as_float(v);
        uint32_t lane = word(a) & 1;
        // Lane 0 starts a fresh value and resets z and w to 0 and 1; lane 1 must keep what lane 0
        // just wrote.
        rsx_set_vertex_attr(s, (a - RSX_RAW_2F) / 8, lane != 0, 2, &x, lane, 1, 2);
    } else if (a >= RSX_RAW_3F && a < RSX_RAW_3F + 0xC0) {
        float x = as_float(v);
        // Attributes are 12 bytes apart here, so the lane cannot come from address bits: 0x1510 is
        // 16 bytes in, giving attribute 1, lane 1.
        uint32_t lane = (a - RSX_RAW_3F) / 4 % 3;
        rsx_set_vertex_attr(s, (a - RSX_RAW_3F) / 12, lane != 0, 3, &x, lane, 1, 3);
    } else if (a >= RSX_RAW_1F && a < RSX_RAW_1F + 0x40) {
        float x = as_float(v);
        rsx_set_vertex_attr(s, (a - RSX_RAW_1F) / 4, false, 1, &x, 0, 1, 1);
    } else if (a >= RSX_RAW_4UB && a < RSX_RAW_4UB + 0x40) {
        float x[4];
        // The lowest byte is x, and 255 maps to 1.0.
        for (int i = 0; i < 4; i++)
            x[i] = static_cast<float>((v >> (8 * i)) & 0xFF) / 255.0f;
        rsx_set_vertex_attr(s, (a - RSX_RAW_4UB) / 4, false, 1, x, 0, 4, 4);
    } else if (a >= RSX_RAW_2S && a < RSX_RAW_2S + 0x40) {
        float x[2] = {signed_half(v, 0), signed_half(v, 1)};
        rsx_set_vertex_attr(s, (a - RSX_RAW_2S) / 4, false, 1, x, 0, 2, 2);
    } else if ((a >= RSX_RAW_4S && a < RSX_RAW_4S + 0x80) ||
               (a >= RSX_RAW_SCALED_4S && a < RSX_RAW_SCALED_4S + 0x80)) {
        // The scaled range lies below the unscaled one, so one comparison tells them apart. Each
        // word carries two lanes, the second word z and w; scaled 0x7FFF becomes about 1.0.
        bool scaled = a < RSX_RAW_4S;
        float k = scaled ? 1.0f / 32767.0f : 1.0f;
        float x[2] = {signed_half(v, 0) * k, signed_half(v, 1) * k};
        uint32_t base = scaled ? RSX_RAW_SCALED_4S : RSX_RAW_4S;
        rsx_set_vertex_attr(s, (a - base) / 8, true, 2, x, (word(a) & 1) * 2, 2, 4);
    } else {
        return false;
    }
    return true;
}

// A non-zero value opens a primitive and clears what the last one collected; zero closes it and
// sends what is pending. A BEGIN while one is open starts over without calling end.
void begin_end(RsxRegisterState* s, uint32_t v) {
    const RsxRendererCallbacks& cb = s->callbacks;
    if (v) {
        s->in_begin = 1;
        s->primitive = v;
        s->inline_len = 0;
        s->imm_mask = s->imm_lanes = s->imm_count = 0;
        s->draws_in_begin = 0;
        if (cb.begin) cb.begin(cb.context, s, v);
        return;
    }
    s->in_begin = 0;
    // These settings are read at the first END and then kept for the life of the process.
    static const bool imm = env_rule_holds(env_get("RSX_IMM"), ENV_NOT_0);
    static const char* skip_text = env_get("RSX_IMM_SKIP_RT");
    static const bool skip_set = skip_text && skip_text[0];
    static const uint32_t skip_rt =
        skip_set ? static_cast<uint32_t>(std::strtoul(skip_text, nullptr, 16)) : 0;
    // When register 0x210 holds the given hexadecimal value, the collected immediate vertices are
    // discarded, but end is still called.
    if (imm && skip_set && skip_rt == s->regs[word(0x210)]) {
        s->imm_count = 0;
    } else if (imm && s->draws_in_begin == 0 && s->imm_count > 0 && s->imm_mask != 0) {
        // Immediate vertices are used only if the primitive had no other draw. rsx_draw_immediate
        // calls end itself, so returning here avoids a second call.
        rsx_draw_immediate(s);
        s->imm_count = 0;
        return;
    } else if (s->inline_len > 0) {
        if (cb.inline_data) cb.inline_data(cb.context, s, s->inline_buf, s->inline_len);
    }
    s->inline_len = 0;
    if (cb.end) cb.end(cb.context, s);
}

// ---- the block mode's tables ----

struct Tables {
    bool block, spans;
    uint8_t cls[RSX_REGISTER_WORDS];
    uint16_t span[RSX_REGISTER_WORDS]; // at most 16384, which fits
};

// Both ends are inclusive.
void mark(Tables& t, uint32_t first_raw, uint32_t last_raw, Class c) {
    for (uint32_t a = first_raw; a <= last_raw; a += 4)
        t.cls[word(a)] = c;
}

// The classes must agree with the ranges rsx_dispatch_method acts on: a method given an action
// there but left plain here would only be stored in block mode.
Tables build_tables() {
    Tables t{};
    // The empty-draw log is fed only by rsx_dispatch_method and bulk constant stores skip the
    // constant log, so either diagnostic turns block mode off.
    t.block =
        env_rule_holds(env_get("RSX_DISPATCH_BLOCK"), ENV_NOT_0) && empty_draw_after() < 0 && !const_log().on;
    t.spans = env_rule_holds(env_get("RSX_DISPATCH_SPANS"), ENV_NOT_0);
    mark(t, RSX_RAW_PROGRAM, 0xBFC, CLASS_PROGRAM);
    mark(t, RSX_RAW_CONSTANT, 0x1F7C, CLASS_CONSTANT);
    mark(t, RSX_RAW_SCALED_4S, 0xAFC, CLASS_DISPATCH);
    mark(t, RSX_RAW_3F, 0x15BC, CLASS_DISPATCH);
    // This range runs on through the 2S, 4UB and 4S formats, which follow 2F directly.
    mark(t, RSX_RAW_2F, 0x19FC, CLASS_DISPATCH);
    mark(t, RSX_RAW_4F, 0x1CFC, CLASS_DISPATCH);
    mark(t, RSX_RAW_1F, 0x1E7C, CLASS_DISPATCH);
    for (uint32_t a : {RSX_RAW_BEGIN_END, RSX_RAW_DRAW_ARRAYS, RSX_RAW_INLINE_ARRAY, RSX_RAW_DRAW_INDEX_ARRAY,
                       RSX_RAW_CLEAR_SURFACE, RSX_RAW_FLIP_A, RSX_RAW_FLIP_B, RSX_RAW_FLIP_C})
        t.cls[word(a)] = CLASS_DISPATCH;
    // Runs from the end down, after all marks, because each span builds on the next one. At 0xB80
    // the 32 program words give a span of 32, falling to 1 at 0xBFC.
    for (uint32_t i = RSX_REGISTER_WORDS; i-- > 0;)
        t.span[i] = i + 1 < RSX_REGISTER_WORDS && t.cls[i + 1] == t.cls[i] ? t.span[i + 1] + 1 : 1;
    return t;
}
const Tables& tables() {
    static const Tables t = build_tables();
    return t;
}

// One word of classes 0 to 2 stored here, the rest to the dispatcher.
void word_by_word(RsxRegisterState* s, const Tables& t, uint32_t a, uint32_t v) {
    if (a > kRawMask) return rsx_dispatch_method(s, a, v);
    uint32_t index = word(a);
    uint8_t c = t.cls[index];
    if (c == CLASS_DISPATCH) return rsx_dispatch_method(s, a, v);
    store(s, index, v);
    if (c == CLASS_PROGRAM) program_word(s, a, v);
    if (c == CLASS_CONSTANT) constant_word(s, a, v);
}

} // namespace

// The defaults are written straight into the zeroed image, so the counters stay at zero. With null
// callbacks no operation is installed and methods only update state.
void rsx_state_init(RsxRegisterState* state, const RsxRendererCallbacks* callbacks) {
    std::memset(state, 0, sizeof *state);
    if (callbacks) state->callbacks = *callbacks;
    state->regs[word(RSX_RAW_COLOR_MASK)] = kInitialColorMask;
    state->regs[word(RSX_RAW_FRONT_FACE)] = kInitialFrontFace;
    state->regs[word(RSX_RAW_ZSTENCIL_CLEAR)] = kInitialZstencil;
}

// Writes lane_count values from first_lane on and, unless keep is set, first resets the lanes from
// first_default_lane to 0, with 1 for w. A 2F write of 0.5 to lane 0 sets x to 0.5, z to 0 and w
// to 1, leaving y for the next word.
void rsx_set_vertex_attr(RsxRegisterState* s, uint32_t attr, bool keep, uint32_t words_per_vertex,
                         const float* values, uint32_t first_lane, uint32_t lane_count,
                         uint32_t first_default_lane) {
    if (attr >= RSX_ATTRIBUTES) return;
    float* current = s->imm_current[attr];
    if (!keep)
        for (uint32_t lane = first_default_lane; lane < 4; lane++)
            current[lane] = lane == 3 ? 1.0f : 0.0f;
    for (uint32_t i = 0; i < lane_count && first_lane + i < 4; i++)
        current[first_lane + i] = values[i];
    // Whatever format arrived, the value is mirrored as floats into the 4F registers, where
    // rsx_state_vertex_attr_value reads it.
    for (uint32_t lane = 0; lane < 4; lane++)
        store(s, word(RSX_RAW_4F) + 4 * attr + lane, std::bit_cast<uint32_t>(current[lane]));
    // Must come last, since completing a vertex copies the current values.
    attr_written(s, attr, words_per_vertex);
}

// Presents the collected vertices as inline data by temporarily replacing the sixteen array
// formats. Only attributes written since BEGIN are packed, 16 bytes each.
void rsx_draw_immediate(RsxRegisterState* s) {
    uint32_t k = static_cast<uint32_t>(std::popcount(s->imm_mask & 0xFFFF));
    uint32_t size = 16 * k, n = s->imm_count;
    // Keeps the packed vertices within inline_buf; vertices beyond that are left out.
    if (n * size > RSX_INLINE_BYTES) n = RSX_INLINE_BYTES / size;
    uint32_t saved[RSX_ATTRIBUTES];
    for (uint32_t i = 0; i < RSX_ATTRIBUTES; i++) {
        uint32_t& format = s->regs[word(RSX_RAW_ARRAY_FORMAT) + i];
        saved[i] = format;
        // With two attributes the size is 32 and the word 0x2042, which rsx_state_vertex_array
        // reads as type 2, four components, stride 32. Unused attributes get 0, a size of no
        // components.
        format = (s->imm_mask >> i) & 1 ? size << 8 | kImmFormatFloat4 : 0;
    }
    // The formats change here and back below without a store.
    s->group_changes[RSX_GROUP_VERTEX_INPUTS]++;
    uint8_t* out = s->inline_buf;
    for (uint32_t v = 0; v < n; v++)
        for (uint32_t attr = 0; attr < RSX_ATTRIBUTES; attr++) {
            if (!((s->imm_mask >> attr) & 1)) continue;
            for (uint32_t lane = 0; lane < 4; lane++, out += 4) {
                // Big-endian, the same byte order INLINE_ARRAY words have in this buffer.
                uint32_t be = bswap(std::bit_cast<uint32_t>(s->imm_vertices[v][attr][lane]));
                std::memcpy(out, &be, 4);
            }
        }
    const RsxRendererCallbacks& cb = s->callbacks;
    if (cb.inline_data) cb.inline_data(cb.context, s, s->inline_buf, n * size);
    if (cb.end) cb.end(cb.context, s);
    // The substitute formats hold only during the two callbacks, so a renderer has to read them
    // there. The second count below tells cached readers that the formats changed back.
    std::memcpy(&s->regs[word(RSX_RAW_ARRAY_FORMAT)], saved, sizeof saved);
    s->group_changes[RSX_GROUP_VERTEX_INPUTS]++;
}

void rsx_dispatch_method(RsxRegisterState* s, uint32_t raw, uint32_t v) {
    uint32_t a = raw & ~3u;
    // Checked before anything else because the address becomes an index into the register image.
    if (a >= RSX_RAW_END) {
        if (report_turn(g_range_logs, kRangeLogs))
            std::printf("[rsx-dispatch] method 0x%05X (arg 0x%08X) out of range -- dropped\n", a, v);
        return;
    }
    empty_draw_note(s, a, v);
    store(s, word(a), v);
    // On subchannel 7 only the three flip addresses act; other methods there are merely stored and
    // never reach the 3D decoding below.
    if (a >= kSubchannel7) {
        if ((a == RSX_RAW_FLIP_A || a == RSX_RAW_FLIP_B || a == RSX_RAW_FLIP_C) && s->callbacks.flip)
            s->callbacks.flip(s->callbacks.context, s, v);
        return;
    }
    if (a >= RSX_RAW_CONSTANT && a < RSX_RAW_CONSTANT + 0x80) return constant_word(s, a, v);
    if (a >= RSX_RAW_PROGRAM && a < RSX_RAW_PROGRAM + 0x80) return program_word(s, a, v);
    if (immediate(s, a, v)) return;
    const RsxRendererCallbacks& cb = s->callbacks;
    switch (a) {
    case RSX_RAW_BEGIN_END:
        return begin_end(s, v);
    case RSX_RAW_DRAW_ARRAYS:
    case RSX_RAW_DRAW_INDEX_ARRAY: {
        // Counted even without a callback, because END uses the count to decide whether immediate
        // vertices are drawn.
        s->draws_in_begin++;
        auto draw = a == RSX_RAW_DRAW_ARRAYS ? cb.draw_arrays : cb.draw_index_array;
        // The low 24 bits are the first element and the top byte is the count less one: 0x0F000064
        // draws 16 from 100.
        if (draw) draw(cb.context, s, v & 0xFFFFFF, (v >> 24) + 1);
        return;
    }
    case RSX_RAW_INLINE_ARRAY:
        s->draws_in_begin++;
        if (s->inline_len + 4 <= RSX_INLINE_BYTES) {
            // The value arrives in host order and is swapped back, so the renderer gets the bytes
            // as the guest laid them out.
            uint32_t be = bswap(v);
            std::memcpy(s->inline_buf + s->inline_len, &be, 4);
            s->inline_len += 4;
        } else {
            // A full buffer drops this word and those collected so far; later words start again
            // from the beginning.
            s->inline_len = 0;
            s->inline_overflows++;
        }
        return;
    case RSX_RAW_CLEAR_SURFACE:
        if (cb.clear) cb.clear(cb.context, s, v);
        return;
    default:
        return;
    }
}

// The run must lie inside the register image and be of the one class given. Storing all registers
// before the side effects is equivalent to going word by word, since the load registers are plain
// and cannot be part of a program or constant run.
void rsx_store_register_run(RsxRegisterState* s, uint32_t index, uint8_t cls, const uint32_t* words,
                            uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        store(s, index + i, bswap(words[i]));
    if (cls == CLASS_PROGRAM) {
        uint32_t& cursor = s->regs[word(RSX_RAW_PROGRAM_LOAD)];
        for (uint32_t i = 0; i < count; i++) {
            // A run may start in mid-instruction: with cursor 10, four words from lane 2 fill
            // lanes 2 and 3 of instruction 10, then 0 and 1 of 11.
            uint32_t instruction = cursor + ((index & 3) + i) / 4;  // wraps as the cursor does word by word
            uint32_t lane = (index + i) & 3, v = bswap(words[i]);
            if (instruction < RSX_VP_INSTRUCTIONS && s->vp_ucode[instruction][lane] != v) {
                s->vp_ucode[instruction][lane] = v;
                s->vp_changes++;
            }
        }
        // Advances by the number of lane 3 words passed, one in that example, so the next run
        // continues instruction 11.
        cursor += (count + (index & 3)) / 4;
    } else if (cls == CLASS_CONSTANT) {
        // The constants as one array of words: those from slot 512 on are dropped.
        constexpr uint64_t kConstantWords = uint64_t{RSX_VP_CONSTANTS} * 4;
        // With 511 loaded, eight words at 0x1F00 start at word 2044 of 2048: four are stored and
        // four dropped.
        uint64_t first = uint64_t{s->regs[word(RSX_RAW_CONSTANT_LOAD)]} * 4 + index - word(RSX_RAW_CONSTANT);
        uint32_t fits = first >= kConstantWords
                            ? 0
                            : static_cast<uint32_t>(std::min<uint64_t>(count, kConstantWords - first));
        // When nothing fits, the pointer stays at the array's start rather than being formed far
        // outside it.
        uint32_t* to = &s->vp_constants[0][0] + (fits ? first : 0);
        for (uint32_t i = 0; i < fits; i++)
            to[i] = bswap(words[i]);
        // Dropped words count too, as in constant_word.
        s->const_writes += count;
    }
}

void rsx_dispatch_block(RsxRegisterState* s, uint32_t raw, bool increment, const uint32_t* words,
                        uint32_t count) {
    const Tables& t = tables();
    uint32_t a = raw & ~3u;
    if (!t.block) {
        for (uint32_t j = 0; j < count; j++)
            rsx_dispatch_method(s, increment ? a + 4 * j : a, bswap(words[j]));
        return;
    }
    // Without increment the words share one address, so spans do not apply; for program data each
    // word still has to pass through the cursor logic.
    if (!increment || !t.spans) {
        for (uint32_t j = 0; j < count; j++)
            word_by_word(s, t, increment ? a + 4 * j : a, bswap(words[j]));
        return;
    }
    uint32_t j = 0;
    while (j < count) {
        // 64-bit, so a long run past the end of the image cannot wrap round to low registers.
        uint64_t at = uint64_t{a} + 4ull * j;
        if (at > kRawMask) {
            rsx_dispatch_method(s, static_cast<uint32_t>(at), bswap(words[j]));
            j++;
            continue;
        }
        uint32_t index = static_cast<uint32_t>(at / 4);
        uint8_t c = t.cls[index];
        if (c == CLASS_DISPATCH) {
            rsx_dispatch_method(s, static_cast<uint32_t>(at), bswap(words[j]));
            j++;
            continue;
        }
        // The span is cut to the words left. For 17 words from 0x1EFC, the first pass stores the
        // constant load register alone and the second the 16 constants, which then use the new
        // load value.
        uint32_t n = std::min<uint32_t>(t.span[index], count - j);
        rsx_store_register_run(s, index, c, words + j, n);
        j += n;
    }
}
