// The dotted-quad parser fed any text: as a guest text that ends exactly at the top of the guest
// space (no terminating zero after it) and as a host text. What it accepts prints back to a text
// it reads as the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/vm.h"
#include "libs/ipv4_text.h"
#include "src/core/memory/vm.h"

namespace {
constexpr size_t kTextMax = 256;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    if (!vm_base) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kTextMax) size = kTextMax;
    auto at = static_cast<uint32_t>(VM_GUEST_SPACE - size);
    std::memcpy(vm_base + at, data, size);
    uint32_t guest_value = 0;
    bool guest_ok = size && ipv4_parse_dotted(at, &guest_value);
    char text[kTextMax + 1];
    std::memcpy(text, data, size);
    text[size] = 0;
    uint32_t value = 0;
    bool ok = ipv4_parse_text(text, sizeof text, &value);
    // The guest copy has no zero after it: it parses only when the host copy stops earlier.
    if (guest_ok && (!ok || guest_value != value)) std::abort();
    if (!ok) return 0;
    char back[16];
    ipv4_format(value, back);
    uint32_t again = 0;
    if (!ipv4_parse_text(back, sizeof back, &again) || again != value) std::abort();
    return 0;
}
