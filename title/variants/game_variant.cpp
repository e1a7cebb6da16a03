// Small game libraries that differ from a good one in one way each, for the runtime's tests: the
// processor level they claim, an export they lack, the optional gate setters they offer (and say
// what they were handed), an entry function that crashes, or the timing switch's manifest in one
// of its forms.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/eu_timing_manifest.h"
#include "src/core/calls/game_library.h"
#include "title/game/guest_abi.h"
#include "title/title_layout.h"

namespace {
thread_local PpuHostFunction t_slot = nullptr;

#if defined(VARIANT_CRASH)
// Read at run time, so that the compiler cannot see the store below aim at the null page.
volatile uintptr_t g_null_page_address = 16;

// Stores through a null pointer, in this library or, when asked, inside the C library.
void crash_entry(PpuContext*) {
    void* const null_page = reinterpret_cast<void*>(g_null_page_address);
    if (std::getenv("VARIANT_CRASH_IN_C_LIBRARY")) {
        void* (*volatile set)(void*, int, size_t) = std::memset;
        set(null_page, 1, 64);
    }
    *static_cast<volatile int*>(null_page) = 1;
}
#endif
} // namespace

#if defined(VARIANT_CRASH)
TITLE_EXPORT const PpuLiftedFunction function_table[1] = {{title::FN_START, 0, crash_entry, 0}};
TITLE_EXPORT const uint64_t function_table_count = 1;
#else
TITLE_EXPORT const PpuLiftedFunction function_table[1] = {};
TITLE_EXPORT const uint64_t function_table_count = 0;
#endif
TITLE_EXPORT PpuHostFunction* ppu_game_tramp_slot() { return &t_slot; }
#if defined(VARIANT_MARCH)
TITLE_EXPORT const char qvra_game_march[] = VARIANT_MARCH;
#endif
#if !defined(VARIANT_NO_INIT)
TITLE_EXPORT void ppu_game_init() {}
#endif
#if defined(VARIANT_GATES)
TITLE_EXPORT void ppu_game_set_coh(uint8_t* bitmap) {
    std::fprintf(stderr, "[variant] coherency bitmap %s\n", bitmap ? "given" : "none");
}
TITLE_EXPORT void ppu_game_set_gates(uint64_t base, uint32_t read_limit, uint32_t store_limit, uint32_t reference) {
    std::fprintf(stderr, "[variant] gates: base %s, read limit 0x%08X, store limit 0x%08X, reference 0x%08X\n",
                 base && base % 0x10000 == 0 ? "aligned" : "bad", read_limit, store_limit, reference);
}
#endif

#if defined(VARIANT_ABI)
TITLE_EXPORT const int32_t qvra_game_live_immediate_abi = VARIANT_ABI;
#endif
#if defined(VARIANT_MANIFEST_FORM)
enum ManifestForm { MANIFEST_EXACT, MANIFEST_ONE_UPPER, MANIFEST_ONE_MORE };
// Room for the expected text, one character more and the NUL.
TITLE_EXPORT char qvra_game_live_immediate_manifest[NET_EU_TIMING_MANIFEST_CHARS + 2];
char qvra_game_live_immediate_manifest[NET_EU_TIMING_MANIFEST_CHARS + 2];
namespace {
const bool g_manifest_written = [] {
    std::memcpy(qvra_game_live_immediate_manifest, NET_EU_TIMING_MANIFEST, NET_EU_TIMING_MANIFEST_CHARS);
    if (VARIANT_MANIFEST_FORM == MANIFEST_ONE_UPPER) qvra_game_live_immediate_manifest[0] = 'C';
    if (VARIANT_MANIFEST_FORM == MANIFEST_ONE_MORE) qvra_game_live_immediate_manifest[NET_EU_TIMING_MANIFEST_CHARS] = '0';
    return true;
}();
} // namespace
#endif
