// The guest printf formatter fed any format and arguments: the first 64 bytes are the argument
// registers, the next 64 the caller's stack slots, the rest the format string. String and %n
// arguments land in a small guest window so that they touch memory the input also fills.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/vm.h"
#include "libs/sys_printf.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kFormat = 0x00400000;
constexpr uint32_t kStack = 0x00500000;
constexpr uint32_t kWindow = 0x00400000;
constexpr uint32_t kWindowMask = 0xFFFF;
constexpr size_t kSlots = 8;
constexpr size_t kFormatMax = 4096;

uint64_t take(const uint8_t* data) {
    uint64_t v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    if (!vm_base) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 * kSlots * 8) return 0;
    PpuContext ctx{};
    ctx.gpr[1] = kStack;
    for (size_t k = 0; k < kSlots; k++) {
        // Arguments that look like addresses stay inside the window; the rest are kept as given.
        uint64_t v = take(data + 8 * k);
        ctx.gpr[3 + k] = (v & 1) ? kWindow + (v & kWindowMask) : v;
        vm_write64(kStack + 48 + 8 * (kSlots + k), take(data + 8 * (kSlots + k)));
    }
    size_t length = size - 2 * kSlots * 8;
    if (length > kFormatMax) length = kFormatMax;
    std::memcpy(vm_base + kFormat, data + 2 * kSlots * 8, length);
    vm_base[kFormat + length] = 0;
    GuestVaReader reader{&ctx, 0, 0};
    guest_format(kFormat, &reader);
    return 0;
}
