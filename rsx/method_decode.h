#pragma once
// The method processor's decode, inline so that the walker applies a plain register with one table
// lookup and a store; registers with code of their own go to rsx_method_code. Included at the end
// of method_state.h.
#include <array>
#include <cstdint>
#include <cstring>

enum RsxRuleKind : uint8_t {
    RSX_RULE_NONE,   // not a register: -1
    RSX_RULE_FIELD,  // the value into the field
    RSX_RULE_BOOL,   // whether the value is non-zero
    RSX_RULE_SPLIT,     // the low half into the field, the high half two words further (x, y, width, height)
    RSX_RULE_CONSTANT,  // a lane of the transform constant at the load slot
    RSX_RULE_CODE,      // rsx_method_code
};

struct RsxMethodRule {
    RsxRuleKind kind;
    uint8_t group;    // index into rsx_method_group_words, 0 = none
    bool exact;       // only the word-aligned method itself
    uint16_t field;   // byte offset in RsxMethodState
};

constexpr uint32_t RSX_METHOD_WORDS = 0x800;
constexpr uint32_t RSX_METHOD_GROUPS = 10;
extern const std::array<RsxMethodRule, RSX_METHOD_WORDS> rsx_method_rules;
// Byte offsets of the groups' dirty words.
extern const std::array<uint16_t, RSX_METHOD_GROUPS> rsx_method_group_words;

int rsx_method_code(RsxMethodState* s, uint32_t method, uint32_t value);
// The processor's diagnostic switches (method_diag.cpp): whether any is set, and the logs they
// ask for about a method the state has just applied.
bool rsx_method_diag_on();
void rsx_method_diag_note(const RsxMethodState* state, uint32_t method, uint32_t value);

inline void rsx_method_store(RsxMethodState* s, uint16_t field, uint32_t v) {
    std::memcpy(reinterpret_cast<unsigned char*>(s) + field, &v, 4);
}

// The slot is computed without wrapping: a load slot near 2^32 drops the word.
inline void rsx_method_constant(RsxMethodState* s, uint32_t m, uint32_t v) {
    uint64_t wide = uint64_t{s->const_load} + (m - RSX_TRANSFORM_CONSTANT) / 16;
    if (wide >= RSX_CONSTANTS) return;
    uint32_t slot = static_cast<uint32_t>(wide);
    s->constants[slot][(m / 4) & 3] = v;
    if (!s->const_range_valid) {
        s->const_min = s->const_max = slot;
        s->const_range_valid = 1;
    } else if (slot < s->const_min) {
        s->const_min = slot;
    } else if (slot > s->const_max) {
        s->const_max = slot;
    }
}

[[gnu::always_inline]] inline int rsx_method_apply(RsxMethodState* s, uint32_t m, uint32_t v) {
    if (m >= RSX_METHOD_WORDS * 4) return -1;
    const RsxMethodRule& r = rsx_method_rules[m / 4];
    if (r.kind == RSX_RULE_NONE || (r.exact && (m & 3))) return -1;
    switch (r.kind) {
    case RSX_RULE_CODE: return rsx_method_code(s, m, v);
    case RSX_RULE_CONSTANT:
        if (m > RSX_TRANSFORM_CONSTANT_LAST) return -1;  // 0x1F7D-0x1F7F share the last word's rule
        rsx_method_constant(s, m, v);
        return 0;
    case RSX_RULE_BOOL: v = v != 0; [[fallthrough]];
    case RSX_RULE_FIELD: rsx_method_store(s, r.field, v); break;
    default:
        rsx_method_store(s, r.field, v & 0xFFFF);
        rsx_method_store(s, r.field + 8, v >> 16);
        break;
    }
    if (r.group) rsx_method_store(s, rsx_method_group_words[r.group], 1);
    return 0;
}

[[gnu::always_inline]] inline int rsx_process_method(RsxMethodState* s, uint32_t m, uint32_t v) {
    static const bool diagnostics = rsx_method_diag_on();
    int r = rsx_method_apply(s, m, v);
    if (__builtin_expect(diagnostics, 0)) rsx_method_diag_note(s, m, v);
    return r;
}
