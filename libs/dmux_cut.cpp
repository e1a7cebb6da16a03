/*
 * Splits a program stream into packs, packets and then access units. dmux_parse_stream walks the
 * packs and hands packets to dmux_feed, which strips the headers, appends the payload to the ES's
 * buffer and runs the cutter for its kind; finished units leave through sink.deliver. While `au`
 * is set, the unit in progress starts at buf[0] and its times are already in the cur fields. Times
 * read from a packet wait in the pending fields until a unit begins. A false from a cutter travels
 * up unchanged and ends the parse.
 */
#include "libs/dmux_cut.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kPackHeader = 14, kStuffingSlack = 23, kPesHeader = 9, kMinPacket = 9;
constexpr uint8_t kPackStart = 0xBA, kProgramEnd = 0xB9, kSystemHeader = 0xBB, kPadding = 0xBE,
                  kPrivate1 = 0xBD, kPrivate2 = 0xBF;
constexpr uint8_t kAud = 0x09, kPicture = 0x00, kSequenceHeader = 0xB3, kSequenceEnd = 0xB7;
constexpr uint32_t kPrivateHeader = 4, kLpcmDefault = 1920, kInitialBuffer = 0x10000;
constexpr uint16_t kSyncAtrac = 0x0FD0, kSyncAc3 = 0x0B77;

// Frame sizes of A/52 in 16-bit words, by frame-size code and sample-rate code (48, 44.1, 32 kHz).
constexpr uint16_t kAc3Words[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},      {96, 104, 144},
    {96, 105, 144},     {112, 121, 168},    {112, 122, 168},    {128, 139, 192},    {128, 140, 192},
    {160, 174, 240},    {160, 175, 240},    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},
    {224, 244, 336},    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},    {512, 557, 768},
    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},    {768, 835, 1152},   {768, 836, 1152},
    {896, 975, 1344},   {896, 976, 1344},   {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728},
    {1152, 1254, 1728}, {1280, 1393, 1920}, {1280, 1394, 1920},
};

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Joins the 33 bits of a PES time, spread over five bytes as 3, 8, 7, 8 and 7 bits, and drops the
// marker bits between them. Bytes 21 00 05 BF 21 give 2 << 15 | 191 << 7 | 16 = 90000, one second
// at 90 kHz.
uint64_t pes_time(const uint8_t* p) {
    return uint64_t{(p[0] >> 1) & 7u} << 30 | uint64_t{p[1]} << 22 | uint64_t{p[2]} >> 1 << 15 |
           uint64_t{p[3]} << 7 | uint64_t{p[4]} >> 1;
}

// Moves rather than copies, so a packet's times go to one unit only; a second unit begun by the
// same packet gets DMUX_NO_TIME.
void take_pending(DmuxCutter& es) {
    es.cur_pts = es.pending_pts;
    es.cur_dts = es.pending_dts;
    es.cur_rap = es.pending_rap;
    es.pending_pts = es.pending_dts = DMUX_NO_TIME;
    es.pending_rap = false;
}

void no_times(DmuxCutter& es) {
    es.cur_pts = es.cur_dts = DMUX_NO_TIME;
    es.cur_rap = false;
}

// `old` counts the bytes at the front of the buffer that came with earlier packets, so it must
// shrink with every erase: with old 10, erasing 6 leaves 4. The cutters use it to tell whether a
// unit began in the current packet.
void erase_front(DmuxCutter& es, size_t n, size_t& old) {
    es.buf.erase(es.buf.begin(), es.buf.begin() + static_cast<std::ptrdiff_t>(n));
    old = old > n ? old - n : 0;
}

// The unit points straight into the buffer, so its bytes hold only until the buffer next changes.
// Callers erase after a delivery that returns nonzero; on a stop the unit stays in place.
int deliver(DmuxCutter& es, const DmuxSink& sink, size_t n) {
    DmuxAu au{es.buf.data(), static_cast<uint32_t>(n), es.cur_pts, es.cur_dts, es.cur_rap};
    return sink.deliver(sink.ctx, &es, au);
}

// An MPEG-2 group header (0xB8) is not a cut point, so it stays inside the unit that its sequence
// header opened.
bool boundary(const DmuxCutter& es, uint8_t code) {
    if (es.kind == DMUX_KIND_H264) return code == kAud;
    return code == kPicture || code == kSequenceHeader || code == kSequenceEnd;
}

// The next start code at or after `from` that the kind cuts at; the buffer's length when none.
size_t find_boundary(const DmuxCutter& es, size_t from) {
    const std::vector<uint8_t>& b = es.buf;
    // Four bytes are needed, as the code follows the 00 00 01 prefix; a prefix at the very end
    // waits for the next packet.
    for (size_t i = from; i + 4 <= b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && boundary(es, b[i + 3])) return i;
    return b.size();
}

// A video unit has no length field, so it ends only when the start code of the next one is found,
// often in a later packet.
bool cut_video(DmuxCutter& es, size_t old, const DmuxSink& sink) {
    const bool m2v = es.kind == DMUX_KIND_M2V;
    // Up to three bytes of a start code may have come earlier, so the search backs up by three:
    // with 100 old bytes it resumes at 97. Anything before that has been searched already.
    size_t pos = old >= 3 ? old - 3 : 0;
    for (;;) {
        const size_t i = find_boundary(es, pos);
        if (i == es.buf.size()) {
            // Outside a unit nothing is worth keeping but the last three bytes, which may begin a
            // start code.
            if (!es.au) erase_front(es, es.buf.size() - std::min<size_t>(es.buf.size(), 3), old);
            return true;
        }
        const uint8_t code = es.buf[i + 3];
        if (!es.au) {
            erase_front(es, i, old);
            es.au = true;
            // True when at least one byte of the start code came with this packet. With old at 2
            // the code is split in half over two packets, and the unit still takes the newer
            // packet's times.
            if (4 > old)
                take_pending(es);
            else
                no_times(es);
            es.picture_seen = code == kPicture;
            pos = 4;
            continue;
        }
        if (i == 0) {
            if (m2v && code == kPicture) es.picture_seen = true;
            pos = 4;
            continue;
        }
        size_t n = i;
        // The first picture after a sequence header belongs to the same unit. For codes B3, 00, 00
        // the first 00 only sets picture_seen, and the second cuts, delivering B3 and its picture
        // together.
        if (m2v && code == kPicture && !es.picture_seen) {
            es.picture_seen = true;
            pos = i + 4;
            continue;
        }
        // A sequence end code closes the unit before it, so its four bytes are delivered with that
        // unit.
        if (m2v && code == kSequenceEnd) n = i + 4;
        if (!deliver(es, sink, n)) return false;
        erase_front(es, n, old);
        const std::vector<uint8_t>& b = es.buf;
        // After an ordinary cut the front is the start code that caused it. After a sequence end
        // it is whatever follows: another start code opens a unit at once, anything else sends the
        // search back to the idle state.
        if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1) {
            if (4 > old)
                take_pending(es);
            else
                no_times(es);
            es.picture_seen = b[3] == kPicture;
            pos = 4;
        } else {
            es.au = false;
            pos = 0;
        }
    }
}

// Audio frames carry their own size, so a frame is cut as soon as its bytes are there, without
// waiting for the next sync word.
bool cut_sync(DmuxCutter& es, size_t old, const DmuxSink& sink) {
    const bool ac3 = es.kind == DMUX_KIND_AC3;
    const uint16_t sync = ac3 ? kSyncAc3 : kSyncAtrac;
    // Bytes to have before the size can be read: it lies in byte 4 for AC-3, in bytes 2 and 3 for
    // the other kind.
    const size_t need = ac3 ? 6 : 4;
    for (;;) {
        size_t k = 0;
        while (k + 2 <= es.buf.size() && be16(&es.buf[k]) != sync)
            k++;
        if (k + 2 > es.buf.size()) {
            // Keep a last byte that may begin the sync word.
            const size_t keep = es.buf.empty() ? 0 : 1;
            erase_front(es, es.buf.size() - keep, old);
            es.au = false;
            return true;
        }
        if (k) {
            erase_front(es, k, old);
            es.au = false;
        }
        if (es.buf.size() < need) return true;
        if (!es.au) {
            es.au = true;
            // Stricter than the video test: a frame with even one byte from an earlier packet gets
            // no times, and the pending ones wait for the next frame that begins afresh.
            if (old == 0)
                take_pending(es);
            else
                no_times(es);
        }
        size_t size;
        const uint8_t* b = es.buf.data();
        if (ac3) {
            const uint32_t rate = b[4] >> 6, code = b[4] & 0x3F;
            // Byte 4 at 0x1C means rate 0, code 28: 768 words, so 1536 bytes. A rate of 3 or a
            // code past 37 has no table entry; the sync word was then chance data, and dropping
            // one byte lets the search move past it.
            size = rate < 3 && code < 38 ? 2u * kAc3Words[code][rate] : 0;
            if (!size) {
                erase_front(es, 1, old);
                es.au = false;
                continue;
            }
        } else {
            // A 10-bit count of 8-byte blocks plus 16: low bits 0 and byte 3 at 0x5C give 92 * 8 +
            // 16 = 752 bytes.
            size = ((b[2] & 3u) * 256 + b[3]) * 8 + 16;
        }
        if (es.buf.size() < size) return true;
        if (!deliver(es, sink, size)) return false;
        erase_front(es, size, old);
        es.au = false;
    }
}

// LPCM has no sync word, so units are counted off by size alone. With 1920-byte units and
// 2000-byte payloads, the first packet yields one timed unit and opens an untimed one with the 80
// bytes left; the second packet completes that, and its own times go to the unit begun by the next
// 160 bytes.
bool cut_lpcm(DmuxCutter& es, const DmuxSink& sink) {
    const size_t size = es.lpcm_au ? es.lpcm_au : kLpcmDefault;
    size_t old = 0;
    while (es.buf.size() >= size) {
        // Set only for a unit that an earlier packet opened; its times were taken then and must
        // not be replaced by this packet's.
        if (es.au)
            es.au = false;
        else
            take_pending(es);
        if (!deliver(es, sink, size)) return false;
        erase_front(es, size, old);
    }
    if (!es.buf.empty() && !es.au) {
        es.au = true;
        take_pending(es);
    }
    return true;
}

// Appends a payload within the ES's data area; an AU that would outgrow it is dropped and cutting
// starts again from the next start code or sync word.
bool append(DmuxCutter& es, const uint8_t* p, size_t n, const DmuxSink& sink) {
    // Checked before the insert, so the buffer never passes `cap`. The old bytes go first; the new
    // payload is still kept unless it is too large by itself.
    if (es.buf.size() + n > es.cap) {
        std::fprintf(stderr, "[cellDmux] ES 0x%08X: AU of %zu bytes exceeds its buffer, dropped\n",
                     sink.es_handle ? sink.es_handle(sink.ctx, &es) : 0u, es.buf.size() + n);
        es.dropped++;
        es.buf.clear();
        es.au = false;
        if (n > es.cap) return false;
    }
    try {
        if (es.buf.capacity() == 0)
            es.buf.reserve(std::min<size_t>(kInitialBuffer, std::max<size_t>(es.cap, n)));
        es.buf.insert(es.buf.end(), p, p + n);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[cellDmux] ES 0x%08X: AU of %zu bytes exceeds its buffer, dropped\n",
                     sink.es_handle ? sink.es_handle(sink.ctx, &es) : 0u, es.buf.size() + n);
        es.dropped++;
        es.buf.clear();
        es.buf.shrink_to_fit();
        es.au = false;
        return false;
    }
    return true;
}

} // namespace

// Only the low byte of each filter counts. Private stream ids are told apart by the high half of
// the sub id: 0xBD with 0x42 is LPCM.
int dmux_kind_of(uint32_t filter1, uint32_t filter2, uint32_t supplemental1) {
    const uint8_t id = static_cast<uint8_t>(filter1), sub = static_cast<uint8_t>(filter2);
    if (id >= 0xE0 && id <= 0xEF) return supplemental1 ? DMUX_KIND_H264 : DMUX_KIND_M2V;
    if (id != kPrivate1) return DMUX_KIND_NONE;
    switch (sub >> 4) {
    case 0:
        return DMUX_KIND_ATRAC3PLUS;
    case 2:
        return DMUX_KIND_USER_DATA;
    case 3:
        return DMUX_KIND_AC3;
    case 4:
        return DMUX_KIND_LPCM;
    default:
        return DMUX_KIND_NONE;
    }
}

// Clearing private_seen makes the next private packet be read as a first one, with its extra bytes
// skipped again.
void dmux_cut_reset(DmuxCutter& es) {
    es.buf.clear();
    es.au = false;
    es.private_seen = false;
}

bool dmux_feed(DmuxCutter& es, const uint8_t* pk, uint32_t bytes, const DmuxSink& sink) {
    if (bytes < kPesHeader) return true;
    const uint8_t flags = pk[7];
    // Byte 8 is the length of the optional header fields: 5, enough for a PTS alone, puts the
    // payload at 14.
    const uint32_t start = kPesHeader + pk[8];
    if (start >= bytes) return true;
    if ((flags & 0x80) && bytes >= 14) es.pending_pts = pes_time(pk + 9);
    if ((flags & 0x40) && bytes >= 19) es.pending_dts = pes_time(pk + 14);
    const uint8_t* p = pk + start;
    size_t n = bytes - start;
    if (pk[3] == kPrivate1) {
        size_t skip = kPrivateHeader;
        // The first private packet after a reset also names, in bytes 2 and 3, how many further
        // bytes to skip: 0x0010 gives 4 + 16 = 20. Later packets skip just the four. For LPCM only
        // the low 11 bits are the count.
        if (!es.private_seen && n >= kPrivateHeader) {
            uint32_t extra = be16(p + 2);
            if (es.kind == DMUX_KIND_LPCM) extra &= 0x7FF;
            skip += extra;
            es.private_seen = true;
        }
        if (n <= skip) return true;
        p += skip;
        n -= skip;
    }
    if (es.kind == DMUX_KIND_USER_DATA) return true;
    const size_t old = es.buf.size();
    // A dropped payload does not end the stream; only delivery can.
    if (!append(es, p, n, sink)) return true;
    const size_t kept = es.buf.size() - n; // the drop empties what was there
    switch (es.kind) {
    case DMUX_KIND_H264:
    case DMUX_KIND_M2V:
        return cut_video(es, std::min(old, kept), sink);
    case DMUX_KIND_ATRAC3PLUS:
    case DMUX_KIND_AC3:
        return cut_sync(es, std::min(old, kept), sink);
    case DMUX_KIND_LPCM:
        return cut_lpcm(es, sink);
    default:
        return true;
    }
}

bool dmux_parse_stream(const uint8_t* data, uint32_t size, const DmuxSink& sink) {
    // Packs sit at a fixed 2048-byte stride, so a damaged one is skipped without losing the place
    // of the next.
    for (uint32_t off = 0; off < size && size - off >= kPackHeader; off += DMUX_PACK) {
        if (sink.go_on && !sink.go_on(sink.ctx)) return false;
        const uint8_t* pack = data + off;
        const uint32_t len = std::min<uint32_t>(size - off, DMUX_PACK);
        if (pack[0] || pack[1] || pack[2] != 1 || pack[3] != kPackStart) continue;
        const uint32_t stuffing = pack[13] & 7u;
        // Leaves room for the pack header, its stuffing and one least packet header: 14 + 9 = 23.
        if (stuffing + kStuffingSlack > len) continue;
        uint32_t at = kPackHeader + stuffing;
        while (at + 6 <= len) {
            const uint8_t* pk = pack + at;
            if (pk[0] || pk[1] || pk[2] != 1) break;
            const uint32_t plen = be16(pk + 4);
            const uint32_t next = at + 6 + plen;
            // A packet that would run past its pack ends the walk of that pack, which keeps later
            // reads inside `len`.
            if (next > len) break;
            const uint8_t id = pk[3];
            const uint32_t bytes = 6 + plen;
            if (id == kPrivate2) {
                if (plen >= 2 && bytes > 7) {
                    // This packet holds no payload to cut; it marks the next unit of a video
                    // stream as a random access point. The low half of byte 7 picks the stream: 3
                    // means 0xE3.
                    DmuxCutter* es = sink.find(sink.ctx, static_cast<uint8_t>(0xE0 + (pk[7] & 0x0F)), 0);
                    if (es) es->pending_rap = true;
                }
            } else if (id != kSystemHeader && id != kPadding && id != kProgramEnd && bytes > kPesHeader &&
                       kPesHeader + pk[8] < bytes) {
                // The sub id is the first payload byte, after the optional fields; the condition
                // above has proved that it lies inside the packet.
                const uint8_t sub = id == kPrivate1 ? pk[kPesHeader + pk[8]] : 0;
                DmuxCutter* es = sink.find(sink.ctx, id, sub);
                if (es && !dmux_feed(*es, pk, bytes, sink)) return false;
            }
            at = next;
            if (len - at < kMinPacket) break;
        }
    }
    return true;
}

// The last video unit has no start code after it to cut it, so it leaves here. Partial audio
// frames are discarded, and the reset runs even when delivery says stop.
bool dmux_flush_cut(DmuxCutter& es, const DmuxSink& sink) {
    bool go = true;
    if ((es.kind == DMUX_KIND_H264 || es.kind == DMUX_KIND_M2V) && es.au && es.buf.size() > 4)
        go = deliver(es, sink, es.buf.size()) != 0;
    dmux_cut_reset(es);
    return go;
}
