// The NP client's pump with nothing arrived against one receive on an idle loopback socket, and
// cellHttp's RecvResponse of a 1 MB body in 64 KB calls against a plain receive loop into a host
// buffer, both from the test server on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/net.h"
#include "host/process.h"
#include "host/vm.h"
#include "libs/cellHttp.h"
#include "np/nphb.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "tests/libs/np_fixture.h"

namespace {

// All four benchmarks go through server(), whose first call prepares guest memory, starts the test
// server and sets the environment the NP client connects with. Two pairs follow: an idle poll
// against an idle socket receive, and a download through the guest-facing cellHttp calls against
// one over a host socket. The cellHttp side passes its arguments and results through guest memory
// at kScratch and its body through kBody.
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kScratch = 0x00100000, kBody = 0x00200000;

NpFixture& server() {
    static NpFixture* s = [] {
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        host_vm_commit(vm_base + kScratch, 0x00200000);
        host_vm_commit(vm_base + kBody, kChunk);
        // The fixture has to start before the address string is built, because that string needs
        // its port. It is not deleted, so the server stays up between benchmarks.
        auto* f = new NpFixture;
        f->start();
        host_setenv("PS3_NET_ONLINE", "1");
        host_setenv("NPHB_SERVER", ("127.0.0.1:" + std::to_string(f->np_port)).c_str());
        host_setenv("PS3_NP_ONLINE_ID", "Bench01");
        return f;
    }();
    return *s;
}

// Hands over a connected TCP socket, which the caller has to close.
HostSocket connected_to(uint16_t port) {
    HostSocket s = HOST_SOCKET_NONE;
    host_net_open(HOST_SOCKET_STREAM, 0, &s);
    host_net_connect(s, {kLoopback, port});
    return s;
}

void poll_idle(benchmark::State& state) {
    server();
    if (nphb_connect("NPQX51827") != 0) state.SkipWithError("no NP connection");
    for (auto _ : state)
        nphb_poll();
}

void receive_idle(benchmark::State& state) {
    HostSocket s = connected_to(server().np_port);
    // Without this, a receive with nothing arrived would block instead of returning at once.
    host_net_set_nonblocking(s, true);
    uint8_t buffer[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(host_net_receive(s, buffer, sizeof buffer, 0, nullptr));
    host_net_close(s);
}

// Copies the text with its ending zero and returns its guest address, so a call can stand where a
// pointer argument is wanted.
uint32_t guest_text(uint32_t at, const char* text) {
    std::memcpy(vm_base + at, text, std::strlen(text) + 1);
    return at;
}

void recv_response(benchmark::State& state) {
    NpFixture& f = server();
    cellHttpInit(0, 0, 0, 0, 0, 0, 0, 0);
    // The scratch page holds the client id at +0, the transaction id at +4 and the received size
    // at +8. The URI record starts at +0x100 and its strings at +0x200, 0x40 bytes apart, which
    // each text must fit.
    uint32_t out = kScratch, uri = kScratch + 0x100;
    cellHttpCreateClient(out, 0, 0, 0, 0, 0, 0, 0);
    hle_store_be32(uri, guest_text(kScratch + 0x200, "http"));
    hle_store_be32(uri + 4, guest_text(kScratch + 0x240, "127.0.0.1"));
    hle_store_be32(uri + 8, guest_text(kScratch + 0x280, "/big"));
    hle_store_be32(uri + 20, f.http_port);
    cellHttpCreateTransaction(out + 4, vm_read32(out), guest_text(kScratch + 0x2C0, "GET"), uri, 0, 0, 0, 0);
    uint32_t trans = vm_read32(out + 4);
    for (auto _ : state) {
        cellHttpSendRequest(trans, 0, 0, 0, 0, 0, 0, 0);
        uint64_t total = 0;
        // A received size of zero ends the body. At 64 KB a call, 1 MB takes at least sixteen
        // calls with data and one more to see the end.
        for (;;) {
            cellHttpRecvResponse(trans, kBody, kChunk, out + 8, 0, 0, 0, 0);
            uint32_t got = vm_read32(out + 8);
            if (!got) break;
            total += got;
        }
        if (total != NpFixture::BIG_BODY) state.SkipWithError("short body");
    }
    cellHttpEnd(0, 0, 0, 0, 0, 0, 0, 0);
}

void plain_receive(benchmark::State& state) {
    NpFixture& f = server();
    std::vector<uint8_t> body(kChunk);
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        HostSocket s = connected_to(f.http_port);
        host_net_send(s, request.data(), request.size(), nullptr);
        uint64_t total = 0;
        for (int64_t n; (n = host_net_receive(s, body.data(), body.size(), 0, nullptr)) > 0;)
            total += n;
        host_net_close(s);
        // The total includes the response headers, so it may exceed the body size; only a smaller
        // one is an error.
        if (total < NpFixture::BIG_BODY) state.SkipWithError("short body");
    }
}

} // namespace

BENCHMARK(poll_idle);
BENCHMARK(receive_idle);
BENCHMARK(recv_response)->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_receive)->Unit(benchmark::kMicrosecond);
