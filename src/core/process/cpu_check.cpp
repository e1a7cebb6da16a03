// The processor check: the first of the program's static initialisers, so a processor without
// SSE4.1 is told so plainly instead of crashing in whatever initialiser first uses it.
#include <cstdio>
#include <cstring>

#include "host/early_init.h"
#include "host/process.h"
#include "src/core/process/boot.h"
#include "src/core/process/cpu_features.h"

namespace {

bool processor_ok() {
    if (static_cast<int>(host_cpuid(0).a) <= 0) return false;
    uint32_t ecx1 = host_cpuid(1).c;
    const char* test = host_getenv("QVRA_TEST_CPU");
    if (test && std::strstr(test, "nosse41")) return false;
    return (ecx1 & CPU_LEAF1_SSE41) != 0;
}

void boot_cpu_check() {
    boot_static_init_note("cpu-check");
    if (processor_ok()) return;
    std::fputs("[cpu] FATAL (exit code 14): this processor lacks SSE4.1, which QVRA Online needs\n", stderr);
    boot_cpu_fatal(host_message_box_error, "QVRA Online - processor not supported",
                   "This processor is too old for QVRA Online: it lacks the SSE4.1 instructions.\n\n"
                   "Processors from about 2008 on have them (Intel Core 2 Duo E8000/Q9000 and newer, "
                   "AMD FX, A-series, Ryzen and newer).");
}

} // namespace

void boot_cpu_fatal(void (*box)(const char* caption, const char* text), const char* caption, const char* text) {
    std::fflush(stderr);
    if (!host_getenv("PS3_WINDOW_BACKGROUND") && !host_getenv("PS3_NO_DIALOGS")) box(caption, text);
    host_exit_now(BOOT_EXIT_CPU);
}

HOST_EARLIEST_INIT(boot_cpu_check)
