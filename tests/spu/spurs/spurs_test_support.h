#pragma once
// Guest SPURS objects for the SPURS cases: an instance and its tasksets at addresses of the case's
// own, finalized (workloads shut down and removed) when the case ends, and SPU code that the
// kernel and the task runtime run.
#include <cstring>
#include <vector>

#include "spu/mfc.h"
#include "spu/spu_test_support.h"
#include "spu/spurs/event_flag.h"
#include "spu/spurs/instance.h"
#include "spu/spurs/kernel.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_layout.h"
#include "spu/spurs/spurs_waits.h"
#include "spu/spurs/workload.h"
#include "src/core/memory/vm.h"
#include "test_support.h"
#include "title/image/spu_asm.h"

namespace spurs_test {

using namespace spurs;

// Each case takes its own 1 MB of guest memory here; instances sit at its start. Areas are never
// reused (a chain stays registered by its address). A run of the program takes some 120 of them:
// from 0x14000000 the fourth repetition in one process reached the lv2 cases' scratch memory at
// 0x32000000 and overwrote their image descriptors; 0x40000000 to 0xC0000000 holds 2048, below the
// lv2 stack area. Past the last area a case fails by name rather than writing over other memory.
constexpr uint32_t kCaseAreasBase = 0x40000000, kCaseAreasEnd = 0xC0000000, kCaseAreaSize = 0x100000;
inline uint32_t case_area() {
    static std::atomic<uint32_t> next{kCaseAreasBase};
    const uint32_t area = next.fetch_add(kCaseAreaSize);
    EXPECT_LE(area, kCaseAreasEnd - kCaseAreaSize)
        << "the SPURS cases' guest memory is used up (" << (kCaseAreasEnd - kCaseAreasBase) / kCaseAreaSize
        << " areas of 1 MB per process)";
    return area;
}

// The event flags' sync slots go with the case that used them: 64 serve the whole process.
struct FlagSlotsPerCase : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { spurs_event_flags_release(0, UINT32_MAX); }
};
inline const bool g_flag_slots_per_case =
    (testing::UnitTest::GetInstance()->listeners().Append(new FlagSlotsPerCase), true);

inline void put_be32(uint32_t a, uint32_t v) {
    uint32_t be = __builtin_bswap32(v);
    std::memcpy(vm_base + a, &be, 4);
}
inline void put_bytes_at(uint32_t a, const std::vector<uint8_t>& b) {
    std::memcpy(vm_base + a, b.data(), b.size());
}

// Shuts down and removes every workload of the instance, then finalizes it.
inline void finalize(uint32_t in) {
    for (uint32_t w = 0; w < WID_COUNT; w++) {
        if (!(load32(in + WORKLOAD_MASK) & wid_bit32(w))) continue;
        cellSpursShutdownWorkload(in, w);
        test_wait_until([&] { return load8(in + WORKLOAD_STATE + w) != WL_SHUTTING_DOWN; });
        cellSpursRemoveWorkload(in, w);
    }
    cellSpursFinalize(in);
}

struct Instance {
    uint32_t area = case_area();
    uint32_t in = area;
    explicit Instance(uint32_t spus = 1, bool exit_if_no_work = false) {
        test_guest_memory();
        spurs_set_waits(1, 20, 1);
        EXPECT_EQ(cellSpursInitialize(in, spus, 100, 1000, exit_if_no_work), 0u);
    }
    ~Instance() { finalize(in); }
    uint32_t scratch(uint32_t offset) const { return area + 0x10000 + offset; }
};

// A lock-line read-modify-write of a guest word by SPU code: GETLLAR, change, PUTLLC, again until it holds.
template <typename Change> void lockline_update(SpuContext* c, uint32_t ea, Change change) {
    constexpr uint32_t kLs = 0x3F000;
    const uint32_t line = ea & ~127u;
    auto cmd = [&](uint32_t op) {
        SpuReg v[] = {{kLs, 0, 0, 0}, {0, 0, 0, 0}, {line, 0, 0, 0},
                      {128, 0, 0, 0}, {0, 0, 0, 0}, {op, 0, 0, 0}};
        for (uint32_t ch = MFC_LSA; ch <= MFC_CMD; ch++)
            spu_wrch(c, ch, &v[ch - MFC_LSA]);
        return spu_rdch(c, MFC_RD_ATOMIC_STAT)[0];
    };
    for (;;) {
        cmd(MFC_GETLLAR);
        uint8_t* w = c->ls + kLs + (ea - line);
        uint32_t v = uint32_t{w[0]} << 24 | uint32_t{w[1]} << 16 | uint32_t{w[2]} << 8 | w[3];
        v = change(v);
        for (int i = 0; i < 4; i++)
            w[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        if ((cmd(MFC_PUTLLC) & 1) == 0) return;
    }
}

// SPU code that puts `size` bytes from the local store at register `ls` to the guest address in
// register `ea` (tag 1); it uses registers 21, 23, 24 and 25.
inline void emit_put(title::SpuAssembler& a, int ls, int ea, int32_t size) {
    a.wrch(MFC_LSA, ls);
    a.il(21, 0);
    a.wrch(MFC_EAH, 21);
    a.wrch(MFC_EAL, ea);
    a.il(23, size);
    a.wrch(MFC_SIZE, 23);
    a.il(24, 1);
    a.wrch(MFC_TAG_ID, 24);
    a.il(25, MFC_PUT);
    a.wrch(MFC_CMD, 25);
}

} // namespace spurs_test
