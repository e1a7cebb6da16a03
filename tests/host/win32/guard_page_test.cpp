// A guard page that other code in the process set: Linux has no such page, so this runs on Windows
// (under Wine) only. The report covers the first eight hits; every hit goes on down the chain.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "host/fault.h"
#include "src/core/process/crash.h"
#include "test_support.h"

namespace {

// The system clears the guard on the hit: the access can simply run again.
int resume_guard_hits(const HostFault* f) {
    return f->kind == HOST_FAULT_GUARD_PAGE ? HOST_FAULT_RESUME : HOST_FAULT_CONTINUE_SEARCH;
}

// The handlers stay in the chain and the report's count of hits lasts as long as the process: the
// case runs in a process of its own.
TEST(GuardPageReport, FirstEightHitsAreReportedThenPassedOnSilently) {
    RUN_ISOLATED({}, [] {
        host_fault_add(resume_guard_hits, false);
        host_fault_add(crash_guard_page_handler, true);
        auto* page = static_cast<volatile uint8_t*>(
            VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ISO_CHECK(page != nullptr);
        bool guarded = true;
        testing::internal::CaptureStderr();
        for (int hit = 0; hit < 9; hit++) {
            DWORD old;
            guarded = VirtualProtect(const_cast<uint8_t*>(page), 0x1000, PAGE_READWRITE | PAGE_GUARD, &old);
            if (!guarded) break;
            if (hit % 2)
                page[8] = 1;
            else
                (void)page[8];
        }
        std::string err = testing::internal::GetCapturedStderr();
        std::fputs(err.c_str(), stderr); // shown when a check below fails
        ISO_CHECK(guarded);
        ISO_CHECK(count_lines_with(err, "[GUARDVIOLATION] tid=") == 8);
        ISO_CHECK(count_lines_with(err, "[GUARDVIOLATION] bt-rva:") == 8);
        ISO_CHECK(err.find(" read fault=0x") != std::string::npos);
        ISO_CHECK(err.find(" write fault=0x") != std::string::npos);
        VirtualFree(const_cast<uint8_t*>(page), 0, MEM_RELEASE);
        return true;
    });
}

} // namespace
