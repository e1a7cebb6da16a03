/*
 * Edits SPIR-V modules held as vectors of 32-bit words, in place. The instruction stream is split
 * into positions and word counts, and most passes then gather a table from ids to the positions of
 * their decorations. Values are patched at those positions without changing any length, while
 * removals are collected and made in one go at the end, because they shift what follows. Matching
 * stages by semantic reads decorations that spv_strip_hlsl deletes, so stripping has to come after
 * spv_varyings and spv_place_inputs.
 */
#include "gpu/vulkan/spirv_pass.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

enum SpvOp : uint16_t {
    OP_EXTENSION = 10,
    OP_ENTRY_POINT = 15,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_POINTER = 32,
    OP_CONSTANT = 43,
    OP_FUNCTION = 54,
    OP_FUNCTION_END = 56,
    OP_VARIABLE = 59,
    OP_STORE = 62,
    OP_DECORATE = 71,
    OP_RETURN = 253,
    OP_DECORATE_ID = 332,
    OP_DECORATE_STRING = 5632,
    OP_MEMBER_DECORATE_STRING = 5633,
};
enum SpvDecoration : uint32_t {
    DEC_BUILTIN = 11,
    DEC_LOCATION = 30,
    DEC_BINDING = 33,
    DEC_SET = 34,
    DEC_COUNTER_BUFFER = 5634,
    DEC_SEMANTIC = 5635,
    DEC_USER_TYPE = 5636,
};
enum SpvStorage : uint32_t { SC_INPUT = 1, SC_OUTPUT = 3, SC_PUSH_CONSTANT = 9 };
// The header's word 3 is the id bound: every id in the module is below it, so it is also the next
// free id.
constexpr uint32_t kHeaderWords = 5, kBoundWord = 3;
constexpr uint32_t kBuiltinPointSize = 1;
// The bits of 1.0 as a 32-bit float.
constexpr uint32_t kOne = 0x3F800000;

// `at` indexes the instruction's first word in the module, and `n` counts its words including that
// one. An insertion or removal makes the positions behind it stale.
struct Inst {
    size_t at;
    uint16_t op, n;
};

std::vector<Inst> walk(const std::vector<uint32_t>& w) {
    std::vector<Inst> out;
    for (size_t at = kHeaderWords; at < w.size();) {
        // The high half holds the word count, the low half the opcode: 0x0004003B is opcode 59
        // with 4 words.
        uint16_t n = static_cast<uint16_t>(w[at] >> 16), op = static_cast<uint16_t>(w[at] & 0xFFFF);
        // A count of zero would loop forever and one past the end would read outside the vector,
        // so the walk stops there and returns what it has.
        if (!n || at + n > w.size()) break;
        out.push_back({at, op, n});
        at += n;
    }
    return out;
}

// Strings are packed four characters to a word, lowest byte first, and end at a zero byte or at
// `end`: 0x4F4C4F43 reads "COLO".
std::string text_at(const std::vector<uint32_t>& w, size_t at, size_t end) {
    std::string s;
    for (size_t i = at; i < end; i++)
        for (int b = 0; b < 4; b++) {
            char c = static_cast<char>(w[i] >> (8 * b));
            if (!c) return s;
            s += c;
        }
    return s;
}

uint32_t word(uint16_t op, uint16_t n) {
    return uint32_t{n} << 16 | op;
}

// What a module says about its variables.
struct Facts {
    std::map<uint32_t, uint32_t> storage;     // variable -> storage class
    std::map<uint32_t, std::string> semantic; // id -> semantic key
    // These positions are of the whole instruction; the decoration's value is the word at position
    // + 3.
    std::map<uint32_t, size_t> location;      // id -> position of its Location decoration
    std::map<uint32_t, size_t> set, binding;  // id -> position of the decoration
    std::map<uint32_t, uint32_t> builtin;     // id -> builtin
};

Facts facts(const std::vector<uint32_t>& w) {
    Facts f;
    for (const Inst& i : walk(w)) {
        if (i.op == OP_VARIABLE && i.n >= 4) f.storage[w[i.at + 2]] = w[i.at + 3];
        if (i.op == OP_DECORATE_STRING && i.n >= 4 && w[i.at + 2] == DEC_SEMANTIC)
            f.semantic[w[i.at + 1]] = spv_semantic_key(text_at(w, i.at + 3, i.at + i.n).c_str());
        // Requiring four words here lets the callers read and write position + 3 without a check
        // of their own.
        if (i.op != OP_DECORATE || i.n < 4) continue;
        uint32_t id = w[i.at + 1];
        switch (w[i.at + 2]) {
        case DEC_LOCATION:
            f.location[id] = i.at;
            break;
        case DEC_SET:
            f.set[id] = i.at;
            break;
        case DEC_BINDING:
            f.binding[id] = i.at;
            break;
        case DEC_BUILTIN:
            f.builtin[id] = w[i.at + 3];
            break;
        default:
            break;
        }
    }
    return f;
}

// The module without the instructions at `drop` (positions of instructions).
void remove(std::vector<uint32_t>& w, const std::vector<size_t>& drop) {
    if (drop.empty()) return;
    // The walk starts behind the header, so the header is copied separately.
    std::vector<uint32_t> out(w.begin(), w.begin() + kHeaderWords);
    for (const Inst& i : walk(w))
        if (std::find(drop.begin(), drop.end(), i.at) == drop.end())
            out.insert(out.end(), w.begin() + i.at, w.begin() + i.at + i.n);
    w.swap(out);
}

void insert(std::vector<uint32_t>& w, size_t at, std::initializer_list<uint32_t> inst) {
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(at), inst);
}

} // namespace

std::string spv_semantic_key(const char* semantic) {
    std::string s;
    for (const char* p = semantic; *p; p++)
        s += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    // A trailing digit counts as an index already given, so "TEXCOORD12" keeps its form.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.back()))) s += '0';
    return s;
}

// Must run only once per module: the old binding is decoded as class and register, and a rewritten
// one would be decoded wrongly. On failure, variables handled earlier have already been changed.
std::string spv_bind_resources(std::vector<uint32_t>& w, GpuStage stage, SpvResolve resolve,
                               const void* context) {
    Facts f = facts(w);
    std::vector<size_t> drop;
    for (auto [id, at] : f.binding) {
        auto set = f.set.find(id);
        // Push constants are not reached through a descriptor, so both decorations go.
        if (f.storage[id] == SC_PUSH_CONSTANT) {
            drop.push_back(at);
            if (set != f.set.end()) drop.push_back(set->second);
            continue;
        }
        uint32_t b = w[at + 3], space = set != f.set.end() ? w[set->second + 3] : 0;
        // Binding 2003 gives class 2 and register 3, named "s3" in the message below.
        uint32_t cls = b / SPV_CLASS_SHIFT, reg = b % SPV_CLASS_SHIFT;
        SpvSlot slot{};
        char name[96];
        // The class is checked first, so `resolve` never sees a value beyond the last register
        // class.
        if (cls > GPU_REG_UAV ||
            !resolve(context, stage, static_cast<GpuRegisterClass>(cls), space, reg, &slot) ||
            slot.push_constant) {
            std::snprintf(name, sizeof name,
                          "register %c%u (space %u) is held by no root parameter of this stage",
                          cls <= GPU_REG_UAV ? "btsu"[cls] : '?', reg, space);
            return name;
        }
        w[at + 3] = slot.binding;
        if (set != f.set.end())
            w[set->second + 3] = slot.set;
        else
            return "a resource without a descriptor set";
    }
    // Only now, as the loop relies on positions taken before any removal.
    remove(w, drop);
    return {};
}

std::vector<SpvVarying> spv_varyings(const std::vector<uint32_t>& w, bool outputs) {
    Facts f = facts(w);
    std::vector<SpvVarying> out;
    for (auto [id, at] : f.location) {
        auto sem = f.semantic.find(id);
        // An id without a variable looks up as 0, which is neither storage class, so it is
        // skipped.
        if (f.storage[id] != (outputs ? SC_OUTPUT : SC_INPUT) || f.builtin.count(id) ||
            sem == f.semantic.end())
            continue;
        out.push_back({sem->second, w[at + 3]});
    }
    return out;
}

std::string spv_place_inputs(std::vector<uint32_t>& w, const std::vector<SpvVarying>& map) {
    Facts f = facts(w);
    for (auto [id, at] : f.location) {
        auto sem = f.semantic.find(id);
        if (f.storage[id] != SC_INPUT || f.builtin.count(id) || sem == f.semantic.end()) continue;
        bool found = false;
        // There is no break, so the last of several entries with the same semantic wins.
        for (const SpvVarying& v : map)
            if (v.semantic == sem->second) w[at + 3] = v.location, found = true;
        if (!found) return sem->second;
    }
    return {};
}

// Adds the output variable, its decoration, a store before each return of the first entry point's
// function, and the interface entry.
void spv_write_point_size(std::vector<uint32_t>& w) {
    Facts f = facts(w);
    for (auto [id, b] : f.builtin)
        if (b == kBuiltinPointSize) return;
    std::vector<Inst> all = walk(w);
    uint32_t entry = 0, float_type = 0, pointer = 0, one = 0;
    size_t first_decorate = 0, first_function = 0;
    for (const Inst& i : all) {
        if (i.op == OP_ENTRY_POINT && !entry) entry = w[i.at + 2];
        if (i.op == OP_TYPE_FLOAT && i.n == 3 && w[i.at + 2] == 32) float_type = w[i.at + 1];
        // Zero can mean "none yet", because position 0 lies in the header.
        if (i.op == OP_DECORATE && !first_decorate) first_decorate = i.at;
        if (i.op == OP_FUNCTION && !first_function) first_function = i.at;
    }
    // A second pass, once the float type is known, looks for a pointer type and a constant that
    // can be reused.
    for (const Inst& i : all) {
        if (i.op == OP_TYPE_POINTER && w[i.at + 2] == SC_OUTPUT && w[i.at + 3] == float_type)
            pointer = w[i.at + 1];
        if (i.op == OP_CONSTANT && i.n == 4 && w[i.at + 1] == float_type && w[i.at + 3] == kOne)
            one = w[i.at + 2];
    }
    // Leaves before any id is taken, so the module stays untouched.
    if (!entry || !float_type || !first_decorate || !first_function) return;
    // This reference points into the vector, so all ids are taken before the first insertion can
    // move its storage.
    uint32_t& bound = w[kBoundWord];
    uint32_t var = bound++;
    std::vector<uint32_t> decls;
    if (!pointer)
        pointer = bound++,
        decls.insert(decls.end(), {word(OP_TYPE_POINTER, 4), pointer, SC_OUTPUT, float_type});
    if (!one) one = bound++, decls.insert(decls.end(), {word(OP_CONSTANT, 4), float_type, one, kOne});
    // The variable comes last because it names the pointer type, which must be declared before it.
    decls.insert(decls.end(), {word(OP_VARIABLE, 4), pointer, var, SC_OUTPUT});
    // Stores before every return of the entry function, from the back so positions stay valid.
    std::vector<size_t> returns;
    bool in_entry = false;
    for (const Inst& i : all) {
        if (i.op == OP_FUNCTION) in_entry = w[i.at + 2] == entry;
        if (i.op == OP_FUNCTION_END) in_entry = false;
        // Returns in helper functions are passed over, since they do not end the shader.
        if (in_entry && i.op == OP_RETURN) returns.push_back(i.at);
    }
    for (auto r = returns.rbegin(); r != returns.rend(); ++r)
        insert(w, *r, {word(OP_STORE, 3), var, one});
    // The declarations go in after the stores and before the decoration, continuing from back to
    // front, so both saved positions still hold.
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(first_function), decls.begin(), decls.end());
    insert(w, first_decorate, {word(OP_DECORATE, 4), var, DEC_BUILTIN, kBuiltinPointSize});
    // The entry point lists the new output among its interface.
    for (const Inst& i : walk(w))
        if (i.op == OP_ENTRY_POINT && w[i.at + 2] == entry) {
            // The word count has to grow with the added id, or the next instruction would be read
            // from the wrong word.
            w[i.at] = word(OP_ENTRY_POINT, static_cast<uint16_t>(i.n + 1));
            insert(w, i.at + i.n, {var});
            break;
        }
}

void spv_strip_hlsl(std::vector<uint32_t>& w) {
    std::vector<size_t> drop;
    for (const Inst& i : walk(w)) {
        bool google = false;
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        if (i.op == OP_EXTENSION) google = text_at(w, i.at + 1, i.at + i.n).rfind("SPV_GOOGLE_", 0) == 0;
        if ((i.op == OP_DECORATE_STRING || i.op == OP_DECORATE_ID) && i.n >= 3)
            google = w[i.at + 2] == DEC_SEMANTIC || w[i.at + 2] == DEC_USER_TYPE ||
                     w[i.at + 2] == DEC_COUNTER_BUFFER;
        // Here the member index sits at + 2, which moves the decoration to + 3.
        if (i.op == OP_MEMBER_DECORATE_STRING && i.n >= 4)
            google = w[i.at + 3] == DEC_SEMANTIC || w[i.at + 3] == DEC_USER_TYPE;
        if (google) drop.push_back(i.at);
    }
    remove(w, drop);
}
