/*
 * Gives each thread that enters here the same SSE control bits and puts them back when host code
 * has changed them. The first ppu_fpenv_thread_init settles the process-wide value and prints it,
 * while other threads wait until that is done. Later ppu_fpenv_check compares the value a boundary
 * read with the guest's, and reports and repairs a difference. The guest value is not written
 * again after set-up, so it is read without a lock.
 */
#include "src/core/process/fpenv.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/crt_math.h"
#include "src/core/process/cpu_features.h"
#include "src/core/process/env.h"

namespace {

// Bits 6 to 15: denormals as zero, exception masks, rounding and flush to zero. The six status
// flags below them are left out, since ordinary arithmetic sets those.
constexpr uint32_t kControlBits = 0xFFC0;
constexpr uint32_t kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
constexpr uint32_t kRoundShift = 13, kRoundBits = 3;
constexpr uint32_t kMaskShift = 7, kMaskBits = 0x3F;
constexpr int kThreadReports = 8;

enum SetupState { SETUP_NONE, SETUP_RUNNING, SETUP_DONE };
std::atomic<int> g_setup{SETUP_NONE};
uint32_t g_guest_mxcsr = FPENV_DEFAULT_MXCSR; // written once, before g_setup becomes SETUP_DONE
std::atomic<uint32_t> g_odd_threads{0};
std::atomic<long> g_changes{0};

const char* fma_mode() {
    if (env_rule_holds(env_get("PS3_FP_SOFT_FMA"), ENV_FIRST_1)) return "exact software (PS3_FP_SOFT_FMA=1)";
    return cpu_has_fma3() ? "FMA3 instructions" : "exact software (this CPU has no FMA3)";
}

void setup_process() {
    const char* test = env_get("PS3_FP_TEST_MXCSR");
    if (env_rule_holds(test, ENV_SET_NONEMPTY)) {
        // Base 0 accepts decimal, octal and 0x forms. The mask drops status flags: 0x9FFF becomes
        // 0x9FC0.
        g_guest_mxcsr = static_cast<uint32_t>(std::strtoul(test, nullptr, 0)) & kControlBits;
        std::fprintf(stderr,
                     "[fp] TEST: guest threads run with MXCSR 0x%04X instead of 0x%04X (PS3_FP_TEST_MXCSR)\n",
                     g_guest_mxcsr, FPENV_DEFAULT_MXCSR);
    }
    const char* crt = env_get("PS3_CRT_FMA3");
    if (crt && crt[0] == '0') {
        if (host_crt_math_disable_fma3())
            std::fprintf(stderr,
                         "[fp] TEST: the C runtime's math takes its non-FMA3 paths (PS3_CRT_FMA3=0)\n");
        else
            std::fprintf(stderr,
                         "[fp] TEST: PS3_CRT_FMA3=0 changes nothing: this C runtime has no FMA3 switch\n");
    }
    char bits[96];
    std::fprintf(stderr, "[fp] guest threads: MXCSR 0x%04X (%s); fused multiply-add in runtime code: %s\n",
                 g_guest_mxcsr, ppu_fpenv_describe(g_guest_mxcsr, bits, sizeof bits), fma_mode());
}

bool power_of_two(long n) {
    return n > 0 && (n & (n - 1)) == 0;
}

} // namespace

const char* ppu_fpenv_describe(uint32_t mxcsr, char* out, unsigned out_len) {
    static const char* const kRounding[] = {"round to nearest", "round down", "round up",
                                            "round toward zero"};
    bool ftz = mxcsr & kFlushToZero, daz = mxcsr & kDenormalsAreZero;
    const char* flush = ftz && daz ? "FTZ and DAZ" : ftz ? "FTZ, no DAZ" : daz ? "DAZ, no FTZ" : "no FTZ/DAZ";
    // The shift binds tighter than the &: 0x1F80 >> 7 is 0x3F, all six exceptions masked.
    uint32_t masks = mxcsr >> kMaskShift & kMaskBits;
    char exceptions[48];
    if (masks == kMaskBits)
        std::snprintf(exceptions, sizeof exceptions, "exceptions masked");
    else if (masks == 0)
        std::snprintf(exceptions, sizeof exceptions, "exceptions unmasked");
    else
        std::snprintf(exceptions, sizeof exceptions, "exceptions 0x%02X unmasked", ~masks & kMaskBits);
    std::snprintf(out, out_len, "%s, %s, %s", kRounding[mxcsr >> kRoundShift & kRoundBits], flush,
                  exceptions);
    return out;
}

uint32_t ppu_fpenv_guest_mxcsr() {
    return g_guest_mxcsr;
}

void ppu_fpenv_thread_init(const char* thread_name) {
    int expected = SETUP_NONE;
    // Exactly one thread wins this exchange and runs the set-up; the rest yield below until the
    // release store makes g_guest_mxcsr visible to them.
    if (g_setup.compare_exchange_strong(expected, SETUP_RUNNING)) {
        setup_process();
        g_setup.store(SETUP_DONE, std::memory_order_release);
    }
    while (g_setup.load(std::memory_order_acquire) != SETUP_DONE)
        std::this_thread::yield();

    uint32_t c = _mm_getcsr() & kControlBits;
    // A thread may start with the default or the guest value without a report. The counter comes
    // last in the test, so it counts only the odd threads, and the first eight are named.
    if (c != g_guest_mxcsr && c != FPENV_DEFAULT_MXCSR && g_odd_threads.fetch_add(1) < kThreadReports)
        std::fprintf(stderr, "[fp] thread '%s' started with MXCSR 0x%04X; set to 0x%04X\n",
                     thread_name ? thread_name : "?", c, g_guest_mxcsr);
    // The stored value has no status flags, so this also clears the thread's sticky exception
    // flags.
    _mm_setcsr(g_guest_mxcsr);
}

void ppu_fpenv_check(uint32_t v, const char* label) {
    // A boundary reached before set-up is done goes through the full thread start, with the label
    // as thread name.
    if (g_setup.load(std::memory_order_acquire) != SETUP_DONE) return ppu_fpenv_thread_init(label);
    uint32_t c = v & kControlBits;
    // The inline boundary test compares with the default, so under a test value threads that hold
    // the right bits come here too and leave again.
    if (c == g_guest_mxcsr) return;
    long n = g_changes.fetch_add(1) + 1;
    // Reports the first eight changes, then the 16th, 32nd, 64th and so on, so that a repeated
    // change cannot flood the log.
    if (n < 9 || power_of_two(n))
        std::fprintf(stderr,
                     "[fp] MXCSR changed to 0x%04X on a guest thread (found after: %s); restored to 0x%04X "
                     "(%ld time(s))\n",
                     c, label ? label : "?", g_guest_mxcsr, n);
    // Swaps only the control bits and keeps the status flags: with guest 0x1F80, 0x9FA1 leaves
    // 0x0021 and becomes 0x1FA1.
    _mm_setcsr((v & 0xFFFF003F) | g_guest_mxcsr);
}
