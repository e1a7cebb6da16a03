/*
 * Reads big-endian vertex attributes and index elements out of guest memory and hands them on as
 * host floats and integers. A vertex fetch forms a 64-bit offset from the array's base, stride and
 * index, finds the host address through a small page memo, then swaps and converts the components;
 * where no array data can be read, the attribute's immediate value stands in. Index elements take
 * the simpler path through rsx_guest_bytes, without a memo. The memo lives on the caller's stack,
 * so what calls share is limited to the atomic refusal and report counters and the environment
 * switches.
 */
#include "display/renderer/guest_formats.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rsx/gcm_io.h"
#include "rsx/vertex_fetch.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int kRefusalLines = 8;
// Bit 31 of an array's offset word names the memory it lies in, and the lower 31 bits are the
// offset itself.
constexpr uint32_t kOffsetMask = 0x7FFFFFFF;
constexpr uint32_t kMainBit = 31;
constexpr uint32_t kIndex16 = 0x10, kIndex16Max = 0xFFFF;

std::atomic<uint64_t> g_refused{0};
std::atomic<int> g_refusal_lines{0};
EnvSwitch g_no_freq{"VP_NOFREQ", ENV_SET};
EnvSwitch g_type_dbg{"VTX_TYPEDBG", ENV_SET};
std::atomic<uint32_t> g_types_told{0};


// This must agree with convert: fetch_other range-checks n times this size, and convert then reads
// that much without a check. Types not listed count as 4 bytes here and are read as floats there.
uint32_t component_bytes(uint32_t type) {
    switch (type) {
    case RSX_VERTEX_S1:
    case RSX_VERTEX_SF:
    case RSX_VERTEX_S32K: return 2;
    case RSX_VERTEX_UB:
    case RSX_VERTEX_UB256: return 1;
    default: return 4;
    }
}

// `n` components of one element; the type is tested once, outside the component loop.
void convert(uint32_t type, const uint8_t* p, uint32_t n, float out[4]) {
    switch (type) {
    // Dividing by 32767 maps 32767 to exactly 1.0, while -32768 comes out slightly below -1.0.
    // S32K reads the same 16 bits without scaling, so 0x0100 becomes 256.0.
    case RSX_VERTEX_S1:
        for (uint32_t c = 0; c < n; c++)
            out[c] = static_cast<float>(static_cast<int16_t>(rsx_load_be16(p + 2 * c))) / 32767.0f;
        return;
    case RSX_VERTEX_SF:
        for (uint32_t c = 0; c < n; c++)
            out[c] = rsx_half_float(rsx_load_be16(p + 2 * c));
        return;
    case RSX_VERTEX_UB:
        for (uint32_t c = 0; c < n; c++)
            out[c] = static_cast<float>(p[c]) / 255.0f;
        return;
    case RSX_VERTEX_S32K:
        for (uint32_t c = 0; c < n; c++)
            out[c] = static_cast<float>(static_cast<int16_t>(rsx_load_be16(p + 2 * c)));
        return;
    case RSX_VERTEX_UB256:
        for (uint32_t c = 0; c < n; c++)
            out[c] = static_cast<float>(p[c]);
        return;
    default:
        for (uint32_t c = 0; c < n; c++)
            out[c] = be_read_f32(p + 4 * c);
        return;
    }
}

void tell_type(uint32_t type, uint32_t attribute, const RsxVertexArray& a) {
    // A type of 32 or more has no bit in the 32-bit mask, and shifting by it would be undefined.
    if (!g_type_dbg.on() || type >= 32) return;
    uint32_t bit = 1u << type;
    // fetch_or returns the mask as it was before, so of several threads meeting a new type just
    // one sees the bit clear and prints.
    if (g_types_told.fetch_or(bit, std::memory_order_relaxed) & bit) return;
    std::printf("[VTXTYPE] UNHANDLED type=%u attr=%d size=%u stride=%u\n", type, static_cast<int>(attribute), a.size,
                a.stride);
}

[[gnu::cold, gnu::noinline]] void refuse(uint64_t offset, uint32_t bytes, const char* what) {
    // Every refusal is counted, also those past the line limit, so the printed total keeps telling
    // the real number.
    uint64_t n = g_refused.fetch_add(1, std::memory_order_relaxed) + 1;
    if (report_turn(g_refusal_lines, kRefusalLines))
        std::printf("[rsx] %s outside guest memory: offset 0x%llX, %u bytes (%llu refused)\n", what,
                    static_cast<unsigned long long>(offset), bytes, static_cast<unsigned long long>(n));
}

} // namespace

float be_read_f32(const uint8_t* p) { return std::bit_cast<float>(rsx_load_be32(p)); }

const uint8_t* rsx_guest_bytes(uint32_t local, uint64_t offset, uint32_t bytes, const char* what) {
    if (!vm_base) return nullptr;
    // Tested before the cast: cutting 0x100000010 down to 32 bits would give 0x10 and quietly read
    // the wrong bytes.
    if (offset <= UINT32_MAX) {
        uint64_t address = cellGcmResolveLocated64(local, static_cast<uint32_t>(offset));
        if (address + bytes <= VM_GUEST_SPACE) return vm_base + address;
    }
    refuse(offset, bytes, what);
    return nullptr;
}

uint64_t rsx_guest_reads_refused() { return g_refused.load(std::memory_order_relaxed); }

namespace {

// The resolution of the last 1 MB page an attribute was read from: the attributes of a vertex
// mostly lie in one interleaved array, so a vertex resolves its page once.
constexpr uint32_t kNoPage = UINT32_MAX; // no page key is this: 12 page bits and the location bit
// A new memo holds just a key that no lookup can produce, so the first lookup always resolves
// before `page` and `room` are read. `room` runs to the end of the guest space and not of the
// page, so an element that straddles two pages is still read in one piece.
struct PageMemo {
    uint32_t key = kNoPage; // location << 12 | page
    const uint8_t* page;    // host address of the page's first byte
    uint64_t room;          // bytes from there to the end of the guest space (0: none)
};

[[gnu::noinline]] void memo_resolve(PageMemo* memo, uint32_t key, uint32_t local, uint32_t off) {
    uint64_t base = cellGcmResolveLocated64(local, off & ~(GCM_PAGE_SIZE - 1)); // computed without wrapping
    bool inside = base < VM_GUEST_SPACE;
    // The key is stored for a page outside guest memory too. Its room of 0 then refuses each
    // further read there without resolving the page again.
    memo->key = key;
    memo->page = inside ? vm_base + base : vm_base;
    memo->room = inside ? VM_GUEST_SPACE - base : 0;
}

// Inline: the common float4 attribute reaches guest memory through a compare and an add.
[[gnu::always_inline]] inline const uint8_t* attribute_bytes(const RsxVertexArray& a, uint64_t offset,
                                                             uint32_t bytes, PageMemo* memo) {
    if (offset <= UINT32_MAX) [[likely]] {
        uint32_t off = static_cast<uint32_t>(offset), local = !(a.offset >> kMainBit);
        // With 1 MB pages, offset 0x12345678 in local memory gives 1 << 12 | 0x123 = 0x1123, and
        // the same offset in main memory gives 0x123, so the two never share an entry.
        uint32_t key = local << (32 - GCM_PAGE_SHIFT) | off >> GCM_PAGE_SHIFT;
        if (memo->key != key) [[unlikely]]
            memo_resolve(memo, key, local, off);
        uint32_t within = off & (GCM_PAGE_SIZE - 1);
        if (within + uint64_t{bytes} <= memo->room) [[likely]]
            return memo->page + within;
    }
    refuse(offset, bytes, "vertex attribute");
    return nullptr;
}

void immediate(const RsxMethodState* s, uint32_t attribute, float out[4]) {
    std::memcpy(out, s->immediate_attrs[attribute], 4 * sizeof(float));
}

// Every attribute but an enabled, undivided float4 array: dividers, narrower types and sizes.
[[gnu::noinline]] void fetch_other(const RsxMethodState* s, uint32_t attribute, uint32_t index, float out[4],
                                   PageMemo* memo) {
    const RsxVertexArray& a = s->vertex_arrays[attribute];
    if (!a.enabled || !a.stride) return immediate(s, attribute, out);
    // The attribute's bit in frequency_divider_op chooses between repeating and holding: with a
    // frequency of 4, index 9 becomes 1 by modulo or 2 by division. VP_NOFREQ leaves the index
    // undivided.
    if (a.frequency >= 2 && !g_no_freq.on())
        index = (s->frequency_divider_op >> attribute) & 1 ? index % a.frequency : index / a.frequency;
    uint32_t n = a.size - 1 < 4 ? a.size : 4;
    uint64_t offset = uint64_t{a.offset & kOffsetMask} + uint64_t{index} * a.stride;
    if (a.type < RSX_VERTEX_S1 || a.type > RSX_VERTEX_UB256 || a.type == RSX_VERTEX_CMP)
        tell_type(a.type, attribute, a);
    // The immediate value goes in first and convert overwrites the first n components. A
    // two-component array thus takes z and w from it, and a refused read leaves all four.
    immediate(s, attribute, out);
    if (const uint8_t* p = attribute_bytes(a, offset, n * component_bytes(a.type), memo))
        convert(a.type, p, n, out);
}

// Size 0 and sizes above 4 count as 4 components; a divider of 0 or 1 leaves the index as it is.
bool plain_float4(const RsxVertexArray& a) {
    return a.enabled && a.stride && a.type == RSX_VERTEX_F && (a.size == 0 || a.size >= 4) && a.frequency < 2;
}

[[gnu::always_inline]] inline void fetch(const RsxMethodState* s, uint32_t attribute, uint32_t index,
                                         float out[4], PageMemo* memo) {
    const RsxVertexArray& a = s->vertex_arrays[attribute];
    if (!plain_float4(a)) [[unlikely]]
        return fetch_other(s, attribute, index, out, memo);
    uint64_t offset = uint64_t{a.offset & kOffsetMask} + uint64_t{index} * a.stride;
    const uint8_t* p = attribute_bytes(a, offset, 16, memo);
    if (!p) [[unlikely]]
        return immediate(s, attribute, out);
    rsx_load_be_f32x4(p, out);
}

bool narrow_indices(const RsxMethodState* s) {
    return (s->index_array_dma & 0xF0) == kIndex16;
}

} // namespace

void vertex_attr_fetch(const RsxMethodState* s, uint32_t attribute, uint32_t index, float out[4]) {
    PageMemo memo;
    // fetch does not test vm_base itself, so both public entry points must do so before calling
    // it. The mask keeps the attribute number inside the table.
    if (!vm_base) return immediate(s, attribute & (RSX_ATTRIBUTES - 1), out);
    fetch(s, attribute & (RSX_ATTRIBUTES - 1), index, out, &memo);
}

void vertex_fetch_all(const RsxMethodState* s, uint32_t index, float out[RSX_ATTRIBUTES][4]) {
    // One memo serves all the attributes, so an interleaved vertex within one page resolves it
    // once.
    PageMemo memo;
    if (!vm_base) {
        for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++)
            immediate(s, a, out[a]);
        return;
    }
    for (uint32_t a = 0; a < RSX_ATTRIBUTES; a++)
        fetch(s, a, index, out[a], &memo);
}

bool rsx_index_restart_active(const RsxMethodState* s) {
    // A 16-bit element can never equal a restart value such as 0xFFFFFFFF, so restart then counts
    // as off.
    return s->restart_index_enable && (!narrow_indices(s) || s->restart_index <= kIndex16Max);
}

bool rsx_index_fetch(const RsxMethodState* s, uint64_t position, uint32_t* index) {
    bool narrow = narrow_indices(s);
    uint32_t bytes = narrow ? 2 : 4;
    // The low four bits of the DMA word are 0 for local memory. The product is taken in 64 bits:
    // element 5 of a 16-bit array lies 10 bytes in, and a huge position is refused instead of
    // wrapping.
    const uint8_t* p = rsx_guest_bytes((s->index_array_dma & 0xF) == 0, s->index_array_address + position * bytes,
                                       bytes, "index");
    // On a refusal `*index` is left as it was, so callers must test the result before using it.
    if (!p) return false;
    *index = narrow ? rsx_load_be16(p) : rsx_load_be32(p);
    return true;
}
