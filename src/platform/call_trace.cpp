/*
 * Logs chosen guest functions by routing each through its own thunk. Init takes an address list
 * from the environment or a file, opens the log, then gives each address it can detour a slot: the
 * address, the thunk and the original function share one index. From then on a call enters the
 * thunk, which notes its arguments, runs the original and appends one line.
 */
#include "src/platform/call_trace.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "host/fs.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/platform/detour.h"
#include "src/platform/rb_log.h"
#include "src/platform/rb_mode.h"

namespace {

constexpr size_t kFileChunk = 4096;
constexpr char kTraceFile[] = "rb_calls.log";

uint32_t g_addr[HOOK_CALLTRACE_SLOTS];
PpuHostFunction g_orig[HOOK_CALLTRACE_SLOTS];
std::FILE* g_file = nullptr;
bool g_ran = false;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <size_t I> void thunk(PpuContext* ctx) {
    // Copied up front: the original may overwrite these registers, and gpr[3] is read as the
    // result afterwards.
    uint64_t r[6];
    for (int k = 0; k < 6; k++)
        r[k] = ctx->gpr[3 + k];
    uint32_t frame = hook_rb_frame();
    int resim = rb_resimulating() ? 1 : 0;
    uint64_t tid = ctx->tid;
    g_orig[I](ctx);
    if (!g_file) return;
    std::fprintf(g_file, "C %u %d t%llu %06X %llx %llx %llx %llx %llx %llx -> %llx\n", frame, resim,
                 static_cast<unsigned long long>(tid), g_addr[I], static_cast<unsigned long long>(r[0]),
                 static_cast<unsigned long long>(r[1]), static_cast<unsigned long long>(r[2]),
                 static_cast<unsigned long long>(r[3]), static_cast<unsigned long long>(r[4]),
                 static_cast<unsigned long long>(r[5]), static_cast<unsigned long long>(ctx->gpr[3]));
    // Flushed per line, so the calls completed so far are not left in the buffer if the process
    // dies.
    std::fflush(g_file);
}

template <size_t... I> constexpr std::array<PpuHostFunction, sizeof...(I)> thunks(std::index_sequence<I...>) {
    return {&thunk<I>...};
}
constexpr std::array<PpuHostFunction, HOOK_CALLTRACE_SLOTS> kThunks =
    thunks(std::make_index_sequence<HOOK_CALLTRACE_SLOTS>());

// The next address from `p` on: the text after it, or null when the text ends first.
const char* next_address(const char* p, uint32_t* out) {
    while (*p && hex_value(*p) < 0)
        p++;
    if (!*p) return nullptr;
    // The prefix is skipped only when a hex digit follows: 0x1F gives 1F, while 0xZ gives 0 and
    // leaves the x as a separator.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_value(p[2]) >= 0) p += 2;
    // Growth stops once the value passes 32 bits, so a long run of digits cannot overflow the
    // 64-bit sum; 123456789 ends as 0xFFFFFFFF.
    uint64_t v = 0;
    for (; hex_value(*p) >= 0; p++)
        if (v <= UINT32_MAX) v = v * 16 + static_cast<uint64_t>(hex_value(*p));
    *out = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    return p;
}

} // namespace

std::vector<uint32_t> hook_calltrace_parse(const char* text, size_t max) {
    std::vector<uint32_t> out;
    uint32_t a;
    for (const char* p = text; p && out.size() < max && (p = next_address(p, &a));)
        out.push_back(a);
    return out;
}

std::string hook_calltrace_list(const char* value) {
    if (!value || value[0] != '@') return value ? value : "";
    std::string text;
    std::FILE* f = host_fs_open(value + 1, "rb");
    if (!f) return text;
    char chunk[kFileChunk];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    std::fclose(f);
    return text;
}

void hook_calltrace_init() {
    NetEnvText value_env = net_getenv("QV_RB_CALLTRACE");
    const char* value = value_env.c_str();
    if (!value || !*value || g_ran) return;
    g_ran = true; // its tables and its file serve one run
    std::string list = hook_calltrace_list(value);
    g_file = host_fs_open(kTraceFile, "wb"); // the same bytes on both targets
    int traced = 0, skipped = 0;
    uint32_t address;
    for (const char* p = list.c_str();
         traced < static_cast<int>(HOOK_CALLTRACE_SLOTS) && (p = next_address(p, &address));) {
        // A refused address leaves the index where it is, so the next one overwrites this slot and
        // the tables have no gaps.
        g_addr[traced] = address;
        if (hook_detour(address, kThunks[traced], &g_orig[traced]))
            traced++;
        else
            skipped++;
    }
    rb_log("call trace: %d functions traced, %d skipped (%s)", traced, skipped,
           g_file ? kTraceFile : "rb_calls.log could not be created: no call is written");
}

bool hook_calltrace_writing() {
    return g_file != nullptr;
}
