// The stub libraries of things shown or printed: overlays, the printer, remote play, screenshots,
// the sub-display and the web browser.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/stub_libs.h"
#include "src/core/memory/vm.h"

namespace {
StubLibrary g_ovis{"cellOvis", STUB_OVIS};
StubLibrary g_print{"cellPrint", STUB_PRINT};
StubLibrary g_remote{"cellRemotePlay", STUB_REMOTE_PLAY};
StubLibrary g_subdisplay{"cellSubdisplay", STUB_SUBDISPLAY};
uint32_t g_next_overlay = 1;
// Set once and not cleared again, so the browser notice appears a single time per process.
std::atomic<bool> g_web_said{false};

uint64_t needs_init_then_zero(const StubLibrary& lib) {
    return stub_needs_init(lib);
}

// The guest text at `at` for a log line, cut at `room` bytes; "(null)" for address 0.
const char* text_of(uint32_t at, char* out, size_t room) {
    // The result may point into `out`, so the caller's buffer must stay alive until the line is
    // printed.
    guest_read_text(at, out, room);
    return at ? out : "(null)";
}

uint64_t web(const char* name) {
    // exchange sets the flag and returns its old value in one step, so two threads calling
    // together still print once. The line names only the first function called.
    if (!g_web_said.exchange(true))
        std::printf(
            "[cellWebBrowser] %s: the PS3 web browser is not available in the native port (the title's "
            "online manual / web pages cannot open)\n",
            name);
    return STUB_WEB_UNAVAILABLE;
}
} // namespace

uint64_t cellOvisInit(HLE_ARGS) {
    uint32_t e = stub_init(g_ovis, "Init()");
    // Overlay numbers start again at 1 only when Init succeeds; a repeated Init keeps the count
    // running.
    if (!e) g_next_overlay = 1;
    return e;
}
uint64_t cellOvisTerm(HLE_ARGS) {
    return stub_end(g_ovis, "Term()");
}
uint64_t cellOvisGetOverlayTableSize(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_ovis)) return e;
    // The table size is reported as 0.
    return stub_store(g_ovis, hle_u32(r4), 0);
}
uint64_t cellOvisCreateOverlay(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_ovis)) return e;
    uint32_t e = stub_store(g_ovis, hle_u32(r5), g_next_overlay);
    // A number is used up only once it was stored. If the address in r5 is bad, the next good call
    // gets that same number.
    if (!e) g_next_overlay++;
    return e;
}
uint64_t cellOvisDestroyOverlay(HLE_ARGS) {
    // Created overlays are not recorded, so after Init every number is accepted, even one that was
    // not handed out.
    return needs_init_then_zero(g_ovis);
}
uint64_t cellOvisInvalidateOverlay(HLE_ARGS) {
    return needs_init_then_zero(g_ovis);
}

uint64_t cellPrintInit(HLE_ARGS) {
    return stub_init(g_print, "Init()");
}
uint64_t cellPrintEnd(HLE_ARGS) {
    return stub_end(g_print, "End()");
}
uint64_t cellPrintGetPrinterCount(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_print)) return e;
    // Reports 0 printers.
    return stub_store(g_print, hle_u32(r3), 0);
}

uint64_t cellRemotePlayInit(HLE_ARGS) {
    return stub_init(g_remote, "Init()");
}
uint64_t cellRemotePlayEnd(HLE_ARGS) {
    return stub_end(g_remote, "End()");
}
uint64_t cellRemotePlayIsAvailable(HLE_ARGS) {
    return needs_init_then_zero(g_remote);
}
uint64_t cellRemotePlayGetStatus(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_remote)) return e;
    return stub_store(g_remote, hle_u32(r3), 0);
}

// The screenshot calls have no StubLibrary, so they work without an Init.
uint64_t cellScreenShotEnable(HLE_ARGS) {
    std::printf("[cellScreenshot] Enable()\n");
    return 0;
}
uint64_t cellScreenShotDisable(HLE_ARGS) {
    std::printf("[cellScreenshot] Disable()\n");
    return 0;
}
uint64_t cellScreenShotSetParameter(HLE_ARGS) {
    std::printf("[cellScreenshot] SetParameter()\n");
    // Only the address is tested for 0; the parameters behind it are not read.
    return hle_u32(r3) ? 0 : STUB_SCREENSHOT_NULL;
}
uint64_t cellScreenShotSetOverlayImage(HLE_ARGS) {
    // One buffer for each text, because both are filled before printf runs; a shared one would
    // show the same text twice.
    char dir[256], file[256];
    std::printf("[cellScreenshot] SetOverlayImage(dir=%s, file=%s, x=%d, y=%d)\n",
                text_of(hle_u32(r3), dir, sizeof dir), text_of(hle_u32(r4), file, sizeof file),
                static_cast<int32_t>(r5), static_cast<int32_t>(r6));
    // Both names must be given, but the check follows the log line, so refused calls are logged as
    // well.
    return hle_u32(r3) && hle_u32(r4) ? 0 : STUB_SCREENSHOT_NULL;
}

uint64_t cellSubdisplayInit(HLE_ARGS) {
    return stub_init(g_subdisplay, "Init()");
}
uint64_t cellSubdisplayEnd(HLE_ARGS) {
    return stub_end(g_subdisplay, "End()");
}
uint64_t cellSubdisplayStart(HLE_ARGS) {
    std::printf("[cellSubdisplay] Start()\n");
    // The line above is printed even when this answers the not-initialised code.
    return stub_needs_init(g_subdisplay);
}
uint64_t cellSubdisplayStop(HLE_ARGS) {
    std::printf("[cellSubdisplay] Stop()\n");
    return stub_needs_init(g_subdisplay);
}
uint64_t cellSubdisplayGetRequiredMemory(HLE_ARGS) {
    // Needs no Init, so the game can ask for the size first; the answer is 1048576 bytes, or 1
    // MiB.
    return stub_store(g_subdisplay, hle_u32(r3), STUB_REQUIRED_MEMORY);
}
uint64_t cellSubdisplayGetTouchData(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_subdisplay)) return e;
    uint32_t out = hle_u32(r3);
    // The whole 36-byte record is checked because memset writes straight into guest memory.
    if (!hle_record_ok(out, STUB_TOUCH_BYTES)) return STUB_SUBDISPLAY.null;
    std::memset(vm_base + out, 0, STUB_TOUCH_BYTES);
    return 0;
}
uint64_t cellSubdisplayIsConnected(HLE_ARGS) {
    // After Init this gives 0, the same value as success.
    return stub_needs_init(g_subdisplay);
}

// Defines one function for each name and passes that name on as text: Create becomes
// cellWebBrowserCreate, which calls web("Create"). The arguments are not read.
#define QVRA_WEB_STUB(name)                                                                                  \
    uint64_t cellWebBrowser##name(HLE_ARGS) {                                                                \
        return web(#name);                                                                                   \
    }
// The configuration, estimate and creation calls all answer STUB_WEB_UNAVAILABLE, so none of them
// needs state or an order of calls.
QVRA_WEB_STUB(Config)
QVRA_WEB_STUB(Config2)
QVRA_WEB_STUB(ConfigWithVer)
QVRA_WEB_STUB(ConfigSetDisableTabs)
QVRA_WEB_STUB(ConfigSetFunction)
QVRA_WEB_STUB(ConfigSetFunction2)
QVRA_WEB_STUB(ConfigSetHeapSize)
QVRA_WEB_STUB(ConfigSetHeapSize2)
QVRA_WEB_STUB(Estimate)
QVRA_WEB_STUB(Estimate2)
QVRA_WEB_STUB(Initialize)
QVRA_WEB_STUB(Create)
QVRA_WEB_STUB(Create2)
QVRA_WEB_STUB(CreateWithConfig)
QVRA_WEB_STUB(CreateWithConfigFull)

#undef QVRA_WEB_STUB
