// The parsers of the memory switches a user writes: the poke pairs (PPU_POKE8, PPU_POKE), the
// keep region (PPU_KEEP_EA) and the watch ranges (PPU_RWATCH, PPU_WWATCH with PPU_WWATCH_LEN). The
// input is cut at NUL bytes into those texts; each parse stays inside its text and its records and
// hands on only regions inside the guest space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/core/diag/poke.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_watch.h"

namespace {

constexpr int kTexts = 4;

void check_pairs(const char* text, uint32_t mask, const char* line) {
    PokeList list{};
    int n = poke_parse_pairs(text, mask, line, &list);
    if (n != list.count || n < 0 || n > POKE_MAX) std::abort();
    for (int i = 0; i < n; i++)
        if (list.value[i] & ~mask) std::abort();
}

void check_keep(const char* text) {
    KeepRegion r{};
    if (!keep_parse(text, &r)) return;
    if (r.length == 0 || !vm_in_guest_space(r.address, r.length)) std::abort();
}

void check_watch(const char* range, const char* len_text) {
    VmWatchRange r = vm_watch_range_parse(range);
    if (r.length == 0) std::abort();
    uint64_t w = vm_wwatch_window_of(r.address, len_text[0] ? len_text : nullptr);
    auto low = static_cast<uint32_t>(w), high = static_cast<uint32_t>(w >> 32);
    if (low & 0xF || low > r.address || r.address - low >= 16) std::abort();
    (void)high; // any span: a window may wrap the 32-bit space, as vm_wwatch_hit reads it
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string texts[kTexts];
    int t = 0;
    for (size_t i = 0; i < size && t < kTexts; i++) {
        if (data[i] == 0)
            t++;
        else
            texts[t] += static_cast<char>(data[i]);
    }
    check_pairs(texts[0].c_str(), 0xFF, "[poke8] holding 0x%08X = 0x%02X%c");
    check_pairs(texts[0].c_str(), 0xFFFFFFFF, "[poke] holding 0x%08X = 0x%X%c");
    check_keep(texts[1].c_str());
    check_watch(texts[2].c_str(), texts[3].c_str());
    return 0;
}
