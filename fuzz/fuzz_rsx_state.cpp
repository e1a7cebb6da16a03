// Method words into the live-draw register state: each header of the input goes through the block
// path into one state and word by word into another; the two must agree. Then a vertex fetch of
// every enabled attribute reads through a resolver that serves the input itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "rsx/rsx_state.h"
#include "rsx/vertex_fetch.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
};

const uint8_t* resolve(void* context, uint32_t, uint32_t offset, uint32_t length) {
    const Input* in = static_cast<const Input*>(context);
    return uint64_t{offset} + length <= in->size ? in->data + offset : nullptr;
}

uint32_t word_at(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto by_word = std::make_unique<RsxRegisterState>(),
                by_block = std::make_unique<RsxRegisterState>();
    rsx_state_init(by_word.get(), nullptr);
    rsx_state_init(by_block.get(), nullptr);
    // Headers: raw address (low 17 bits, so some pass 0xFFFC), increment bit, count (up to 64).
    size_t at = 0;
    uint32_t words[64];
    while (at + 4 <= size) {
        uint32_t h = word_at(data + at);
        at += 4;
        uint32_t raw = h & 0x1FFFC, n = (h >> 20) & 63;
        bool inc = !(h & 0x80000000);
        uint32_t k = 0;
        for (; k < n && at + 4 <= size; k++, at += 4)
            words[k] = word_at(data + at);
        for (uint32_t j = 0; j < k; j++)
            rsx_dispatch_method(by_word.get(), inc ? raw + 4 * j : raw, __builtin_bswap32(words[j]));
        rsx_dispatch_block(by_block.get(), raw, inc, words, k);
    }
    if (std::memcmp(by_word.get(), by_block.get(), sizeof *by_word) != 0) __builtin_trap();
    Input in{data, size};
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, 0xFFFF);
    RsxVertexFetch fetch;
    rsx_vertex_fetch_setup(&fetch, by_block.get(), &layout, resolve, &in);
    RsxVertexRef refs[4] = {{0, 0}, {1, 0}, {0xFFFFF, 0xFFFFFFFF}, {size > 4 ? word_at(data) : 0, 7}};
    rsx_vertex_fetch_map(&fetch, refs, 4);
    float out[RSX_ATTRIBUTES][4];
    for (RsxVertexRef r : refs)
        rsx_vertex_fetch_one(&fetch, r, out);
    rsx_inline_fetch_setup(&fetch, by_block.get(), data, static_cast<uint32_t>(size));
    rsx_vertex_fetch_map(&fetch, refs, 4);
    for (RsxVertexRef r : refs)
        rsx_vertex_fetch_one(&fetch, r, out);
    RsxVertexDedupe dedupe;
    uint32_t unique;
    rsx_vertex_dedupe(&dedupe, refs, 4, &unique);
    return 0;
}
