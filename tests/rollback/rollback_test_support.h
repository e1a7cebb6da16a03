/*
 * Gives the rollback tests their two fixtures. RbStoreCase rebuilds the tiers and zeroes the state
 * regions of a reservation that outlives the test, then init() puts a store over it and TearDown
 * frees only the store. Its helpers write guest words and compare guest memory with the store's
 * shadow and hash. RbLogCase sends the rollback log to a temporary file for one test and reads it
 * back as text.
 */
#pragma once
// A guest reservation under write watch per mechanism, and a store over it, for the rollback cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/fault.h"
#include "host/vm.h"
#include "rollback/state_store.h"
#include "src/core/memory/vm.h"
#include "src/platform/game_build.h"
#include "src/platform/rb_log.h"
#include "test_support.h"

// One watched reservation per mechanism for the process, made on first use (4 GB of address space
// each, committed on touch).
inline uint8_t* rb_test_memory(HostWatchMode mode) {
    static uint8_t* auto_base = nullptr;
    static uint8_t* fallback_base = nullptr;
    // A static initialiser runs once, so the commit handler is added a single time, before the
    // first reservation is made.
    static bool handler = host_fault_add(vm_commit_on_touch, true), unused = handler;
    (void)unused;
    // A null result stays in base, so the next call tries the reservation again.
    uint8_t*& base = mode == HOST_WATCH_FALLBACK ? fallback_base : auto_base;
    if (!base) base = host_vm_reserve(VM_RESERVATION_SIZE, mode);
    return base;
}

struct RbMechanism {
    const char* name;
    HostWatchMode mode;
};

inline std::string rb_mechanism_name(const testing::TestParamInfo<RbMechanism>& i) {
    return i.param.name;
}

class RbStoreCase : public testing::TestWithParam<RbMechanism> {
  protected:
    void SetUp() override {
        rb_tiers_build(GAME_BUILD_US);
        mem = rb_test_memory(GetParam().mode);
        ASSERT_NE(mem, nullptr);
        for (const RbRegion& r : RB_STATE_REGIONS)
            host_vm_zero(mem + r.address, r.length);
    }
    void TearDown() override { rb_store_free(s); }

    void init(RbStoreOptions o = {}) {
        o.memory = mem;
        // Both the option and use_jobs must be true, so a test that wants the job bitmap sets
        // use_jobs before init().
        o.use_job_bitmap = o.use_job_bitmap && use_jobs;
        ASSERT_TRUE(rb_store_init(s, o));
    }
    // Guest words are big-endian: 0x11223344 is stored as 11 22 33 44.
    void put32(uint32_t a, uint32_t v) {
        uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        std::memcpy(mem + a, be, 4);
    }
    uint32_t get32(uint32_t a) const {
        return uint32_t{mem[a]} << 24 | uint32_t{mem[a + 1]} << 16 | uint32_t{mem[a + 2]} << 8 | mem[a + 3];
    }
    // Every page the store keeps: shadow equals guest memory.
    bool shadow_matches() const {
        // Comparing p - r.address with the length keeps the test right even where address plus
        // length would pass 32 bits.
        for (const RbRegion& r : RB_STATE_REGIONS)
            for (uint32_t p = r.address; p - r.address < r.length; p += RB_PAGE)
                if (!rb_store_is_excluded(s, p) &&
                    std::memcmp(s.shadow + (p - r.address + r.shadow_offset), mem + p, RB_PAGE) != 0)
                    return false;
        return true;
    }
    // Returns the hash of a full recount but puts the kept one back, so a test can compare the
    // two.
    uint64_t full_rehash() {
        uint64_t kept = s.state_hash;
        rb_store_rehash(s);
        uint64_t full = s.state_hash;
        s.state_hash = kept;
        return full;
    }

    uint8_t* mem = nullptr;
    bool use_jobs = false;
    RbStore s;
};

// A file's whole text, from its start.
inline std::string rb_file_text(std::FILE* file) {
    // The stream was last written, and C requires a flush or a seek before it is read.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, n);
    return text;
}

// The rollback log file's text while a case runs.
class RbLogCase : public testing::Test {
  protected:
    void SetUp() override {
        file = test_tmpfile();
        ASSERT_NE(file, nullptr);
        rb_log_set_file(file);
    }
    void TearDown() override {
        rb_log_set_file(nullptr);
        std::fclose(file);
    }
    std::string log() { return rb_file_text(file); }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one character on, so overlapping matches count: "aa" is found three
        // times in "aaaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    std::FILE* file = nullptr;
};
