/*
 * Writes one binary record per traced frame: a mark, a four-byte number, a fixed set of guest
 * ranges, then the extra ranges due in that record. The first frame call reads the environment and
 * opens the file; later calls reuse that state until the reset closes it. Range lengths are not
 * stored, so a reader must know the range list to split the stream.
 */
#include "control/training_trace.h"

#include <cstdlib>
#include <vector>

#include "host/fs.h"
#include "host/process.h"
#include "src/platform/guest_diag.h"
#include "src/platform/qv_addr.h"

TrainingTrace training_trace;

namespace {

constexpr uint8_t kMagic[4] = {0x31, 0x43, 0x52, 0x54};
// Written in each record whatever their period says; that test is made for the extra ranges. They
// add up to 17000 bytes, so a record without extra ranges is 17008 bytes long.
constexpr TrainingTraceRange kFixed[] = {
    {0x1008E000, 0x4000, 1}, {0x104CCDF0, 0x60, 1}, {0x10099F00, 0x200, 1}, {0x106D4D88, 8, 1}};

bool separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void write_range(std::FILE* f, uint32_t address, uint32_t length) {
    static std::vector<uint8_t> bytes;
    bytes.resize(length);
    game_peek_bytes(address, bytes.data(), length);
    std::fwrite(bytes.data(), 1, length, f);
}

} // namespace

// An item that fails a check is skipped whole and parsing goes on, so "zz,10000:10:3" yields one
// range: address 0x10000, length 16, period 3. Null text gives none.
int training_trace_ranges_parse(const char* text, TrainingTraceRange (&out)[TRAINING_TRACE_RANGES_MAX]) {
    int n = 0;
    const char* p = text ? text : "";
    while (*p && n < TRAINING_TRACE_RANGES_MAX) {
        while (separator(*p))
            p++;
        if (!*p) break;
        char* end = nullptr;
        uint64_t address = std::strtoull(p, &end, 16);
        bool ok = end != p && *end == ':';
        uint64_t length = 0, period = 1;
        if (ok) {
            const char* q = end + 1;
            length = std::strtoull(q, &end, 16);
            ok = end != q;
            if (ok && *end == ':') {
                const char* r = end + 1;
                period = std::strtoull(r, &end, 10);
                ok = end != r && period >= 1;
            }
        }
        ok = ok && (!*end || separator(*end));
        // A 32-bit address and a 64-bit sum: nothing near the top wraps past the check.
        if (ok && address >= TRAINING_TRACE_ADDRESS_MIN && address <= UINT32_MAX && length >= 1 &&
            length <= TRAINING_TRACE_LENGTH_MAX && address + length <= TRAINING_TRACE_END_MAX &&
            period <= UINT32_MAX)
            out[n++] = {static_cast<uint32_t>(address), static_cast<uint32_t>(length),
                        static_cast<uint32_t>(period)};
        // Skips the rest of a rejected item. When no digit was read, end still equals p, and this
        // is what moves the loop on.
        while (*end && !separator(*end))
            end++;
        p = end;
    }
    return n;
}

void training_trace_write(std::FILE* f, uint32_t n, const TrainingTraceRange* ranges, int count) {
    uint8_t number[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 24)};
    std::fwrite(kMagic, 1, sizeof kMagic, f);
    std::fwrite(number, 1, sizeof number, f);
    for (const TrainingTraceRange& r : kFixed)
        write_range(f, game_addr(r.address, 1), r.length);
    // A period of 3 writes the range in records 0, 3 and 6. The parser lets no period of 0
    // through, which this division relies on.
    for (int i = 0; i < count; i++)
        if (n % ranges[i].period == 0) write_range(f, ranges[i].address, ranges[i].length);
}

void training_trace_frame() {
    TrainingTrace& t = training_trace;
    if (!t.read) {
        // Set before the checks, so a missing path, a refused gate or a failed open is not tried
        // again each frame.
        t.read = true;
        const char* path = host_getenv("QV_TRAINING_TRACE");
        if (!path || !*path || !hook_feature_gate_us("training trace (QV_TRAINING_TRACE)")) return;
        t.file = host_fs_open(path, "wb");
        t.range_count = training_trace_ranges_parse(host_getenv("QV_TRAINING_TRACE_RANGES"), t.ranges);
    }
    if (!t.file) return;
    training_trace_write(t.file, t.record++, t.ranges, t.range_count);
    std::fflush(t.file);
}

void training_trace_reset() {
    if (training_trace.file) std::fclose(training_trace.file);
    training_trace = TrainingTrace{};
}
