#include "libs/sysPrxForUser.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "src/core/process/boot.h"
#include "src/core/process/env.h"

namespace {

std::atomic<int> g_parked{0};

[[noreturn]] void park_for_ever() {
    g_parked++;
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

} // namespace

void sys_process_exit(int32_t code) {
    boot_record_exit(code);
    std::printf("[sysPrxForUser] sys_process_exit(code=%d)\n", code);
    std::fflush(stdout);
    if (env_get("PRISMOTE_HOLD")) park_for_ever();
    if (!env_get("WYLO_NOEXIT")) {
        boot_quiesce_for_exit();
        std::exit(code);
    }
    std::printf("[sysPrxForUser] sys_process_exit IGNORED (WYLO_NOEXIT) -- parking thread\n");
    std::fflush(stdout);
    park_for_ever();
}

int sys_process_parked_threads() {
    return g_parked.load();
}

uint64_t sys_process_exit(HLE_ARGS) {
    sys_process_exit(static_cast<int32_t>(r3));
}

uint64_t sys_process_getpid(HLE_ARGS) {
    return SYS_PROCESS_ID;
}
