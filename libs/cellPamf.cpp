/*
 * Checks PAMF headers in guest memory and answers a game's questions about the streams and entry
 * points they describe. Initialization tests the start of a header and writes its address, sizes
 * and current stream into a reader record, which the game keeps in its own memory. The reader
 * queries that need the header rebuild a bounded view from that record on each call and hold no
 * host state between calls. Selecting a stream stores its index and entry address in the record,
 * and the type, info and entry-point queries then work on that entry. Entry-point iterators are
 * small guest records too: one is filled from a reader, then moved and decoded without it.
 */
#include "libs/cellPamf.h"

#include <cstdio>
#include <cstring>

#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

// Reader record offsets.
constexpr uint32_t R_HEADER_BYTES = 0, R_DATA_BYTES = 8, R_ATTR = 16, R_ZERO = 20, R_VERSION = 22,
                   R_BLOCK2_STATE = 24, R_TABLE_STATE = 28, R_INDEX = 32, R_HEADER = 36, R_SEQ = 40,
                   R_BLOCK2 = 44, R_TABLE = 48, R_ENTRY = 52;
// Stands for no value in the record's state and index words, since 0 is a valid stream index.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Distances from the header's start. Initialization adds them to the header address and stores the
// sums as guest addresses.
constexpr uint32_t kSeqOffset = 80, kBlock2Offset = 112, kTableOffset = 130;
constexpr uint32_t kIteratorBytes = 16, kEpOutBytes = 24, kTimeBytes = 8, kFilterBytes = 16;
constexpr uint32_t kAvcInfoBytes = 32, kM2vInfoBytes = 24, kAudioInfoBytes = 8;
constexpr uint32_t kStreamTypes = 6;

// The bytes widen to int before the shift, so the cast only drops upper bits that are already
// zero.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Each shifted byte is widened to unsigned first. A plain int shift by 24 would reach the sign bit
// for bytes of 0x80 and above.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// Address 0 counts as null and is refused even if the guest range test would accept it.
bool in_guest(uint64_t a, uint64_t n) {
    return a != 0 && vm_in_guest_space(a, n);
}

// A header in guest memory whose reads are bounded by its own size.
struct Header {
    uint32_t addr;
    uint64_t bytes;
    // Takes a guest address, while the readers below take offsets from the header's start. The
    // sums are 64-bit, so an address near 4 GiB plus a length cannot wrap round and pass.
    bool has(uint64_t at, uint64_t n) const { return at >= addr && at + n <= uint64_t{addr} + bytes; }
    // Makes no bounds test. The caller must already know that the offset lies inside the header.
    const uint8_t* at(uint64_t off) const { return vm_base + addr + off; }
    uint8_t u8(uint32_t off) const { return *at(off); }
    uint16_t u16(uint32_t off) const { return be16(at(off)); }
    uint32_t u32(uint32_t off) const { return be32(at(off)); }
};

// The fixed start every caller reads first: magic, version and the two sizes.
uint32_t check_start(uint32_t addr, Header* h, uint32_t* version) {
    if (!addr) return PAMF_E_ARG;
    // One unit must be readable before the signature and sizes are looked at, because the header's
    // real length is not known yet.
    if (!in_guest(addr, PAMF_UNIT)) return PAMF_E_HEADER;
    const uint8_t* p = vm_base + addr;
    if (std::memcmp(p, "PAMF", 4) != 0) return PAMF_E_MAGIC;
    // Setting the low bit maps '0' (0x30) to '1' (0x31) and leaves '1' alone, so one comparison
    // accepts both versions, 0040 and 0041.
    if (std::memcmp(p + 4, "004", 3) != 0 || (p[7] | 1) != '1') return PAMF_E_VERSION;
    const uint32_t units = be32(p + PAMF_OFF_UNITS);
    // Refusing zero means that every accepted header spans at least one unit, the part already
    // tested above.
    if (!units) return PAMF_E_HEADER;
    h->addr = addr;
    h->bytes = uint64_t{units} * PAMF_UNIT;
    // The earlier test covered one unit only. The size stated in the header may reach further, so
    // the whole range is tested again.
    if (!vm_in_guest_space(addr, h->bytes)) return PAMF_E_HEADER;
    if (version) *version = p[7] == '1' ? 41 : 40;
    return 0;
}

// The product is taken in 64 bits, because a 32-bit unit count times the unit size can exceed 32
// bits.
uint64_t data_bytes(const Header& h) {
    return uint64_t{h.u32(PAMF_OFF_DATA_UNITS)} * PAMF_UNIT;
}

// Joins a 16-bit high part and a 32-bit low part into one time stamp of up to 48 bits.
uint64_t start_time(const Header& h) {
    return uint64_t{h.u16(PAMF_OFF_START_HI)} << 32 | h.u32(PAMF_OFF_START_LO);
}

uint32_t stream_count(const Header& h) {
    return h.u8(PAMF_OFF_COUNT);
}

// The reader record's view: the header and the addresses it stored, each tested against the
// header's bytes, since the game owns the record.
struct Reader {
    uint32_t rec;
    Header h;
    // The table and entry are guest addresses, with 0 meaning absent. The index is a position in
    // the table, or kNone.
    uint32_t attr, table, entry, index;
    bool has_table() const { return table != 0; }
    // The entry address comes straight from the record and load does not test it, so callers ask
    // this before they use e().
    bool has_entry() const { return entry && h.has(entry, PAMF_ENTRY_BYTES); }
    // Gives 0 when the count byte lies outside the header, which makes the loops over the streams
    // end at once.
    uint32_t entries() const { return h.has(h.addr + PAMF_OFF_COUNT, 1) ? h.u8(PAMF_OFF_COUNT) : 0; }
    uint32_t entry_at(uint32_t i) const { return h.addr + PAMF_OFF_ENTRIES + PAMF_ENTRY_BYTES * i; }
    const uint8_t* e(uint32_t off) const { return vm_base + entry + off; }
};

// Rebuilds the view from the record and fails when the record or its header is unusable. A missing
// table is not a failure here, so functions that need streams must also ask has_table().
bool load(uint32_t rec, Reader* r) {
    if (!in_guest(rec, PAMF_READER_BYTES)) return false;
    r->rec = rec;
    r->h.addr = vm_read32(rec + R_HEADER);
    const uint64_t bytes = vm_read64(rec + R_HEADER_BYTES);
    // A header range that leaves guest space becomes size 0, which makes the final test fail.
    r->h.bytes = r->h.addr && vm_in_guest_space(r->h.addr, bytes) ? bytes : 0;
    r->attr = vm_read32(rec + R_ATTR);
    r->table = vm_read32(rec + R_TABLE);
    r->entry = vm_read32(rec + R_ENTRY);
    r->index = vm_read32(rec + R_INDEX);
    if (r->table && !r->h.has(r->table, 6)) r->table = 0;
    // Every table entry lies inside the header, or the table counts as absent.
    if (r->table && !r->h.has(r->entry_at(0), uint64_t{PAMF_ENTRY_BYTES} * r->entries())) r->table = 0;
    return r->h.addr != 0 && r->h.bytes != 0;
}

// Bytes 0, 4 and 5 of a table entry are its coding, stream id and sub id.
bool entry_type(const uint8_t* e, uint32_t* type, uint32_t* channel) {
    return pamf_stream_type_of(e[0], e[4], e[5], type, channel);
}

// Matches one exact type or one of two groups. The audio group is a range test, so it relies on
// the ATRAC3plus, LPCM and AC3 types having adjacent values in that order.
bool in_group(uint32_t type, uint32_t want) {
    if (want == PAMF_TYPE_VIDEO) return type == PAMF_TYPE_AVC || type == PAMF_TYPE_M2V;
    if (want == PAMF_TYPE_AUDIO) return type >= PAMF_TYPE_ATRAC3PLUS && type <= PAMF_TYPE_AC3;
    return type == want;
}

// Stores the index and the entry address together, because later queries read the entry address
// and would otherwise describe a different stream from the index. The loaded Reader itself is not
// updated.
void set_current(const Reader& r, uint32_t index) {
    hle_store_be32(r.rec + R_INDEX, index);
    hle_store_be32(r.rec + R_ENTRY, r.entry_at(index));
}

void store_time(uint32_t out, uint32_t hi, uint32_t lo) {
    hle_store_be32(out, hi);
    hle_store_be32(out + 4, lo);
}

// Expands a packed entry point into the 24-byte guest form. The top two bits of the first halfword
// and its low 13 bits are both stored less one: 0x4003 gives 2 in the first word and 4 units, in
// bytes, in the second. The last field turns a position in units into a 64-bit byte count.
void decode_ep(const uint8_t* ep, uint32_t out) {
    const uint16_t w = be16(ep);
    hle_store_be32(out, (w >> 14) + 1u);
    hle_store_be32(out + 4, (w & 0x1FFFu) * PAMF_UNIT + PAMF_UNIT);
    hle_store_be32(out + 8, be16(ep + 2));
    hle_store_be32(out + 12, be32(ep + 4));
    hle_store_be64(out + 16, uint64_t{be32(ep + 8)} * PAMF_UNIT);
}

// The current entry's entry-point table: its first entry and count, bounded by the header.
bool ep_table(const Reader& r, uint32_t* first, uint32_t* count) {
    // The offset is relative to the header's start, not to the entry or the table.
    const uint32_t off = be32(r.e(8)), n = be32(r.e(12));
    *first = r.h.addr + off;
    *count = n;
    // An empty table passes without a test of its offset, so a caller must see a non-zero count
    // before it reads through the first address.
    return n == 0 || r.h.has(uint64_t{r.h.addr} + off, uint64_t{n} * PAMF_EP_BYTES);
}

void write_avc_info(const Reader& r, uint32_t out) {
    const uint8_t* e = r.e(0);
    const bool v = e[18] & 0x40;
    // Starts as zeros, so the fields that depend on a flag below read as 0 when the flag is clear.
    uint8_t b[kAvcInfoBytes] = {};
    b[0] = e[16];
    b[1] = e[17];
    b[2] = e[18] >> 7;
    b[3] = v;
    // The low four bits are stored less one: 4 becomes 3, and 0 wraps to 255 in the byte.
    b[4] = static_cast<uint8_t>((e[18] & 0x0F) - 1);
    b[5] = e[19];
    // The value 255 means that the next four bytes carry explicit values. For other values they
    // stay zero.
    if (e[19] == 255) std::memcpy(b + 6, e + 20, 4);
    // Sizes are held in steps of 16 and written as big-endian halves. A byte of 80 gives 1280, or
    // 0x500, stored as 0x05 and 0x00.
    b[10] = static_cast<uint8_t>(e[25] * 16 >> 8);
    b[11] = static_cast<uint8_t>(e[25] * 16);
    b[12] = static_cast<uint8_t>(e[27] * 16 >> 8);
    b[13] = static_cast<uint8_t>(e[27] * 16);
    std::memcpy(b + 14, e + 28, 8);
    // These fields of the entry count only when bit 0x40 of byte 18 is set.
    if (v) {
        b[22] = e[36] >> 5;
        b[23] = (e[36] >> 4) & 1;
        std::memcpy(b + 24, e + 37, 3);
    }
    b[27] = e[40] >> 7;
    b[28] = (e[40] >> 6) & 1;
    b[29] = (e[40] >> 4) & 3;
    b[30] = e[40] & 3;
    b[31] = e[41];
    for (uint32_t i = 0; i < kAvcInfoBytes; i++)
        hle_store_u8(out + i, b[i]);
    std::printf("[cellPamf] AVC info: profile %u level %u %ux%u frameRateInfo %u\n", b[0], b[1], e[25] * 16u,
                e[27] * 16u, b[4]);
}

// Writes straight to guest memory instead of through a zeroed buffer, so bytes 5 and 23 of the 24
// keep what the game had there.
void write_m2v_info(const Reader& r, uint32_t out) {
    const uint8_t* e = r.e(0);
    const bool v = e[18] & 0x40;
    auto put = [&](uint32_t off, uint8_t x) { hle_store_u8(out + off, x); };
    // Two known codes map to 3 and 1, and any other is reported as 0xFF rather than as an error.
    put(0, e[16] == 0x44 ? 3 : e[16] == 0x48 ? 1 : 0xFF);
    put(1, e[18] >> 7);
    put(2, v);
    put(3, e[18] & 0x0F);
    put(4, e[19]);
    // As in the AVC form, 255 announces explicit values. Here the two halfwords are written as 0
    // otherwise.
    hle_store_be16(out + 6, e[19] == 255 ? be16(e + 20) : 0);
    hle_store_be16(out + 8, e[19] == 255 ? be16(e + 22) : 0);
    hle_store_be16(out + 10, static_cast<uint16_t>(e[25] * 16));
    hle_store_be16(out + 12, static_cast<uint16_t>(e[27] * 16));
    hle_store_be16(out + 14, be16(e + 28));
    hle_store_be16(out + 16, be16(e + 30));
    put(18, v ? e[36] >> 5 : 0);
    put(19, v && (e[36] & 0x10) ? 1 : 0);
    for (uint32_t i = 0; i < 3; i++)
        put(20 + i, v ? e[37 + i] : 0);
}

} // namespace

// Maps an entry's coding to a type and takes the channel from an id byte. An unknown coding
// returns false and leaves both outputs untouched, so callers must not read them then.
bool pamf_stream_type_of(uint8_t coding, uint8_t stream_id, uint8_t sub_id, uint32_t* type,
                         uint32_t* channel) {
    uint32_t t;
    switch (coding) {
    case PAMF_CODING_AVC:
        t = PAMF_TYPE_AVC;
        break;
    case PAMF_CODING_M2V:
        t = PAMF_TYPE_M2V;
        break;
    case PAMF_CODING_ATRAC3PLUS:
        t = PAMF_TYPE_ATRAC3PLUS;
        break;
    case PAMF_CODING_LPCM:
        t = PAMF_TYPE_LPCM;
        break;
    case PAMF_CODING_AC3:
        t = PAMF_TYPE_AC3;
        break;
    case PAMF_CODING_USER_DATA:
        t = PAMF_TYPE_USER_DATA;
        break;
    default:
        return false;
    }
    *type = t;
    *channel = (t <= PAMF_TYPE_M2V ? stream_id : sub_id) & 0x0F;
    return true;
}

// Goes the other way, from type and channel to the ids to look for. Row 3 with channel 1 gives
// 0xBD, 0x41, 0. Channels wrap at 16, so 17 is treated as 1.
bool pamf_filter_of(uint32_t type, uint32_t channel, uint32_t out[3]) {
    // Indexed by type: the base stream id, the base sub id and a third word that is 1 for the
    // first row.
    static constexpr uint32_t kRow[kStreamTypes][3] = {
        {0xE0, 0x00, 1}, {0xE0, 0x00, 0}, {0xBD, 0x00, 0}, {0xBD, 0x40, 0}, {0xBD, 0x30, 0}, {0xBD, 0x20, 0},
    };
    if (type >= kStreamTypes) return false;
    const uint32_t ch = channel & 0x0F;
    out[0] = kRow[type][0] + (type <= PAMF_TYPE_M2V ? ch : 0);
    out[1] = type <= PAMF_TYPE_M2V ? 0 : kRow[type][1] + ch;
    out[2] = kRow[type][2];
    return true;
}

uint32_t pamf_verify_header(uint32_t addr, uint64_t file_size, uint32_t attribute) {
    Header h;
    if (uint32_t r = check_start(addr, &h, nullptr)) return r;
    const uint64_t H = h.bytes, D = data_bytes(h);
    // A file size of 0 means that the caller does not know it, and the comparison is skipped.
    if (file_size && file_size != H + D) return PAMF_E_HEADER;
    if (uint64_t{h.u32(PAMF_OFF_L1)} + 84 > H) return PAMF_E_HEADER;
    // With the end's high part known to be zero, its low word is the full end time. The next test
    // can then compare it with the whole start time, so a start with a non-zero high part fails
    // there.
    if (h.u16(PAMF_OFF_END_HI) != 0) return PAMF_E_HEADER;
    if (start_time(h) >= h.u32(PAMF_OFF_END_LO)) return PAMF_E_HEADER;
    if (h.u8(PAMF_OFF_BLOCK2) != 1) return PAMF_E_HEADER;
    if (uint64_t{h.u32(PAMF_OFF_L2)} + 116 > H) return PAMF_E_HEADER;
    if (h.u32(PAMF_OFF_START_COPY) != h.u32(PAMF_OFF_START_LO)) return PAMF_E_HEADER;
    if (h.u8(PAMF_OFF_TABLE_FLAG) != 1) return PAMF_E_HEADER;
    if (uint64_t{h.u32(PAMF_OFF_L3)} + 134 > H) return PAMF_E_HEADER;
    const uint32_t n = stream_count(h);
    if (!n || h.u32(PAMF_OFF_COUNT_COPY) != n) return PAMF_E_HEADER;
    // The whole table must fit before the loop, because the loop's reads make no test of their
    // own.
    if (!h.has(uint64_t{addr} + PAMF_OFF_ENTRIES, uint64_t{n} * PAMF_ENTRY_BYTES)) return PAMF_E_HEADER;
    // One word per type and one bit per channel. Channels run from 0 to 15, so 16 bits are enough
    // to catch a second stream with the same type and channel.
    uint16_t seen[kStreamTypes] = {};
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t e = PAMF_OFF_ENTRIES + PAMF_ENTRY_BYTES * i;
        uint32_t type, ch;
        if (!pamf_stream_type_of(h.u8(e), h.u8(e + 4), h.u8(e + 5), &type, &ch)) return PAMF_E_CODING;
        if (seen[type] & (1u << ch)) return PAMF_E_HEADER;
        seen[type] |= static_cast<uint16_t>(1u << ch);
        const uint32_t off = h.u32(e + 8), cnt = h.u32(e + 12);
        // Offset and count must be both zero or both set. An offset with no entry points, or the
        // reverse, is refused.
        if ((off == 0) != (cnt == 0)) return PAMF_E_HEADER;
        if (uint64_t{off} + uint64_t{PAMF_EP_BYTES} * cnt > H) return PAMF_E_HEADER;
        // With the minimum attribute the entry points themselves are not read. Their table's
        // bounds have still been tested above.
        if (attribute & PAMF_ATTR_MINIMUM) continue;
        uint64_t last = 0;
        for (uint32_t k = 0; k < cnt; k++) {
            // Positions must stay within the stream data and must not go backwards. Equal
            // neighbours are accepted.
            const uint64_t pos = uint64_t{h.u32(off + PAMF_EP_BYTES * k + 8)} * PAMF_UNIT;
            if (pos > D || pos < last) return PAMF_E_HEADER;
            last = pos;
        }
    }
    return 0;
}

// The stream data follow the header, so the offset is the header size. Failures are collected in r
// instead of returned at once, so that the log line is printed for every outcome.
uint32_t pamf_get_stream_offset_and_size(uint32_t addr, uint64_t file_size, uint32_t offset_out,
                                         uint32_t size_out) {
    Header h{};
    uint32_t r = check_start(addr, &h, nullptr);
    uint64_t H = 0, D = 0;
    if (!r) {
        H = h.bytes;
        D = data_bytes(h);
        if (file_size && file_size != H + D) r = PAMF_E_HEADER;
    }
    // Both outputs are tested before either is written, so a bad second address leaves the first
    // untouched. A null output is simply skipped.
    if (!r && ((offset_out && !in_guest(offset_out, 8)) || (size_out && !in_guest(size_out, 8))))
        r = PAMF_E_ARG;
    // A failed call logs zeros rather than sizes from a header that was refused.
    if (r) H = D = 0;
    std::printf("[cellPamf] GetStreamOffsetAndSize(addr=0x%08X, fileSize=0x%llX) -> 0x%llX offset=0x%llX "
                "size=0x%llX\n",
                addr, static_cast<unsigned long long>(file_size), static_cast<unsigned long long>(r),
                static_cast<unsigned long long>(H), static_cast<unsigned long long>(D));
    if (r) return r;
    if (offset_out) hle_store_be64(offset_out, H);
    if (size_out) hle_store_be64(size_out, D);
    return 0;
}

uint32_t pamf_get_header_size2(uint32_t addr, uint64_t file_size, uint32_t attribute, uint32_t size_out) {
    Header h;
    if (uint32_t r = check_start(addr, &h, nullptr)) return r;
    if (file_size && file_size != h.bytes + data_bytes(h)) return PAMF_E_HEADER;
    uint64_t size = h.bytes;
    // The minimum form ends 84 bytes past the value of the first length field: a length of 200
    // gives 284. It may not exceed the full header.
    if (attribute & PAMF_ATTR_MINIMUM) {
        size = uint64_t{h.u32(PAMF_OFF_L1)} + 84;
        if (size > h.bytes) return PAMF_E_HEADER;
    }
    if (size_out) {
        if (!in_guest(size_out, 8)) return PAMF_E_ARG;
        hle_store_be64(size_out, size);
    }
    return 0;
}

uint32_t pamf_reader_initialize(uint32_t reader, uint32_t addr, uint64_t file_size, uint32_t attribute) {
    if (!reader || !addr) return PAMF_E_ARG;
    if (!in_guest(reader, PAMF_READER_BYTES)) return PAMF_E_ARG;
    // Clearing first means that a failure before the header address is stored leaves it 0, and
    // load then refuses the record.
    for (uint32_t i = 0; i < PAMF_READER_BYTES; i += 4)
        hle_store_be32(reader + i, 0);
    hle_store_be32(reader + R_ATTR, attribute);
    // Logs a failure and passes its code through, so the early exits can stay single statements.
    auto fail = [&](uint32_t r) {
        std::printf("[cellPamf] ReaderInitialize(self=0x%08X, addr=0x%08X, size=0x%llX, attr=%u) -> 0x%08X\n",
                    reader, addr, static_cast<unsigned long long>(file_size), attribute, r);
        return r;
    };
    Header h;
    uint32_t version = 0;
    if (attribute & PAMF_ATTR_VERIFY) {
        if (uint32_t r = pamf_verify_header(addr, file_size, attribute)) return fail(r);
    }
    // Without verification only the magic and the version are tested; the size decides every
    // later read.
    if (uint32_t r = check_start(addr, &h, &version)) return fail(r == PAMF_E_ARG ? PAMF_E_HEADER : r);
    if (vm_base[addr + 7] != '0' && vm_base[addr + 7] != '1') return fail(PAMF_E_VERSION);
    hle_store_be64(reader + R_HEADER_BYTES, h.bytes);
    hle_store_be64(reader + R_DATA_BYTES, data_bytes(h));
    hle_store_be16(reader + R_ZERO, 0);
    hle_store_be16(reader + R_VERSION, static_cast<uint16_t>(version));
    hle_store_be32(reader + R_HEADER, addr);
    hle_store_be32(reader + R_SEQ, addr + kSeqOffset);
    // Both states and the index begin as unset and are replaced below as each part of the header
    // is found.
    hle_store_be32(reader + R_BLOCK2_STATE, kNone);
    hle_store_be32(reader + R_TABLE_STATE, kNone);
    hle_store_be32(reader + R_INDEX, kNone);
    // By now the header address is stored but the table is not, so after this error the time
    // queries still work while the stream queries fail.
    if (!h.u8(PAMF_OFF_BLOCK2)) return PAMF_E_HEADER;
    hle_store_be32(reader + R_BLOCK2_STATE, 0);
    hle_store_be32(reader + R_BLOCK2, addr + kBlock2Offset);
    const uint32_t n = stream_count(h);
    const bool table = h.u8(PAMF_OFF_TABLE_FLAG) != 0;
    if (table) {
        hle_store_be32(reader + R_TABLE_STATE, 0);
        hle_store_be32(reader + R_TABLE, addr + kTableOffset);
        // Stream 0 becomes current by default. With no streams the index stays kNone and the entry
        // stays 0.
        if (n) {
            hle_store_be32(reader + R_INDEX, 0);
            hle_store_be32(reader + R_ENTRY, addr + PAMF_OFF_ENTRIES);
        }
    }
    std::printf(
        "[cellPamf] ReaderInitialize(self=0x%08X, addr=0x%08X, size=0x%llX, attr=%u): v%u header=0x%llX "
        "data=0x%llX pts %u..%u, %u stream(s)\n",
        reader, addr, static_cast<unsigned long long>(file_size), attribute, version,
        static_cast<unsigned long long>(h.bytes), static_cast<unsigned long long>(data_bytes(h)),
        h.u32(PAMF_OFF_START_LO), h.u32(PAMF_OFF_END_LO), n);
    // Without verification the stream count may run past the header. The zero-length test at each
    // entry's end stops the listing at the last entry that fits.
    if (table)
        for (uint32_t i = 0;
             i < n && h.has(uint64_t{addr} + PAMF_OFF_ENTRIES + PAMF_ENTRY_BYTES * (i + 1), 0); i++) {
            const uint32_t e = PAMF_OFF_ENTRIES + PAMF_ENTRY_BYTES * i;
            std::printf("[cellPamf]   stream %u: coding 0x%02X id 0x%02X/0x%02X\n", i, h.u8(e), h.u8(e + 4),
                        h.u8(e + 5));
        }
    return 0;
}

uint32_t pamf_reader_get_time(uint32_t reader, uint32_t out, bool end) {
    Reader r;
    // A zero sequence address marks a record that was not set up.
    if (!out || !in_guest(out, kTimeBytes) || !load(reader, &r) || !vm_read32(reader + R_SEQ))
        return PAMF_E_ARG;
    if (end)
        store_time(out, r.h.u16(PAMF_OFF_END_HI), r.h.u32(PAMF_OFF_END_LO));
    else
        store_time(out, r.h.u16(PAMF_OFF_START_HI), r.h.u32(PAMF_OFF_START_LO));
    return 0;
}

uint32_t pamf_reader_get_mux_rate_bound(uint32_t reader) {
    Reader r;
    // Failure is reported as 0, since the return value carries the rate itself and not a status.
    if (!load(reader, &r) || !vm_read32(reader + R_SEQ)) return 0;
    return r.h.u32(PAMF_OFF_MUX) & 0x3FFFFF;
}

uint32_t pamf_reader_get_number_of_streams(uint32_t reader) {
    Reader r;
    if (!load(reader, &r) || !r.has_table()) return 0;
    return r.entries();
}

// Counts by decoded type, so the video and audio groups work here as well as single types. Entries
// with an unknown coding are passed over.
uint32_t pamf_reader_get_number_of_specific_streams(uint32_t reader, uint32_t type) {
    Reader r;
    if (!load(reader, &r) || !r.has_table()) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.entries(); i++) {
        uint32_t t, ch;
        if (entry_type(vm_base + r.entry_at(i), &t, &ch) && in_group(t, type)) n++;
    }
    return n;
}

uint32_t pamf_reader_set_stream_with_index(uint32_t reader, uint32_t index) {
    Reader r;
    if (!load(reader, &r) || !r.has_table()) return PAMF_E_ARG;
    // Only the low byte of the index counts, so 256 selects stream 0.
    const uint32_t i = index & 0xFF;
    if (i >= r.entries()) return PAMF_E_ARG;
    set_current(r, i);
    return 0;
}

// Turns the request into ids and compares them with the raw bytes of each entry. The first match
// becomes current and its index is returned, in the same value that otherwise carries an error
// code.
uint32_t pamf_reader_set_stream_with_type_and_channel(uint32_t reader, uint32_t type, uint32_t channel) {
    static constexpr uint8_t kCoding[kStreamTypes] = {PAMF_CODING_AVC,        PAMF_CODING_M2V,
                                                      PAMF_CODING_ATRAC3PLUS, PAMF_CODING_LPCM,
                                                      PAMF_CODING_AC3,        PAMF_CODING_USER_DATA};
    uint32_t f[3];
    // Must come before the search: it refuses types beyond the table, which would index past the
    // end of kCoding.
    if (!pamf_filter_of(type, channel, f)) return PAMF_E_ARG;
    Reader r;
    if (!load(reader, &r) || !r.has_table()) return PAMF_E_ARG;
    const bool video = type <= PAMF_TYPE_M2V;
    for (uint32_t i = 0; i < r.entries(); i++) {
        const uint8_t* e = vm_base + r.entry_at(i);
        if (e[0] == kCoding[type] && e[4] == f[0] && e[5] == (video ? 0 : f[1])) {
            set_current(r, i);
            return i;
        }
    }
    return PAMF_E_NO_STREAM;
}

// Selects the stream at a position counted within one type or group. With AVC, ATRAC3plus and LPCM
// entries, audio index 1 selects entry 2, and that table index is returned.
uint32_t pamf_reader_set_stream_with_type_and_index(uint32_t reader, uint32_t type, uint32_t index) {
    Reader r;
    if (!load(reader, &r) || !r.has_table()) return PAMF_E_ARG;
    const uint32_t want = index & 0xFF;
    // An index beyond the total stream count is a bad argument, while one that merely exceeds the
    // matching streams ends as no stream. With three streams of which one is video, video index 2
    // gives the latter and 3 the former.
    if (want >= r.entries()) return PAMF_E_ARG;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < r.entries(); i++) {
        uint32_t t, ch;
        if (!entry_type(vm_base + r.entry_at(i), &t, &ch) || !in_group(t, type)) continue;
        // Compares before it increments, so the first match is number 0.
        if (seen++ == want) {
            set_current(r, i);
            std::printf("[cellPamf] SetStreamWithTypeAndIndex(type=%u, index=%u) -> stream %u\n", type, index,
                        i);
            return i;
        }
    }
    return PAMF_E_NO_STREAM;
}

uint32_t pamf_stream_type_to_es_filter_id(uint32_t type, uint32_t channel, uint32_t out) {
    uint32_t f[3];
    if (!out || !in_guest(out, kFilterBytes) || !pamf_filter_of(type & 0xFF, channel, f)) return PAMF_E_ARG;
    const uint32_t words[4] = {f[0], f[1], f[2], 0};
    hle_store_be32_run(out, words, 4);
    return 0;
}

// Returns the stored word without loading the header, so a reader with no current stream yields
// kNone.
uint32_t pamf_reader_get_stream_index(uint32_t reader) {
    if (!in_guest(reader, PAMF_READER_BYTES)) return PAMF_E_ARG;
    return vm_read32(reader + R_INDEX);
}

uint32_t pamf_reader_get_stream_type_and_channel(uint32_t reader, uint32_t type_out, uint32_t channel_out) {
    Reader r;
    if (!load(reader, &r) || !r.has_table() || !r.has_entry()) return PAMF_E_ARG;
    // Both outputs are tested before either is written. Each receives a single byte.
    if ((type_out && !in_guest(type_out, 1)) || (channel_out && !in_guest(channel_out, 1))) return PAMF_E_ARG;
    uint32_t t, ch;
    if (!entry_type(r.e(0), &t, &ch)) return PAMF_E_NO_STREAM;
    if (type_out) hle_store_u8(type_out, static_cast<uint8_t>(t));
    if (channel_out) hle_store_u8(channel_out, static_cast<uint8_t>(ch));
    return 0;
}

uint32_t pamf_reader_get_es_filter_id(uint32_t reader, uint32_t out) {
    Reader r;
    if (!load(reader, &r) || !r.has_table() || !r.has_entry() || !in_guest(out, kFilterBytes))
        return PAMF_E_ARG;
    const uint8_t* e = r.e(0);
    // Copies the ids as the entry holds them instead of building them from the type, so they match
    // the stream's own bytes.
    const uint32_t words[4] = {e[4], e[5], e[0] == PAMF_CODING_AVC ? 1u : 0u, 0};
    hle_store_be32_run(out, words, 4);
    return 0;
}

// The current stream's coding decides the layout and the least size accepted. A larger buffer is
// allowed, but the bytes beyond the layout are not touched.
uint32_t pamf_reader_get_stream_info(uint32_t reader, uint32_t out, uint32_t size) {
    Reader r;
    if (!load(reader, &r) || !r.has_table() || !r.has_entry() || !out) return PAMF_E_ARG;
    const uint8_t* e = r.e(0);
    switch (e[0]) {
    case PAMF_CODING_AVC:
        if (size < kAvcInfoBytes || !in_guest(out, kAvcInfoBytes)) return PAMF_E_ARG;
        write_avc_info(r, out);
        return 0;
    case PAMF_CODING_M2V:
        if (size < kM2vInfoBytes || !in_guest(out, kM2vInfoBytes)) return PAMF_E_ARG;
        write_m2v_info(r, out);
        return 0;
    case PAMF_CODING_ATRAC3PLUS:
    case PAMF_CODING_LPCM:
    case PAMF_CODING_AC3: {
        if (size < kAudioInfoBytes || !in_guest(out, kAudioInfoBytes)) return PAMF_E_ARG;
        uint32_t t, ch;
        // The result needs no test, because the case labels already limit the coding to ones that
        // the mapping knows.
        entry_type(e, &t, &ch);
        hle_store_be32(out, e[19] & 0x0Fu);
        hle_store_u8(out + 4, e[18] & 0x0F);
        // Only LPCM has this halfword, taken from the top two bits. For the other codings the
        // guest's bytes there are left as they were.
        if (e[0] == PAMF_CODING_LPCM) hle_store_be16(out + 6, e[20] >> 6);
        std::printf("[cellPamf] audio info: type %u, %u ch, fs code %u\n", t, e[18] & 0x0Fu, e[19] & 0x0Fu);
        return 0;
    }
    case PAMF_CODING_USER_DATA:
        return PAMF_E_ARG;
    default:
        return PAMF_E_HEADER;
    }
}

uint32_t pamf_reader_get_number_of_ep(uint32_t reader) {
    Reader r;
    if (!load(reader, &r) || !r.has_entry()) return 0;
    uint32_t first, n;
    // A table that leaves the header reads as having no entry points, since this call has no error
    // value.
    return ep_table(r, &first, &n) ? n : 0;
}

uint32_t pamf_reader_get_ep_iterator_with_index(uint32_t reader, uint32_t ep_index, uint32_t it) {
    Reader r;
    if (!load(reader, &r) || !r.has_table() || !r.has_entry() || !in_guest(it, kIteratorBytes))
        return PAMF_E_ARG;
    uint32_t first, n;
    if (!ep_table(r, &first, &n)) return PAMF_E_HEADER;
    // Also covers an empty table, whose first address was never tested.
    if (ep_index >= n) return PAMF_E_ARG;
    if (r.attr & PAMF_ATTR_MINIMUM) return PAMF_E_EP_MIN;
    // An iterator holds a marker byte, then the index at 4, the count at 8 and the entry point's
    // guest address at 12.
    hle_store_u8(it, 1);
    hle_store_be32(it + 4, ep_index);
    hle_store_be32(it + 8, n);
    hle_store_be32(it + 12, first + PAMF_EP_BYTES * ep_index);
    return 0;
}

uint32_t pamf_reader_get_ep_iterator_with_time_stamp(uint32_t reader, uint32_t time_stamp, uint32_t it) {
    Reader r;
    if (!load(reader, &r) || !r.has_table() || !in_guest(it, kIteratorBytes) ||
        !in_guest(time_stamp, kTimeBytes) || !r.has_entry())
        return PAMF_E_ARG;
    if (r.attr & PAMF_ATTR_MINIMUM) return PAMF_E_EP_MIN;
    uint32_t first, n;
    if (!ep_table(r, &first, &n)) return PAMF_E_HEADER;
    // Marker and count are written before the empty test, so a stream without entry points returns
    // its error with the iterator partly filled and a count of 0.
    hle_store_u8(it, 1);
    hle_store_be32(it + 8, n);
    if (!n) return PAMF_E_NO_EP;
    const uint64_t want = uint64_t{vm_read32(time_stamp)} << 32 | vm_read32(time_stamp + 4);
    // Searches back from the last entry point for the latest one not after the wanted time, which
    // relies on ascending times. With times 100, 200 and 300, a wanted 250 steps from index 2 to 1
    // and stops. A time before the first yields index 0.
    uint32_t i = n - 1;
    auto time_of = [&](uint32_t k) {
        const uint8_t* ep = vm_base + first + PAMF_EP_BYTES * k;
        return uint64_t{be16(ep + 2)} << 32 | be32(ep + 4);
    };
    while (i > 0 && want < time_of(i))
        i--;
    hle_store_be32(it + 4, i);
    hle_store_be32(it + 12, first + PAMF_EP_BYTES * i);
    return 0;
}

uint32_t pamf_ep_iterator_get_ep(uint32_t it, uint32_t out) {
    if (!in_guest(it, kIteratorBytes) || !in_guest(out, kEpOutBytes)) return PAMF_E_ARG;
    // The address comes from a record the game can change, so it is tested again before it is
    // decoded.
    const uint32_t ep = vm_read32(it + 12);
    if (!in_guest(ep, PAMF_EP_BYTES)) return PAMF_E_ARG;
    decode_ep(vm_base + ep, out);
    return 0;
}

// Moves by a signed number of steps, held within the table, and returns the steps really taken.
// With 5 entry points at index 3, a move of 4 ends at index 4 and returns 1, and a move of -10
// ends at 0 and returns -3.
int32_t pamf_ep_iterator_move(uint32_t it, int32_t steps, uint32_t out) {
    if (!in_guest(it, kIteratorBytes) || (out && !in_guest(out, kEpOutBytes)))
        return static_cast<int32_t>(PAMF_E_ARG);
    // Signed 64-bit values keep the sums exact for any index and step the guest passes.
    const int64_t c = vm_read32(it + 4), n = vm_read32(it + 8);
    const int64_t t = c + steps;
    const int64_t next = n != 0 && t >= n ? n - 1 : (t < 0 ? 0 : t);
    // The iterator does not store the table's start, so the new address is found from the old one
    // and the distance moved.
    const int64_t at = int64_t{vm_read32(it + 12)} + int64_t{PAMF_EP_BYTES} * (next - c);
    if (at < 0 || (out && !in_guest(static_cast<uint64_t>(at), PAMF_EP_BYTES)))
        return static_cast<int32_t>(PAMF_E_ARG);
    const uint32_t ep = static_cast<uint32_t>(at);
    // Written after the tests, so a refused move leaves the iterator where it was.
    hle_store_be32(it + 4, static_cast<uint32_t>(next));
    hle_store_be32(it + 12, ep);
    if (out) decode_ep(vm_base + ep, out);
    return static_cast<int32_t>(next - c);
}
