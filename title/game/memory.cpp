// The kernel memory the title takes at boot: its fighter pool, a scratch block freed and taken
// again, a block charged to a container, and a virtual-memory area mapped and given back.
#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

constexpr uint64_t kPage64K = 0x200;
constexpr uint64_t kPage1M = 0x400;
constexpr uint32_t kScratchSize = 0x100000;
constexpr uint32_t kContainerAsked = 0x180000;
constexpr uint32_t kContainerHolds = 0x100000;
constexpr uint32_t kAreaSize = 0x2000000;
constexpr uint32_t kAreaPhysical = 0x10000;
constexpr uint32_t kAreaAddress = 0x60000000;
constexpr uint32_t kErrorNoMemory = 0x80010004;
constexpr uint32_t kErrorBusy = 0x8001000A;
constexpr uint32_t kFrame = 0x80;

struct Slots {
    uint32_t out; // one address or id the kernel stores
    uint32_t two; // two words
};

uint32_t answer(PpuContext* ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    return kernel_result(system_call(ctx, number, args));
}

bool container_round_trip(PpuContext* ctx, const Slots& s) {
    if (answer(ctx, SC_MEMORY_CONTAINER_CREATE, {s.out, kContainerAsked})) return false;
    uint32_t cid = vm_read32(s.out);
    bool ok = answer(ctx, SC_MEMORY_CONTAINER_SIZE, {s.two, cid}) == 0 && vm_read32(s.two) == kContainerHolds;
    ok = ok && answer(ctx, SC_MEMORY_ALLOCATE_FROM_CONTAINER, {kContainerHolds, cid, kPage1M, s.out}) == 0;
    uint32_t block = vm_read32(s.out);
    ok = ok && answer(ctx, SC_MEMORY_ALLOCATE_FROM_CONTAINER, {kContainerHolds, cid, kPage1M, s.out}) ==
                   kErrorNoMemory;
    ok = ok && answer(ctx, SC_MEMORY_CONTAINER_DESTROY, {cid}) == kErrorBusy;
    ok = ok && answer(ctx, SC_MEMORY_FREE, {block}) == 0;
    return answer(ctx, SC_MEMORY_CONTAINER_DESTROY, {cid}) == 0 && ok;
}

bool area_round_trip(PpuContext* ctx, const Slots& s) {
    if (answer(ctx, SC_VM_MEMORY_MAP, {kAreaSize, kAreaPhysical, 0, 0, 0, s.out})) return false;
    uint32_t area = vm_read32(s.out);
    vm_write32(area + kAreaSize - 4, area); // the whole area is there to use
    return area == kAreaAddress && vm_read32(area + kAreaSize - 4) == area &&
           answer(ctx, SC_VM_UNMAP, {area}) == 0;
}

} // namespace

bool set_up_memory(PpuContext* ctx) {
    push_frame(ctx, kFrame);
    Slots s{low(ctx->gpr[1]) + 0x70, low(ctx->gpr[1]) + 0x78};
    bool ok = answer(ctx, SC_MEMORY_ALLOCATE, {kFighterPoolSize, kPage64K, s.out}) == 0;
    set_result(RES_FIGHTER_POOL, vm_read32(s.out));

    ok = ok && answer(ctx, SC_MEMORY_ALLOCATE, {kScratchSize, kPage1M, s.out}) == 0;
    uint32_t scratch = vm_read32(s.out);
    vm_write32(scratch, 0xFFFFFFFF);
    ok = ok && answer(ctx, SC_MEMORY_FREE, {scratch}) == 0;
    ok = ok && answer(ctx, SC_MEMORY_ALLOCATE, {kScratchSize, kPage1M, s.out}) == 0;
    // The same block again, cleared.
    ok = ok && vm_read32(s.out) == scratch && vm_read32(scratch) == 0;

    ok = container_round_trip(ctx, s) && ok;
    ok = area_round_trip(ctx, s) && ok;
    pop_frame(ctx);
    return ok;
}

} // namespace title
