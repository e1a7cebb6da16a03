/*
 * Formats the guest's printf calls on the host and sends the text to stderr or into a guest
 * buffer. Each print handler sets up a GuestVaReader that knows where its arguments start;
 * guest_format then walks the format, and convert rebuilds each directive for the host's snprintf,
 * taking arguments strictly in order. Separately, four guest callbacks for SPU printf are kept in
 * an array that the threads share: initialize fills it, finalize clears it, and the attach and
 * detach calls go through it.
 */
#include "libs/sys_printf.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "libs/hle_args.h"

namespace {

constexpr uint32_t kFirstStackSlot = 8;
constexpr uint32_t kStackArgsOffset = 48;
constexpr uint32_t kConversionBuffer = GUEST_FORMAT_CONVERSION_MAX + 1;
// Room kept at the end of a directive for "ll", the conversion and the zero byte.
constexpr uint32_t kDirectiveTail = 4;

// Bytes from `address` to the end of the 32-bit guest space.
uint64_t room_to_top(uint32_t address) { return VM_GUEST_SPACE - address; }

// A flag, width and precision run; what passes the room is dropped.
struct Directive {
    char text[GUEST_FORMAT_DIRECTIVE_SIZE];
    uint32_t size;
    void add(char c) {
        // The four bytes held back are exactly what the longest suffix needs: "lld" and its zero
        // byte. finish() relies on this and checks nothing.
        if (size < GUEST_FORMAT_DIRECTIVE_SIZE - kDirectiveTail) text[size++] = c;
    }
    void add(const char* s) {
        while (*s) add(*s++);
    }
    // The conversion suffix always fits: the run above stops kDirectiveTail short.
    void finish(const char* suffix) {
        while (*suffix) text[size++] = *suffix++;
        text[size] = 0;
    }
};

// Once ended, next() and peek() keep giving 0, so the parsing loops need no end check of their
// own.
struct Walk {
    uint32_t at;  // next format byte; the walk ends at the top of the guest space
    bool ended;
    char next() {
        if (ended) return 0;
        char c = static_cast<char>(vm_base[at]);
        // The last byte of the guest space is still returned, but it ends the walk, because `at`
        // has no valid address after it.
        if (c == 0 || at == VM_GUEST_SPACE - 1) ended = true;
        at++;
        return c;
    }
    char peek() const { return ended ? 0 : static_cast<char>(vm_base[at]); }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// '0' counts as a flag, so in "%08d" the zero is taken here and the width is 8.
bool is_flag(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }

// '*' fetches a signed 32-bit value; otherwise a run of digits is copied. Returns the value
// fetched for '*', or 0.
void append_number(Directive* directive, int32_t v) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(v));
    directive->add(digits);
}

// A conversion's text is cut at the buffer, so past a megabyte a wider field or a longer precision
// shows nothing different (short of a megabyte-long text); held there, a guest-sized one no longer
// has the host pad gigabytes.
int32_t field_bound(int64_t v) {
    constexpr int64_t kMax = 1 << 20;
    return static_cast<int32_t>(v > kMax ? kMax : v < -kMax ? -kMax : v);
}

// Digits go straight into the directive, but a '*' value is handed back, because a negative one
// means different things for a width and a precision.
int32_t take_number(Walk* walk, Directive* directive, GuestVaReader* reader, bool* starred) {
    *starred = walk->peek() == '*';
    if (*starred) {
        walk->next();
        return field_bound(static_cast<int32_t>(hle_u32(guest_va_next(reader))));
    }
    if (!is_digit(walk->peek())) return 0;
    // Held at INT32_MAX after each digit, so the 64-bit sum cannot overflow however long the run
    // is. 99999999999 becomes 2147483647, then 1048576 through field_bound.
    int64_t v = 0;
    while (is_digit(walk->peek())) v = std::min<int64_t>(v * 10 + (walk->next() - '0'), INT32_MAX);
    append_number(directive, field_bound(v));
    return 0;
}

// The guest's zero-terminated text at `address`, read in place, never past the guest space.
// `copy` holds it when the space ends before its zero byte.
const char* guest_text(uint32_t address, std::string* copy) {
    const char* text = reinterpret_cast<const char*>(vm_base + address);
    size_t room = static_cast<size_t>(room_to_top(address));
    size_t length = strnlen(text, room);
    if (length < room) return text;
    copy->assign(text, length);
    return copy->c_str();
}

void append_conversion(std::string* out, char* buffer, int length) {
    // snprintf returns the length the whole text would have had, which may exceed what the buffer
    // holds, hence the cut. A negative result is an error and adds nothing.
    if (length > 0) out->append(buffer, length < static_cast<int>(GUEST_FORMAT_CONVERSION_MAX)
                                            ? static_cast<size_t>(length)
                                            : GUEST_FORMAT_CONVERSION_MAX);
}

// One conversion after its '%'.
void convert(Walk* walk, GuestVaReader* reader, std::string* out, char* buffer) {
    Directive directive{{'%'}, 1};
    while (is_flag(walk->peek())) directive.add(walk->next());
    bool starred;
    int32_t width = take_number(walk, &directive, reader, &starred);
    // A negative width needs no special case: -5 is added as "-5", which the host reads as the '-'
    // flag and width 5.
    if (starred) append_number(&directive, width);
    if (walk->peek() == '.') {
        walk->next();
        uint32_t dot = directive.size;
        directive.add('.');
        int32_t precision = take_number(walk, &directive, reader, &starred);
        // A negative starred precision counts as none given, so the directive goes back to where
        // it was before the '.'.
        if (starred && precision < 0) directive.size = dot;
        else if (starred) append_number(&directive, precision);
    }
    // Length letters are left out of the directive, which gets its own "ll". Two l's take the
    // whole 64-bit argument; fewer take its low 32 bits.
    uint32_t longs = 0;
    while (walk->peek() == 'h' || walk->peek() == 'l') longs += walk->next() == 'l';
    char c = walk->next();
    int length = 0;
    switch (c) {
    case 'd':
    case 'i': {
        uint64_t v = guest_va_next(reader);
        // The 32-bit case is sign-extended for the host's "lld": 0xFFFFFFFF prints as -1 here, and
        // as 4294967295 under 'u'.
        long long value = longs >= 2 ? static_cast<long long>(v) : static_cast<int32_t>(hle_u32(v));
        directive.finish("lld");
        length = std::snprintf(buffer, kConversionBuffer, directive.text, value);
        break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        uint64_t v = guest_va_next(reader);
        unsigned long long value = longs >= 2 ? v : hle_u32(v);
        const char suffix[] = {'l', 'l', c, 0};
        directive.finish(suffix);
        length = std::snprintf(buffer, kConversionBuffer, directive.text, value);
        break;
    }
    case 'c':
        directive.finish("c");
        // A zero character survives, since the result is appended by its length and not as a
        // zero-terminated string.
        length = std::snprintf(buffer, kConversionBuffer, directive.text, static_cast<int>(guest_va_next(reader) & 0xFF));
        break;
    case 's': {
        uint32_t address = hle_u32(guest_va_next(reader));
        // Declared outside the call because guest_text may return a pointer into it, which
        // snprintf still has to read.
        std::string copy;
        directive.finish("s");
        length = std::snprintf(buffer, kConversionBuffer, directive.text, address ? guest_text(address, &copy) : "(null)");
        break;
    }
    case 'p': {
        // The number becomes text first, so that the field width pads "0x" and the digits
        // together.
        char pointer[16];
        std::snprintf(pointer, sizeof pointer, "0x%x", static_cast<unsigned>(hle_u32(guest_va_next(reader))));
        directive.finish("s");
        length = std::snprintf(buffer, kConversionBuffer, directive.text, pointer);
        break;
    }
    case 'n': {
        uint32_t address = hle_u32(guest_va_next(reader));
        // Stores the count of characters produced so far and adds no text. The argument is used up
        // even when the address is 0.
        if (address) vm_write32(address, static_cast<uint32_t>(out->size()));
        return;
    }
    // The format ended inside the directive, which therefore prints nothing.
    case 0:
        return;
    default:  // '%' and every conversion not supported, floating point included: the character itself
        out->push_back(c);
        return;
    }
    append_conversion(out, buffer, length);
}

// Copies `text` and its zero byte to the guest buffer, at most `limit` bytes in all, never past the
// guest space.
void copy_to_guest(uint32_t buffer, const std::string& text, uint64_t limit) {
    if (limit == 0) return;
    uint64_t room = room_to_top(buffer);
    // `bytes` includes the zero byte. "hello" with limit 4 gives 4, so "hel" and a zero are
    // written; with limit 16 it gives 6. If the guest space ends first, only text is copied,
    // without a zero byte.
    uint64_t bytes = text.size() < limit ? text.size() + 1 : limit;
    uint64_t copied = bytes < room ? bytes : room;
    uint64_t body = copied < bytes ? copied : bytes - 1;
    std::memcpy(vm_base + buffer, text.data(), static_cast<size_t>(body));
    if (copied == bytes) vm_base[buffer + bytes - 1] = 0;
}

void print(PpuContext* ctx, GuestVaReader reader) {
    std::string text = guest_format(hle_u32(ctx->gpr[3]), &reader);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    ctx->gpr[3] = static_cast<uint32_t>(text.size());
}

void print_to(PpuContext* ctx, GuestVaReader reader, uint32_t format_reg, bool bounded) {
    std::string text = guest_format(hle_u32(ctx->gpr[format_reg]), &reader);
    copy_to_guest(hle_u32(ctx->gpr[3]), text, bounded ? hle_u32(ctx->gpr[4]) : UINT64_MAX);
    // The full length is returned even when the copy was cut, so a bounded caller can tell that
    // its buffer was too small.
    ctx->gpr[3] = static_cast<uint32_t>(text.size());
}

// The order matches r3 to r6 of the initialize call, which stores by index; kSpuHooks is the
// count.
enum SpuHook { kAttachGroup, kDetachGroup, kAttachThread, kDetachThread, kSpuHooks };
std::atomic<uint32_t> g_spu_hooks[kSpuHooks];

void call_hook(PpuContext* ctx, SpuHook hook) {
    // Loaded once, so a finalize on another thread cannot zero the hook between the test and the
    // call.
    uint32_t opd = g_spu_hooks[hook].load();
    ctx->gpr[3] = opd ? hle_u32(guest_call(opd, hle_u32(ctx->gpr[3]), 0, 0, 0, 0, 0, 0, 0)) : SPU_PRINTF_NO_HOOK;
}

} // namespace

// Reads 8-byte slots either from a va_list in guest memory or, when va_ptr is 0, from the caller's
// registers and then its stack. Either way the reader moves on by one slot.
uint64_t guest_va_next(GuestVaReader* reader) {
    if (reader->va_ptr) {
        uint64_t v = vm_read64(reader->va_ptr);
        reader->va_ptr += 8;
        return v;
    }
    int32_t k = reader->next_index++;
    if (k < static_cast<int32_t>(kFirstStackSlot)) return reader->ctx->gpr[3 + k];
    // The stack area has a slot for the eight register arguments too, so the index is not reduced:
    // argument 8, the first after r10, lies at r1 + 48 + 64.
    return vm_read64(hle_u32(reader->ctx->gpr[1]) + kStackArgsOffset + 8 * static_cast<uint32_t>(k));
}

std::string guest_format(uint32_t format, GuestVaReader* reader) {
    std::string out;
    // A null format gives empty text, so the caller reports length 0.
    if (!format) return out;
    char buffer[kConversionBuffer];
    Walk walk{format, false};
    for (char c = walk.next(); c; c = walk.next()) {
        if (c == '%') convert(&walk, reader, &out, buffer);
        else out.push_back(c);
    }
    return out;
}

// The middle value is the number of named arguments to skip: 1 here for the format, 2 for sprintf,
// 3 for snprintf. The v forms pass the guest's va_list address instead.
void _sys_printf(PpuContext* ctx) { print(ctx, {ctx, 1, 0}); }
void _sys_vprintf(PpuContext* ctx) { print(ctx, {ctx, 0, hle_u32(ctx->gpr[4])}); }
void _sys_sprintf(PpuContext* ctx) { print_to(ctx, {ctx, 2, 0}, 4, false); }
void _sys_vsprintf(PpuContext* ctx) { print_to(ctx, {ctx, 0, hle_u32(ctx->gpr[5])}, 4, false); }
void _sys_snprintf(PpuContext* ctx) { print_to(ctx, {ctx, 3, 0}, 5, true); }
void _sys_vsnprintf(PpuContext* ctx) { print_to(ctx, {ctx, 0, hle_u32(ctx->gpr[6])}, 5, true); }

void _sys_spu_printf_initialize(PpuContext* ctx) {
    // A zero is stored like any other value and means no hook, the same state finalize leaves
    // behind.
    for (int i = 0; i < kSpuHooks; i++) g_spu_hooks[i].store(hle_u32(ctx->gpr[3 + i]));
    ctx->gpr[3] = 0;
}

void _sys_spu_printf_finalize(PpuContext* ctx) {
    for (auto& hook : g_spu_hooks) hook.store(0);
    ctx->gpr[3] = 0;
}

void _sys_spu_printf_attach_group(PpuContext* ctx) { call_hook(ctx, kAttachGroup); }
void _sys_spu_printf_detach_group(PpuContext* ctx) { call_hook(ctx, kDetachGroup); }
void _sys_spu_printf_attach_thread(PpuContext* ctx) { call_hook(ctx, kAttachThread); }
void _sys_spu_printf_detach_thread(PpuContext* ctx) { call_hook(ctx, kDetachThread); }

void sys_printf_register() {
    static const HleCtxEntry kHandlers[] = {
        {NID_SYS_PRINTF, _sys_printf, "_sys_printf"},
        {NID_SYS_VPRINTF, _sys_vprintf, "_sys_vprintf"},
        {NID_SYS_SPRINTF, _sys_sprintf, "_sys_sprintf"},
        {NID_SYS_VSPRINTF, _sys_vsprintf, "_sys_vsprintf"},
        {NID_SYS_SNPRINTF, _sys_snprintf, "_sys_snprintf"},
        {NID_SYS_VSNPRINTF, _sys_vsnprintf, "_sys_vsnprintf"},
        {NID_SYS_SPU_PRINTF_INITIALIZE, _sys_spu_printf_initialize, "_sys_spu_printf_initialize"},
        {NID_SYS_SPU_PRINTF_FINALIZE, _sys_spu_printf_finalize, "_sys_spu_printf_finalize"},
        {NID_SYS_SPU_PRINTF_ATTACH_GROUP, _sys_spu_printf_attach_group, "_sys_spu_printf_attach_group"},
        {NID_SYS_SPU_PRINTF_DETACH_GROUP, _sys_spu_printf_detach_group, "_sys_spu_printf_detach_group"},
        {NID_SYS_SPU_PRINTF_ATTACH_THREAD, _sys_spu_printf_attach_thread, "_sys_spu_printf_attach_thread"},
        {NID_SYS_SPU_PRINTF_DETACH_THREAD, _sys_spu_printf_detach_thread, "_sys_spu_printf_detach_thread"},
    };
    // The entries hold the handler before the name, while the call takes the name first.
    for (const HleCtxEntry& e : kHandlers) hle_register_ctx(e.nid, e.name, e.handler);
}
