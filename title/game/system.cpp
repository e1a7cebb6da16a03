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

} // namespace title
