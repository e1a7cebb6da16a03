/*
 * Builds a result as one growing byte buffer and relocates it on the way to the guest. Callers
 * reserve space with place, fill it by offset and register pointer fields with point; copy_to adds
 * the guest address to those in the guest's copy, leaving the buffer unchanged.
 */
#include "libs/np_result.h"

#include <cstring>

#include "host/vm.h"
#include "src/core/memory/vm.h"

uint32_t NpResult::place(uint32_t size, uint32_t align) {
    // Rounds up to the alignment, which must not be 0: with 20 bytes used, align 8 gives offset
    // 24.
    uint32_t at = (size_t{this->size()} + align - 1) / align * align;
    bytes.resize(at + size, 0);
    return at;
}

void NpResult::put32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void NpResult::put64(uint32_t at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v >> 32));
    put32(at + 4, static_cast<uint32_t>(v));
}

void NpResult::put_bytes(uint32_t at, const void* data, uint32_t size) {
    if (size) std::memcpy(bytes.data() + at, data, size);
}

void NpResult::point(uint32_t at, uint32_t target) {
    put32(at, target);
    pointers.push_back(at);
}

bool NpResult::copy_to(uint32_t guest) const {
    if (!guest || !vm_in_guest_space(guest, size())) return false;
    if (size()) host_vm_commit(vm_base + guest, size());
    std::memcpy(vm_base + guest, bytes.data(), size());
    for (uint32_t at : pointers) {
        uint8_t* p = vm_base + guest + at;
        uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        if (!v) continue;
        v += guest;
        for (int i = 0; i < 4; i++)
            p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    return true;
}
