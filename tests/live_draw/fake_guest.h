#pragma once
// Guest memory for program tests: one block of local memory that a resolver hands out by offset.
#include <cstdint>
#include <vector>

struct FakeGuest {
    std::vector<uint8_t> local;
    explicit FakeGuest(size_t size) : local(size) {}
    static void* resolve(void* context, int32_t, uint32_t offset, uint32_t size) {
        auto* g = static_cast<FakeGuest*>(context);
        return uint64_t{offset} + size <= g->local.size() ? g->local.data() + offset : nullptr;
    }
};
