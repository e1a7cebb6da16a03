#pragma once
// The lv2 SPU calls as the guest makes them: the system-call table filled as the boot fills it,
// scratch guest memory, SPU ELF files and images in it, and groups of SPU threads.
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "spu/elf.h"
#include "spu/lv2_events.h"
#include "spu/lv2_hooks.h"
#include "spu/lv2_image.h"
#include "spu/lv2_thread.h"
#include "spu_test_support.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_syscall.h"
#include "title/image/spu_asm.h"

// Where an image's program headers start: right after its ELF header.
constexpr uint32_t kPh = SPU_ELF_HEADER_SIZE;

constexpr int64_t ERR(uint32_t code) {
    return lv2_error(code);
}

// The filled table, once per process. Filling it installs the SPU hooks; each case puts back the
// hooks it found (other SPU tests run with none).
inline Lv2SyscallTable& spu_test_table() {
    static Lv2SyscallTable table;
    static const bool filled = (lv2_syscall_table_init(&table), true);
    (void)filled;
    return table;
}

// System call `number` with r3, r4, ... from `args`; its r3.
inline int64_t sc(int number, std::initializer_list<uint64_t> args = {}, PpuContext* ctx = nullptr) {
    PpuContext own = test_guest_context();
    PpuContext* c = ctx ? ctx : &own;
    int r = 3;
    for (uint64_t a : args)
        c->gpr[r++] = a;
    return spu_test_table().entry[number](c, &spu_test_table());
}

// A fresh zeroed block of guest memory.
inline uint32_t scratch(uint32_t bytes = 256) {
    static std::atomic<uint32_t> next{0x32000000};
    test_guest_memory();
    uint32_t at = next.fetch_add((bytes + 127) & ~127u);
    std::memset(vm_base + at, 0, bytes);
    return at;
}

inline uint64_t be64(uint32_t at) {
    return vm_load_raw<uint64_t>(at);
}
inline void put32(uint32_t at, uint32_t v) {
    vm_store_raw<uint32_t>(at, v);
}
inline void put64(uint32_t at, uint64_t v) {
    vm_store_raw<uint64_t>(at, v);
}

inline uint32_t put_bytes(const std::vector<uint8_t>& b, uint32_t at = 0) {
    if (!at) at = scratch(static_cast<uint32_t>(b.size()) + 16);
    std::memcpy(vm_base + at, b.data(), b.size());
    return at;
}

// Big-endian fields of ELF bytes being damaged on purpose.
inline void be_put32(std::vector<uint8_t>* e, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        (*e)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void be_put16(std::vector<uint8_t>* e, uint32_t at, uint16_t v) {
    (*e)[at] = static_cast<uint8_t>(v >> 8);
    (*e)[at + 1] = static_cast<uint8_t>(v);
}

// An SPU ELF of one code segment of `code_bytes` at `entry`, and a zero-filled tail of `bss`.
inline std::vector<uint8_t> test_elf(uint32_t entry = 0x100, uint32_t code_bytes = 16, uint32_t bss = 0,
                                     uint8_t fill = 0xC0) {
    std::vector<uint8_t> code(code_bytes);
    for (uint32_t i = 0; i < code_bytes; i++)
        code[i] = static_cast<uint8_t>(fill + i);
    return title::spu_elf_build(entry, {{entry, code, code_bytes + bss, 5}});
}

// A kernel image of `elf` in guest memory: its descriptor.
inline uint32_t import_kernel_image(const std::vector<uint8_t>& elf) {
    uint32_t d = scratch(16);
    EXPECT_EQ(sc(SYS_SPU_IMAGE_IMPORT, {d, put_bytes(elf), 0, 0}), 0);
    return d;
}

// Event queues a case made: the kernel's table is process-wide and small, so each case's go with it.
inline std::vector<uint32_t>& test_case_queues() {
    static std::vector<uint32_t> queues;
    return queues;
}
inline uint32_t test_queue(uint32_t size = 8) {
    static std::atomic<uint64_t> key{0x5A200000};
    uint32_t q = lv2_event_queue_create_direct(key++, size);
    EXPECT_NE(q, 0u);
    if (q) test_case_queues().push_back(q);
    return q;
}

// The kernel's slots in use: group, thread and event-queue slots are process-wide and few, so a
// case that keeps one makes a later repetition run out.
struct SpuLv2SlotsInUse {
    int groups = 0, threads = 0, queues = 0;
};
inline SpuLv2SlotsInUse spu_lv2_slots_in_use() {
    SpuLv2SlotsInUse n;
    for (SpuThreadGroup& g : spu_groups)
        n.groups += std::atomic_ref<int32_t>(g.state).load(std::memory_order_acquire) != SPU_SLOT_FREE;
    for (SpuThread& t : spu_threads)
        n.threads += std::atomic_ref<int32_t>(t.state).load(std::memory_order_acquire) != SPU_SLOT_FREE;
    for (Lv2EventQueue& q : lv2_event_queue_table)
        n.queues += q.active.load(std::memory_order_acquire) != 0;
    return n;
}

// The hooks the lv2 layer installs, for the life of a case; the stop-wait limit lowered; the
// case's queues destroyed at its end, and no more slots in use than when it began.
struct SpuLv2Case : testing::Test {
    SpuLv2Hooks saved{};
    SpuLv2SlotsInUse before{};
    void SetUp() override {
        test_guest_memory();
        saved = spu_lv2_hooks;
        spu_test_table();
        spu_lv2_hooks = {spu_event_send, spu_mbox_deliver, spu_stop_receive_event};
        spu_group_set_stop_wait_rounds(200);
        before = spu_lv2_slots_in_use();
    }
    void TearDown() override {
        for (uint32_t q : test_case_queues())
            EXPECT_EQ(sc(SYS_EVENT_QUEUE_DESTROY, {q}), 0) << "queue " << q;
        test_case_queues().clear();
        // An earlier case's slots may still be going (fewer now), never more.
        const SpuLv2SlotsInUse after = spu_lv2_slots_in_use();
        EXPECT_LE(after.groups, before.groups) << "thread groups the case did not destroy";
        EXPECT_LE(after.threads, before.threads) << "SPU threads the case left";
        EXPECT_LE(after.queues, before.queues) << "event queues the case did not destroy";
        spu_lv2_hooks = saved;
        spu_group_set_stop_wait_rounds(5000);
    }
};

// A group of `n` threads (type 0, priority 100) on one image descriptor; the ids. A group the case
// did not destroy goes with the scope.
struct TestGroup {
    uint32_t id = 0;
    bool destroyed = false;
    std::vector<uint32_t> tids;
    int64_t created = -1;
    TestGroup(uint32_t n, uint32_t image, std::initializer_list<uint64_t> args = {}, int32_t type = 0,
              int32_t prio = 100) {
        uint32_t attr = scratch(16), out = scratch(8);
        put32(attr + 8, static_cast<uint32_t>(type));
        created = sc(SYS_SPU_GROUP_CREATE, {out, n, static_cast<uint64_t>(prio), attr});
        if (created != 0) return;
        id = be32(out);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t tattr = scratch(16), targs = scratch(32), tout = scratch(8);
            int k = 0;
            for (uint64_t a : args)
                put64(targs + 8 * k++, a + i);
            EXPECT_EQ(sc(SYS_SPU_THREAD_INITIALIZE, {tout, id, i, image, tattr, targs}), 0);
            tids.push_back(be32(tout));
        }
    }
    // Join: {cause, status}, or the error in cause with status 0.
    std::pair<int64_t, int32_t> join() {
        uint32_t c = scratch(8), s = scratch(8);
        int64_t r = sc(SYS_SPU_GROUP_JOIN, {id, c, s});
        if (r != 0) return {r, 0};
        return {be32(c), static_cast<int32_t>(be32(s))};
    }
    int64_t start() { return sc(SYS_SPU_GROUP_START, {id}); }
    int64_t destroy() {
        int64_t r = sc(SYS_SPU_GROUP_DESTROY, {id});
        destroyed |= r == 0;
        return r;
    }
    ~TestGroup() {
        if (created == 0 && !destroyed) {
            EXPECT_EQ(sc(SYS_SPU_GROUP_DESTROY, {id}), 0) << "group " << id;
        }
    }
    int64_t exit_status(size_t i, uint32_t* status) {
        uint32_t o = scratch(8);
        int64_t r = sc(SYS_SPU_THREAD_GET_EXIT_STATUS, {tids[i], o});
        *status = be32(o);
        return r;
    }
};
