/*
 * Writes dump files and prints guest memory to show what SPU tasks ran and what they were given.
 * Each entry point tests its switch, pointer or argument first and returns silently when that
 * fails, so task code can call it without conditions of its own. Guest ranges go through in_guest
 * before they are loaded. The miss dump also remembers its fingerprints in g_miss, under a lock
 * because several threads can dispatch at once.
 */
#include "spu/spurs/task_diag.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "spu/context.h"
#include "spu/spurs/spurs_guest.h"
#include "src/core/process/env.h"

using namespace spurs;

namespace {

constexpr int kMissDumpsMax = 64;
constexpr uint32_t kCtxbufWords[] = {0x14, 0x1C, 0x98, 0xB8, 0x16C};
constexpr uint32_t kCtxbufRecordBytes = 0x170; // through the last of them
constexpr uint32_t kCtxbufOffset = 0xCC0, kCtxbufCount = 8;
constexpr uint32_t kCtxbufTop = 0x0FFFFFFF, kLsTop = 0x3FFFF;
constexpr uint32_t kArgLow = 0x10000, kArgHigh = 0x4FFFFFFF, kArgWords = 16;
constexpr uint32_t kContextDumpBytes = 0x150, kBeforeDumpBytes = 64, kIdDumpBytes = 8;

bool write_file(const char* path, const uint8_t* bytes, size_t size) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes, 1, size, f) == size;
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts because buffered bytes may only reach the disk at that point.
    return std::fclose(f) == 0 && ok;
}

// Four words a line, from `at`; what lies outside guest memory is left out.
void dump_words(const char* what, uint32_t at, uint32_t bytes) {
    // All or nothing: a range that fails the test prints neither a header nor part of its rows.
    if (!in_guest(at, bytes)) return;
    std::fprintf(stderr, "[argdump] %s 0x%08X+0x%X:\n", what, at, bytes);
    for (uint32_t i = 0; i < bytes; i += 16) {
        std::fprintf(stderr, "  %08X:", at + i);
        for (uint32_t k = i; k < i + 16 && k < bytes; k += 4)
            std::fprintf(stderr, " %08X", load32(at + k));
        std::fprintf(stderr, "\n");
    }
}

// The fingerprints dumped so far.
struct MissDumps {
    std::mutex lock;
    uint64_t seen[kMissDumpsMax];
    int count = 0;
};
MissDumps g_miss;

} // namespace

void spurs_task_dump_miss(uint64_t fingerprint, const uint8_t* bytes, uint32_t size) {
    // Read once per process: a later change of the environment has no effect.
    static const char* const folder = env_folder("SPU_DUMP_MISS");
    if (!folder || !bytes) return;
    {
        // The lock covers the table only and ends before the file is written, so a slow disk does
        // not hold up other dispatching threads.
        std::lock_guard<std::mutex> hold(g_miss.lock);
        for (int i = 0; i < g_miss.count; i++)
            if (g_miss.seen[i] == fingerprint) return;
        if (g_miss.count == kMissDumpsMax) return;
        // Recorded before the write, so each fingerprint gets one attempt even if its file cannot
        // be created.
        g_miss.seen[g_miss.count++] = fingerprint;
    }
    char path[1024];
    std::snprintf(path, sizeof path, "%s/spujob_%016llX_%u.bin", folder,
                  static_cast<unsigned long long>(fingerprint), size);
    if (write_file(path, bytes, size)) std::printf("[spu_workload] wrote %s\n", path);
}

void spurs_task_dump_ls(const uint8_t* ls, int32_t image_id) {
    static const char* const prefix = env_get("SPU_LS_DUMP");
    if (!prefix || !ls) return;
    char path[1024];
    // The name holds the image but no task, so a later run of the same image overwrites the
    // earlier dump.
    std::snprintf(path, sizeof path, "%s_img%d.bin", prefix, image_id);
    if (write_file(path, ls, SPU_LS_SIZE)) std::printf("[spu_workload] wrote local store -> %s\n", path);
}

void spurs_task_print_ctxbuf(uint32_t argument) {
    static std::atomic<bool> printed{false};
    // The exchange stands last: an argument that is zero or outside guest memory must not use up
    // the single report.
    if (!argument || !in_guest(argument, kCtxbufRecordBytes) || printed.exchange(true)) return;
    for (uint32_t field : kCtxbufWords) {
        const uint32_t at = load32(argument + field);
        // Zero is no pointer. The upper limit also keeps at + 0xCC0 from wrapping around 32 bits.
        if (at < 1 || at > kCtxbufTop || !in_guest(at + kCtxbufOffset, 4 * kCtxbufCount)) continue;
        std::printf("[ctxbuf cand 0x%08X +0xCC0]:", at);
        for (uint32_t i = 0; i < kCtxbufCount; i++) {
            const uint32_t w = load32(at + kCtxbufOffset + 4 * i);
            // Marks nonzero words up to 0x3FFFF, the values that would fit a local store address.
            std::printf(" %08X%s", w, w >= 1 && w <= kLsTop ? "<LS" : "");
        }
        std::printf("\n");
    }
}

void spurs_task_trace_create(const uint32_t argument[4], uint32_t id_address) {
    static EnvSwitch trace{"SPURS_TASKSET_TRACE", ENV_SET};
    if (!trace.on()) return;
    for (int i = 0; i < 4; i++) {
        const uint32_t at = argument[i];
        // Argument words may be plain numbers; those outside the pointer range are passed over
        // without a line.
        if (at < kArgLow || at > kArgHigh || !in_guest(at, 4 * kArgWords)) continue;
        std::fprintf(stderr, "[argdump] arg[%d]=0x%08X ->", i, at);
        for (uint32_t k = 0; k < kArgWords; k++)
            std::fprintf(stderr, " %08X", load32(at + 4 * k));
        std::fprintf(stderr, "\n");
    }
    dump_words("arg[2]", argument[2], kContextDumpBytes);
    // The floor of 0x10040 keeps the start of the 64 bytes before the address at 0x10000 or above,
    // so the subtraction cannot wrap.
    if (argument[3] >= kArgLow + kBeforeDumpBytes)
        dump_words("before arg[3]", argument[3] - kBeforeDumpBytes, kBeforeDumpBytes);
    if (id_address) dump_words("task id", id_address, kIdDumpBytes);
    std::fflush(stderr);
}

void spurs_task_describe_image3(uint32_t argument) {
    constexpr uint32_t kArgFloor = 0xFFFF, kDescBytes = 256, kRowBytes = 32;
    constexpr uint32_t kFarLow = 0x50000000, kFarHigh = 0xBFFFFFFF, kPeekBytes = 0x58;
    if (argument <= kArgFloor || !in_guest(argument, kDescBytes)) return;
    std::printf("[bink-desc] arg=0x%08X 256B work-descriptor:", argument);
    for (uint32_t i = 0; i < kDescBytes; i += 4) {
        if (i % kRowBytes == 0) std::printf("\n   +%03X:", i);
        std::printf(" %08X", load32(argument + i));
    }
    std::printf("\n");
    for (uint32_t i = 0; i < kDescBytes; i += 4) {
        const uint32_t w = load32(argument + i);
        // The low two bits are dropped before the address is used: 0x40001236 is read at
        // 0x40001234. The 0x58 bytes tested reach just past the last word loaded, at +0x54.
        if (w <= kArgFloor || (w >= kFarLow && w <= kFarHigh) || !in_guest(w & ~3u, kPeekBytes)) continue;
        const uint32_t at = w & ~3u;
        std::printf("  [desc+%02X]=0x%08X -> +00:%08X +40:%08X +50:%08X(gate) +54:%08X\n", i, w, load32(at),
                    load32(at + 0x40), load32(at + 0x50), load32(at + 0x54));
    }
}
