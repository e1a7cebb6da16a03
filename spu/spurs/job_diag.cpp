/*
 * Prints a job's descriptor and the guest memory it points to on stderr, with one half before the
 * job runs and one after it, so the two command block dumps can be compared. Guest memory is read
 * through word(), which answers 0 outside its bounds, so a stray pointer prints zeros. The two
 * halves share g_job_dumps: the first only looks at the count, the second advances it.
 */
#include "spu/spurs/job_diag.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "spu/spurs/job_guest.h"
#include "spu/spurs/job_loader.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

namespace {

constexpr int kDumpJobs = 4;
constexpr uint32_t kUserWords = 0x30;
constexpr uint32_t kUserEnd = 0x80;
constexpr uint32_t kUserLow = 0x00010000, kUserHigh = 0xCFFFFFFF;
constexpr uint32_t kCommandBlockHigh = 0x4FFFFFFF;
constexpr uint32_t kCommandBlockBytes = 64, kWorkTableBytes = 96;
constexpr uint32_t kWorkTableAt = 28, kWorkCountAt = 36;

std::atomic<int> g_desc_dumps{0};
std::atomic<int> g_job_dumps{0};

uint32_t word(uint32_t ea) {
    return spurs::guest32(ea);
}

// "tag" then rows "\n    +XX:" of four words.
void dump_words(const char* head, uint32_t ea, uint32_t bytes) {
    // The whole dump is built first and written with one fputs, so another thread's output can't
    // land between its rows. A size that isn't a multiple of four rounds up: 30 bytes print eight
    // words.
    std::string s = head;
    char item[32];
    for (uint32_t at = 0; at < bytes; at += 4) {
        if (at % 16 == 0) {
            std::snprintf(item, sizeof item, "\n    +%02X:", at);
            s += item;
        }
        std::snprintf(item, sizeof item, " %08X", word(ea + at));
        s += item;
    }
    s += '\n';
    std::fputs(s.c_str(), stderr);
}

uint32_t command_block(uint32_t desc) {
    uint32_t cb = word(desc + 0x34);
    return cb >= 1 && cb <= kCommandBlockHigh ? cb : 0;
}

} // namespace

void spurs_job_diag_before(uint32_t desc, uint32_t desc_size) {
    static const int descdump = env_int("SPURS_JOB_DESCDUMP", 0);
    static const bool jobdump = env_get("SPURS_JOB_DUMP") != nullptr;
    char head[96];
    if (descdump > 0 && report_turn(g_desc_dumps, kDumpJobs)) {
        std::snprintf(head, sizeof head, "[spurs-job] desc @0x%08X (%u bytes):", desc, desc_size);
        dump_words(head, desc, desc_size);
        // Levels above 1 also follow the user words. With desc_size 0x40 the offsets run from 0x30
        // to 0x3C, so four words are tested; one within kUserLow to kUserHigh is taken for an
        // address and 32 bytes there are dumped.
        for (uint32_t off = kUserWords; descdump > 1 && off < kUserEnd && off < desc_size; off += 4) {
            uint32_t v = word(desc + off);
            if (v < kUserLow || v > kUserHigh) continue;
            std::snprintf(head, sizeof head, "[spurs-job]   user+0x%02X -> 0x%08X:", off, v);
            dump_words(head, v, 32);
        }
    }
    // The turn is taken in spurs_job_diag_after, so a job that prints here can print its second
    // half too. Jobs running at once may pass this test before any of them is counted.
    if (!jobdump || g_job_dumps.load(std::memory_order_relaxed) >= kDumpJobs * 4) return;
    auto u64 = [&](uint32_t off) { return uint64_t{word(desc + off)} << 32 | word(desc + off + 4); };
    std::fprintf(stderr, "[spurs-job] job 0x%08X userdata: %016llX %016llX %016llX %016llX\n", desc,
                 static_cast<unsigned long long>(u64(0x30)), static_cast<unsigned long long>(u64(0x38)),
                 static_cast<unsigned long long>(u64(0x40)), static_cast<unsigned long long>(u64(0x48)));
    if (uint32_t cb = command_block(desc)) {
        std::snprintf(head, sizeof head, "[spurs-job]   cmdblock @0x%08X:", cb);
        dump_words(head, cb, kCommandBlockBytes);
        uint32_t table = word(cb + kWorkTableAt);
        std::snprintf(head, sizeof head, "[spurs-job]   worktable @0x%08X (n=%u):", table,
                      word(cb + kWorkCountAt));
        if (table) dump_words(head, table, kWorkTableBytes);
    }
}

void spurs_job_diag_after(const SpuContext* ctx, uint32_t desc) {
    static const bool jobdump = env_get("SPURS_JOB_DUMP") != nullptr;
    if (!jobdump || !report_turn(g_job_dumps, kDumpJobs * 4)) return;
    std::fprintf(stderr, "[spurs-job] job 0x%08X exit: status=0x%X stop=0x%X pc=0x%05X\n", desc, ctx->status,
                 ctx->stop_code, ctx->pc & SPU_LS_MASK);
    // The pointer is read from the descriptor again, so if the job rewrote that word, the new
    // block is dumped.
    if (uint32_t cb = command_block(desc)) {
        char head[64];
        std::snprintf(head, sizeof head, "[spurs-job]   cmdblock @0x%08X AFTER:", cb);
        dump_words(head, cb, kCommandBlockBytes);
    }
}
