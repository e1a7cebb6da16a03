// The SPU interpreter fed any SPU words, as a disc image may hold them: the input's first word is
// the entry, the rest the local store from address 0. Up to kSteps instructions run in a context
// whose store is its own and whose channels and mailboxes are bounded; DMA reaches only the guest
// space; channel reads do not wait. Nothing may fault, hang or write outside the store or guest
// memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/fuzz_guest.h"
#include "host/fault.h"
#include "host/vm.h"
#include "spu/context.h"
#include "spu/interp/interp.h"
#include "spu/lv2_runner.h"
#include "src/core/memory/vm.h"

namespace {

constexpr int kSteps = 4096;
constexpr uint32_t kStackTop = 0x3FFF0;

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A read of an empty channel answers at once instead of waiting for a writer that never comes.
    setenv("SPU_CH_BLOCK", "0", 1);
    // The first undecodable word dumps the store: into the temporary folder, not the working one.
    static const std::string dump =
        (std::filesystem::temp_directory_path() / "fuzz_spu_interp_ls.bin").string();
    setenv("WYLO_SPU_LSDUMP", dump.c_str(), 1);
    fuzz_guest_memory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // On the heap, exactly a context: a store access past it is caught.
    auto ctx = std::make_unique<SpuContext>();
    ctx->ls = ctx->ls_inline;
    ctx->image_id = -1; // no translated code to rejoin
    ctx->status = SPU_STATUS_RUNNING;
    ctx->gpr[1][0] = kStackTop;
    size_t code = size - 4 < SPU_LS_SIZE ? size - 4 : SPU_LS_SIZE;
    std::memcpy(ctx->ls, data + 4, code);
    ctx->pc = be32(data) & SPU_LS_MASK & ~3u;
    for (int i = 0; i < kSteps && spu_interp(ctx.get()) == 0; i++) {
    }
    if (ctx->ls != ctx->ls_inline) std::abort();
    // As the runtime retires a context: a reservation it took must not outlive it.
    spu_ctx_retire(ctx.get());
    host_vm_zero(vm_base, VM_RESERVATION_SIZE);
    return 0;
}
