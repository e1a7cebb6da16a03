#pragma once
// SPU contexts and translated functions for the SPU runtime's tests. The registries are
// process-wide and never emptied, so every test registers under an image id of its own.
#include <memory>
#include <string>

#include "spu/context.h"
#include "src/core/memory/vm_coherent_store.h"
#include "test_support.h"
#include "title/game/spu_ops.h"

// A guest word, big-endian in guest memory.
inline uint32_t be32(uint32_t at) {
    return vm_load_raw<uint32_t>(at);
}

// A register with `v` in every word.
inline SpuReg all(uint32_t v) {
    return SpuReg{v, v, v, v};
}

// A zeroed context with its inline local store, as an owner sets one up before a run.
struct TestSpu {
    std::unique_ptr<SpuContext> ctx = std::make_unique<SpuContext>();
    explicit TestSpu(int32_t image = 0, uint32_t pc = 0) {
        ctx->ls = ctx->ls_inline;
        ctx->image_id = image;
        ctx->pc = pc;
        ctx->status = SPU_STATUS_RUNNING;
    }
    SpuContext* operator->() const { return ctx.get(); }
    SpuContext* get() const { return ctx.get(); }
    // Big-endian word into the local store.
    void put32(uint32_t at, uint32_t w) const {
        for (int i = 0; i < 4; i++) ctx->ls[at + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
    }
};

inline void test_register(int32_t image, uint32_t ls_addr, SpuLiftedFn fn) {
    spu_begin_image(image);
    spu_register_function(ls_addr, fn);
}

// Standard error of `body`.
template <typename Body> std::string stderr_of(Body body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

namespace spuop = title::spu;
