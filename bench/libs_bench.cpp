// The network library and cellFiber against the host calls beneath them: a 64-byte UDP round trip
// on loopback through the library's sendto and recvfrom against the same host calls made directly,
// and a fiber switch there and back against swapcontext there and back.
#include <benchmark/benchmark.h>

#include <ucontext.h>

#include <cstring>

#include "host/net.h"
#include "host/vm.h"
#include "libs/cellFiber.h"
#include "libs/sys_net.h"
#include "src/core/calls/game_library.h"
#include "src/core/memory/vm.h"

namespace {

// Guest scratch areas 0x100 bytes apart, so the 64-byte buffer cannot run into its neighbours. No
// code is stored at kCode: it is just the address under which the fiber's host function is
// registered.
constexpr uint32_t kAddress = 0x00400000, kFrom = 0x00400100, kBuffer = 0x00400200, kOut = 0x00400300;
constexpr uint32_t kOpd = 0x00400400, kCode = 0x00E20000;
constexpr uint32_t kBytes = 64;
constexpr int32_t kDatagram = 2;

// Reserves guest memory on first use; later benchmarks and repeated runs find vm_base set and
// share it.
void guest_memory() {
    if (!vm_base) vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
}

// Overwrites the address record at kAddress with the socket's own address, then takes the port
// from offset 2.
uint16_t guest_port(int32_t d) {
    sys_net_bnet_getsockname(d, kAddress, 0, 0, 0, 0, 0, 0);
    return vm_read16(kAddress + 2);
}

int32_t bound_guest_socket() {
    auto d = static_cast<int32_t>(sys_net_bnet_socket(2, kDatagram, 0, 0, 0, 0, 0, 0));
    vm_write8(kAddress, 16);
    vm_write8(kAddress + 1, 2);
    // Port 0 lets the system pick a free one, so two sockets can be bound in a row without
    // clashing. The caller has to ask for the number through guest_port.
    vm_write16(kAddress + 2, 0);
    vm_write32(kAddress + 4, SYS_NET_IPV4_LOOPBACK);
    sys_net_bnet_bind(d, kAddress, 0, 0, 0, 0, 0, 0);
    return d;
}

void BM_GuestUdpRoundTrip(benchmark::State& state) {
    guest_memory();
    sys_net_initialize_network_ex(0, 0, 0, 0, 0, 0, 0, 0);
    int32_t a = bound_guest_socket(), b = bound_guest_socket();
    uint16_t port = guest_port(b);
    // From here on kAddress is the destination of every sendto, so nothing in the loop may reuse
    // it. The sender's address goes to kFrom instead.
    vm_write16(kAddress + 2, port);
    for (auto _ : state) {
        sys_net_bnet_sendto(a, kBuffer, kBytes, 0, kAddress, 0, 0, 0);
        benchmark::DoNotOptimize(sys_net_bnet_recvfrom(b, kBuffer, kBytes, 0, kFrom, kOut, 0, 0));
    }
    sys_net_finalize_network(0, 0, 0, 0, 0, 0, 0, 0);
}
BENCHMARK(BM_GuestUdpRoundTrip);

void BM_HostUdpRoundTrip(benchmark::State& state) {
    host_net_start();
    HostSocket a, b;
    host_net_open(HOST_SOCKET_DATAGRAM, 0, &a);
    host_net_open(HOST_SOCKET_DATAGRAM, 0, &b);
    host_net_bind(a, {SYS_NET_IPV4_LOOPBACK, 0});
    host_net_bind(b, {SYS_NET_IPV4_LOOPBACK, 0});
    HostNetAddr to{}, from{};
    // Must follow the bind, since b has its port only from then on.
    host_net_local_address(b, &to);
    char data[kBytes] = {};
    for (auto _ : state) {
        // One datagram goes from a to b per iteration and is received before the next is sent, so
        // none pile up in b's queue.
        host_net_send(a, data, kBytes, &to);
        benchmark::DoNotOptimize(host_net_receive(b, data, kBytes, 0, &from));
    }
    host_net_close(a);
    host_net_close(b);
}
BENCHMARK(BM_HostUdpRoundTrip);

thread_local PpuHostFunction t_tail = nullptr;
PpuHostFunction* tail_slot() { return &t_tail; }

// Never returns, so the fiber is still there for the next switch: each one resumes it inside the
// loop, and its next yield goes back to the benchmark.
void yield_forever(PpuContext*) {
    for (;;) cellFiberPpuYieldFiber(0, 0, 0, 0, 0, 0, 0, 0);
}

void BM_FiberSwitchThereAndBack(benchmark::State& state) {
    guest_memory();
    ppu_game.tramp_slot = tail_slot;
    ppu_function_insert(kCode, yield_forever);
    // The fiber's entry is a function descriptor: the code address, then a zero TOC word. Both
    // words and the registration of kCode have to be in place before the fiber runs.
    vm_write32(kOpd, kCode);
    vm_write32(kOpd + 4, 0);
    cellFiberPpuInitialize(0, 0, 0, 0, 0, 0, 0, 0);
    cellFiberPpuCreateFiber(kOut, kOpd, 0, 0, 0, 0, 0, 0);
    uint32_t id = vm_read32(kOut);
    for (auto _ : state) cellFiberPpuSwitchFiber(id, 0, 0, 0, 0, 0, 0, 0);
    cellFiberPpuDeleteFiber(id, 0, 0, 0, 0, 0, 0, 0);
    cellFiberPpuFinalize(0, 0, 0, 0, 0, 0, 0, 0);
}
BENCHMARK(BM_FiberSwitchThereAndBack);

ucontext_t g_main_context, g_other_context;
void bounce() {
    // Saves its place in g_other_context, so the next swap from the benchmark continues here
    // rather than at the top of bounce.
    for (;;) swapcontext(&g_other_context, &g_main_context);
}

void BM_SwapcontextThereAndBack(benchmark::State& state) {
    static char stack[0x10000];
    // makecontext needs a context already filled in by getcontext. Doing this on every run also
    // starts bounce afresh, dropping the suspended call of an earlier run.
    getcontext(&g_other_context);
    g_other_context.uc_stack.ss_sp = stack;
    g_other_context.uc_stack.ss_size = sizeof stack;
    // A null link would end the thread if bounce returned, which its endless loop rules out.
    g_other_context.uc_link = nullptr;
    makecontext(&g_other_context, bounce, 0);
    for (auto _ : state) swapcontext(&g_main_context, &g_other_context);
}
BENCHMARK(BM_SwapcontextThereAndBack);

} // namespace
