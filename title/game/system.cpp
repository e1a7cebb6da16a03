#include "title/game/system.h"

#include <cstring>

#include "title/title_layout.h"

namespace title {

void console_print(PpuContext* ctx, const char* text) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    if (n > kTextBufferSize) n = kTextBufferSize;
    for (uint32_t i = 0; i < n; i++) vm_write8(kTextBuffer + i, static_cast<uint8_t>(text[i]));
    uint32_t written_at = kTextBuffer + kTextBufferSize;
    system_call(ctx, SC_TTY_WRITE, {0, kTextBuffer, n, written_at});
}

} // namespace title
