#pragma once
// Job descriptors in guest memory and lifted job code for the job cases.
#include <cstring>
#include <vector>

#include "spu/fingerprint.h"
#include "spu/spurs/job_loader.h"
#include "spurs_test_support.h"

namespace spurs_test {

// Command words of a job chain.
constexpr uint64_t kEnd = 0x7F, kRet = 0x77, kAbort = 0x07, kJobList = 6;

inline void put_be16(uint32_t a, uint16_t v) {
    uint16_t be = __builtin_bswap16(v);
    std::memcpy(vm_base + a, &be, 2);
}
inline void put_be64(uint32_t a, uint64_t v) {
    put_be32(a, static_cast<uint32_t>(v >> 32));
    put_be32(a + 4, static_cast<uint32_t>(v));
}

// A job binary of `bytes` distinct bytes at `ea`, registered under `image` for `fn`; its fingerprint.
inline uint64_t put_job_binary(uint32_t ea, uint32_t bytes, uint32_t salt, SpuLiftedFn fn, int32_t image) {
    for (uint32_t i = 0; i < bytes; i += 4)
        put_be32(ea + i, salt * 0x9E3779B1u + i);
    uint64_t fp = spu_image_fingerprint(vm_base + ea, bytes);
    if (fn) spu_workload_register_img(fp, fn, image, "test job");
    return fp;
}

struct JobDesc {
    uint32_t at, binary;
    uint16_t units;
    JobDesc(uint32_t at_, uint32_t binary_, uint16_t units_) : at(at_), binary(binary_), units(units_) {}
    std::vector<std::pair<uint16_t, uint32_t>> input; // size field, address
    std::vector<std::pair<uint32_t, uint32_t>> cache; // size, address
    uint32_t input_size = 0, output_size = 0;
    uint16_t stack_units = 0, scratch_units = 0;
    uint32_t kind_address = 0;
    // Writes the descriptor; the kind word is written last (it may share bytes with the lists).
    void write() const {
        std::memset(vm_base + at, 0, SPURS_JOB_DESC_MAX);
        put_be64(at + JOB_BINARY, binary);
        put_be16(at + JOB_BINARY_UNITS, units);
        put_be16(at + JOB_INPUT_LIST_SIZE, static_cast<uint16_t>(8 * input.size()));
        put_be32(at + JOB_INPUT_SIZE, input_size);
        put_be32(at + JOB_OUTPUT_SIZE, output_size);
        put_be16(at + JOB_STACK_UNITS, stack_units);
        put_be16(at + JOB_SCRATCH_UNITS, scratch_units);
        put_be32(at + JOB_CACHE_LIST_SIZE, static_cast<uint32_t>(8 * cache.size()));
        uint32_t p = at + JOB_INPUT_LIST;
        for (auto [size, ea] : input) {
            put_be16(p + 2, size);
            put_be32(p + 4, ea);
            p += 8;
        }
        for (auto [size, ea] : cache) {
            put_be32(p, size);
            put_be32(p + 4, ea);
            p += 8;
        }
        if (kind_address) put_be32(at + JOB_KIND_ADDRESS, kind_address);
    }
};

} // namespace spurs_test
