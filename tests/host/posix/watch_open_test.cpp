// The protection-based write watch: a range readied for a host copy is writable at once, so the
// copy takes no fault per page.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "host/vm.h"
#include "test_support.h"

namespace {

// The protection of the mapping that holds `addr`, as /proc/self/maps gives it ("rw-p" ...).
std::string protection_at(const void* addr) {
    auto a = reinterpret_cast<uintptr_t>(addr);
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return "";
    char line[512];
    std::string prot;
    while (prot.empty() && std::fgets(line, sizeof line, maps)) {
        uintptr_t from = 0, to = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &from, &to, perms) == 3 && a >= from && a < to)
            prot = perms;
    }
    std::fclose(maps);
    return prot;
}

TEST(WatchOpen, FallbackPagesAreWritableUntilTheReset) {
    test_guest_memory();
    constexpr size_t kSize = 0x100000;
    uint8_t* base = host_vm_reserve(kSize, HOST_WATCH_FALLBACK);
    ASSERT_NE(base, nullptr);
    ASSERT_STREQ(host_vm_watch_mechanism(base), "mprotect");
    EXPECT_EQ(protection_at(base + 0x4000), "r--p");
    ASSERT_TRUE(host_vm_watch_open(base + 0x4000, 0x4000));
    for (uint32_t p = 0x4000; p < 0x8000; p += 0x1000)
        EXPECT_EQ(protection_at(base + p), "rw-p") << std::hex << p;
    EXPECT_EQ(protection_at(base + 0x8000), "r--p");
    ASSERT_TRUE(host_vm_watch_reset(base, kSize));
    EXPECT_EQ(protection_at(base + 0x4000), "r--p");
    host_vm_release(base);
}

} // namespace
