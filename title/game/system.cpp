/*
 * Prints text and reads the clock through kernel calls, which exchange their data with the caller
 * in guest memory.
 */
#include "title/game/system.h"

#include <cstring>

#include "title/title_layout.h"

namespace title {

namespace {

void print_from(PpuContext* ctx, uint32_t buffer, const char* text) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    // Longer text is cut here, so it never runs into the written-count word just past the buffer.
    if (n > kTextBufferSize) n = kTextBufferSize;
    write_guest_bytes(buffer, text, n);
    uint32_t written_at = buffer + kTextBufferSize;
    system_call(ctx, SC_TTY_WRITE, {0, buffer, n, written_at});
}

} // namespace

void console_print(PpuContext* ctx, const char* text) {
    print_from(ctx, kTextBuffer, text);
}

void console_print_diag(PpuContext* ctx, const char* text) {
    print_from(ctx, kDiagTextBuffer, text);
}

uint64_t now_us(PpuContext* ctx) {
    uint32_t at = low(ctx->gpr[1]) - 16;
    system_call(ctx, SC_TIME_GET_CURRENT, {at, at + 8});
    // Whole seconds, then nanoseconds: 2 and 5000000 give 2005000.
    return vm_read64(at) * 1000000 + vm_read64(at + 8) / 1000;
}

} // namespace title
