#pragma once
// Small translated SPU programs for the lv2 SPU tests, each at a local-store address of its own
// under one image id, registered once per process.
#include <atomic>
#include <map>
#include <mutex>

#include "spu/mfc.h"
#include "spu_lv2_test_support.h"

namespace lv2prog {

constexpr int32_t kImage = 0x5A10;
// Entry addresses.
constexpr uint32_t EXIT_ARG = 0x3A100;      // thread exit with r3's low word
constexpr uint32_t GROUP_EXIT_ARG = 0x3A200; // group exit with r3's low word
constexpr uint32_t EXIT_NO_WORD = 0x3A300;  // stop 0x102 without a mailbox word
constexpr uint32_t ECHO_MBOX = 0x3A400;     // thread exit with the first inbound word
constexpr uint32_t ECHO_SIGNAL = 0x3A500;   // thread exit with signal 1 after an inbound kick
constexpr uint32_t SEND_EVENT = 0x3A600;    // event send of r3's low word on port r4; exit with the reply
constexpr uint32_t RECEIVE = 0x3A700;       // receive on spuq r3 (stop r4); exit with result + data1
constexpr uint32_t SPIN = 0x3A800;          // runs until `release` is set, seen by no channel or branch
constexpr uint32_t LS_AFTER_KICK = 0x3A900; // exit with the LS word at 0x2000 after an inbound kick
constexpr uint32_t PINGPONG = 0x3AA00;      // each inbound word w != 0: event send (port 1) of w, then
                                           // the reply read; w == 0: exit with the count
constexpr uint32_t ANSWER = 0x3AB00;        // each event received on spuq r3 whose data1 is not 0 is
                                           // answered by an event send with a reply on port r4;
                                           // data1 0 or a failed receive: exit with the count
constexpr uint32_t LONG_LISTS = 0x3AC00; // PUT lists of 2,048 elements of 16 KB each to r3, one
                                         // after another, each followed by a branch to itself

inline std::atomic<int> release{0};
inline std::atomic<int> spinning{0};

inline uint32_t lo(SpuContext* c, int r) { return c->gpr[r][1]; }
inline void out(SpuContext* c, uint32_t v) {
    SpuReg r{v, 0, 0, 0};
    spu_wrch(c, SPU_WR_OUT_MBOX, &r);
}
inline void out_intr(SpuContext* c, uint32_t v) {
    SpuReg r{v, 0, 0, 0};
    spu_wrch(c, SPU_WR_OUT_INTR_MBOX, &r);
}
inline uint32_t in(SpuContext* c, uint32_t ch = SPU_RD_IN_MBOX) { return spu_rdch(c, ch)[0]; }
inline uint64_t exit_with(SpuContext* c, uint32_t v, uint32_t code = SPU_STOP_THREAD_EXIT) {
    out(c, v);
    spuop::stop(c, c->pc, code);
    return 0;
}

inline uint64_t exit_arg(SpuContext* c) { return exit_with(c, lo(c, 3)); }
inline uint64_t group_exit_arg(SpuContext* c) { return exit_with(c, lo(c, 3), SPU_STOP_GROUP_EXIT); }
inline uint64_t exit_no_word(SpuContext* c) {
    spuop::stop(c, c->pc, SPU_STOP_THREAD_EXIT);
    return 0;
}
inline uint64_t echo_mbox(SpuContext* c) { return exit_with(c, in(c)); }
inline uint64_t echo_signal(SpuContext* c) {
    in(c);
    return exit_with(c, in(c, SPU_RD_SIG_NOTIFY1));
}
inline uint64_t send_event(SpuContext* c) {
    out(c, 0xD3);
    out_intr(c, lo(c, 4) << 24 | lo(c, 3));
    return exit_with(c, in(c));
}
inline uint64_t receive(SpuContext* c) {
    out(c, lo(c, 3));
    spuop::stop(c, c->pc, lo(c, 4));
    uint32_t result = in(c);
    uint32_t d1 = result == 0 ? in(c) : 0;
    return exit_with(c, result + d1);
}
inline uint64_t spin(SpuContext* c) {
    spinning.store(1);
    while (!release.load()) std::this_thread::yield();
    return exit_with(c, 1);
}
inline uint64_t ls_after_kick(SpuContext* c) {
    in(c);
    return exit_with(c, spu_ls_read32(c, 0x2000));
}
inline uint64_t pingpong(SpuContext* c) {
    uint32_t n = 0;
    for (uint32_t w; (w = in(c)) != 0; n++) {
        out(c, w);
        out_intr(c, 1u << 24 | 0x40000001);  // port 1, no reply
    }
    return exit_with(c, n);
}

inline uint64_t answer(SpuContext* c) {
    uint32_t n = 0;
    for (;; n++) {
        out(c, lo(c, 3));
        spuop::stop(c, c->pc, 0x110);
        if (in(c) != 0) break;
        uint32_t d1 = in(c);
        in(c);
        in(c);
        if (d1 == 0) break;
        out(c, d1);
        out_intr(c, lo(c, 4) << 24 | n);
        in(c);
    }
    return exit_with(c, n);
}

inline std::atomic<SpuContext*> long_lists_spu{nullptr};
inline uint64_t long_lists(SpuContext* c) {
    constexpr uint32_t kList = 0x30000, kElements = 2048, kElementBytes = 0x4000, kSelf = 80;
    long_lists_spu.store(c);
    // Each element: no stall, 16 KB, to r3.
    for (uint32_t i = 0; i < kElements; i++) {
        uint8_t* e = c->ls + kList + 8 * i;
        uint32_t words[2] = {kElementBytes, lo(c, 3)};
        for (int b = 0; b < 8; b++) e[b] = static_cast<uint8_t>(words[b / 4] >> (24 - 8 * (b % 4)));
    }
    const uint32_t params[][2] = {{MFC_LSA, 0},     {MFC_EAH, 0},
                                  {MFC_EAL, kList}, {MFC_SIZE, kElements * 8},
                                  {MFC_TAG_ID, 1},  {MFC_CMD, MFC_PUTL}};
    for (const auto& p : params) {
        SpuReg v{p[1], 0, 0, 0};
        spu_wrch(c, p[0], &v);
    }
    c->gpr[kSelf] = SpuReg{LONG_LISTS, 0, 0, 0};
    return spuop::branch_indirect(c, kSelf);
}

inline void register_all() {
    static std::once_flag once;
    std::call_once(once, [] {
        const struct {
            uint32_t at;
            SpuLiftedFn fn;
        } rows[] = {{EXIT_ARG, exit_arg},     {GROUP_EXIT_ARG, group_exit_arg}, {EXIT_NO_WORD, exit_no_word},
                    {ECHO_MBOX, echo_mbox},   {ECHO_SIGNAL, echo_signal},       {SEND_EVENT, send_event},
                    {RECEIVE, receive},       {SPIN, spin},                     {LS_AFTER_KICK, ls_after_kick},
                    {PINGPONG, pingpong},     {ANSWER, answer}};
        spu_begin_image(kImage);
        for (const auto& r : rows) spu_register_function(r.at, r.fn);
        spu_register_function(LONG_LISTS, long_lists);
    });
}

// A kernel image whose entry is program `entry` (its bytes are what the program ignores), one per
// program for the process: the kernel's image table is process-wide.
inline uint32_t image_of(uint32_t entry) {
    register_all();
    static std::mutex lock;
    static std::map<uint32_t, uint32_t> images;
    std::lock_guard<std::mutex> hold(lock);
    uint32_t& d = images[entry];
    if (!d) d = import_kernel_image(test_elf(entry));
    return d;
}

} // namespace lv2prog
