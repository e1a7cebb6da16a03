// The MFC's transfers against the host operations they stand for: GET and PUT against memcpy, both
// bare and through the channel writes a guest makes, a PUT into a reserved line against an
// unreserved one, and a lock-line pair against a host lock around a 128-byte compare and copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "host/fault.h"
#include "host/vm.h"
#include "spu/coherency.h"
#include "spu/mfc.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kPlain = 0x20000000;    // never reserved
constexpr uint32_t kReserved = 0x20100000; // reserved by another context
constexpr uint32_t kAtomic = 0x20200000;

std::unique_ptr<SpuContext> make_spu() {
    if (!vm_base) {
        host_fault_add(vm_commit_on_touch, true);
        vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
        std::memset(vm_base + kPlain, 1, 0x10000); // touched: no first-touch faults or shared zero pages
    }
    auto ctx = std::make_unique<SpuContext>();
    ctx->ls = ctx->ls_inline;
    return ctx;
}

// args: the opcode (GET 0x40, PUT 0x20) and the size.
void BM_MfcTransfer(benchmark::State& state) {
    auto spu = make_spu();
    auto opcode = static_cast<uint32_t>(state.range(0)), size = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        mfc_dma_transfer(spu.get(), 0x1000, kPlain, size, opcode);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_MfcTransfer)->ArgsProduct({{MFC_GET, MFC_PUT}, {128, 16384}});

// The whole sequence an SPU program runs for one transfer: the five parameter writes, the command,
// the tag mask, an update request for all of them and the tag-status read.
void BM_MfcChannelTransfer(benchmark::State& state) {
    auto spu = make_spu();
    auto opcode = static_cast<uint32_t>(state.range(0)), size = static_cast<uint32_t>(state.range(1));
    constexpr uint32_t kTag = 5, kUpdateAll = 2;
    // Translated code reaches the channels through the runtime's exports: no call is inlined.
    void (*volatile wrch)(SpuContext*, uint32_t, const SpuReg*) = spu_wrch;
    SpuReg (*volatile rdch)(SpuContext*, uint32_t) = spu_rdch;
    auto wr = [&](uint32_t ch, uint32_t v) {
        SpuReg r = {v, 0, 0, 0};
        wrch(spu.get(), ch, &r);
    };
    for (auto _ : state) {
        wr(MFC_LSA, 0x1000);
        wr(MFC_EAH, 0);
        wr(MFC_EAL, kPlain);
        wr(MFC_SIZE, size);
        wr(MFC_TAG_ID, kTag);
        wr(MFC_CMD, opcode);
        wr(MFC_WR_TAG_MASK, 1u << kTag);
        wr(MFC_WR_TAG_UPDATE, kUpdateAll);
        benchmark::DoNotOptimize(rdch(spu.get(), MFC_RD_TAG_STAT));
        benchmark::ClobberMemory();
    }
    mfc_engine_release(spu.get());
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_MfcChannelTransfer)->ArgsProduct({{MFC_GET, MFC_PUT}, {128, 16384}});

using WriteChannel = void (*)(SpuContext*, uint32_t, const SpuReg*);

// As many calls as the sequence above makes, through an export pointer, to a channel that ignores
// writes.
template <WriteChannel Fn> void nine_calls(benchmark::State& state) {
    auto spu = make_spu();
    constexpr uint32_t kIgnored = 5, kCalls = 9;
    volatile WriteChannel call = Fn;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kCalls; i++) {
            SpuReg r = {i, 0, 0, 0};
            call(spu.get(), kIgnored, &r);
        }
        benchmark::ClobberMemory();
    }
}

[[gnu::noinline]] void no_channel(SpuContext*, uint32_t, const SpuReg*) {
    benchmark::ClobberMemory();
}

// The floor under the sequence: its channel calls alone.
void BM_ChannelCallsAlone(benchmark::State& state) {
    nine_calls<spu_wrch>(state);
}
BENCHMARK(BM_ChannelCallsAlone);

// The floor under that: the same calls to a function that does nothing, so what the channel entry
// adds to a call is the difference.
void BM_EmptyCallsAlone(benchmark::State& state) {
    nine_calls<no_channel>(state);
}
BENCHMARK(BM_EmptyCallsAlone);

void BM_Memcpy(benchmark::State& state) {
    auto spu = make_spu();
    auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::memcpy(vm_base + kPlain, spu->ls + 0x1000, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy)->Arg(128)->Arg(16384);

// arg 0: a line nobody reserved; arg 1: a line another context holds, so the PUT takes the lock
// and breaks its reservation.
void BM_MfcPutLine(benchmark::State& state) {
    auto spu = make_spu();
    auto other = make_spu();
    uint32_t ea = state.range(0) ? kReserved : kPlain + 0x8000;
    if (state.range(0)) {
        other->mfc_eal = ea;
        mfc_lockline_command(other.get(), MFC_GETLLAR);
    }
    for (auto _ : state) {
        mfc_dma_transfer(spu.get(), 0x1000, ea, 128, MFC_PUT);
        benchmark::ClobberMemory();
    }
    spu_coh_spu_forget(other.get());
}
BENCHMARK(BM_MfcPutLine)->Arg(0)->Arg(1);

void BM_GetllarPutllc(benchmark::State& state) {
    auto spu = make_spu();
    spu->mfc_eal = kAtomic;
    for (auto _ : state) {
        mfc_lockline_command(spu.get(), MFC_GETLLAR);
        spu->ls[0]++;
        mfc_lockline_command(spu.get(), MFC_PUTLLC);
        if (spu->atomic_status != MFC_ATOMIC_PUTLLC_OK) state.SkipWithError("PUTLLC failed uncontended");
    }
    spu_coh_spu_forget(spu.get());
}
BENCHMARK(BM_GetllarPutllc);

// The host counterpart: one lock around a 128-byte read, then one around compare and write back.
void BM_HostLockCopyCompare(benchmark::State& state) {
    auto spu = make_spu();
    std::mutex lock;
    uint8_t copy[128];
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> hold(lock);
            std::memcpy(spu->ls, vm_base + kAtomic + 0x1000, 128);
            std::memcpy(copy, spu->ls, 128);
        }
        spu->ls[0]++;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (std::memcmp(vm_base + kAtomic + 0x1000, copy, 128) == 0)
                std::memcpy(vm_base + kAtomic + 0x1000, spu->ls, 128);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HostLockCopyCompare);

} // namespace
