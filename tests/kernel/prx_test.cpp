/*
 * Drives the module syscalls through one guest context and checks their answers together with
 * guest memory, module states and the export registry. The fixture empties the module table around
 * each test and offers a single lifted module, while system library paths load as HLE modules that
 * have states but no guest code. Paths and option blocks lie in scratch buffers that the next
 * helper call overwrites, so a block must be read before another start or stop. The last tests
 * register exports directly, without loading a module.
 */
#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/kernel/lv2_prx.h"

namespace {

constexpr uint32_t kPrxBase = 0x31000000;
constexpr uint32_t kCode = 0x00F30000;
constexpr uint32_t kExportNid = 0x1E2D3C4B;
// The image holds the big-endian word 0x00F30000, which is kCode, at this offset, so the
// descriptor's guest address is 0x31000010.
constexpr uint32_t kOpdOffset = 0x10;
constexpr uint32_t kStartOpd = kPrxBase + 0x20;
constexpr uint32_t kStopOpd = kPrxBase + 0x28;

// Leaves a marker in r3 that shows whether a library call got this far.
void lifted_export(PpuContext* ctx) { ctx->gpr[3] = 0x5151; }

// A lifted module that exists only in this test: one export whose descriptor lies in its image.
const uint8_t kImage[0x30] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x00, 0xF3, 0x00, 0x00, 0, 0, 0, 0};
const PpuLiftedFunction kPrxFunctions[] = {{kCode, 0, lifted_export, 0}, {kCode + 4, 0, nullptr, 0}};
const PrxExportPair kExports[] = {{kExportNid, kOpdOffset}, {0, 0}};
const PrxLiftedModule kTestModule = {"libtest.sprx", kPrxBase, kImage,    sizeof kImage, kPrxFunctions,   2,
                                     kExports,       2,        kStartOpd, kStopOpd,      "cellTestModule"};
const PrxLiftedModule* const kList[] = {&kTestModule};

struct Prx : testing::Test {
    TestGuest g;
    uint32_t path = test_scratch(256), option = test_scratch(48);
    void SetUp() override {
        static PpuHostFunction slot = nullptr;
        // The lambda captures nothing and can return the slot's address because the slot is
        // static. A hook that is already set stays.
        if (!ppu_game.tramp_slot) ppu_game.tramp_slot = [] { return &slot; };
        lv2_prx_reset();
        prx_lifted_modules = {kList, 1};
    }
    void TearDown() override {
        lv2_prx_reset();
        // Without this, later tests in the same process would still find libtest.sprx.
        prx_lifted_modules = {nullptr, 0};
    }
    // Copies the path with its terminator into the shared 256-byte buffer, so it can have at most
    // 255 characters. The answer is an id or an error.
    int64_t load(const std::string& p, uint64_t flags = 0) {
        std::memcpy(vm_base + path, p.c_str(), p.size() + 1);
        return g.sc(SYS_PRX_LOAD_MODULE, {path, flags});
    }
    // An option block of `size` with `command`, and `result` at +24.
    uint32_t block(uint8_t command, uint64_t result = 0, uint64_t size = 0x20) {
        // Byte 15 is the low byte of the big-endian doubleword at +8, and the cleared bytes before
        // it make that doubleword equal to the command. Clearing also removes what an earlier call
        // left at +16 and +32, so values the tests find there come from the call under test.
        std::memset(vm_base + option, 0, 48);
        lv2_out_be64(option, size);
        vm_base[option + 15] = command;
        lv2_out_be64(option + 24, result);
        return option;
    }
    // A full start takes two calls: command 1 requests it and command 2 reports the result.
    // Stopping works the same way.
    int64_t start(uint32_t id, uint8_t command, uint64_t result = 0) {
        return g.sc(SYS_PRX_START_MODULE, {id, 0, block(command, result)});
    }
    int64_t stop(uint32_t id, uint8_t command, uint64_t result = 0) {
        return g.sc(SYS_PRX_STOP_MODULE, {id, 0, block(command, result)});
    }
};

const char* const kHle = "/dev_flash/sys/external/libfs.sprx";

TEST_F(Prx, LoadsGiveIdsAndRefuseBadRequests) {
    int64_t first = load(kHle);
    // The mask drops bits 8 to 23, where ids differ: each further load adds 0x100.
    EXPECT_EQ(first & 0xFF0000FF, PRX_MODULE_ID_BASE);
    EXPECT_EQ(load(kHle), first + 0x100) << "an HLE module may be loaded twice";
    EXPECT_EQ(load("/dev_hdd0/libfs.sprx"), ERR(CELL_ENOENT));
    EXPECT_EQ(load(kHle, 1), ERR(CELL_ENOSYS));
    EXPECT_EQ(load(kHle, 2), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_PRX_LOAD_MODULE, {0, 0}), ERR(CELL_EFAULT));
    EXPECT_EQ(g.sc(SYS_PRX_LOAD_MODULE_ON_MEMCONTAINER, {path, 0, 0}), first + 0x200);
    std::vector<int64_t> ids;
    // Three ids are taken by now. The refused loads above must not have kept a slot, or fewer than
    // PRX_MODULE_SLOTS - 3 would fit. The first refusal ends the loop.
    for (int64_t r; (r = load(kHle)) > 0;) ids.push_back(r);
    EXPECT_EQ(ids.size(), size_t(PRX_MODULE_SLOTS - 3));
    EXPECT_EQ(load(kHle), ERR(CELL_ENOMEM)) << "the sixty-fifth";
    for (int n = SYS_PRX_ACCEPTED_FIRST; n <= SYS_PRX_ACCEPTED_LAST; n++) EXPECT_EQ(g.sc(n, {}), 0) << n;
}

TEST_F(Prx, AnHleModuleGoesThroughItsStates) {
    uint32_t id = static_cast<uint32_t>(load(kHle));
    struct Step {
        const char* what;
        // Start and stop share this signature, so one table can mix them. Default arguments do not
        // apply through a member pointer, so each row gives its result.
        int64_t (Prx::*call)(uint32_t, uint8_t, uint64_t);
        uint8_t command;
        uint64_t result;
        int64_t answer;
        int32_t state;
    };
    // The rows run in order on one module, and each begins in the state the row before it left, so
    // a row cannot be moved alone. A refused row keeps the state. The pending result 0x100000000
    // has 32 zero low bits: cut to 32 bits it would pass for 0 and move the module to PRX_STARTED
    // too early.
    const Step steps[] = {
        {"stop before start", &Prx::stop, 1, 0, ERR(PRX_ERROR_NOT_STARTED), PRX_LOADED},
        {"start", &Prx::start, 1, 0, 0, PRX_START_REQUESTED},
        {"start again", &Prx::start, 1, 0, ERR(PRX_ERROR_ALREADY), PRX_START_REQUESTED},
        {"stop while starting", &Prx::stop, 1, 0, ERR(PRX_ERROR_ALREADY), PRX_START_REQUESTED},
        {"start result pending", &Prx::start, 2, 0x100000000ull, 0, PRX_START_REQUESTED},
        {"start result 0", &Prx::start, 2, 0, 0, PRX_STARTED},
        {"bad start command", &Prx::start, 3, 0, ERR(PRX_ERROR_ALREADY), PRX_STARTED},
        {"stop command 8", &Prx::stop, 8, 0, 0, PRX_STARTED},
        {"bad stop command", &Prx::stop, 3, 0, ERR(PRX_ERROR_ALREADY), PRX_STARTED},
        {"stop", &Prx::stop, 1, 0, 0, PRX_STOP_REQUESTED},
        {"stop again", &Prx::stop, 1, 0, ERR(PRX_ERROR_STOPPING), PRX_STOP_REQUESTED},
        {"stop refused", &Prx::stop, 2, 1, ERR(PRX_ERROR_STOP_REFUSED), PRX_STOP_REQUESTED},
        {"stop result 0", &Prx::stop, 2, 0, 0, PRX_STOPPED},
        {"stop when stopped", &Prx::stop, 1, 0, ERR(PRX_ERROR_STOPPED), PRX_STOPPED},
    };
    for (const Step& s : steps) {
        EXPECT_EQ((this->*s.call)(id, s.command, s.result), s.answer) << s.what;
        EXPECT_EQ(lv2_prx_module_state(id), s.state) << s.what;
        // An accepted request writes the entry to call at +16. An HLE module has none and gets all
        // ones, where the lifted module below gets its start or stop descriptor.
        if (s.answer == 0 && s.command == 1) {
            EXPECT_EQ(be64_at(option + 16), ~0ull) << s.what;
        }
    }
    // The module can go because the table left it stopped. Its id is dead afterwards, which unload
    // and start report with different errors.
    EXPECT_EQ(g.sc(SYS_PRX_UNLOAD_MODULE, {id}), 0);
    EXPECT_EQ(g.sc(SYS_PRX_UNLOAD_MODULE, {id}), ERR(PRX_ERROR_UNKNOWN_MODULE));
    EXPECT_EQ(start(id, 1), ERR(CELL_ESRCH));
    EXPECT_EQ(g.sc(SYS_PRX_START_MODULE, {0, 0, option}), ERR(CELL_EINVAL));

    uint32_t started = static_cast<uint32_t>(load(kHle));
    EXPECT_EQ(start(started, 1), 0);
    EXPECT_EQ(start(started, 2), 0);
    // Only the state differs from the unload that worked above: this module is started and was not
    // stopped.
    EXPECT_EQ(g.sc(SYS_PRX_UNLOAD_MODULE, {started}), ERR(PRX_ERROR_NOT_REMOVABLE));
    uint32_t refused = static_cast<uint32_t>(load(kHle));
    EXPECT_EQ(start(refused, 1), 0);
    // Like the pending value 0x100000000 this is not zero, but it is taken as final: the call
    // hands it back and frees the slot.
    EXPECT_EQ(start(refused, 2, 0x80010009), ERR(0x80010009)) << "the module's own result";
    EXPECT_EQ(lv2_prx_module_state(refused), -1) << "a module that does not stay is freed";
    uint32_t other = static_cast<uint32_t>(load(kHle));
    // A size of 0x28 takes in the doubleword at +32, which the last block() call cleared, so the
    // all ones found there were written by this call.
    lv2_out_be64(option, 0x28);
    vm_base[option + 15] = 1;
    EXPECT_EQ(g.sc(SYS_PRX_START_MODULE, {other, 0, option}), 0);
    EXPECT_EQ(be64_at(option + 32), ~0ull) << "a long block's tail";
}

TEST_F(Prx, AFailedListLoadFreesWhatItLoaded) {
    uint32_t paths = test_scratch(32), ids = test_scratch(16);
    uint32_t good = test_scratch(64), bad = test_scratch(64);
    std::memcpy(vm_base + good, kHle, std::strlen(kHle) + 1);
    std::memcpy(vm_base + bad, "/dev_hdd0/x.sprx", 17);
    lv2_out_be64(paths, good);
    lv2_out_be64(paths + 8, bad);
    EXPECT_EQ(g.sc(SYS_PRX_LOAD_MODULE_LIST, {2, paths, 0, 0, ids}), ERR(CELL_ENOENT));
    // The first path loaded before the second failed, yet its id is not reported either, since
    // that module is unloaded again.
    EXPECT_EQ(be32_at(ids), 0xFFFFFFFFu);
    EXPECT_EQ(be32_at(ids + 4), 0xFFFFFFFFu);
    uint32_t req = test_scratch(32), list = test_scratch(64);
    // The request holds its size at +0, the room in the id array at +12 and the array's address at
    // +20. The call writes the number of ids at +16.
    lv2_out_be64(req, 0x20);
    put_be32(req + 12, 16);
    put_be32(req + 20, list);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_LIST, {2, req}), 0);
    EXPECT_EQ(be32_at(req + 16), 0u) << "no slot of the failed call stays";
    lv2_out_be64(paths + 8, good);
    // This variant takes one more argument, which makes the id array the sixth instead of the
    // fifth.
    EXPECT_EQ(g.sc(SYS_PRX_LOAD_MODULE_LIST_ON_MEMCONTAINER, {2, paths, 0, 0, 0, ids}), 0);
    // This refused call and the empty list after it must leave both ids from the successful load
    // in place, as the checks below read them.
    EXPECT_EQ(g.sc(SYS_PRX_LOAD_MODULE_LIST, {2, paths, 1, 0, ids}), ERR(CELL_ENOSYS));
    EXPECT_EQ(g.sc(SYS_PRX_LOAD_MODULE_LIST, {0, paths, 0, 0, ids}), 0);
    put_be32(ids + 8, 0x12345678);
    EXPECT_EQ(g.sc(SYS_PRX_LOAD_MODULE_LIST, {PRX_MODULE_SLOTS + 1, paths, 0, 0, ids}), ERR(CELL_EINVAL));
    EXPECT_EQ(be32_at(ids + 8), 0x12345678u) << "a list longer than the table touches nothing";
    // Takes the next id and a slot like other modules, so the count of 2 below shows that it is
    // filtered from the list and not refused.
    EXPECT_EQ(load("/dev_flash/sys/external/liblv2.sprx"), be32_at(ids + 4) + 0x100);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_LIST, {2, req}), 0);
    EXPECT_EQ(be32_at(req + 16), 2u) << "liblv2 is left out";
    EXPECT_EQ(be32_at(list), be32_at(ids));
    // A marker that a written count would replace.
    put_be32(req + 16, 9);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_LIST, {0, req}), 0);
    EXPECT_EQ(be32_at(req + 16), 9u) << "without bit 1 nothing is written";
    // 0x40000000 ids of 4 bytes make 2^32 bytes, which wraps to 0 in 32-bit arithmetic. From
    // 0xFFFFFFF8 there is room for two ids, and the 0x77 bytes just above show a write that goes
    // on.
    put_be32(req + 12, 0x40000000);
    put_be32(req + 20, 0xFFFFFFF8);
    std::memset(vm_base + VM_GUEST_SPACE, 0x77, 8);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_LIST, {2, req}), 0);
    EXPECT_EQ(vm_base[VM_GUEST_SPACE], 0x77) << "the id array stops at the top of the guest space";
}

TEST_F(Prx, ALiftedModulesExportsReachLibraryCallsWhileItRuns) {
    uint32_t id = static_cast<uint32_t>(load("/dev_hdd0/game/T/libtest.sprx"));
    // The directory differs but the file name is the same, and that is enough for a match. Unlike
    // an HLE module, a lifted one has one fixed guest address and is refused a second time.
    EXPECT_EQ(load("/dev_flash/sys/external/libtest.sprx"), ERR(PRX_ERROR_ALREADY));
    EXPECT_EQ(be32_at(kPrxBase + kOpdOffset), kCode) << "the image copied";
    // The range is half open: base + 8 belongs to the module, base + 0x30, the first byte after
    // the image, does not.
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_ID_BY_ADDRESS, {kPrxBase + 8}), id);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_ID_BY_ADDRESS, {kPrxBase + sizeof kImage}),
              ERR(PRX_ERROR_UNKNOWN_MODULE));
    uint32_t name = test_scratch(64);
    std::memcpy(vm_base + name, "cellTestModule", 15);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_ID_BY_NAME, {name}), id);
    // Loading alone publishes no exports. The start request does, before command 2 has reported a
    // result.
    EXPECT_EQ(lv2_prx_export_lookup(kExportNid), 0u);
    EXPECT_EQ(start(id, 1), 0);
    EXPECT_EQ(be64_at(option + 16), kStartOpd);
    EXPECT_EQ(lv2_prx_export_lookup(kExportNid), kPrxBase + kOpdOffset);
    g.ctx.gpr[1] = TEST_STACK_POINTER;
    // Cleared so that 0x5151 can only come from the export. The call finds the descriptor at
    // 0x31000010 by NID, reads kCode from it and runs lifted_export.
    g.ctx.gpr[3] = 0;
    ps3_hle_call(kExportNid, &g.ctx);
    EXPECT_EQ(g.ctx.gpr[3], 0x5151u) << "the export answered the library call";
    EXPECT_EQ(start(id, 2), 0);
    EXPECT_EQ(stop(id, 1), 0);
    EXPECT_EQ(be64_at(option + 16), kStopOpd);
    EXPECT_EQ(stop(id, 2), 0);
    EXPECT_EQ(lv2_prx_export_lookup(kExportNid), 0u) << "gone with the stop";
    // The marker from the first call would otherwise still be here and fail the check.
    g.ctx.gpr[3] = 0;
    ps3_hle_call(kExportNid, &g.ctx);
    EXPECT_NE(g.ctx.gpr[3], 0x5151u) << "a stopped module's export no longer answers library calls";

    uint32_t req = test_scratch(16), info = test_scratch(0x58), file = test_scratch(16), seg = test_scratch(40);
    // The request points to the info record at +8. The record starts with its own size and carries
    // two output buffers: the file name's address at +56 with its length at +60, and the segment
    // array's address at +64 with its room at +68.
    lv2_out_be64(req, 0x10);
    put_be32(req + 8, info);
    lv2_out_be64(info, 0x58);
    put_be32(info + 56, file);
    put_be32(info + 60, 8);
    put_be32(info + 64, seg);
    put_be32(info + 68, 1);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_INFO, {id, 0, req}), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + info + 8)), "cellTestModule");
    EXPECT_EQ(be32_at(info + 44), kStartOpd);
    EXPECT_EQ(be32_at(info + 52), 1u);
    // Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + file)), "/dev_hd") << "cut to its buffer";
    EXPECT_EQ(be64_at(seg), kPrxBase);
    EXPECT_EQ(be64_at(seg + 8), sizeof kImage);
    EXPECT_EQ(be32_at(info + 68), 1u);
    lv2_out_be64(info, 0x50);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_INFO, {id, 0, req}), ERR(CELL_EINVAL));
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_INFO, {id, 0, 0}), ERR(CELL_EFAULT));
    lv2_out_be64(info, 0x48);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_INFO, {0x23FFFF00, 0, req}), ERR(PRX_ERROR_UNKNOWN_MODULE));
    // Only 16 bytes lie between this address and 2^32, fewer than the 0x48 the record claims.
    put_be32(req + 8, 0xFFFFFFF0);
    EXPECT_EQ(g.sc(SYS_PRX_GET_MODULE_INFO, {id, 0, req}), ERR(CELL_EINVAL)) << "a record past the top";
}

TEST_F(Prx, TheExportRegistryHoldsTwoThousandFortyEightNids) {
    std::vector<PrxExportPair> many(PRX_EXPORT_CAPACITY + 1);
    // NID and address both follow from the index, so a lookup shows which entry it found. The one
    // too many has index 2048, or 0x800, hence NID 0x10800 in the message.
    for (uint32_t i = 0; i < many.size(); i++) many[i] = {0x10000 + i, 4 * i};
    PrxLiftedModule big = kTestModule;
    big.exports = many.data();
    big.export_count = static_cast<uint32_t>(many.size());
    testing::internal::CaptureStderr();
    lv2_prx_register_exports(&big);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lv2_prx_export_count(), uint32_t(PRX_EXPORT_CAPACITY));
    EXPECT_EQ(count_lines_with(said, "[prx] export registry full, dropping NID 0x00010800"), 1);
    EXPECT_EQ(lv2_prx_export_lookup(0x10000 + PRX_EXPORT_CAPACITY), 0u);
    // The registry is still full, so this also shows that a known NID needs no free entry.
    big.guest_base = kPrxBase + 0x1000;
    big.export_count = 1;
    lv2_prx_register_exports(&big);
    EXPECT_EQ(lv2_prx_export_lookup(0x10000), kPrxBase + 0x1000) << "a known NID takes the new address";
    lv2_prx_unregister_exports(&big);
    EXPECT_EQ(lv2_prx_export_count(), uint32_t(PRX_EXPORT_CAPACITY - 1));
    // Entry 2047, NID 0x107FF, must keep its address 0x31001FFC although it now sits elsewhere in
    // the table.
    EXPECT_EQ(lv2_prx_export_lookup(0x10000 + PRX_EXPORT_CAPACITY - 1),
              kPrxBase + 4 * (PRX_EXPORT_CAPACITY - 1))
        << "the last entry moved into the gap";
}

// A library call looks exports up without a lock while modules come and go: it finds a NID's own
// address or none, never another NID's.
TEST_F(Prx, LookupsWhileExportsComeAndGoSeeWholeEntries) {
    // All four offsets differ, so a NID paired with another entry's address gives a wrong sum.
    const PrxExportPair a[] = {{0xA1, 0x100}, {0xA2, 0x200}}, b[] = {{0xB1, 0x300}, {0xB2, 0x400}};
    PrxLiftedModule ma = kTestModule, mb = kTestModule;
    ma.exports = a;
    mb.exports = b;
    ma.export_count = mb.export_count = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop)
            for (uint32_t nid : {0xA1u, 0xA2u, 0xB1u, 0xB2u}) {
                uint32_t got = lv2_prx_export_lookup(nid);
                uint32_t want = kPrxBase + (nid == 0xA1   ? 0x100
                                            : nid == 0xA2 ? 0x200
                                            : nid == 0xB1 ? 0x300
                                                          : 0x400);
                // Zero is a valid answer, as the NID may be unregistered at that moment.
                if (got && got != want) torn++;
            }
    });
    lv2_prx_register_exports(&mb);
    // At least one module stays registered throughout, so removals happen beside live entries and
    // the reader meets slots that change their NID.
    for (int i = 0; i < 20000; i++) {
        lv2_prx_register_exports(&ma);
        lv2_prx_unregister_exports(&mb);
        lv2_prx_register_exports(&mb);
        lv2_prx_unregister_exports(&ma);
    }
    // The reader loops until it sees this, so it must come before the join.
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(Prx, RegisterAndTitleIdCalls) {
    uint32_t req = test_scratch(48);
    struct Case {
        uint64_t size, flags;
        int64_t answer;
    };
    // Flags of 1 pass with size 0x20 but are refused with 0x30, so the check depends on the size.
    // 0x10 is too short whatever the flags.
    for (Case c : {Case{0x1C, 0, 0}, Case{0x20, 1, 0}, Case{0x30, 0, 0}, Case{0x30, 1, ERR(PRX_ERROR_REGISTER_FLAGS)},
                   Case{0x10, 0, ERR(CELL_EINVAL)}}) {
        lv2_out_be64(req, c.size);
        lv2_out_be64(req + 8, c.flags);
        EXPECT_EQ(g.sc(SYS_PRX_REGISTER_MODULE, {0, req}), c.answer) << c.size;
    }
    EXPECT_EQ(g.sc(SYS_PRX_REGISTER_MODULE, {0, 0}), ERR(CELL_EINVAL));
    uint32_t buf = test_scratch(64);
    // The filler shows that a refused call writes nothing, and later that the zeros after the
    // title were written by the call.
    std::memset(vm_base + buf, 0xEE, 64);
    {
        TestEnvScope env({{"PS3_TITLE_ID", ""}});
        EXPECT_EQ(g.sc(SYS_GAME_GET_TITLE_ID, {buf}), ERR(CELL_ENOENT));
        EXPECT_EQ(vm_base[buf], 0xEE) << "nothing written";
    }
    // Twelve characters go in and the first nine come out. The 64-byte answer is a zero byte, the
    // title in bytes 1 to 9 and zeros up to byte 63.
    TestEnvScope env({{"PS3_TITLE_ID", "NPQZ70412XYZ"}});
    EXPECT_EQ(g.sc(SYS_GAME_GET_TITLE_ID, {buf}), 0);
    EXPECT_EQ(vm_base[buf], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + buf + 1)), "NPQZ70412");
    for (int i = 10; i < 64; i++) EXPECT_EQ(vm_base[buf + i], 0) << i;
    // Leaves 16 bytes below 2^32 for an answer of 64.
    EXPECT_EQ(g.sc(SYS_GAME_GET_TITLE_ID, {0xFFFFFFF0}), ERR(CELL_EFAULT));
}

} // namespace
