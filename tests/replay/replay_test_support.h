/*
 * Turns a ReplayContent into payload bytes with nothing but its own byte appenders, so a reader
 * can be checked against bytes the production writer had no part in. payload writes the header,
 * then the match, sync point and hash lists, each behind its count, and last the inputs as XOR
 * planes. sample_content builds a content that can be fed to it, with inputs from input_of, and
 * ListSource serves the same lists through the InputSource interface.
 */
#pragma once
// The replay tests' own encoder (every format version, independent of the writer), and small
// builders of contents and stores.
#include <cstdint>
#include <string>
#include <vector>

#include "replay/model.h"
#include "replay/store.h"

namespace rpt {

// Least significant byte first whatever the host's byte order: 0x12345678 is appended as 78 56 34
// 12.
inline void u32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// Low word first, which keeps all eight bytes in little-endian order.
inline void u64(std::vector<uint8_t>& v, uint64_t x) {
    u32(v, static_cast<uint32_t>(x));
    u32(v, static_cast<uint32_t>(x >> 32));
}
// A two-byte length, low byte first, then the bytes without a terminator; a string must stay below
// 65536 bytes for the length to hold.
inline void str(std::vector<uint8_t>& v, const std::string& s) {
    v.push_back(static_cast<uint8_t>(s.size()));
    v.push_back(static_cast<uint8_t>(s.size() >> 8));
    v.insert(v.end(), s.begin(), s.end());
}

// One match record in the form of `version`.
inline void match(std::vector<uint8_t>& v, const ReplayMatch& m, uint32_t version) {
    for (uint32_t x : {m.start, m.end, m.frames, m.result_frame, m.desync})
        u32(v, x);
    // Three flags share one word; the sample match, with all of them set, writes 7.
    u32(v, (m.ended ? 1u : 0u) | (m.hash_valid ? 2u : 0u) | (m.complete ? 4u : 0u));
    for (int32_t x : {m.p1, m.p2, m.b1, m.b2, m.m1, m.m2, m.stage, m.rounds})
        u32(v, static_cast<uint32_t>(x));
    u32(v, m.pick);
    // A winner of -1 goes out as FFFFFFFF.
    u32(v, static_cast<uint32_t>(m.winner));
    u32(v, m.score1);
    u32(v, m.score2);
    u64(v, m.hash);
    str(v, m.name1);
    str(v, m.name2);
    if (version >= 3) {
        // The presence word is written from version 3 on even when it is 0; the two costume blocks
        // follow only when it is 1.
        u32(v, m.costumes_present ? 1 : 0);
        if (m.costumes_present) {
            v.insert(v.end(), m.costume1.begin(), m.costume1.end());
            v.insert(v.end(), m.costume2.begin(), m.costume2.end());
        }
    }
    // Comes after the costumes, so a version 3 or 4 record is the same up to here and simply ends
    // earlier. select_start_filter and throw_break get no field of their own.
    if (version >= 5) u32(v, m.rules);
}

// A payload of `version` from a content whose input lists hold the frames; `frames_field`
// overrides the frame count written in the header (the inputs written stay the lists').
inline std::vector<uint8_t> payload(const ReplayContent& c, uint32_t version, uint32_t flags,
                                    int64_t frames_field = -1) {
    std::vector<uint8_t> v = {'Q', 'V', 'R', 'P'};
    const ReplayHeader& h = c.header;
    // The count comes from player 1's list and also indexes player 2's, which must be at least as
    // long.
    const uint32_t frames = static_cast<uint32_t>(c.p1_inputs.size());
    u32(v, version);
    // The flags are the caller's: header.rollback and header.unlocks_open are not consulted.
    u32(v, flags);
    u32(v, h.slot);
    u32(v, h.input_delay);
    u32(v, static_cast<uint32_t>(h.rollback_delay));
    u32(v, h.seed);
    u32(v, h.match_seed);
    // With 3 input frames and frames_field 5, the header says 5 while each plane below still holds
    // 3 bytes.
    u32(v, frames_field >= 0 ? static_cast<uint32_t>(frames_field) : frames);
    u32(v, h.hash_interval);
    if (version >= 2) u32(v, h.last_frame);
    u32(v, static_cast<uint32_t>(c.matches.size()));
    for (const ReplayMatch& m : c.matches)
        match(v, m, version);
    u32(v, static_cast<uint32_t>(c.sync_points.size()));
    for (const ReplaySyncPoint& s : c.sync_points) {
        for (uint32_t x : {s.kind, s.frame, s.barrier_frame, s.seed, s.has_payload ? 1u : 0u})
            u32(v, x);
        u64(v, s.clock);
        for (uint32_t x : s.counters)
            u32(v, x);
    }
    u32(v, static_cast<uint32_t>(c.hashes.size()));
    for (const ReplayHashEntry& e : c.hashes) {
        u32(v, e.frame);
        u64(v, e.hash);
    }
    // Planes: per player, per byte, per frame, the XOR with the frame before.
    const ReplayInputList* lists[2] = {&c.p1_inputs, &c.p2_inputs};
    for (int p = 0; p < 2; ++p) {
        for (int k = 0; k < 6; ++k) {
            // The button planes start from 0 and the stick planes from 0x80, so a stick value of
            // 0x80 in frame 0 is written as 0. An lx of 0x81 held for two frames gives 01, 00.
            uint8_t prev = k < 2 ? 0 : 0x80;
            for (uint32_t f = 0; f < frames; ++f) {
                const NetInput& in = (*lists[p])[f];
                uint8_t b[6] = {static_cast<uint8_t>(in.buttons),
                                static_cast<uint8_t>(in.buttons >> 8),
                                in.lx,
                                in.ly,
                                in.rx,
                                in.ry};
                v.push_back(b[k] ^ prev);
                prev = b[k];
            }
        }
    }
    return v;
}

// The frame is divided by 7, so frames 0 to 6 are equal and the planes get runs of zeros. Player
// 1's frame 0 has x = 0x9E37: buttons 0x0E37, lx 0x80, ly 0x7E, ry 0.
inline NetInput input_of(uint32_t frame, int player) {
    // Runs of equal input, as players hold buttons.
    uint32_t x = (frame / 7) * 2654435761u + static_cast<uint32_t>(player) * 40503u;
    return NetInput{static_cast<uint16_t>(x & 0x0FFF), static_cast<uint8_t>(0x80 + (x >> 12) % 3),
                    static_cast<uint8_t>(0x80 - (x >> 14) % 3), 0x80, static_cast<uint8_t>(x >> 24)};
}

// A content of one ended match and a few lists, its inputs `frames` frames of input_of.
inline ReplayContent sample_content(uint32_t frames, bool names) {
    ReplayContent c;
    c.header.slot = 1;
    c.header.input_delay = 2;
    c.header.rollback_delay = 3;
    c.header.rollback = true;
    c.header.unlocks_open = true;
    c.header.seed = 0x12345678;
    c.header.match_seed = 0x9abcdef0;
    c.header.hash_interval = 60;
    // Without the test, a content of no frames would wrap to 0xFFFFFFFF.
    c.header.last_frame = frames ? frames - 1 : 0;
    c.header.build = "qvra test build";
    c.header.created = "2026-12-19T19:00:00Z";
    ReplayMatch m;
    m.start = 10;
    // 1000 frames give an end of 995 and a length of 985; at 20 frames or fewer the end is fixed
    // at 15, so it stays after the start of 10.
    m.end = frames > 20 ? frames - 5 : 15;
    m.frames = m.end - m.start;
    m.result_frame = m.end;
    m.p1 = 3;
    m.p2 = 35;
    m.b1 = 1;
    m.b2 = 2;
    m.m1 = 4;
    m.m2 = 5;
    m.stage = 34;
    m.rounds = 5;
    m.pick = 7;
    if (names) {
        m.name1 = "Ansel \"the\" Quill";
        m.name2 = "Brin\\Tarrow";
    }
    m.costumes_present = true;
    // One block counts up and the other down, so they differ at every index and swapped blocks
    // show.
    for (size_t i = 0; i < m.costume1.size(); ++i) {
        m.costume1[i] = static_cast<uint8_t>(i);
        m.costume2[i] = static_cast<uint8_t>(255 - i);
    }
    m.rules = 0x00500A07;
    m.select_start_filter = m.throw_break = true;
    m.ended = m.hash_valid = m.complete = true;
    m.winner = 1;
    m.score1 = 1;
    m.score2 = 2;
    m.hash = 0x0123456789abcdefull;
    c.matches.push_back(m);
    c.sync_points.push_back({1, 100, 104, 0xdeadbeef, true, 0x1122334455667788ull, {1, 2, 3}});
    c.sync_points.push_back({4, 200, 200, 0, false, 0, {0, 0, 0}});
    // The step equals hash_interval above; 1000 frames give 17 entries, 0 to 960.
    for (uint32_t f = 0; f < frames; f += 60)
        c.hashes.push_back({f, 0xabc0000000000000ull + f});
    c.round_marks.push_back({1, 20});
    for (uint32_t f = 0; f < frames; ++f) {
        c.p1_inputs.push_back(input_of(f, 0));
        c.p2_inputs.push_back(input_of(f, 1));
    }
    return c;
}

// An input source over a content's two lists.
class ListSource final : public rp::InputSource {
  public:
    // Keeps a reference, not a copy: the content must outlive the source.
    explicit ListSource(const ReplayContent& c) : c_(c) {}
    // Any player other than 0 reads the second list. The frame is not checked, so callers stay
    // below frame_count.
    NetInput* get(NetInput* out, int player, uint32_t frame) const override {
        *out = player ? c_.p2_inputs[frame] : c_.p1_inputs[frame];
        return out;
    }
    uint32_t frame_count() const override { return static_cast<uint32_t>(c_.p1_inputs.size()); }

  private:
    const ReplayContent& c_;
};

} // namespace rpt
