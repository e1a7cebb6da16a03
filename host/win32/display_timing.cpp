/*
 * Asks the desktop compositor for the time of a vertical blank and the refresh period, both in
 * QueryPerformanceCounter ticks, through a function looked up at run time.
 */
#include "host/display_timing.h"

#include <dwmapi.h>
#include <windows.h>

namespace {

// The size the compositor expects of its timing record.
constexpr UINT kTimingInfoSize = 292;
// The compositor refuses a record whose cbSize it does not expect, so a header with other packing
// must fail the build.
static_assert(sizeof(DWM_TIMING_INFO) == kTimingInfoSize, "the compositor's timing record");

using TimingFn = HRESULT(WINAPI*)(HWND, DWM_TIMING_INFO*);

// Loaded on first use; missing stays missing for the run.
TimingFn timing_fn() {
    static TimingFn fn = [] {
        HMODULE dll = LoadLibraryW(L"dwmapi.dll");
        return dll ? reinterpret_cast<TimingFn>(
                         reinterpret_cast<void*>(GetProcAddress(dll, "DwmGetCompositionTimingInfo")))
                   : nullptr;
    }();
    return fn;
}

} // namespace

bool host_display_timing(int64_t* vblank_qpc, int64_t* refresh_period) {
    TimingFn fn = timing_fn();
    if (!fn) return false;
    DWM_TIMING_INFO info{};
    info.cbSize = kTimingInfoSize;
    // The null window asks about the whole desktop. Zero values count as no answer, and the
    // outputs are written only on success.
    if (FAILED(fn(nullptr, &info)) || info.qpcRefreshPeriod == 0 || info.qpcVBlank == 0) return false;
    *vblank_qpc = static_cast<int64_t>(info.qpcVBlank);
    *refresh_period = static_cast<int64_t>(info.qpcRefreshPeriod);
    return true;
}
