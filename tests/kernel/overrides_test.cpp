/*
 * Calls the replacement handlers for guest runtime functions as a guest would: arguments go into
 * r3 and up, the handler runs on a PpuContext, and the answer is read back from r3. Some cases
 * call a handler directly, while others register the overrides and reach them through the id
 * computed from the function's name. Cases that need a fresh TLS cursor, fresh mapper ids or
 * handlers of their own run in RUN_ISOLATED, so nothing they change reaches other tests. The
 * matching form also compares the printed log line with a regular expression.
 */
#include <cstring>

#include "kernel_test_support.h"
#include "libs/cellSpurs.h"
#include "libs/hle_overrides.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/syscall/lv2_entry_memory.h"

namespace {

constexpr uint32_t kTlsImage = 0x00800000;

// The result is cut to 32 bits so that it compares directly with the CELL codes. Registers r3 to
// r10 carry arguments, so a call may pass at most eight.
uint32_t call_override(HleCtxHandler h, PpuContext* ctx, std::initializer_list<uint64_t> args) {
    for (size_t i = 0; i < args.size(); i++) ctx->gpr[3 + i] = args.begin()[i];
    h(ctx);
    return static_cast<uint32_t>(ctx->gpr[3]);
}

// The TLS cursor is process-wide: each case starts from a fresh process.
TEST(Tls, BlocksFollowEachOtherWithTheImageCopiedAndTheRestCleared) {
    RUN_ISOLATED_MATCHING({},
                          "\\[crt\\] sys_initialize_tls: block 0x0E000000, r13=0x0E007000 \\(seg 0x800000\\+256, mem 384\\)\n",
                          [] {
        PpuContext c = test_guest_context();
        for (uint32_t i = 0; i < 0x100; i++) vm_base[kTlsImage + i] = static_cast<uint8_t>(i + 1);
        // Filled with a value that is neither zero nor the expected copy, so both the clearing and
        // its exact end can be seen.
        std::memset(vm_base + HLE_TLS_BASE, 0xEE, 0x9000);
        // An image of 0x100 bytes in a block of 0x180: bytes 0 to 0xFF are copied, 0x100 to 0x17F
        // are cleared, and the byte at 0x180 must still be 0xEE.
        ISO_CHECK(call_override(sys_initialize_tls, &c, {0, kTlsImage, 0x100, 0x180}) == 0);
        ISO_CHECK(c.gpr[13] == 0x0E007000);
        ISO_CHECK(std::memcmp(vm_base + HLE_TLS_BASE, vm_base + kTlsImage, 0x100) == 0);
        for (uint32_t i = 0x100; i < 0x180; i++) ISO_CHECK(vm_base[HLE_TLS_BASE + i] == 0);
        ISO_CHECK(vm_base[HLE_TLS_BASE + 0x180] == 0xEE);
        // Even a request for no memory gets its own block. It starts 0x9000 above the first, and
        // r13 points HLE_TLS_TP_OFFSET into it.
        ISO_CHECK(call_override(sys_initialize_tls, &c, {0, 0, 0, 0}) == 0);
        return c.gpr[13] == 0x0E009000 + HLE_TLS_TP_OFFSET;
    });
}

// Refusals leave r13 and the cursor as they were: the next good call_override gets the first block.
TEST(Tls, RefusedRequestsChangeNothing) {
    RUN_ISOLATED_MATCHING({}, "\\[crt\\] sys_initialize_tls: no room for 4294967295 bytes of TLS below 0x0F800000\n", [] {
        PpuContext c = test_guest_context();
        struct Bad {
            uint64_t image, image_size, memory;
            uint32_t code;
        };
        constexpr uint64_t kTop = VM_GUEST_SPACE;
        // In order: an image that runs 0x10 bytes past the guest space, an image larger than its
        // block, a size that would wrap a 32-bit sum, and a size one byte over the largest that
        // fits.
        for (Bad b : {Bad{kTop - 0x10, 0x20, 0x100, CELL_EFAULT}, Bad{kTlsImage, 0x200, 0x100, CELL_EINVAL},
                      Bad{0, 0, 0xFFFFFFFF, CELL_ENOMEM}, Bad{0, 0, HLE_TLS_END - HLE_TLS_BASE - 0x8000 + 1, CELL_ENOMEM}}) {
            // A marker that no successful call would leave, so any write to r13 on a refusal
            // shows.
            c.gpr[13] = 0x1234;
            ISO_CHECK(call_override(sys_initialize_tls, &c, {0, b.image, b.image_size, b.memory}) == b.code);
            ISO_CHECK(c.gpr[13] == 0x1234);
        }
        // The largest block that fits ends exactly at the scratch memory.
        ISO_CHECK(call_override(sys_initialize_tls, &c, {0, 0, 0, HLE_TLS_END - HLE_TLS_BASE - 0x8000}) == 0);
        // The first block's address proves that none of the four refusals moved the cursor.
        ISO_CHECK(c.gpr[13] == HLE_TLS_BASE + HLE_TLS_TP_OFFSET);
        // The region is now used up. A request for zero bytes is refused too, because each block
        // needs 0x8000 bytes beyond what was asked for.
        return call_override(sys_initialize_tls, &c, {0, 0, 0, 0}) == CELL_ENOMEM;
    });
}

TEST(RuntimeOverrides, StackRegionIsTheTopThirtyTwoMegabytesBelowTheData) {
    PpuContext c = test_guest_context();
    struct Row {
        uint32_t address, is_stack;
    };
    // Both edges are tested on either side: 0x0E000000 up to 0x0FFFFFFF is 0x2000000 bytes, or 32
    // MB. The upper half of the argument is filled with ones to show that only the low 32 bits
    // count.
    for (Row r : {Row{0x0DFFFFFF, 0}, Row{0x0E000000, 1}, Row{0x0FFFFFFF, 1}, Row{0x10000000, 0}, Row{0, 0},
                  Row{0xFE000000, 0}})
        EXPECT_EQ(call_override(sys_process_is_stack, &c, {0xFFFFFFFF00000000ull | r.address}), r.is_stack)
            << r.address;
}

TEST(RuntimeOverrides, ThreadIdIsStoredAsADoubleword) {
    uint32_t out = test_scratch(8);
    // Marks the last four bytes of the guest space. An eight-byte store there would cross the top,
    // so it must be refused as a whole and leave the marker as it is.
    vm_write32(static_cast<uint32_t>(VM_GUEST_SPACE - 4), 0x5A5A5A5A);
    PpuContext c = test_guest_context(0x23);
    EXPECT_EQ(call_override(sys_ppu_thread_get_id, &c, {out}), 0u);
    EXPECT_EQ(be64_at(out), 0x23u);
    // A context without a thread id still succeeds and stores HLE_NO_THREAD_ID instead of 0.
    c.tid = 0;
    EXPECT_EQ(call_override(sys_ppu_thread_get_id, &c, {out}), 0u);
    EXPECT_EQ(be64_at(out), HLE_NO_THREAD_ID);
    EXPECT_EQ(call_override(sys_ppu_thread_get_id, &c, {0}), 0u);
    EXPECT_EQ(call_override(sys_ppu_thread_get_id, &c, {VM_GUEST_SPACE - 4}), CELL_EFAULT);
    EXPECT_EQ(vm_read32(static_cast<uint32_t>(VM_GUEST_SPACE - 4)), 0x5A5A5A5Au);
}

TEST(RuntimeOverrides, SystemTimeCountsFromTheFirstCall) {
    PpuContext c = test_guest_context();
    sys_time_get_system_time(&c);
    uint64_t first = c.gpr[3];
    sys_time_get_system_time(&c);
    EXPECT_GE(c.gpr[3], first);
    EXPECT_LT(c.gpr[3], uint64_t{1} << 62);  // signed, never negative
}

TEST(MemoryMapperIds, CountFromTheFirstIdAndRecordTheFirst256Sizes) {
    RUN_ISOLATED_MATCHING(({{"PS3_MEMTRACE", "1"}}),
                          "\\[mmapper\\] allocate_memory\\(size=0x10000 flags=0x400 id_ptr=0x\\w+\\) -> id 0x1000\n"
                          "\\[mmapper\\] alloc_from_container\\(size=0x20000 cid=0x5 flags=0x200 id_ptr=0x0\\) -> id 0x1001\n",
                          [] {
        PpuContext c = test_guest_context();
        uint32_t out = test_scratch(4);
        ISO_CHECK(call_override(sys_mmapper_allocate_memory, &c, {0x10000, 0x400, out}) == 0 &&
                  be32_at(out) == 0x1000);
        // The id address is 0 here: nothing is stored, yet the call succeeds and uses up id
        // 0x1001.
        ISO_CHECK(call_override(sys_mmapper_allocate_memory_from_container, &c, {0x20000, 5, 0x200, 0}) == 0);
        ISO_CHECK(mmapper_memory_size(0x1000) == 0x10000 && mmapper_memory_size(0x1001) == 0x20000);
        // Fills entries 3 to 256 with sizes equal to their own ids, so reading 0x10FF back for id
        // 0x10FF proves that each size went to the right entry.
        for (uint32_t id = 0x1002; id < 0x1100; id++)
            ISO_CHECK(call_override(sys_mmapper_allocate_memory, &c, {id, 0, 0}) == 0);
        // The 257th allocation still gets an id, but there is no room to record its size, so the
        // lookup answers 0.
        ISO_CHECK(call_override(sys_mmapper_allocate_memory, &c, {0x5000, 0, out}) == 0 &&
                  be32_at(out) == 0x1100);
        ISO_CHECK(mmapper_memory_size(0x1100) == 0 && mmapper_memory_size(0x10FF) == 0x10FF);
        // A refused id address takes no id.
        ISO_CHECK(call_override(sys_mmapper_allocate_memory, &c, {1, 0, VM_GUEST_SPACE - 2}) == CELL_EFAULT);
        ISO_CHECK(call_override(sys_mmapper_allocate_memory_from_container, &c,
                                {1, 5, 0, VM_GUEST_SPACE - 2}) == CELL_EFAULT);
        // The last good id was 0x1100, so 0x1101 shows that neither refused call advanced the
        // counter.
        return call_override(sys_mmapper_allocate_memory, &c, {0x5000, 0, out}) == 0 &&
               be32_at(out) == 0x1101;
    });
}

// The live handler of cellPadGetData answers for cellPadGetRawData, with the caller's registers.
TEST(RuntimeOverrides, RawPadDataIsWhateverPadDataAnswers) {
    RUN_ISOLATED({}, [] {
        // Combines both registers so that the answer, 4 * 100 + 2 = 402, is right only if r3 and
        // r4 arrive unchanged.
        hle_register_ctx(NID_CELL_PAD_GET_DATA, "cellPadGetData", [](PpuContext* ctx) {
            ctx->gpr[3] = ctx->gpr[3] * 100 + ctx->gpr[4];
        });
        hle_register_runtime_overrides();
        PpuContext c = test_guest_context();
        c.gpr[3] = 4;
        c.gpr[4] = 2;
        ps3_hle_call(hle_nid_from_name("cellPadGetRawData"), &c);
        return c.gpr[3] == 402;
    });
}

// The context form runs whatever register form is registered and keeps the ninth argument when
// that answered 0.
TEST(RuntimeOverrides, SpursWorkloadAttributeTakesItsNinthArgumentFromTheStack) {
    RUN_ISOLATED({}, [] {
        // Static because the registered lambda cannot capture; the loop below changes it between
        // the two calls.
        static uint64_t answer = 0;
        hle_register(hle_nid_from_name("_cellSpursWorkloadAttributeInitialize"), "register form",
                     [](HLE_ARGS) -> uint64_t { return answer + r10; });
        hle_register_runtime_overrides();
        PpuContext c = test_guest_context();
        uint32_t attribute = test_scratch(512);
        // The ninth argument is a doubleword at r1 + 112. The ones and zeros in its upper half
        // must be dropped, leaving 7.
        vm_write64(TEST_STACK_POINTER + 112, 0xAAAAAAAA00000007ull);
        // The failing answer goes first, while the field is still 0. In the other order, the 7
        // stored by the successful call would hide whether the failing one had written it.
        for (uint64_t a : {uint64_t{0x80410802}, uint64_t{0}}) {
            answer = a;
            for (int r = 3; r <= 10; r++) c.gpr[r] = 0;
            c.gpr[3] = attribute;
            ps3_hle_call(hle_nid_from_name("_cellSpursWorkloadAttributeInitialize"), &c);
            ISO_CHECK(c.gpr[3] == a);
            ISO_CHECK(be32_at(attribute + SPURS_WORKLOAD_ATTRIBUTE_MAX_CONTENTION) == (a ? 0u : 7u));
        }
        return true;
    });
}

TEST(RuntimeOverrides, StubsAndTheirNamesAnswerZero) {
    hle_register_runtime_overrides();
    for (const char* name : {"_sys_process_atexitspawn", "_sys_process_at_Exitspawn", "sys_lwcond_destroy",
                             "sys_mmapper_map_memory", "sys_mmapper_unmap_memory", "sys_mmapper_free_memory"}) {
        const HleCtxEntry* e = hle_lookup_ctx(hle_nid_from_name(name));
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->handler, hle_ok_stub) << name;
        PpuContext c = test_guest_context();
        // Non-zero beforehand, so the 0 read afterwards must come from the stub.
        c.gpr[3] = 0x55;
        e->handler(&c);
        EXPECT_EQ(c.gpr[3], 0u) << name;
    }
}

} // namespace
