/*
 * Answers questions about a fragment program from its microcode alone: which texture units it
 * samples, how long it is, what it hashes to and which constants are embedded in it. These queries
 * share one walk over 16-byte instructions, each optionally followed by a 16-byte constant, and
 * differ in the callback they pass. The hashes cover instruction bytes but not constant values, so
 * programs that differ only in constants hash alike; the values are extracted separately. A
 * constant-format converter and two range checks for 256-byte constant buffer granularity stand
 * apart from the walk.
 */
#include "rsx/fp_analysis.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rsx/fp_decode.h"
#include "rsx/shader_types.h"

namespace {

// One step of a program walk.
struct FpStep {
    const uint8_t* instr;
    bool has_constant;  // a constant is encoded after the instruction
    bool constant_fits; // ... and lies within the length
};

// Iterates instructions until the end instruction or the length, calling `f` for each. Returns
// true when the end instruction was reached.
template <typename F> bool fp_walk(const uint8_t* p, uint32_t length, F&& f) {
    // The 64-bit offset keeps the additions from wrapping when length is near the 32-bit limit.
    for (uint64_t off = 0; off + 16 <= length;) {
        FpStep s{p + off, false, false};
        s.has_constant = fp_reads_constant(s.instr);
        s.constant_fits = s.has_constant && off + 32 <= length;
        // The callback runs before the end test, so it sees the end instruction too. A callback
        // that stops the walk yields false, just like a program that runs out of length.
        if (!f(s)) return false;
        if (fp_is_end(s.instr)) return true;
        // If the constant does not fit, fewer than 32 bytes remain, so stepping 16 ends the loop
        // and the partial constant is never decoded as an instruction.
        off += s.constant_fits ? 32 : 16;
    }
    return false;
}

bool is_texture_op(const uint8_t* p) {
    switch ((shader_fp_word(p) >> 24) & 63) {
    case FP_TEX:
    case FP_TXP:
    case FP_TXD:
    case FP_TXL:
    case FP_TXB:
        return true;
    default:
        return false;
    }
}

uint32_t texture_unit(const uint8_t* p) {
    return (shader_fp_word(p) >> 17) & 15;
}

constexpr uint64_t kFnvPrime64 = 0x100000001B3ull;

inline uint64_t fnv64_byte(uint64_t h, uint8_t b) {
    return (h ^ b) * kFnvPrime64;
}
inline uint64_t fnv64_u32(uint64_t h, uint32_t v) {
    for (int i = 0; i < 4; i++)
        h = fnv64_byte(h, uint8_t(v >> (8 * i)));
    return h;
}
// Assembling the value byte by byte gives the same hash on hosts of either byte order and needs no
// alignment.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

int fpk_debug_budget() {
    static std::atomic<int> budget{-1};
    int b = budget.load(std::memory_order_relaxed);
    // Threads racing here on first use compute the same value, so relaxed ordering is enough.
    if (b == -1) {
        const char* v = std::getenv("FP_KDBG");
        b = (v && std::atoi(v) != 0) ? 3 : 0;
        budget.store(b, std::memory_order_relaxed);
    }
    return b;
}

bool fpk_debug_take() {
    static std::atomic<int> used{0};
    return fpk_debug_budget() > 0 && used.fetch_add(1, std::memory_order_relaxed) < fpk_debug_budget();
}

} // namespace

uint32_t shader_fp_texture_mask(const void* ucode, uint32_t length) {
    if (!ucode) return 0;
    uint32_t mask = 0;
    fp_walk(static_cast<const uint8_t*>(ucode), length, [&](const FpStep& s) {
        if (is_texture_op(s.instr)) mask |= 1u << texture_unit(s.instr);
        return true;
    });
    return mask;
}

uint32_t shader_fp_texture_reuse_mask(const void* ucode, uint32_t length) {
    if (!ucode) return 0;
    uint32_t seen = 0, reused = 0;
    fp_walk(static_cast<const uint8_t*>(ucode), length, [&](const FpStep& s) {
        // Second-page instructions are left out, so they neither mark a unit as seen nor count as
        // its reuse.
        if (is_texture_op(s.instr) && !fp_is_second_page(s.instr)) {
            const uint32_t bit = 1u << texture_unit(s.instr);
            reused |= seen & bit;
            seen |= bit;
        }
        return true;
    });
    return reused;
}

uint32_t shader_fp_length(const void* ucode, uint32_t length) {
    if (!ucode) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(ucode);
    uint32_t end = 0;
    const bool found = fp_walk(p, length, [&](const FpStep& s) {
        end = uint32_t(s.instr - p) + (s.constant_fits ? 32 : 16);
        return true;
    });
    // Without an end instruction the size is unknown, and 0 says so.
    return found ? end : 0;
}

// Returns 0 as "no hash" for a program without an end, with a cut-off constant or with more than
// kFpMaxConstants constants.
uint64_t shader_fp_hash64(const void* ucode, uint32_t length, uint64_t seed) {
    if (!ucode || length < 16) return 0;
    uint64_t h = seed;
    for (char c : {'F', 'P', 'S', '1'})
        h = fnv64_byte(h, uint8_t(c));
    uint32_t n = 0, k = 0;
    bool bad = false;
    const bool found = fp_walk(static_cast<const uint8_t*>(ucode), length, [&](const FpStep& s) {
        if (s.has_constant && (!s.constant_fits || k == kFpMaxConstants)) {
            bad = true;
            return false;
        }
        // Mixes eight bytes per multiply, so the result differs from a bytewise FNV-1a of the same
        // data.
        h = ((h ^ load_le64(s.instr)) * kFnvPrime64 ^ load_le64(s.instr + 8)) * kFnvPrime64;
        n++;
        k += s.has_constant;
        return true;
    });
    if (!found || bad) return 0;
    return fnv64_u32(fnv64_u32(h, n), k);
}

// Unlike the 64-bit hash, this accepts a program with no end instruction and hashes the whole
// instructions within the length.
uint32_t shader_fp_hash32(const void* ucode, uint32_t length) {
    uint32_t h = 0x811C9DC5u;
    if (!ucode) return h;
    fp_walk(static_cast<const uint8_t*>(ucode), length, [&](const FpStep& s) {
        for (int i = 0; i < 16; i++)
            h = (h ^ s.instr[i]) * 16777619u;
        return true;
    });
    return h;
}

uint32_t shader_fp_extract_fpk(const void* ucode, uint32_t length, float (*out)[4], uint32_t capacity) {
    if (!ucode) return 0;
    const bool log = fpk_debug_take();
    std::string lines;
    uint32_t counted = 0, stored = 0;
    fp_walk(static_cast<const uint8_t*>(ucode), length, [&](const FpStep& s) {
        if (!s.has_constant) return true;
        // A constant cut off by the length reads as zero, as the translator takes it.
        float c[4] = {0, 0, 0, 0};
        if (s.constant_fits) {
            fp_read_constant(s.instr + 16, c);
            if (out && stored < capacity) std::memcpy(out[stored++], c, sizeof c);
        }
        if (log) {
            char line[160];
            std::snprintf(line, sizeof line, "   k[%2d] = (%g %g %g %g)%c", int(counted), c[0], c[1], c[2],
                          c[3], '\n');
            lines += line;
        }
        counted++;
        return true;
    });
    if (log) std::fprintf(stderr, "[FPK] %d consts%c%s", int(counted), '\n', lines.c_str());
    return counted < capacity ? counted : capacity;
}

float shader_fp_const_to_float(uint32_t value, uint32_t format) {
    if (format == 15 || format == 16) {
        float f;
        std::memcpy(&f, &value, 4);
        return f;
    }
    if (format != 14) return float(value & 0xFF) / 255.0f;
    // Format 14 is a half float: 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.0.
    const uint32_t sign = (value >> 15) & 1, exp = (value >> 10) & 31, mant = value & 1023;
    float mag;
    if (exp == 0)
        mag = std::ldexp(float(mant), -24);
    else if (exp == 31)
        mag = mant ? NAN : INFINITY;
    else
        mag = std::ldexp(float(mant | 1024), int(exp) - 25);
    return sign ? -mag : mag;
}

int shader_cb_range_round256(uint32_t offset, uint32_t capacity, uint32_t size, uint32_t* out_offset,
                             uint32_t* out_size) {
    // Rounds up in 64 bits so a size near the limit cannot wrap; 300 becomes 512.
    const uint64_t raised = (uint64_t(size) + 255) & ~uint64_t(255);
    if (size == 0 || raised > 0xFFFFFFFFull || !out_offset || !out_size || raised > capacity) return -1;
    // 0 means the range fits the buffer but not at this offset, whereas -1 means no offset would
    // help; the outputs are written only on 1.
    if (uint64_t(offset) + raised > capacity) return 0;
    *out_offset = offset;
    *out_size = uint32_t(raised);
    return 1;
}

int shader_cb_range_check256(uint32_t offset, uint32_t capacity, uint32_t size, uint32_t* out_offset) {
    // Here the size must already be a multiple of 256; it is refused rather than rounded.
    if (size > capacity || size == 0 || (size & 255) || !out_offset) return -1;
    if (uint64_t(offset) + size > capacity) return 0;
    *out_offset = offset;
    return 1;
}
