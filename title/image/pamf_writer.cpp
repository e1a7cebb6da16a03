/*
 * Builds a movie file as two byte vectors in big-endian order. The header is sized first, since
 * its fixed fields, stream entries and entry-point tables sit at offsets computed by the same two
 * functions callers can use to find them. The program stream is built pack by pack, each packet
 * cut to what a 2048-byte pack holds beside its headers. No state is kept between calls, so the
 * caller supplies matching unit counts and positions.
 */
#include "title/image/pamf_writer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kUnit = 2048, kEntries = 136, kEntry = 48, kEp = 12;
// The 9 bytes of kPesHeader are a 4-byte start code, a 2-byte length, two flag bytes and the count
// of time stamp bytes that follow.
constexpr uint32_t kPackHeader = 14, kPesHeader = 9, kTimeBytes = 5, kPrivate = 4;

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

// Spreads a 33-bit time over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit of 1 ending
// the first, third and fifth. Time 90000 with prefix 2 gives 21 00 05 BF 21 in hex. Bits above the
// 33rd are dropped.
void time_bytes(uint8_t* p, uint8_t prefix, uint64_t t) {
    p[0] = static_cast<uint8_t>(prefix << 4 | ((t >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(t >> 22);
    p[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(t >> 7);
    p[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

uint32_t header_extra(const PsPacket& p) {
    return (p.has_pts ? kTimeBytes : 0) + (p.has_dts ? kTimeBytes : 0);
}

} // namespace

uint32_t pamf_entry_offset(uint32_t stream) {
    return kEntries + kEntry * stream;
}

// Tables follow the last stream entry back to back. Passing the stream count itself gives the end
// of all tables, which the header writer uses for sizing; a larger index would read past the
// vector. With two streams and three points in the first, the second table starts at 232 + 36 =
// 268.
uint32_t pamf_ep_table_offset(const PamfHeaderDesc& d, uint32_t stream) {
    uint32_t at = pamf_entry_offset(static_cast<uint32_t>(d.streams.size()));
    for (uint32_t i = 0; i < stream; i++)
        at += kEp * static_cast<uint32_t>(d.streams[i].eps.size());
    return at;
}

std::vector<uint8_t> pamf_write_header(const PamfHeaderDesc& d) {
    const uint32_t n = static_cast<uint32_t>(d.streams.size());
    const uint32_t table_end = pamf_entry_offset(n);
    const uint32_t end = pamf_ep_table_offset(d, n);
    const uint32_t units = std::max<uint32_t>(1, (end + kUnit - 1) / kUnit);
    // The vector starts zeroed, so fields not written below and the tail of the last unit read as
    // zero.
    std::vector<uint8_t> b(size_t{units} * kUnit);
    std::memcpy(b.data(), "PAMF004", 7);
    b[7] = static_cast<uint8_t>(d.version);
    put32(b, 8, units);
    put32(b, 12, d.data_units);
    // This length, like those at 112 and 130, counts from the byte after its own field to the end
    // of the stream entries, leaving out the entry-point tables. For two streams it is 232 - 84 =
    // 148.
    put32(b, 80, table_end - 84);
    put16(b, 86, static_cast<uint32_t>(d.start_pts >> 32));
    put32(b, 88, static_cast<uint32_t>(d.start_pts));
    put16(b, 92, static_cast<uint32_t>(d.end_pts >> 32));
    put32(b, 94, static_cast<uint32_t>(d.end_pts));
    put32(b, 98, d.mux_rate);
    put32(b, 106, n);
    b[111] = 1;
    put32(b, 112, table_end - 116);
    put32(b, 118, static_cast<uint32_t>(d.start_pts));
    b[129] = 1;
    put32(b, 130, table_end - 134);
    b[135] = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < n; i++) {
        const PamfStreamDesc& s = d.streams[i];
        const size_t e = pamf_entry_offset(i);
        b[e] = s.coding;
        b[e + 4] = s.stream_id;
        b[e + 5] = s.sub_id;
        std::memcpy(&b[e + 16], s.info, sizeof s.info);
        const uint32_t table = pamf_ep_table_offset(d, i);
        put32(b, e + 8, s.eps.empty() ? 0 : table);
        put32(b, e + 12, static_cast<uint32_t>(s.eps.size()));
        for (size_t k = 0; k < s.eps.size(); k++) {
            const PamfEntryPoint& ep = s.eps[k];
            const size_t at = table + kEp * k;
            // Both values are stored minus one: index_n in the top two bits, ref_units in the low
            // 13. For 2 and 5 the result is 0x4004.
            put16(b, at, ((ep.index_n - 1) & 3) << 14 | ((ep.ref_units - 1) & 0x1FFF));
            put16(b, at + 2, static_cast<uint32_t>(ep.pts >> 32) & 0xFFFF);
            put32(b, at + 4, static_cast<uint32_t>(ep.pts));
            put32(b, at + 8, ep.pos_units);
        }
    }
    return b;
}

// A packet without stamps or private header leaves 2048 - 23 - 6 = 2019 bytes; a 0xBD packet with
// a PTS leaves 2010.
uint32_t ps_pack_payload(const PsPacket& p) {
    // The padding packet needs at least 6 bytes, so a pack is never filled to its last byte.
    const uint32_t fixed = kPackHeader + kPesHeader + header_extra(p) + (p.stream_id == 0xBD ? kPrivate : 0);
    return kUnit - fixed - 6;
}

std::vector<uint8_t> ps_write_packs(const std::vector<PsPacket>& packets) {
    std::vector<uint8_t> out;
    for (const PsPacket& whole : packets) {
        size_t done = 0;
        bool first = true;
        // The body runs once even for an empty payload, so such a packet still gets its pack.
        do {
            PsPacket p = whole;
            // Clearing the flags before the size is computed gives later pieces the room of the
            // stamps. A 4000-byte payload with only a PTS splits into 2014 and 1986.
            if (!first) p.has_pts = p.has_dts = false;
            const size_t take = std::min<size_t>(whole.payload.size() - done, ps_pack_payload(p));
            std::vector<uint8_t> pack(kUnit);
            pack[0] = 0, pack[1] = 0, pack[2] = 1, pack[3] = 0xBA;
            pack[4] = 0x44;
            pack[13] = 0xF8; // no stuffing
            size_t at = kPackHeader;
            const bool priv = p.stream_id == 0xBD;
            const uint32_t extra = header_extra(p);
            // The length counts what follows its own field, hence 3 rather than the full 9 header
            // bytes.
            const uint32_t body = 3 + extra + (priv ? kPrivate : 0) + static_cast<uint32_t>(take);
            pack[at] = 0, pack[at + 1] = 0, pack[at + 2] = 1, pack[at + 3] = p.stream_id;
            put16(pack, at + 4, body);
            pack[at + 6] = 0x81;
            pack[at + 7] = static_cast<uint8_t>((p.has_pts ? 0x80 : 0) | (p.has_dts ? 0x40 : 0));
            pack[at + 8] = static_cast<uint8_t>(extra);
            size_t q = at + kPesHeader;
            if (p.has_pts) time_bytes(&pack[q], p.has_dts ? 3 : 2, p.pts), q += kTimeBytes;
            if (p.has_dts) time_bytes(&pack[q], 1, p.dts), q += kTimeBytes;
            if (priv) {
                pack[q++] = p.sub_id;
                pack[q++] = 0;
                put16(pack, q, first ? p.private_header : 0);
                q += 2;
            }
            std::memcpy(&pack[q], whole.payload.data() + done, take);
            q += take;
            // At least 6, because take never exceeds ps_pack_payload, so the subtraction below
            // cannot wrap.
            const size_t pad = kUnit - q;
            pack[q] = 0, pack[q + 1] = 0, pack[q + 2] = 1, pack[q + 3] = 0xBE;
            put16(pack, q + 4, static_cast<uint32_t>(pad - 6));
            std::memset(&pack[q + 6], 0xFF, pad - 6);
            out.insert(out.end(), pack.begin(), pack.end());
            done += take;
            first = false;
        } while (done < whole.payload.size());
    }
    return out;
}
