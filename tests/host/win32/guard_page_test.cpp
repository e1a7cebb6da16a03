// A guard page that other code in the process set: Linux has no such page, so this runs on Windows
// (under Wine) only. The report covers the first eight hits; every hit goes on down the chain.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "host/fault.h"
#include "src/core/process/crash.h"
#include "test_support.h"

namespace {

// The system clears the guard on the hit: the access can simply run again.
int resume_guard_hits(const HostFault* f) {
    return f->kind == HOST_FAULT_GUARD_PAGE ? HOST_FAULT_RESUME : HOST_FAULT_CONTINUE_SEARCH;
}

TEST(GuardPageReport, FirstEightHitsAreReportedThenPassedOnSilently) {
    host_fault_add(resume_guard_hits, false);
    host_fault_add(crash_guard_page_handler, true);
    auto* page = static_cast<volatile uint8_t*>(VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(page, nullptr);
    testing::internal::CaptureStderr();
    for (int hit = 0; hit < 9; hit++) {
        DWORD old;
        ASSERT_TRUE(VirtualProtect(const_cast<uint8_t*>(page), 0x1000, PAGE_READWRITE | PAGE_GUARD, &old));
        if (hit % 2) page[8] = 1;
        else (void)page[8];
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines_with(err, "[GUARDVIOLATION] tid="), 8) << err;
    EXPECT_EQ(count_lines_with(err, "[GUARDVIOLATION] bt-rva:"), 8);
    EXPECT_NE(err.find(" read fault=0x"), std::string::npos) << err;
    EXPECT_NE(err.find(" write fault=0x"), std::string::npos) << err;
    VirtualFree(const_cast<uint8_t*>(page), 0, MEM_RELEASE);
}

} // namespace
