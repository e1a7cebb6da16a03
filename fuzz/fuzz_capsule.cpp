// Capsule bytes of any shape: a load either refuses them with guest memory untouched, or takes
// them whole. The store is not running, so a load only writes guest memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_require.h"
#include "host/vm.h"
#include "rollback/capsule.h"
#include "src/core/memory/vm.h"
#include "src/platform/game_build.h"

namespace {
constexpr uint32_t kProbe = 0x10010000; // a page every whole capsule writes
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    if (!vm_base) std::abort();
    rb_tiers_build(GAME_BUILD_US);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::memset(vm_base + kProbe, 0xA5, 16);
    bool valid = rb_capsule_valid(data, size);
    RbStore s;
    s.mem = vm_base;
    bool loaded = rb_store_capsule_load(s, data, size);
    require(valid == loaded);
    if (!loaded) require(vm_base[kProbe] == 0xA5 && vm_base[kProbe + 15] == 0xA5);
    return 0;
}
