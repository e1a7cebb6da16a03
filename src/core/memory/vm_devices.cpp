// The devices behind guest memory as the layers above answer for them: the raw SPU registers and
// the reference-word poll, through their slots.
#include "src/core/memory/vm.h"
#include "src/core/rsx_slots.h"
#include "src/core/spu_slots.h"

namespace {

int raw_spu_read(uint32_t address, uint32_t* value) {
    auto fn = core_spu_slots.raw_mmio_read;
    return fn ? fn(address, value) : 0;
}

void raw_spu_write(uint32_t address, uint32_t value, int width) {
    if (auto fn = core_spu_slots.raw_mmio_write) fn(address, value, width);
}

void gcm_ref_poll() {
    if (auto fn = core_rsx_slots.ref_on_poll) fn();
}

} // namespace

VmDevices vm_devices = {raw_spu_read, raw_spu_write, gcm_ref_poll};
