/*
 * Keeps each workload as a slot inside the SPURS instance in guest memory: one byte per wid in
 * several arrays, plus an info record, a name pair and a block. Adding claims a bit of
 * WORKLOAD_MASK, fills the slot while its state is WL_ADDING and then publishes it as WL_RUNNABLE;
 * shutdown followed by removal brings it back to WL_FREE. Calls that take a wid pass check first,
 * and the ready counts and the signal also need check_runnable. Shutdown and its waiter meet
 * through the bits of WORKLOAD_EVENT. The host side holds nothing but log counters.
 */
#include "spu/spurs/workload.h"

#include <cstdio>
#include <cstring>

#include "spu/spurs/kernel.h"
#include "spu/spurs/spurs_guest.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/report_cap.h"

using namespace spurs;

namespace {

constexpr uint32_t kWorkloadAttributeAlign = 8;
constexpr uint32_t kModuleAlign = 16;
constexpr uint32_t kWorkloadPriorityMax = 15;
// Ready counts live in one byte, so a count of 256 or more is refused where it is given outright
// and capped at 255 where it is summed.
constexpr uint32_t kCountLimit = 256;
constexpr uint8_t kReadyMax = 255;
constexpr uint32_t kWaitMarker = 2;
constexpr int kReadyStoreLinesMax = 32;
constexpr int kIdleLinesMax = 4;
constexpr int kShutdownLinesMax = 8;

// Attribute fields.
constexpr uint32_t WA_REVISION = 0x00, WA_SDK = 0x04, WA_PM = 0x08, WA_SIZE = 0x0C, WA_DATA = 0x10,
                   WA_PRIORITY = 0x18, WA_MIN_CONTENTION = 0x20, WA_NAME_CLASS = 0x28,
                   WA_NAME_INSTANCE = 0x2C, WA_HOOK = 0x30, WA_HOOK_ARG = 0x34;

// These counters are shared by all instances and workloads, so the caps on log lines hold for the
// whole process.
std::atomic<int> g_ready_lines{0};
std::atomic<int> g_idle_lines{0};
std::atomic<int> g_shutdown_lines{0};

// The standard checks: 0 or the code.
uint32_t check(uint32_t in, uint32_t wid) {
    if (!in) return POLICY_ENULL;
    if (!aligned(in, INSTANCE_ALIGN)) return POLICY_EALIGN;
    // An instance that does not fit in guest memory gets the same code as a null one.
    if (!in_guest(in, INSTANCE_SIZE)) return POLICY_ENULL;
    if (wid >= WID_COUNT) return POLICY_EINVAL;
    // The range test on wid has to come first, because the bit is built from wid. A clear bit
    // means that no add has claimed the slot.
    if (!(load32(in + WORKLOAD_MASK) & wid_bit32(wid))) return POLICY_ESRCH;
    return 0;
}
uint32_t check_runnable(uint32_t in, uint32_t wid) {
    // Call this after check, which bounds the wid that indexes the state array. A slot still in
    // WL_ADDING fails here although its mask bit is already set.
    return load8(in + WORKLOAD_STATE + wid) == WL_RUNNABLE ? 0 : POLICY_ESTAT;
}
// An out-parameter the call writes `size` bytes to.
uint32_t check_out(uint32_t out, uint32_t size) {
    // The callers test for a zero address themselves before they come here.
    return in_guest(out, size) ? 0 : POLICY_ENULL;
}

bool priorities_bad(uint32_t table) {
    // No table is a valid choice and stands for priority 0 on each SPU. In a table, 15 passes and
    // 16 is refused.
    if (!table) return false;
    if (!in_guest(table, KERNEL_SPUS_MAX)) return true;
    for (uint32_t i = 0; i < KERNEL_SPUS_MAX; i++)
        if (vm_base[table + i] > kWorkloadPriorityMax) return true;
    return false;
}

// What both ways of adding hand to add_workload. A zero in priorities or hook means that there is
// none; the names are guest addresses, not text.
struct AddArgs {
    uint32_t pm, size;
    uint64_t data;
    uint32_t priorities, min_contention, max_contention, name_class, name_instance, hook, hook_arg;
};

uint32_t add_workload(uint32_t in, uint32_t wid_out, const AddArgs& a) {
    if (!in || !wid_out || !a.pm) return POLICY_ENULL;
    if (!aligned(in, INSTANCE_ALIGN) || !aligned(a.pm, kModuleAlign)) return POLICY_EALIGN;
    if (!in_guest(in, INSTANCE_SIZE) || !in_guest(wid_out, 4)) return POLICY_ENULL;
    if (a.min_contention == 0 || (a.priorities && !in_guest(a.priorities, KERNEL_SPUS_MAX)) ||
        priorities_bad(a.priorities))
        return POLICY_EINVAL;
    uint32_t wid = 0;
    // Claims the lowest free wid without a lock. Wid 0 is the top bit, so the leading ones count
    // the slots in use before the first gap: a mask of 0xE0000000 gives wid 3. If another thread
    // changes the mask between the load and the exchange, the exchange fails and the search starts
    // again from the new mask.
    for (;;) {
        uint32_t mask = load32(in + WORKLOAD_MASK);
        wid = static_cast<uint32_t>(std::countl_one(mask));
        if (wid >= WID_COUNT) {
            // A full table still writes the out-parameter, with a number that is no valid wid.
            hle_store_be32(wid_out, wid);
            return POLICY_EAGAIN;
        }
        if (compare_exchange<uint32_t>(in + WORKLOAD_MASK, mask, mask | wid_bit32(wid))) break;
    }
    hle_store_be32(wid_out, wid);
    // The slot now belongs to this call, but its bytes may still be those of an earlier workload.
    // WL_ADDING keeps the ready-count and signal calls out until they have been replaced.
    store<uint8_t>(in + WORKLOAD_STATE + wid, WL_ADDING);
    store<uint8_t>(in + WORKLOAD_STATUS + wid, 0);
    store<uint8_t>(in + WORKLOAD_EVENT + wid, 0);
    const uint32_t info = info_at(in, wid);
    hle_store_be64(info + INFO_PM_ADDRESS, a.pm);
    hle_store_be64(info + INFO_DATA, a.data);
    // The size is rounded up to a multiple of 16: 100 becomes 112, and 112 stays as it is.
    hle_store_be32(info + INFO_SIZE, static_cast<uint32_t>((uint64_t{a.size} + 15) & ~uint64_t{15}));
    uint8_t p[KERNEL_SPUS_MAX] = {};
    if (a.priorities) std::memcpy(p, vm_base + a.priorities, sizeof p);
    store_bytes(info + INFO_PRIORITY, p, sizeof p);
    hle_store_be64(in + WORKLOAD_NAME + WORKLOAD_NAME_SIZE * wid, a.name_class);
    hle_store_be64(in + WORKLOAD_NAME + WORKLOAD_NAME_SIZE * wid + 8, a.name_instance);
    // Clears the block before the hook goes in. This also resets the shutdown wait marker to 0,
    // without which a wait on the new workload would be refused.
    zero_bytes(block_at(in, wid), WORKLOAD_BLOCK_SIZE);
    if (a.hook) {
        hle_store_be64(block_at(in, wid) + BLOCK_COMPLETION_HOOK, a.hook);
        hle_store_be64(block_at(in, wid) + BLOCK_COMPLETION_HOOK_ARG, a.hook_arg);
        // The shutdown path looks at this bit, not at the stored hook address, to learn that there
        // is a hook.
        fetch_or<uint8_t>(in + WORKLOAD_EVENT + wid, EV_HOOK_SET);
    }
    store<uint8_t>(in + IDLE_REQUEST + wid, 0);
    // Both contention limits are capped at 8, so a larger request is accepted and stored as 8. A
    // minimum of 0 was refused above, while a maximum of 0 is stored as given.
    store<uint8_t>(in + MIN_CONTENTION + wid, static_cast<uint8_t>(std::min<uint32_t>(a.min_contention, 8)));
    store<uint8_t>(in + READY_COUNT + wid, 0);
    store<uint8_t>(in + MAX_CONTENTION + wid, static_cast<uint8_t>(std::min<uint32_t>(a.max_contention, 8)));
    // Drops a signal or a flag claim left under this wid, so that the new workload does not
    // inherit it.
    fetch_and<uint16_t>(in + SIGNAL, static_cast<uint16_t>(~wid_bit16(wid)));
    compare_exchange<uint8_t>(in + FLAG_RECEIVER, static_cast<uint8_t>(wid), NO_FLAG_RECEIVER);
    const uint32_t live = load32(in + WORKLOAD_LIVE_MASK);
    uint32_t taken = 0, unique = 0;
    bool shared = false;
    // Picks the unique id. A live workload with the same module address shares its id with the new
    // one; otherwise the new one gets the lowest id that no live workload holds. With ids 0, 1 and
    // 3 taken the bits are 1011, whose trailing ones give 2.
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        if (w == wid || !(live & wid_bit32(w))) continue;
        uint8_t id = load8(info_at(in, w) + INFO_UNIQUE_ID);
        if (load64(info_at(in, w) + INFO_PM_ADDRESS) == a.pm) {
            unique = id;
            shared = true;
            break;
        }
        // The guard keeps the shift within the 32 bits of the word.
        if (id < 32) taken |= 1u << id;
    }
    if (!shared) unique = static_cast<uint32_t>(std::countr_one(taken));
    store<uint8_t>(info + INFO_UNIQUE_ID, static_cast<uint8_t>(unique));
    // Publishing comes after the slot is filled: first the live bit, which lets later adds compare
    // against this module and id, then the runnable state, then the two message bytes. The wake is
    // last, so that the kernel finds all of them in place.
    fetch_or<uint32_t>(in + WORKLOAD_LIVE_MASK, wid_bit32(wid));
    store<uint8_t>(in + WORKLOAD_STATE + wid, WL_RUNNABLE);
    store<uint8_t>(in + UPDATE_MESSAGE, 0xFF);
    store<uint8_t>(in + SYS_SRV_MESSAGE, 0xFF);
    spurs_kernel_wake(in);
    std::printf("[cellSpurs] AddWorkload(wid=%u, pm=0x%08X, size=%u)\n", wid, a.pm, a.size);
    return 0;
}

} // namespace

uint32_t cellSpursAddWorkload(uint32_t in, uint32_t wid_out, uint32_t pm, uint32_t size, uint64_t data,
                              uint32_t priorities, uint32_t min_contention, uint32_t max_contention) {
    // This form has no names and no completion hook, hence the four zeros.
    return add_workload(in, wid_out,
                        {pm, size, data, priorities, min_contention, max_contention, 0, 0, 0, 0});
}

uint32_t cellSpursAddWorkloadWithAttribute(uint32_t in, uint32_t wid_out, uint32_t attr) {
    if (!in || !wid_out || !attr) return POLICY_ENULL;
    if (!aligned(attr, kWorkloadAttributeAlign) || !aligned(in, INSTANCE_ALIGN)) return POLICY_EALIGN;
    if (!in_guest(attr, SPURS_WORKLOAD_ATTRIBUTE_SIZE)) return POLICY_ENULL;
    // The fields are read once, here, so later changes to the attribute do not reach the workload.
    // The priorities are passed as an address inside the attribute, so this form always has a
    // table; add_workload repeats the checks on the values.
    return add_workload(in, wid_out,
                        {load32(attr + WA_PM), load32(attr + WA_SIZE), load64(attr + WA_DATA),
                         attr + WA_PRIORITY, load32(attr + WA_MIN_CONTENTION),
                         load32(attr + SPURS_WORKLOAD_ATTRIBUTE_MAX_CONTENTION), load32(attr + WA_NAME_CLASS),
                         load32(attr + WA_NAME_INSTANCE), load32(attr + WA_HOOK),
                         load32(attr + WA_HOOK_ARG)});
}

uint32_t _cellSpursWorkloadAttributeInitialize(uint32_t attr, uint32_t revision, uint32_t sdk_version,
                                               uint32_t pm, uint32_t size, uint64_t data, uint32_t priorities,
                                               uint32_t min_contention) {
    if (!attr || !pm) return POLICY_ENULL;
    if (!aligned(pm, kModuleAlign) || !aligned(attr, kWorkloadAttributeAlign)) return POLICY_EALIGN;
    if (!in_guest(attr, SPURS_WORKLOAD_ATTRIBUTE_SIZE)) return POLICY_ENULL;
    if (min_contention == 0 || priorities_bad(priorities)) return POLICY_EINVAL;
    // Clearing the whole record first leaves the names and the hook at zero, which add_workload
    // takes as no hook, until the setters below fill them in.
    zero_bytes(attr, SPURS_WORKLOAD_ATTRIBUTE_SIZE);
    hle_store_be32(attr + WA_REVISION, revision);
    hle_store_be32(attr + WA_SDK, sdk_version);
    hle_store_be32(attr + WA_PM, pm);
    hle_store_be32(attr + WA_SIZE, size);
    hle_store_be64(attr + WA_DATA, data);
    // The table is copied into the attribute, so the caller need not keep it. Without one the
    // eight priorities are 0.
    uint8_t p[KERNEL_SPUS_MAX] = {};
    if (priorities) std::memcpy(p, vm_base + priorities, sizeof p);
    store_bytes(attr + WA_PRIORITY, p, sizeof p);
    hle_store_be32(attr + WA_MIN_CONTENTION, min_contention);
    hle_store_be32(attr + SPURS_WORKLOAD_ATTRIBUTE_MAX_CONTENTION, 1);
    std::printf(
        "[cellSpurs] _WorkloadAttributeInitialize(attr=0x%08X pm=0x%08X size=%u data=0x%llX minC=%u)\n", attr,
        pm, size, static_cast<unsigned long long>(data), min_contention);
    return 0;
}

uint32_t cellSpursWorkloadAttributeSetName(uint32_t attr, uint32_t class_name, uint32_t instance_name) {
    if (!attr) return POLICY_ENULL;
    if (!aligned(attr, kWorkloadAttributeAlign)) return POLICY_EALIGN;
    if (!in_guest(attr, SPURS_WORKLOAD_ATTRIBUTE_SIZE)) return POLICY_ENULL;
    // The attribute keeps only the addresses of the names, and cellSpursGetWorkloadInfo later
    // hands the same addresses back. The text is read just for the log line.
    hle_store_be32(attr + WA_NAME_CLASS, class_name);
    hle_store_be32(attr + WA_NAME_INSTANCE, instance_name);
    auto text = [](uint32_t a) -> std::string {
        if (!a) return "-";
        std::string s;
        // The text comes from guest memory and may lack a terminator, so reading ends at a zero
        // byte, at the top of guest memory or after 64 characters.
        for (uint64_t p = a; p < vm_guest_top() && vm_base[p] && s.size() < 64; p++)
            s += static_cast<char>(vm_base[p]);
        return s;
    };
    std::printf("[cellSpurs] WorkloadAttributeSetName(attr=0x%08X, \"%s\", \"%s\")\n", attr,
                text(class_name).c_str(), text(instance_name).c_str());
    return 0;
}

uint32_t cellSpursWorkloadAttributeSetShutdownCompletionEventHook(uint32_t attr, uint32_t hook,
                                                                  uint32_t arg) {
    // A zero hook is refused because zero in this field already means that no hook is set.
    if (!attr || !hook) return POLICY_ENULL;
    if (!aligned(attr, kWorkloadAttributeAlign)) return POLICY_EALIGN;
    if (!in_guest(attr, SPURS_WORKLOAD_ATTRIBUTE_SIZE)) return POLICY_ENULL;
    hle_store_be32(attr + WA_HOOK, hook);
    hle_store_be32(attr + WA_HOOK_ARG, arg);
    return 0;
}

uint32_t cellSpursRemoveWorkload(uint32_t in, uint32_t wid) {
    if (uint32_t e = check(in, wid)) return e;
    // Only a workload that has finished shutting down can go. One on its way there answers busy,
    // and a runnable one must be shut down first.
    uint8_t state = load8(in + WORKLOAD_STATE + wid);
    if (state == WL_SHUTTING_DOWN) return POLICY_EBUSY;
    if (state != WL_SHUT_DOWN) return POLICY_ESTAT;
    compare_exchange<uint8_t>(in + FLAG_RECEIVER, static_cast<uint8_t>(wid), NO_FLAG_RECEIVER);
    store<uint8_t>(in + WORKLOAD_STATE + wid, WL_FREE);
    fetch_and<uint32_t>(in + WORKLOAD_LIVE_MASK, ~wid_bit32(wid));
    // The mask bit goes last because clearing it offers the wid to add_workload again. Cleared
    // earlier, a new owner could have its state overwritten with WL_FREE or its live bit taken
    // away.
    fetch_and<uint32_t>(in + WORKLOAD_MASK, ~wid_bit32(wid));
    std::printf("[cellSpurs] RemoveWorkload(wid=%u)\n", wid);
    return 0;
}

uint32_t cellSpursReadyCountStore(uint32_t in, uint32_t wid, uint32_t value) {
    if (!in) return POLICY_ENULL;
    if (!aligned(in, INSTANCE_ALIGN)) return POLICY_EALIGN;
    // The ranges are tested ahead of check, so a value of 256 for a wid that was never added
    // answers POLICY_EINVAL and not POLICY_ESRCH.
    if (value >= kCountLimit || wid >= WID_COUNT) return POLICY_EINVAL;
    if (uint32_t e = check(in, wid)) return e;
    if (uint32_t e = check_runnable(in, wid)) return e;
    store<uint8_t>(in + READY_COUNT + wid, static_cast<uint8_t>(value));
    // The first 32 calls, turns 0 to 31, are logged; turn 32 prints the closing notice once, and
    // later turns print nothing.
    int turn = g_ready_lines.fetch_add(1);
    if (turn < kReadyStoreLinesMax)
        std::printf("[cellSpurs] ReadyCountStore(wid=%u, value=%u)\n", wid, value);
    else if (turn == kReadyStoreLinesMax)
        std::printf("[cellSpurs] ReadyCountStore further logs suppressed\n");
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursReadyCountAdd(uint32_t in, uint32_t wid, uint32_t old_out, int32_t delta) {
    if (!old_out) return POLICY_ENULL;
    if (uint32_t e = check(in, wid)) return e;
    if (uint32_t e = check_out(old_out, 4)) return e;
    if (uint32_t e = check_runnable(in, wid)) return e;
    uint8_t old = update<uint8_t>(in + READY_COUNT + wid, [delta](uint8_t o) {
        // The sum is taken in 64 bits, since a large delta would overflow 32, and is then held to
        // 0..255: 250 + 10 stores 255, and 3 - 5 stores 0. The caller gets the count from before
        // the change.
        int64_t n = int64_t{o} + delta;
        return static_cast<uint8_t>(n < 0 ? 0 : n > kReadyMax ? kReadyMax : n);
    });
    hle_store_be32(old_out, old);
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursReadyCountSwap(uint32_t in, uint32_t wid, uint32_t old_out, uint32_t value) {
    if (!old_out) return POLICY_ENULL;
    if (uint32_t e = check(in, wid)) return e;
    if (uint32_t e = check_out(old_out, 4)) return e;
    if (value >= kCountLimit) return POLICY_EINVAL;
    if (uint32_t e = check_runnable(in, wid)) return e;
    // The store itself returns the count it replaced, so no separate load is needed that could
    // miss a change in between.
    hle_store_be32(old_out, store<uint8_t>(in + READY_COUNT + wid, static_cast<uint8_t>(value)));
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursReadyCountCompareAndSwap(uint32_t in, uint32_t wid, uint32_t old_out, uint32_t compare,
                                           uint32_t value) {
    if (!old_out) return POLICY_ENULL;
    if (uint32_t e = check(in, wid)) return e;
    if (uint32_t e = check_out(old_out, 4)) return e;
    if (compare >= kCountLimit || value >= kCountLimit) return POLICY_EINVAL;
    if (uint32_t e = check_runnable(in, wid)) return e;
    // A mismatch is no error: the call answers 0 either way, and the caller learns whether the
    // swap took place by comparing the old count with its own compare value.
    uint8_t found = 0;
    compare_exchange<uint8_t>(in + READY_COUNT + wid, static_cast<uint8_t>(compare),
                              static_cast<uint8_t>(value), &found);
    hle_store_be32(old_out, found);
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursSendWorkloadSignal(uint32_t in, uint32_t wid) {
    if (uint32_t e = check(in, wid)) return e;
    if (uint32_t e = check_runnable(in, wid)) return e;
    // There is one bit per workload, so signals sent before the bit is taken merge into one. The
    // atomic OR keeps the bits of the other workloads.
    fetch_or<uint16_t>(in + SIGNAL, static_cast<uint16_t>(wid_bit16(wid)));
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursGetWorkloadData(uint32_t in, uint32_t data_out, uint32_t wid) {
    if (!data_out) return POLICY_ENULL;
    if (uint32_t e = check(in, wid)) return e;
    if (uint32_t e = check_out(data_out, 8)) return e;
    hle_store_be64(data_out, load64(info_at(in, wid) + INFO_DATA));
    return 0;
}

uint32_t cellSpursGetWorkloadFlag(uint32_t in, uint32_t flag_out) {
    if (!in || !flag_out) return POLICY_ENULL;
    if (!aligned(in, INSTANCE_ALIGN)) return POLICY_EALIGN;
    if (uint32_t e = check_out(flag_out, 4)) return e;
    // Answers the guest address of the flag block within the instance, not the flag's value.
    hle_store_be32(flag_out, in + WORKLOAD_FLAG_BLOCK);
    return 0;
}

uint32_t _cellSpursWorkloadFlagReceiver(uint32_t in, uint32_t wid, bool set) {
    if (uint32_t e = check(in, wid)) return e;
    const uint8_t me = static_cast<uint8_t>(wid);
    // An instance has one receiver at most. Setting succeeds only while there is none, so even the
    // present receiver gets POLICY_EBUSY when it asks again; clearing succeeds only for the
    // present receiver and answers POLICY_EPERM to others.
    if (set ? !compare_exchange<uint8_t>(in + FLAG_RECEIVER, NO_FLAG_RECEIVER, me)
            : !compare_exchange<uint8_t>(in + FLAG_RECEIVER, me, NO_FLAG_RECEIVER))
        return set ? POLICY_EBUSY : POLICY_EPERM;
    store<uint32_t>(in + WORKLOAD_FLAG, 0xFFFFFFFFu);
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursWakeUp(uint32_t in) {
    if (!in) return POLICY_ENULL;
    if (!aligned(in, INSTANCE_ALIGN)) return POLICY_EALIGN;
    spurs_kernel_wakeup(in);
    return 0;
}

uint32_t cellSpursRequestIdleSpu(uint32_t in, uint32_t wid, uint32_t count) {
    // No runnable state is asked for here, unlike with the ready counts. The request byte goes
    // back to 0 when the wid is added again.
    if (uint32_t e = check(in, wid)) return e;
    if (report_turn(g_idle_lines, kIdleLinesMax))
        std::printf("[cellSpurs] RequestIdleSpu(spurs=0x%08X wid=%u count=%u)\n", in, wid, count);
    store<uint8_t>(in + IDLE_REQUEST + wid, static_cast<uint8_t>(count));
    spurs_kernel_wake(in);
    return 0;
}

uint32_t cellSpursGetWorkloadInfo(uint32_t in, uint32_t wid, uint32_t out) {
    if (!out) return POLICY_ENULL;
    if (uint32_t e = check(in, wid)) return e;
    if (uint32_t e = check_out(out, SPURS_WORKLOAD_INFO_SIZE)) return e;
    // The fields are loaded one after another without a lock, so they may belong to slightly
    // different moments while the workload is running.
    const uint32_t info = info_at(in, wid), block = block_at(in, wid);
    hle_store_be64(out + 0x00, load64(info + INFO_DATA));
    store_bytes(out + 0x08, vm_base + info + INFO_PRIORITY, KERNEL_SPUS_MAX);
    // Module, names and hook are kept as 64-bit values but were stored from 32-bit guest
    // addresses, so narrowing them loses nothing.
    hle_store_be32(out + 0x10, static_cast<uint32_t>(load64(info + INFO_PM_ADDRESS)));
    hle_store_be32(out + 0x14, load32(info + INFO_SIZE));
    hle_store_be32(out + 0x18, static_cast<uint32_t>(load64(in + WORKLOAD_NAME + WORKLOAD_NAME_SIZE * wid)));
    hle_store_be32(out + 0x1C,
                   static_cast<uint32_t>(load64(in + WORKLOAD_NAME + WORKLOAD_NAME_SIZE * wid + 8)));
    // These six bytes fill 0x20 to 0x25 of the result. The last one turns the workload's bit in
    // the shared signal word into 0 or 1.
    const uint8_t bytes[6] = {load8(in + CONTENTION + wid),
                              load8(in + MIN_CONTENTION + wid),
                              load8(in + MAX_CONTENTION + wid),
                              load8(in + READY_COUNT + wid),
                              load8(in + IDLE_REQUEST + wid),
                              static_cast<uint8_t>((load16(in + SIGNAL) & wid_bit16(wid)) ? 1 : 0)};
    store_bytes(out + 0x20, bytes, sizeof bytes);
    hle_store_be32(out + 0x28, static_cast<uint32_t>(load64(block + BLOCK_COMPLETION_HOOK)));
    hle_store_be32(out + 0x2C, static_cast<uint32_t>(load64(block + BLOCK_COMPLETION_HOOK_ARG)));
    return 0;
}

uint32_t cellSpursShutdownWorkload(uint32_t in, uint32_t wid) {
    if (uint32_t e = check(in, wid)) return e;
    uint8_t went = 0;
    // Decides and changes the state in one atomic update. A runnable workload whose status byte is
    // 0 goes straight to WL_SHUT_DOWN; otherwise it becomes WL_SHUTTING_DOWN and the woken kernel
    // has to take it from there. The value of went counts only if the old state was runnable, and
    // the two returns below see to that.
    uint8_t old = update<uint8_t>(in + WORKLOAD_STATE + wid, [&](uint8_t s) {
        if (s < WL_RUNNABLE || s >= WL_SHUTTING_DOWN) return s;
        went = load8(in + WORKLOAD_STATUS + wid) == 0 ? WL_SHUT_DOWN : WL_SHUTTING_DOWN;
        return went;
    });
    if (old < WL_RUNNABLE) return POLICY_ESTAT;
    // Repeating a shutdown is harmless: it answers 0 and posts nothing more.
    if (old >= WL_SHUTTING_DOWN) return 0;
    if (went == WL_SHUTTING_DOWN) {
        store<uint8_t>(in + UPDATE_MESSAGE, 0xFF);
        store<uint8_t>(in + SYS_SRV_MESSAGE, 0xFF);
        spurs_kernel_wake(in);
    } else {
        uint8_t ev = fetch_or<uint8_t>(in + WORKLOAD_EVENT + wid, EV_SHUTDOWN_DONE);
        // The OR returns the bits from before. The completion is posted only if a hook or a waiter
        // wants it and the done bit was not yet set, so it is not posted twice.
        if ((ev & (EV_HOOK_SET | EV_WAITER)) && !(ev & EV_SHUTDOWN_DONE)) spurs_kernel_post_shutdown(in, wid);
    }
    if (report_turn(g_shutdown_lines, kShutdownLinesMax))
        std::printf("[cellSpurs] ShutdownWorkload(wid=%u)\n", wid);
    return 0;
}

uint32_t cellSpursWaitForWorkloadShutdown(uint32_t in, uint32_t wid) {
    if (uint32_t e = check(in, wid)) return e;
    // The marker admits one waiter: the first call moves it from 0, and a call that finds it
    // non-zero is refused.
    if (!compare_exchange<uint32_t>(block_at(in, wid) + BLOCK_SHUTDOWN_WAIT_MARKER, 0, kWaitMarker))
        return POLICY_EINVAL;
    for (;;) {
        uint8_t ev = load8(in + WORKLOAD_EVENT + wid);
        // Done alone is enough when there is no hook. With a hook set, the wait also lasts until
        // the hook has been delivered.
        if ((ev & EV_SHUTDOWN_DONE) && !((ev & EV_HOOK_SET) && !(ev & EV_HOOK_DELIVERED))) return 0;
        // The waiter bit goes in only if the event byte is still the one just judged. A shutdown
        // that completes in between changes the byte, so the exchange fails and the loop sees the
        // done bit; one that completes afterwards finds the waiter bit and posts.
        if (compare_exchange<uint8_t>(in + WORKLOAD_EVENT + wid, ev, static_cast<uint8_t>(ev | EV_WAITER))) {
            spurs_kernel_wait_shutdown(in, wid);
            return 0;
        }
    }
}
