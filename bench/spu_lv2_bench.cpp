// lv2 SPU threads as the guest drives them: a mailbox kick to a blocked SPU, the event it sends
// back and the PPU's receive, against a host condition-variable ping-pong; and the start and join
// of a group whose threads stop at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/fault.h"
#include "host/vm.h"
#include "spu/context.h"
#include "spu/lv2_image.h"
#include "title/game/spu_ops.h"
#include "title/image/spu_asm.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_syscall.h"

namespace {

constexpr int32_t kImage = 0x5B00;
constexpr uint32_t kPingPong = 0x3C100, kExit = 0x3C200;
constexpr uint32_t kScratch = 0x33000000;
constexpr int kRounds = 2000;
constexpr uint32_t kPort = 1;

using Clock = std::chrono::steady_clock;

uint32_t in(SpuContext* c) { return spu_rdch(c, SPU_RD_IN_MBOX)[0]; }
void wr(SpuContext* c, uint32_t ch, uint32_t v) {
    SpuReg r{v, 0, 0, 0};
    spu_wrch(c, ch, &r);
}
// Each inbound word w != 0 becomes an event on port 1 (no reply); 0 ends the thread.
uint64_t pingpong(SpuContext* c) {
    for (uint32_t w; (w = in(c)) != 0;) {
        wr(c, SPU_WR_OUT_MBOX, w);
        wr(c, SPU_WR_OUT_INTR_MBOX, kPort << 24 | 0x40000000);
    }
    wr(c, SPU_WR_OUT_MBOX, 0);
    title::spu::stop(c, c->pc, SPU_STOP_THREAD_EXIT);
    return 0;
}
uint64_t exit_now(SpuContext* c) {
    wr(c, SPU_WR_OUT_MBOX, 0);
    title::spu::stop(c, c->pc, SPU_STOP_THREAD_EXIT);
    return 0;
}

uint32_t g_next = kScratch;
uint32_t scratch(uint32_t bytes) {
    uint32_t at = g_next;
    g_next += (bytes + 127) & ~127u;
    std::memset(vm_base + at, 0, bytes);
    return at;
}

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    host_fault_add(vm_commit_on_touch, true);
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    lv2_syscall_table_init(&lv2_syscall_table);
    spu_begin_image(kImage);
    spu_register_function(kPingPong, pingpong);
    spu_register_function(kExit, exit_now);
}

int64_t sc(int number, std::initializer_list<uint64_t> args) {
    PpuContext ctx{};
    int r = 3;
    for (uint64_t a : args) ctx.gpr[r++] = a;
    return lv2_syscall_table.entry[number](&ctx, &lv2_syscall_table);
}

// A ready group of `n` threads whose entry is `entry`; its id and thread ids.
struct Group {
    uint32_t id = 0, image = 0;
    std::vector<uint32_t> tids;
    Group(uint32_t n, uint32_t entry) {
        std::vector<uint8_t> code(16);
        std::vector<uint8_t> elf = title::spu_elf_build(entry, {{entry, code, 16, 5}});
        uint32_t at = scratch(static_cast<uint32_t>(elf.size()));
        std::memcpy(vm_base + at, elf.data(), elf.size());
        image = scratch(16);
        sc(SYS_SPU_IMAGE_IMPORT, {image, at, 0, 0});
        uint32_t attr = scratch(16), out = scratch(8);
        sc(SYS_SPU_GROUP_CREATE, {out, n, 100, attr});
        id = vm_load_raw<uint32_t>(out);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t tout = scratch(8);
            sc(SYS_SPU_THREAD_INITIALIZE, {tout, id, i, image, scratch(16), scratch(32)});
            tids.push_back(vm_load_raw<uint32_t>(tout));
        }
    }
    void join() { sc(SYS_SPU_GROUP_JOIN, {id, scratch(8), scratch(8)}); }
    ~Group() {
        sc(SYS_SPU_GROUP_DESTROY, {id});
        sc(SYS_SPU_IMAGE_CLOSE, {image});
    }
};

void report(benchmark::State& state, std::vector<int64_t>& ns) {
    std::sort(ns.begin(), ns.end());
    state.counters["median_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

int64_t since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
}

// --- Kick (system call 190) to an SPU blocked on its inbound mailbox, its event on a port of the
// group, and the receive (system call 130) on the PPU.
void kick_event_receive(benchmark::State& state) {
    setup();
    uint32_t queue = lv2_event_queue_create_direct(0x5B000001, 64);
    for (auto _ : state) {
        Group g(1, kPingPong);
        uint32_t port = scratch(8), ev = scratch(32);
        sc(SYS_SPU_GROUP_CONNECT_ALL, {g.id, queue, 1u << kPort, port});
        sc(SYS_SPU_GROUP_START, {g.id});
        std::vector<int64_t> ns(kRounds);
        for (int r = 0; r < kRounds; r++) {
            auto t = Clock::now();
            sc(SYS_SPU_THREAD_WRITE_SPU_MB, {g.tids[0], static_cast<uint64_t>(r + 1)});
            sc(SYS_EVENT_QUEUE_RECEIVE, {queue, ev, 0});
            ns[r] = since(t);
        }
        sc(SYS_SPU_THREAD_WRITE_SPU_MB, {g.tids[0], 0});
        g.join();
        report(state, ns);
    }
}

// --- The same round trip between two host threads through a mutex and condition variables.
void host_condition_variable_ping_pong(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable to_peer, to_main;
        int sent = 0, answered = 0;
        std::thread peer([&] {
            std::unique_lock<std::mutex> hold(m);
            for (int r = 1; r <= kRounds; r++) {
                to_peer.wait(hold, [&] { return sent >= r; });
                answered = r;
                to_main.notify_one();
            }
        });
        std::vector<int64_t> ns(kRounds);
        for (int r = 1; r <= kRounds; r++) {
            auto t = Clock::now();
            std::unique_lock<std::mutex> hold(m);
            sent = r;
            to_peer.notify_one();
            to_main.wait(hold, [&] { return answered >= r; });
            ns[r - 1] = since(t);
        }
        peer.join();
        report(state, ns);
    }
}

// --- Start (173) and join (178) of a group of two threads that stop at once.
void group_start_join(benchmark::State& state) {
    setup();
    Group g(2, kExit);
    for (auto _ : state) {
        sc(SYS_SPU_GROUP_START, {g.id});
        g.join();
    }
}

} // namespace

BENCHMARK(host_condition_variable_ping_pong)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(kick_event_receive)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(group_start_join)->Unit(benchmark::kMicrosecond);
