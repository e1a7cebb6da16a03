#include "title/game/system.h"

#include <cstring>

#include "title/title_layout.h"

namespace title {

void console_print(PpuContext* ctx, const char* text) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    if (n > kTextBufferSize) n = kTextBufferSize;
    write_guest_bytes(kTextBuffer, text, n);
    uint32_t written_at = kTextBuffer + kTextBufferSize;
    system_call(ctx, SC_TTY_WRITE, {0, kTextBuffer, n, written_at});
}

uint64_t now_us(PpuContext* ctx) {
    uint32_t at = low(ctx->gpr[1]) - 16;
    system_call(ctx, SC_TIME_GET_CURRENT, {at, at + 8});
    return vm_read64(at) * 1000000 + vm_read64(at + 8) / 1000;
}

} // namespace title
