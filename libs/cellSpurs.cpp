#include "libs/cellSpurs.h"

#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kNinthArgumentLow = 116;  // r1 + 112 holds the ninth doubleword, big-endian

} // namespace

void _cellSpursWorkloadAttributeInitialize_ctx(PpuContext* ctx) {
    static const uint32_t nid = hle_nid_from_name("_cellSpursWorkloadAttributeInitialize");
    const HleEntry* e = hle_lookup(nid);
    const uint64_t* r = ctx->gpr;
    uint64_t result = e ? e->handler(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]) : 0;
    uint32_t attribute = static_cast<uint32_t>(r[3]);
    if (static_cast<uint32_t>(result) == 0 && attribute &&
        vm_in_guest_space(attribute + uint64_t{SPURS_WORKLOAD_ATTRIBUTE_MAX_CONTENTION}, 4))
        vm_write32(attribute + SPURS_WORKLOAD_ATTRIBUTE_MAX_CONTENTION,
                   vm_read32(static_cast<uint32_t>(r[1]) + kNinthArgumentLow));
    ctx->gpr[3] = result;
}
