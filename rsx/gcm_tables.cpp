/*
 * Keeps the tile, zcull and report tables twice: as atomic words in gcm_state for host code, and
 * as big-endian copies in the inject area whose addresses the guest receives. Setters check the
 * index, write the host words and then refresh the copy, so a change to one side must be made to
 * the other. Reads such as cellGcmGetReport use the host words, and nothing here reads a copy
 * back. Labels and notify data have only their guest memory. Tiles and zculls share their code
 * through RecordTable.
 */
#include "rsx/gcm_tables.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>

#include "rsx/gcm_state.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_time_units.h"

namespace {

constexpr uint32_t kIndexMask = 0xFF;
constexpr uint32_t kReportPeriod = 2000;  // GetReport logs its first 8 calls and every 2000th
constexpr uint32_t kReportFirst = 8;

std::atomic<uint32_t> g_get_report_calls{0};
std::atomic<int> g_pitch_turns{0};

const uint32_t kTiledPitches[] = {512,   768,   1024,  1280,  1536,  1792,  2048,  2560,  3072,  3328,  3584,
                                  4096,  5120,  6144,  6656,  7168,  8192,  10240, 12288, 13312, 14336, 16384,
                                  20480, 24576, 26624, 28672, 32768, 40960, 49152, 53248, 57344, 65536};

uint32_t report_copy(uint32_t index) { return gcm_inject(GCM_REPORTS_COPY) + index * GCM_REPORT_STRIDE; }
// The tile and zcull records: their words in the order of their guest copies (big-endian, one
// word each), the last of them the bound word.
constexpr uint32_t kMaxRecordWords = 12;
// `words` fills `out` with pointers to the live words of record i and returns how many there are.
// Publishing, clearing and binding are written once on top of it, and `out` must have room for
// kMaxRecordWords pointers.
struct RecordTable {
    uint32_t count, copy;
    const char* info;  // the entry that hands out a record's address
    uint32_t (*words)(uint32_t i, GcmU32** out);
};

uint32_t tile_words(uint32_t i, GcmU32** out) {
    GcmTile& t = gcm_state.tiles[i];
    // The order is the guest layout, one word every 4 bytes: last_byte is at +4, offset at +16 and
    // bound at +32. Bound must stay last, because set_bound writes the final word.
    GcmU32* w[] = {&t.pitch_location, &t.last_byte, &t.pitch, &t.comp, &t.offset, &t.size, &t.base, &t.bank, &t.bound};
    std::copy(std::begin(w), std::end(w), out);
    return static_cast<uint32_t>(std::size(w));
}

uint32_t zcull_words(uint32_t i, GcmU32** out) {
    GcmZcull& z = gcm_state.zcull[i];
    // These twelve words fill the 0x30-byte stride exactly, with bound at +44. Another word would
    // run into the next record's copy and past kMaxRecordWords.
    GcmU32* w[] = {&z.offset,    &z.width,     &z.height,    &z.params[0], &z.params[1], &z.params[2],
                   &z.params[3], &z.params[4], &z.params[5], &z.params[6], &z.params[7], &z.bound};
    std::copy(std::begin(w), std::end(w), out);
    return static_cast<uint32_t>(std::size(w));
}

const RecordTable kTiles{GCM_TILES, GCM_TILE_COPY, "GetTileInfo", tile_words};
const RecordTable kZculls{GCM_ZCULLS, GCM_ZCULL_COPY, "GetZcullInfo", zcull_words};

// Zcull record 2, for example, lies at 0x9400 + 2 * 0x30 = 0x9460 in the inject area. The 15 tile
// records end at 0x92D0, below the first zcull record.
uint32_t record_copy(const RecordTable& t, uint32_t i) { return gcm_inject(t.copy) + i * GCM_RECORD_STRIDE; }

void publish(const RecordTable& t, uint32_t i) {
    GcmU32* words[kMaxRecordWords];
    uint32_t n = t.words(i, words), at = record_copy(t, i);
    for (uint32_t k = 0; k < n; k++) hle_store_be32(at + 4 * k, words[k]->get());
}

void clear(const RecordTable& t, uint32_t i) {
    GcmU32* words[kMaxRecordWords];
    uint32_t n = t.words(i, words);
    for (uint32_t k = 0; k < n; k++) words[k]->set(0);
    // The copy is refreshed too, so an address handed out earlier now shows zeros.
    publish(t, i);
}

// The low 8 bits of an index name the record.
bool bad_index(const RecordTable& t, uint32_t index) { return (index & kIndexMask) >= t.count; }

uint32_t set_bound(const RecordTable& t, uint32_t index, uint32_t bound, const char* name) {
    // Only the low byte counts: tile index 0x103 means record 3, while 0x10F means 15 and is
    // refused, as tiles end at 14.
    if (bad_index(t, index)) return GCM_ERROR_INVALID_VALUE;
    std::printf("[cellGcmSys] %s(index=%u)\n", name, index);
    GcmU32* words[kMaxRecordWords];
    uint32_t i = index & kIndexMask, n = t.words(i, words);
    words[n - 1]->set(bound);
    publish(t, i);
    return GCM_OK;
}

uint32_t record_info(const RecordTable& t, uint32_t index) {
    // The address points into the shared copy, so the guest sees later changes to the record
    // without asking again. An index out of range gives 0.
    if (!bad_index(t, index)) return record_copy(t, index & kIndexMask);
    std::printf("[cellGcmSys] WARNING: %s index %u out of range\n", t.info, index);
    return 0;
}

uint32_t report_address(uint32_t index, const char* name) {
    // Report indices are compared whole, not cut to 8 bits as tile and zcull indices are, because
    // there are 0x10000 reports.
    if (index < GCM_REPORTS) return report_copy(index);
    std::printf("[cellGcmSys] WARNING: %s index %u out of range\n", name, index);
    return 0;
}

uint32_t report_value(uint32_t index) { return index < GCM_REPORTS ? gcm_state.reports[index].value.get() : 0; }

} // namespace

void gcm_tables_clear() {
    for (uint32_t i = 0; i < GCM_TILES; i++) clear(kTiles, i);
    for (uint32_t i = 0; i < GCM_ZCULLS; i++) clear(kZculls, i);
    for (uint32_t i = 0; i < GCM_REPORTS; i++) gcm_report_write(i, 0, 0);
    for (uint32_t i = 0; i < GCM_NOTIFIES; i++) {
        hle_store_be64(gcm_inject(GCM_NOTIFY_COPY) + 16 * i, 0);
        hle_store_be64(gcm_inject(GCM_NOTIFY_COPY) + 16 * i + 8, 0);
    }
}

void gcm_report_write(uint32_t index, uint64_t time_ns, uint32_t value) {
    // An index out of range is dropped silently.
    if (index >= GCM_REPORTS) return;
    GcmReport& r = gcm_state.reports[index];
    r.time_ns.set(time_ns);
    r.value.set(value);
    // The guest's 16-byte report holds the time at +0, the value at +8 and a zero word at +12.
    hle_store_be64(report_copy(index), time_ns);
    hle_store_be32(report_copy(index) + 8, value);
    hle_store_be32(report_copy(index) + 12, 0);
}

uint32_t cellGcmGetLabelAddress(uint32_t index) {
    // The mask makes every index valid: 255 gives offset 0xFF0, and 256 comes round to label 0.
    return gcm_inject(GCM_LABELS) + (index & kIndexMask) * GCM_LABEL_STRIDE;
}

uint32_t cellGcmGetReportDataAddress(uint32_t index) { return report_address(index, "GetReportDataAddress"); }

uint32_t cellGcmGetReportDataAddressLocation(uint32_t index, uint32_t) {
    return report_address(index, "GetReportDataAddressLocation");
}

uint32_t cellGcmGetReport(uint32_t type, uint32_t index) {
    uint32_t value = report_value(index);
    uint32_t n = g_get_report_calls.fetch_add(1, std::memory_order_relaxed);
    // n is the count before this call, so 0 to 7 are the first eight calls and n = 1999 is the
    // 2000th. The type is only logged and does not affect the value.
    if (n < kReportFirst || (n + 1) % kReportPeriod == 0)
        std::printf("[cellGcmSys] GetReport(type=%u, index=%u) -> %u%c", type, index, value, '\n');
    return value;
}

uint32_t cellGcmGetReportDataLocation(uint32_t index, uint32_t) { return report_value(index); }

uint64_t cellGcmGetTimeStamp(uint32_t index) {
    if (index >= GCM_REPORTS) return 0;
    uint64_t t = gcm_time_ns();
    GcmReport& r = gcm_state.reports[index];
    // Asking for the time also stamps the report: its time changes in both places, and its value
    // stays. An index out of range returns 0 and stamps nothing.
    r.time_ns.set(t);
    hle_store_be64(report_copy(index), t);
    return t;
}

uint32_t cellGcmGetNotifyDataAddress(uint32_t index) {
    return index < GCM_NOTIFIES ? gcm_inject(GCM_NOTIFY_COPY) + 16 * index : 0;
}

uint32_t cellGcmSetTile(const GcmTileArgs& a) {
    if (bad_index(kTiles, a.index)) return GCM_ERROR_INVALID_VALUE;
    std::printf("[cellGcmSys] SetTile(index=%u, loc=%u, offset=0x%X, size=0x%X, pitch=%u)\n", a.index, a.location,
                a.offset, a.size, a.pitch);
    uint32_t i = a.index & kIndexMask;
    GcmTile& t = gcm_state.tiles[i];
    // Pitch 0x1400 with location 1 gives 0x140001. Only the low byte of the location is kept, so
    // it cannot spill into the pitch.
    t.pitch_location.set(a.pitch << 8 | (a.location & 0xFF));
    // The address of the last byte, not one past it: offset 0x100000 and size 0x200000 give
    // 0x2FFFFF.
    t.last_byte.set(a.offset + a.size - 1);
    t.pitch.set(a.pitch);
    t.comp.set(a.comp & 0xFF);
    t.offset.set(a.offset);
    t.size.set(a.size);
    t.base.set(a.base & 0xFFFF);
    t.bank.set(a.bank & 0xFF);
    // Setting a tile also unbinds it; the title has to call BindTile again afterwards.
    t.bound.set(0);
    publish(kTiles, i);
    return GCM_OK;
}

uint32_t cellGcmBindTile(uint32_t index) { return set_bound(kTiles, index, 1, "BindTile"); }
uint32_t cellGcmUnbindTile(uint32_t index) { return set_bound(kTiles, index, 0, "UnbindTile"); }

uint32_t cellGcmSetInvalidateTile(uint32_t index) {
    if (bad_index(kTiles, index)) return GCM_ERROR_INVALID_VALUE;
    std::printf("[cellGcmSys] SetInvalidateTile(index=%u)\n", index);
    // Unlike UnbindTile, which clears only the bound word, this wipes the whole record.
    clear(kTiles, index & kIndexMask);
    return GCM_OK;
}

uint32_t cellGcmGetTileInfo(uint32_t index) { return record_info(kTiles, index); }

uint32_t cellGcmSetZcull(const GcmZcullArgs& a) {
    if (bad_index(kZculls, a.index)) return GCM_ERROR_INVALID_VALUE;
    std::printf("[cellGcmSys] SetZcull(index=%u, offset=0x%X, %ux%u)\n", a.index, a.offset, a.width, a.height);
    uint32_t i = a.index & kIndexMask;
    GcmZcull& z = gcm_state.zcull[i];
    z.offset.set(a.offset);
    z.width.set(a.width);
    z.height.set(a.height);
    for (uint32_t k = 0; k < 8; k++) z.params[k].set(a.params[k]);
    // As with tiles, new values leave the record unbound until BindZcull.
    z.bound.set(0);
    publish(kZculls, i);
    return GCM_OK;
}

uint32_t cellGcmBindZcull(uint32_t index) { return set_bound(kZculls, index, 1, "BindZcull"); }
uint32_t cellGcmUnbindZcull(uint32_t index) { return set_bound(kZculls, index, 0, "UnbindZcull"); }

uint32_t cellGcmGetZcullInfo(uint32_t index) { return record_info(kZculls, index); }

uint32_t cellGcmGetTiledPitchSize(uint32_t size) {
    uint32_t pitch = 0;
    // Picks the smallest listed pitch that holds the size, which relies on the table being in
    // ascending order: 1100 gives 1280 and 1280 gives itself. Size 0 and sizes above 65536 give 0.
    if (size)
        for (uint32_t p : kTiledPitches)
            if (p >= size) {
                pitch = p;
                break;
            }
    if (report_turn(g_pitch_turns, 4)) std::printf("[cellGcmSys] GetTiledPitchSize(0x%X) -> 0x%X\n", size, pitch);
    return pitch;
}

uint32_t gcm_texremap_take(uint32_t) { return 0; }
void gcm_texremap_clear() {}
