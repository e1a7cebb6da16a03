#include "replay/payload.h"

#include <algorithm>
#include <cstring>

#include <immintrin.h>

#include "replay/match_record.h"
#include "src/platform/zlib_codec.h"

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'R', 'P'};
constexpr uint32_t kFlagRollback = 1u << 0;
constexpr uint32_t kFlagSelectSeed = 1u << 1;
constexpr uint32_t kFlagUnlocks = 1u << 2;
constexpr uint32_t kFlagMixed = 1u << 3;
constexpr uint32_t kVersionLastFrame = 2;
constexpr uint32_t kVersionSessionFlags = 4;
constexpr uint32_t kVersionMixed = 9;

void to_bytes(NetInput in, uint8_t (&b)[rp::RECORD_BYTES]) {
    b[0] = static_cast<uint8_t>(in.buttons);
    b[1] = static_cast<uint8_t>(in.buttons >> 8);
    b[2] = in.lx;
    b[3] = in.ly;
    b[4] = in.rx;
    b[5] = in.ry;
}

bool fail(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
}

} // namespace

void replay_planes_encode_run(const rp::InputSource& inputs, uint32_t first, uint32_t n, NetInput (&last)[2],
                              uint8_t* out) {
    uint8_t prev[2][rp::RECORD_BYTES];
    to_bytes(last[0], prev[0]);
    to_bytes(last[1], prev[1]);
    const size_t count = n;
    for (uint32_t i = 0; i < n; ++i) {
        for (int p = 0; p < 2; ++p) {
            NetInput in;
            uint8_t b[rp::RECORD_BYTES];
            to_bytes(*inputs.get(&in, p, first + i), b);
            for (size_t k = 0; k < rp::RECORD_BYTES; ++k) {
                out[(static_cast<size_t>(p) * rp::RECORD_BYTES + k) * count + i] = b[k] ^ prev[p][k];
                prev[p][k] = b[k];
            }
            if (i + 1 == n) last[p] = in;
        }
    }
}

void replay_planes_encode(const rp::InputSource& inputs, uint32_t frames, uint8_t* out) {
    NetInput rows[2] = {NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL};
    replay_planes_encode_run(inputs, 0, frames, rows, out);
}

namespace {

constexpr size_t kBlock = 32;             // frames decoded together: twelve 16-byte stores of records
constexpr size_t kHalfBlock = kBlock / 2; // frames in one lane's six
constexpr size_t kStretch = 1024;      // frames summed, then decoded, while their planes are in the cache
constexpr int kLastRecordAt = 10;      // a record ending a 16-byte store starts at its byte 10

// One player's six planes from frame `f` on, `count` frames, into dst[0 .. count): six running
// XORs, one whole record stored per frame. `v` carries the running values in and out.
void decode_frames(const uint8_t* const (&b)[rp::RECORD_BYTES], size_t f, size_t count,
                   uint8_t (&v)[rp::RECORD_BYTES], NetInput* dst) {
    for (size_t i = 0; i < count; ++i, ++f) {
        for (size_t k = 0; k < rp::RECORD_BYTES; ++k)
            v[k] ^= b[k][f];
        dst[i] = NetInput{static_cast<uint16_t>(v[0] | v[1] << 8), v[2], v[3], v[4], v[5]};
    }
}

// Byte shuffles, the same in both 16-byte lanes. Eight records fill three 16-byte stores; in
// store j (0..2) byte i is byte (16j + i) mod 6 of record (16j + i) / 6.
struct alignas(32) Shuffle {
    int8_t at[32];
};
// The bytes of store j taken from planes 2s and 2s + 1 interleaved as 16-bit words of eight
// frames; -1 clears the others.
constexpr Shuffle pair_to_store(int j, int s) {
    Shuffle m{};
    for (int i = 0; i < 32; ++i) {
        const int at = 16 * j + i % 16, frame = at / 6, byte = at % 6;
        m.at[i] = static_cast<int8_t>(byte / 2 == s ? 2 * frame + byte % 2 : -1);
    }
    return m;
}
// A store's last record repeated at the byte phase of store j.
constexpr Shuffle last_record_to_store(int j) {
    Shuffle m{};
    for (int i = 0; i < 32; ++i)
        m.at[i] = static_cast<int8_t>(kLastRecordAt + (16 * j + i % 16) % 6);
    return m;
}
constexpr Shuffle kPairToStore[3][3] = {{pair_to_store(0, 0), pair_to_store(0, 1), pair_to_store(0, 2)},
                                        {pair_to_store(1, 0), pair_to_store(1, 1), pair_to_store(1, 2)},
                                        {pair_to_store(2, 0), pair_to_store(2, 1), pair_to_store(2, 2)}};
constexpr Shuffle kLastRecord[3] = {last_record_to_store(0), last_record_to_store(1), last_record_to_store(2)};

[[gnu::target("avx2")]] inline __m256i shuffle(__m256i x, const Shuffle& m) {
    return _mm256_shuffle_epi8(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(m.at)));
}
// Each 8-byte quarter's running XOR from its first byte on.
[[gnu::target("avx2")]] inline __m256i quarter_running_xor(const uint8_t* p) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 8));
    x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 16));
    return _mm256_xor_si256(x, _mm256_slli_epi64(x, 32));
}
// Store j of eight records in each lane, from the three word pairs.
[[gnu::target("avx2")]] inline __m256i store_of(int j, __m256i w0, __m256i w1, __m256i w2) {
    return _mm256_or_si256(
        _mm256_or_si256(shuffle(w0, kPairToStore[j][0]), shuffle(w1, kPairToStore[j][1])),
        shuffle(w2, kPairToStore[j][2]));
}
// The low lane moved to the high one, the low one cleared.
[[gnu::target("avx2")]] inline __m256i low_to_high(__m256i x) {
    return _mm256_permute2x128_si256(x, x, 0x08);
}
[[gnu::target("avx2")]] inline __m256i high_to_both(__m256i x) {
    return _mm256_permute2x128_si256(x, x, 0x11);
}

// The whole blocks of the `n` frames from frame `f` on, into dst[0 ..). A block's 32 frames are
// four groups of eight, each lane holding two (frames 0-7 and 16-23 in stores 0-2, 8-15 and 24-31
// in stores 3-5). Each plane's running XOR is taken within its groups and the records are built
// from that; then each group is XORed with the record before it, three stores of that record at
// their phases doing a whole group. Returns the frames done.
[[gnu::target("avx2")]] size_t decode_blocks(const uint8_t* const (&b)[rp::RECORD_BYTES], size_t f, size_t n,
                                             uint8_t (&v)[rp::RECORD_BYTES], NetInput* dst) {
    const size_t blocks = n / kBlock;
    alignas(16) uint8_t rec[16] = {};
    std::memcpy(rec + kLastRecordAt, v, rp::RECORD_BYTES);
    const __m256i last = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rec)));
    __m256i c[3] = {shuffle(last, kLastRecord[0]), shuffle(last, kLastRecord[1]), shuffle(last, kLastRecord[2])};
    auto* out = reinterpret_cast<__m128i*>(dst);
    for (size_t i = 0; i < blocks; ++i, f += kBlock, out += 12) {
        const __m256i x0 = quarter_running_xor(b[0] + f), x1 = quarter_running_xor(b[1] + f),
                      x2 = quarter_running_xor(b[2] + f), x3 = quarter_running_xor(b[3] + f),
                      x4 = quarter_running_xor(b[4] + f), x5 = quarter_running_xor(b[5] + f);
        const __m256i w0 = _mm256_unpacklo_epi8(x0, x1), w1 = _mm256_unpacklo_epi8(x2, x3),
                      w2 = _mm256_unpacklo_epi8(x4, x5);
        const __m256i h0 = _mm256_unpackhi_epi8(x0, x1), h1 = _mm256_unpackhi_epi8(x2, x3),
                      h2 = _mm256_unpackhi_epi8(x4, x5);
        __m256i o[6] = {store_of(0, w0, w1, w2), store_of(1, w0, w1, w2), store_of(2, w0, w1, w2),
                        store_of(0, h0, h1, h2), store_of(1, h0, h1, h2), store_of(2, h0, h1, h2)};
        // The second group of each lane after the first...
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j)
            o[3 + j] = _mm256_xor_si256(o[3 + j], shuffle(o[2], kLastRecord[j]));
        // ... the high lane after the low one, and the whole after the block before.
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) {
            const __m256i low_last = low_to_high(shuffle(o[5], kLastRecord[j]));
            o[j] = _mm256_xor_si256(o[j], low_last);
            o[3 + j] = _mm256_xor_si256(o[3 + j], low_last);
        }
#pragma GCC unroll 6
        for (int j = 0; j < 6; ++j)
            o[j] = _mm256_xor_si256(o[j], c[j % 3]);
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j)
            c[j] = high_to_both(shuffle(o[5], kLastRecord[j]));
#pragma GCC unroll 6
        for (int j = 0; j < 6; ++j) {
            _mm_storeu_si128(out + j, _mm256_castsi256_si128(o[j]));
            _mm_storeu_si128(out + 6 + j, _mm256_extracti128_si256(o[j], 1));
        }
    }
    // Store 0's first six bytes are the last record whole.
    _mm_store_si128(reinterpret_cast<__m128i*>(rec), _mm256_castsi256_si128(c[0]));
    std::memcpy(v, rec, rp::RECORD_BYTES);
    return blocks * kBlock;
}
static_assert(kHalfBlock * rp::RECORD_BYTES == 6 * 16 && kLastRecordAt + rp::RECORD_BYTES == 16);

// Most processors have it; the others decode frame by frame.
const bool blocks_decode = __builtin_cpu_supports("avx2");

} // namespace

void replay_planes_decode_run(const uint8_t* planes, uint32_t frames, NetInput (&last)[2], ReplayInputList* p1,
                              ReplayInputList* p2, ZlibAdler* sums) {
    const size_t n = frames;
    if (n == 0) return;
    ReplayInputList* lists[2] = {p1, p2};
    // P2 first: its planes end the payload, so the inflate has just left them in the cache.
    for (int p = 1; p >= 0; --p) {
        const size_t at = lists[p]->size();
        lists[p]->resize(at + n); // left unset: every entry is written below
        NetInput* dst = lists[p]->data() + at;
        const uint8_t* base = planes + p * rp::RECORD_BYTES * n;
        const uint8_t* const b[rp::RECORD_BYTES] = {base,         base + n,     base + 2 * n,
                                                    base + 3 * n, base + 4 * n, base + 5 * n};
        const NetInput& from = last[p];
        uint8_t v[rp::RECORD_BYTES] = {static_cast<uint8_t>(from.buttons),
                                       static_cast<uint8_t>(from.buttons >> 8),
                                       from.lx,
                                       from.ly,
                                       from.rx,
                                       from.ry};
        // A stretch of the planes is summed first, which brings it into the cache for decoding.
        for (size_t f = 0; f < n;) {
            const size_t m = std::min(kStretch, n - f);
            if (sums)
                for (size_t k = 0; k < rp::RECORD_BYTES; ++k)
                    zlib_adler32_update(&sums[p * rp::RECORD_BYTES + k], b[k] + f, m);
            const size_t done = blocks_decode ? decode_blocks(b, f, m, v, dst + f) : 0;
            decode_frames(b, f + done, m - done, v, dst + f + done);
            f += m;
        }
        last[p] = dst[n - 1];
    }
}

void replay_planes_decode(const uint8_t* planes, uint32_t frames, ReplayInputList* p1, ReplayInputList* p2,
                          ZlibAdler* sums) {
    p1->clear();
    p2->clear();
    NetInput rows[2] = {NET_INPUT_NEUTRAL, NET_INPUT_NEUTRAL};
    replay_planes_decode_run(planes, frames, rows, p1, p2, sums);
}

void replay_payload_build(const ReplayContent& s, const rp::InputSource& inputs, std::vector<uint8_t>* out) {
    const ReplayHeader& h = s.header;
    const uint32_t frames = inputs.frame_count();
    out->clear();
    out->reserve(REPLAY_PAYLOAD_HEADER_BYTES + 12 + s.matches.size() * REPLAY_MATCH_RECORD_MAX +
                 s.sync_points.size() * REPLAY_SYNC_RECORD_BYTES +
                 s.hashes.size() * REPLAY_HASH_RECORD_BYTES + size_t{frames} * REPLAY_PLANES);
    replay_put_bytes(*out, kMagic, sizeof kMagic);
    replay_put_u32(*out, REPLAY_FORMAT_WRITTEN + (h.mixed_edition ? 1 : 0));
    replay_put_u32(*out, (h.rollback ? kFlagRollback : 0) | (h.per_match_select_seed ? kFlagSelectSeed : 0) |
                             (h.unlocks_open ? kFlagUnlocks : 0) | (h.mixed_edition ? kFlagMixed : 0));
    replay_put_u32(*out, h.slot);
    replay_put_u32(*out, h.input_delay);
    replay_put_u32(*out, static_cast<uint32_t>(h.rollback_delay));
    replay_put_u32(*out, h.seed);
    replay_put_u32(*out, h.match_seed);
    replay_put_u32(*out, frames);
    replay_put_u32(*out, h.hash_interval);
    replay_put_u32(*out, h.last_frame);
    replay_put_u32(*out, static_cast<uint32_t>(s.matches.size()));
    for (const ReplayMatch& m : s.matches)
        replay_match_record_encode(*out, m);
    replay_put_u32(*out, static_cast<uint32_t>(s.sync_points.size()));
    for (const ReplaySyncPoint& sp : s.sync_points)
        replay_sync_record_encode(*out, sp);
    replay_put_u32(*out, static_cast<uint32_t>(s.hashes.size()));
    for (const ReplayHashEntry& e : s.hashes) {
        replay_put_u32(*out, e.frame);
        replay_put_u64le(*out, e.hash);
    }
    size_t at = out->size();
    out->resize(at + size_t{frames} * REPLAY_PLANES);
    replay_planes_encode(inputs, frames, out->data() + at);
}

bool replay_payload_parse(const uint8_t* data, size_t size, ReplayContent* content, std::string* error,
                          uint32_t* adler) {
    *content = ReplayContent{};
    ReplayHeader& h = content->header;
    if (size < 8 || std::memcmp(data, kMagic, sizeof kMagic) != 0) return fail(error, "not a replay payload");
    ReplayCursor c{data, size, 4};
    const uint32_t version = c.u32();
    if (version < 1 || version > REPLAY_FORMAT_HIGHEST)
        return fail(error, "replay format " + std::to_string(version) + " (this game reads 1 to " +
                               std::to_string(REPLAY_FORMAT_HIGHEST) + ")");
    h.format_version = version;
    const uint32_t flags = c.u32();
    h.rollback = flags & kFlagRollback;
    h.mixed_edition = version >= kVersionMixed && (flags & kFlagMixed);
    h.per_match_select_seed = version >= kVersionSessionFlags && (flags & kFlagSelectSeed);
    h.unlocks_open = version >= kVersionSessionFlags && (flags & kFlagUnlocks);
    h.slot = c.u32();
    h.input_delay = c.u32();
    h.rollback_delay = c.i32();
    if (c.short_read || h.slot >= 2) return fail(error, "broken header (player side)");
    if (h.input_delay > REPLAY_DELAY_MAX || h.rollback_delay < -1 ||
        h.rollback_delay > static_cast<int32_t>(REPLAY_DELAY_MAX))
        return fail(error, "broken header (input delay)");
    h.seed = c.u32();
    h.match_seed = c.u32();
    const uint32_t frames = c.u32();
    h.hash_interval = c.u32();
    if (version >= kVersionLastFrame) {
        h.last_frame = c.u32();
    } else {
        uint64_t d =
            h.rollback && h.rollback_delay >= 0 ? static_cast<uint64_t>(h.rollback_delay) : h.input_delay;
        h.last_frame = frames > d + 1 ? static_cast<uint32_t>(frames - d - 1) : 0;
    }
    const uint32_t match_count = c.u32();
    if (match_count > REPLAY_MATCHES_MAX) return fail(error, "broken match table");
    for (uint32_t i = 0; i < match_count && !c.short_read; ++i) {
        ReplayMatch m;
        replay_match_record_parse(&m, c, version);
        if (!c.short_read && (static_cast<uint32_t>(m.p1) > REPLAY_CHARACTER_MAX ||
                              static_cast<uint32_t>(m.p2) > REPLAY_CHARACTER_MAX || m.stage < -1 ||
                              m.stage > REPLAY_STAGE_MAX))
            return fail(error, "broken match table");
        content->matches.push_back(std::move(m));
    }
    const uint32_t sync_count = c.u32();
    if (sync_count > REPLAY_SYNC_POINTS_MAX) return fail(error, "broken sync point table");
    for (uint32_t i = 0; i < sync_count && !c.short_read; ++i)
        content->sync_points.push_back(replay_sync_record_parse(c));
    if (!c.fits(4)) return fail(error, "the file is cut short");
    const uint32_t hash_count = c.u32();
    if (hash_count > REPLAY_HASHES_MAX) return fail(error, "broken hash table");
    // Each record needs its bytes: a count larger than what is left cannot be met, so nothing is
    // reserved beyond the input's own size.
    content->hashes.reserve(std::min<size_t>(hash_count, c.left() / REPLAY_HASH_RECORD_BYTES));
    for (uint32_t i = 0; i < hash_count && !c.short_read; ++i) {
        if (!c.fits(REPLAY_HASH_RECORD_BYTES)) break;
        ReplayHashEntry e;
        e.frame = c.u32();
        e.hash = c.u64();
        content->hashes.push_back(e);
    }
    const uint64_t input_bytes = uint64_t{frames} * REPLAY_PLANES;
    if (c.short_read || c.left() < input_bytes) return fail(error, "the file is cut short");
    ZlibAdler planes[REPLAY_PLANES];
    replay_planes_decode(data + c.pos, frames, &content->p1_inputs, &content->p2_inputs,
                         adler ? planes : nullptr);
    if (adler) {
        const size_t after = c.pos + static_cast<size_t>(input_bytes);
        uint32_t sum = zlib_adler32(data, c.pos);
        for (const ZlibAdler& plane : planes)
            sum = zlib_adler32_combine(sum, plane.value(), frames);
        *adler = zlib_adler32_combine(sum, zlib_adler32(data + after, size - after), size - after);
    }
    auto by_frame = [](const ReplayHashEntry& a, const ReplayHashEntry& b) { return a.frame < b.frame; };
    // The writer keeps them in order: sorting is for files from elsewhere.
    if (!std::is_sorted(content->hashes.begin(), content->hashes.end(), by_frame))
        std::stable_sort(content->hashes.begin(), content->hashes.end(), by_frame);
    for (const ReplayMatch& m : content->matches)
        if (m.ended && m.end < frames && m.end > h.last_frame) h.last_frame = m.end;
    return true;
}
