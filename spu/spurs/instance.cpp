/*
 * Builds a SPURS instance in guest memory, starts the kernel that polls it, and answers queries
 * from the bytes stored there. Both Initialize calls pack their settings into an InitArgs and end
 * in initialize, which takes a host record, fills the guest block and starts the kernel last. The
 * records, under g_records_lock, tell which instances are live; the queries read the guest block
 * instead. Finalize goes through ports, kernel, job chains and then the record. The per-workload
 * setters store their bytes and then wake the kernel.
 */
#include "spu/spurs/instance.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "spu/spurs/job_chain.h"
#include "spu/spurs/kernel.h"
#include "spu/spurs/spurs_guest.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/report_cap.h"

using namespace spurs;

namespace {

constexpr uint32_t kPpuPriorityMax = 3071;
constexpr uint32_t kSpuPriorityMin = 16;
constexpr uint32_t kSpuPriorityMax = 255;
constexpr uint32_t kSpuCountMax = 6;
constexpr uint32_t kAttributeAlign = 8;
constexpr uint32_t kPriorityMax = 15;
constexpr uint32_t kNoHandlerThread = 0xFFFFFFFF;
constexpr int kExceptionLinesMax = 4;

// Attribute fields.
constexpr uint32_t ATTR_REVISION = 0x00, ATTR_SDK = 0x04, ATTR_SPU_COUNT = 0x08, ATTR_SPU_PRIORITY = 0x0C,
                   ATTR_PPU_PRIORITY = 0x10, ATTR_EXIT_IF_NO_WORK = 0x14, ATTR_NAME_PREFIX = 0x15,
                   ATTR_NAME_PREFIX_LENGTH = 0x24, ATTR_FLAGS = 0x28;

struct InstanceRecord {
    uint32_t instance; // 0: free
    uint32_t spu_count;
    char name[NAME_PREFIX_MAX + 1];
};

std::mutex g_records_lock;
InstanceRecord g_records[SPURS_INSTANCES_MAX];
std::atomic<int> g_exception_lines{0};

// The checks of the instance queries: 0 or the code.
uint32_t check_instance(uint32_t instance) {
    if (!instance) return CORE_ENULL;
    if (!aligned(instance, INSTANCE_ALIGN)) return CORE_EALIGN;
    if (!in_guest(instance, INSTANCE_SIZE)) return CORE_ENULL;
    return 0;
}

uint32_t check_attribute(uint32_t attribute) {
    if (!attribute) return CORE_ENULL;
    if (!aligned(attribute, kAttributeAlign)) return CORE_EALIGN;
    if (!in_guest(attribute, SPURS_ATTRIBUTE_SIZE)) return CORE_ENULL;
    return 0;
}

struct InitArgs {
    uint32_t revision, sdk_version, spu_count, spu_priority, ppu_priority, flags, prefix, prefix_length;
};

uint32_t initialize(uint32_t in, const InitArgs& a) {
    if (a.prefix_length > NAME_PREFIX_MAX) return CORE_EINVAL;
    if (a.ppu_priority > kPpuPriorityMax || a.spu_count < 1 || a.spu_count > kSpuCountMax ||
        a.spu_priority < kSpuPriorityMin || a.spu_priority > kSpuPriorityMax)
        return LV2_EINVAL;
    const bool with_prefix = a.prefix && a.prefix_length;
    if (with_prefix && !in_guest(a.prefix, a.prefix_length)) return CORE_ENULL;
    // One byte longer than the longest prefix and zero filled, so the copy is terminated for the
    // log line. It is taken before the block is cleared, since a prefix lying inside the block
    // would be wiped by then.
    char name[NAME_PREFIX_MAX + 1] = {};
    if (with_prefix) std::memcpy(name, vm_base + a.prefix, a.prefix_length);
    {
        std::lock_guard<std::mutex> hold(g_records_lock);
        InstanceRecord* r = nullptr;
        // A repeated Initialize on the same address takes its old record again; a free one is used
        // only when no record matches. With all records held by other instances the call ends
        // here, before a guest byte or a running kernel is touched.
        for (InstanceRecord& e : g_records)
            if (e.instance == in) r = &e;
        for (InstanceRecord& e : g_records)
            if (!r && e.instance == 0) r = &e;
        if (!r) return CORE_EAGAIN;
        r->instance = in;
        r->spu_count = a.spu_count;
        std::memcpy(r->name, name, sizeof name);
    }
    // The old kernel stops before the bytes it polls are reset.
    spurs_kernel_stop(in);
    zero_bytes(in, INSTANCE_SIZE);
    vm_base[in + SPU_COUNT] = static_cast<uint8_t>(a.spu_count);
    hle_store_be32(in + WORKLOAD_MASK, INITIAL_WORKLOAD_MASK);
    hle_store_be32(in + WORKLOAD_FLAG, 0xFFFFFFFFu);
    vm_base[in + FLAG_RECEIVER] = NO_FLAG_RECEIVER;
    // The 32-bit constant widens with zeros: the guest sees 0x00000000FFFFFFFF, not 64 set bits.
    hle_store_be64(in + HANDLER_THREAD0, kNoHandlerThread);
    hle_store_be64(in + HANDLER_THREAD1, kNoHandlerThread);
    hle_store_be32(in + ATTRIBUTE_FLAGS, a.flags);
    hle_store_be32(in + SPU_PRIORITY, a.spu_priority);
    hle_store_be32(in + PPU_PRIORITY, a.ppu_priority);
    if (with_prefix) std::memcpy(vm_base + in + NAME_PREFIX, name, a.prefix_length);
    vm_base[in + NAME_PREFIX_LENGTH] = static_cast<uint8_t>(a.prefix_length);
    hle_store_be32(in + REVISION, a.revision);
    hle_store_be32(in + SDK_VERSION, a.sdk_version);
    if (a.flags & 1) vm_base[in + FLAGS] = FLAGS_EXIT_IF_NO_WORK;
    std::memset(vm_base + in + SPU_PREEMPTED_WORKLOAD, 0xFF, KERNEL_SPUS_MAX);
    vm_base[in + SPURS_PORT] = INSTANCE_PORT;
    // The kernel starts only after the last field is in place, because this block is what it
    // polls.
    spurs_kernel_start(in, a.spu_count);
    std::printf("[cellSpurs] Initialize \"%s\" ea=0x%08X nSpus=%u (real BE instance + kernel poll)\n", name,
                in, a.spu_count);
    return 0;
}

} // namespace

bool spurs_instance_live(uint32_t instance) {
    // Free records hold 0, so without this test a null instance would be found live as long as one
    // slot is free.
    if (!instance) return false;
    std::lock_guard<std::mutex> hold(g_records_lock);
    for (const InstanceRecord& e : g_records)
        if (e.instance == instance) return true;
    return false;
}

uint32_t cellSpursInitialize(uint32_t in, uint32_t spu_count, uint32_t spu_priority, uint32_t ppu_priority,
                             bool exit_if_no_work) {
    if (uint32_t e = check_instance(in)) return e;
    return initialize(in, {0, 0, spu_count, spu_priority, ppu_priority, exit_if_no_work ? 1u : 0u, 0, 0});
}

uint32_t cellSpursInitializeWithAttribute(uint32_t in, uint32_t attr) {
    // Both addresses are tested for null, then both for alignment, before the full checks: a null
    // attribute beside a misaligned instance answers CORE_ENULL, not CORE_EALIGN.
    if (!in || !attr) return CORE_ENULL;
    if (!aligned(attr, kAttributeAlign) || !aligned(in, INSTANCE_ALIGN)) return CORE_EALIGN;
    if (uint32_t e = check_instance(in)) return e;
    if (uint32_t e = check_attribute(attr)) return e;
    // The exit byte is folded into bit 0 of the flags word, the bit initialize tests: a word of 4
    // with a nonzero byte becomes 5.
    uint32_t flags = load32(attr + ATTR_FLAGS) | (vm_base[attr + ATTR_EXIT_IF_NO_WORK] ? 1u : 0u);
    return initialize(in,
                      {load32(attr + ATTR_REVISION), load32(attr + ATTR_SDK), load32(attr + ATTR_SPU_COUNT),
                       load32(attr + ATTR_SPU_PRIORITY), load32(attr + ATTR_PPU_PRIORITY), flags,
                       attr + ATTR_NAME_PREFIX, load32(attr + ATTR_NAME_PREFIX_LENGTH)});
}

uint32_t cellSpursFinalize(uint32_t in) {
    if (uint32_t e = check_instance(in)) return e;
    bool live = spurs_instance_live(in);
    // A mask above the initial value has at least one bit that Initialize did not set, so a
    // workload is still there. The call is refused before anything has been torn down.
    if (live && load32(in + WORKLOAD_MASK) > INITIAL_WORKLOAD_MASK) return CORE_EBUSY;
    // Runs for an address without a live record too; only then does the call answer CORE_ESTAT.
    spurs_ports_release_instance(in);
    if (!live) return CORE_ESTAT;
    spurs_ports_clear_mask(in, load64(in + PORT_MASK));
    // The kernel is stopped before the guards of the instance's chains go. The record is cleared
    // last, so its slot cannot pass to another instance while this one is being taken down.
    spurs_kernel_stop(in);
    spurs_job_chains_release_instance(in);
    std::printf("[cellSpurs] Finalize(ea=0x%08X)\n", in);
    std::lock_guard<std::mutex> hold(g_records_lock);
    for (InstanceRecord& e : g_records)
        if (e.instance == in) e = {};
    return 0;
}

uint32_t _cellSpursAttributeInitialize(uint32_t attr, uint32_t revision, uint32_t sdk_version,
                                       uint32_t spu_count, uint32_t spu_priority, uint32_t ppu_priority,
                                       bool exit_if_no_work) {
    if (uint32_t e = check_attribute(attr)) return e;
    // Clears the name prefix and its length as well, so cellSpursAttributeSetNamePrefix has to
    // come after this call.
    zero_bytes(attr, SPURS_ATTRIBUTE_SIZE);
    hle_store_be32(attr + ATTR_REVISION, revision);
    hle_store_be32(attr + ATTR_SDK, sdk_version);
    hle_store_be32(attr + ATTR_SPU_COUNT, spu_count);
    hle_store_be32(attr + ATTR_SPU_PRIORITY, spu_priority);
    hle_store_be32(attr + ATTR_PPU_PRIORITY, ppu_priority);
    vm_base[attr + ATTR_EXIT_IF_NO_WORK] = exit_if_no_work ? 1 : 0;
    return 0;
}

uint32_t cellSpursAttributeInitialize(uint32_t attr, uint32_t spu_count, uint32_t spu_priority,
                                      uint32_t ppu_priority, bool exit_if_no_work) {
    constexpr uint32_t kRevision = 2;
    return _cellSpursAttributeInitialize(attr, kRevision, 0, spu_count, spu_priority, ppu_priority,
                                         exit_if_no_work);
}

uint32_t cellSpursAttributeSetNamePrefix(uint32_t attr, uint32_t prefix, uint32_t length) {
    if (!attr || !prefix) return CORE_ENULL;
    if (uint32_t e = check_attribute(attr)) return e;
    if (length > NAME_PREFIX_MAX) return CORE_EINVAL;
    if (!in_guest(prefix, length)) return CORE_ENULL;
    // memmove because the guest may pass a prefix that overlaps the attribute. No terminator is
    // written and old bytes are not cleared: a 3-byte prefix after a 5-byte one leaves two old
    // bytes, and the length word keeps readers away from them.
    std::memmove(vm_base + attr + ATTR_NAME_PREFIX, vm_base + prefix, length);
    hle_store_be32(attr + ATTR_NAME_PREFIX_LENGTH, length);
    return 0;
}

uint32_t spurs_attribute_accept(uint32_t attr) {
    return check_attribute(attr);
}

uint32_t cellSpursGetNumSpuThread(uint32_t in, uint32_t out) {
    if (!in || !out) return CORE_ENULL;
    if (uint32_t e = check_instance(in)) return e;
    if (!in_guest(out, 4)) return CORE_ENULL;
    hle_store_be32(out, vm_base[in + SPU_COUNT]);
    return 0;
}

uint32_t cellSpursGetSpuThreadId(uint32_t in, uint32_t array, uint32_t count_address) {
    if (!in || !array || !count_address) return CORE_ENULL;
    if (uint32_t e = check_instance(in)) return e;
    if (!in_guest(count_address, 4)) return CORE_ENULL;
    // The count word is read as the array's capacity and written back as the number of ids stored:
    // with 5 SPUs, a capacity of 8 comes back as 5 and a capacity of 2 stays 2.
    uint32_t n = std::min<uint32_t>(load32(count_address), vm_base[in + SPU_COUNT]);
    if (!in_guest(array, uint64_t{4} * n)) return CORE_ENULL;
    for (uint32_t i = 0; i < n; i++)
        hle_store_be32(array + 4 * i, load32(in + SPU_THREADS + 4 * i));
    hle_store_be32(count_address, n);
    return 0;
}

uint32_t cellSpursGetSpuThreadGroupId(uint32_t in, uint32_t out) {
    if (!in || !out) return CORE_ENULL;
    if (uint32_t e = check_instance(in)) return e;
    if (!in_guest(out, 4)) return CORE_ENULL;
    hle_store_be32(out, load32(in + SPU_THREAD_GROUP));
    return 0;
}

uint32_t cellSpursGetInfo(uint32_t in, uint32_t out) {
    if (!in || !out) return CORE_ENULL;
    if (uint32_t e = check_instance(in)) return e;
    if (!in_guest(out, SPURS_INFO_SIZE)) return CORE_ENULL;
    uint8_t info[SPURS_INFO_SIZE] = {};
    auto be32 = [&](uint32_t at, uint32_t v) {
        uint32_t b = __builtin_bswap32(v);
        std::memcpy(info + at, &b, 4);
    };
    const uint32_t flags = load32(in + ATTRIBUTE_FLAGS);
    be32(0x00, vm_base[in + SPU_COUNT]);
    be32(0x04, load32(in + SPU_PRIORITY));
    be32(0x08, load32(in + PPU_PRIORITY));
    info[0x0C] = flags & 1;
    info[0x0D] = (flags >> 2) & 1;
    be32(0x24, load32(in + SPU_THREAD_GROUP));
    // These ranges are copied as they lie, eight 4-byte ids and two 8-byte handler values, because
    // the guest block already holds them in big-endian order; be32 is for values that are in host
    // order.
    std::memcpy(info + 0x28, vm_base + in + SPU_THREADS, 32);
    std::memcpy(info + 0x48, vm_base + in + HANDLER_THREAD0, 16);
    // The length byte lies in memory that the guest can write, so it is capped again before it
    // sizes a copy into the buffer.
    const uint32_t length = std::min<uint32_t>(vm_base[in + NAME_PREFIX_LENGTH], NAME_PREFIX_MAX);
    std::memcpy(info + 0x58, vm_base + in + NAME_PREFIX, length);
    be32(0x68, length);
    store_bytes(out, info, SPURS_INFO_SIZE);
    return 0;
}

uint32_t cellSpursSetMaxContention(uint32_t in, uint32_t wid, uint32_t count) {
    if (uint32_t e = check_instance(in)) return e;
    if (wid >= WID_COUNT) return CORE_EINVAL;
    if (!(load32(in + WORKLOAD_MASK) & wid_bit32(wid))) return CORE_ESRCH;
    // Larger counts are cut down to KERNEL_SPUS_MAX before narrowing to a byte; narrowed first,
    // 256 would turn into 0.
    store<uint8_t>(in + MAX_CONTENTION + wid,
                   static_cast<uint8_t>(std::min<uint32_t>(count, KERNEL_SPUS_MAX)));
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursSetPriorities(uint32_t in, uint32_t wid, uint32_t priorities) {
    if (uint32_t e = check_instance(in)) return e;
    if (wid >= WID_COUNT) return CORE_EINVAL;
    if (!(load32(in + WORKLOAD_MASK) & wid_bit32(wid))) return CORE_ESRCH;
    if (!priorities || !in_guest(priorities, KERNEL_SPUS_MAX)) return CORE_ENULL;
    // Checked and stored from one host copy, so the bytes stored are those that passed even if the
    // guest changes its array meanwhile. A single value above 15 refuses the whole set and leaves
    // the old priorities intact.
    uint8_t p[KERNEL_SPUS_MAX];
    std::memcpy(p, vm_base + priorities, sizeof p);
    for (uint8_t b : p)
        if (b > kPriorityMax) return CORE_EINVAL;
    store_bytes(info_at(in, wid) + INFO_PRIORITY, p, sizeof p);
    store<uint8_t>(in + UPDATE_MESSAGE, 0xFF);
    store<uint8_t>(in + SYS_SRV_MESSAGE, 0xFF);
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursSetExceptionEventHandler(uint32_t in, uint32_t handler) {
    if (report_turn(g_exception_lines, kExceptionLinesMax))
        std::printf("[cellSpurs] SetExceptionEventHandler(spurs=0x%08X handler=0x%08X)\n", in, handler);
    return 0;
}
