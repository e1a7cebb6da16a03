// The debug console's command parser fed any command line, as a user writes it into the command
// file: the first line of the input (cut at CR or LF, at most 511 characters) runs against a live
// guest space with one page closed as a stack's guard page is. Nothing may fault or write outside
// guest memory. "prof" samples a host thread for seconds and "threads" suspends every other thread:
// they parse no more than the words before them and are left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/vm.h"
#include "src/core/diag/console.h"
#include "src/core/memory/vm.h"

namespace {

constexpr size_t kLineMax = 511;
constexpr uint32_t kClosedPage = 0xD0000000;

bool left_out(const char* line) {
    char word[64] = {};
    if (std::sscanf(line, "%63s", word) != 1) return false;
    return !std::strcmp(word, "prof") || !std::strcmp(word, "threads");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    if (!vm_base || !host_vm_protect(vm_base + kClosedPage, HOST_WATCH_PAGE, HOST_PROT_NONE)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char line[kLineMax + 1] = {};
    std::memcpy(line, data, size < kLineMax ? size : kLineMax);
    line[std::strcspn(line, "\r\n")] = 0;
    if (!line[0] || left_out(line)) return 0;
    debug_console_run(line);
    // What a poke committed goes back: the next input starts from untouched memory.
    host_vm_zero(vm_base, kClosedPage);
    host_vm_zero(vm_base + kClosedPage + HOST_WATCH_PAGE,
                 VM_RESERVATION_SIZE - kClosedPage - HOST_WATCH_PAGE);
    return 0;
}
