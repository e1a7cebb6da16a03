/*
 * Calls the screenshot, voice port and web browser functions in a fixed order and folds their
 * answers into one flag in RES_STUBS_OK; the port's parameters are written first and compared with
 * what the port reports back.
 */
#include "title/game/title_stubs.h"

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

enum StubSlot : uint32_t {
    ST_PORT_PARAM = 0x3000, // 36 bytes
    ST_PORT_ID = 0x3040,
    ST_PORT_INFO = 0x3080, // 36 bytes
};
constexpr uint32_t kPortParamBytes = 36;
constexpr uint32_t kWebUnavailable = 0x80010003;

uint32_t slot(StubSlot s) {
    return kMediaArea + s;
}

uint32_t lib(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}

} // namespace

void title_stub_calls(PpuContext* ctx) {
    bool ok = lib(ctx, "cellScreenShotEnable", {}) == 0;
    for (uint32_t i = 0; i < kPortParamBytes; i++)
        vm_write8(slot(ST_PORT_PARAM) + i, static_cast<uint8_t>(0x40 + i));
    // The call stands left of the && ok, so it is made even after an earlier failure; creating the
    // port is skipped then.
    ok = lib(ctx, "cellVoiceInit", {0}) == 0 && ok;
    ok = ok && lib(ctx, "cellVoiceCreatePort", {slot(ST_PORT_PARAM), slot(ST_PORT_ID)}) == 0;
    uint32_t port = vm_read32(slot(ST_PORT_ID));
    ok = ok && lib(ctx, "cellVoiceGetPortInfo", {port, slot(ST_PORT_INFO)}) == 0;
    for (uint32_t i = 0; ok && i < kPortParamBytes; i++)
        ok = vm_read8(slot(ST_PORT_INFO) + i) == vm_read8(slot(ST_PORT_PARAM) + i);
    ok = lib(ctx, "cellVoiceDeletePort", {port}) == 0 && ok;
    ok = lib(ctx, "cellVoiceEnd", {}) == 0 && ok;
    // The browser is expected to refuse: an answer other than kWebUnavailable, even 0, clears the
    // flag.
    ok = lib(ctx, "cellWebBrowserInitialize", {0, 0}) == kWebUnavailable && ok;
    set_result(RES_STUBS_OK, ok);
}

} // namespace title
