#include "replay/payload.h"

#include <algorithm>

#include <tmmintrin.h>

#include "replay/match_record.h"
#include "src/core/process/cpu_features.h"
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

constexpr size_t kBlock = 16;         // frames decoded together
constexpr size_t kStageFrames = 1024; // frames decoded into the cache-resident block at a time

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

// The running XOR of sixteen bytes, `carry` (the last value, in every byte) folded in; returns it
// and leaves the new last value in every byte of `carry`. Within each half by 64-bit shifts, then
// the low half's last byte into the high half: two byte shuffles where byte shifts took seven.
[[gnu::target("ssse3")]] __m128i running_xor(__m128i x, __m128i* carry) {
    const __m128i low_last_to_high = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 7, 7, 7, 7, 7, 7, 7, 7);
    const __m128i last_to_all = _mm_set1_epi8(15);
    x = _mm_xor_si128(x, _mm_slli_epi64(x, 8));
    x = _mm_xor_si128(x, _mm_slli_epi64(x, 16));
    x = _mm_xor_si128(x, _mm_slli_epi64(x, 32));
    x = _mm_xor_si128(x, _mm_shuffle_epi8(x, low_last_to_high));
    x = _mm_xor_si128(x, *carry);
    *carry = _mm_shuffle_epi8(x, last_to_all);
    return x;
}

// Four records from their three words (the low 64 bits of lanes [w0 w1] and [w2 0]) as 8-byte
// stores 6 bytes apart: each store's last two bytes are the next record's first, written after.
void store_four(__m128i pair, __m128i third, uint8_t* dst) {
    const __m128i r01 = _mm_unpacklo_epi32(pair, third), r23 = _mm_unpackhi_epi32(pair, third);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), r01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + rp::RECORD_BYTES), _mm_unpackhi_epi64(r01, r01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * rp::RECORD_BYTES), r23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * rp::RECORD_BYTES), _mm_unpackhi_epi64(r23, r23));
}

// The whole blocks of sixteen frames of the `n` from frame `f` on, into dst[0 ..); each block's
// last store reaches two bytes past its last record. Returns the frames done.
[[gnu::target("ssse3")]] size_t decode_blocks(const uint8_t* const (&b)[rp::RECORD_BYTES], size_t f, size_t n,
                                              uint8_t (&v)[rp::RECORD_BYTES], NetInput* dst) {
    const size_t blocks = n / kBlock;
    __m128i carry[rp::RECORD_BYTES];
    for (size_t k = 0; k < rp::RECORD_BYTES; ++k)
        carry[k] = _mm_set1_epi8(static_cast<char>(v[k]));
    const __m128i zero = _mm_setzero_si128();
    auto* out = reinterpret_cast<uint8_t*>(dst);
    for (size_t i = 0; i < blocks; ++i, out += kBlock * rp::RECORD_BYTES) {
        __m128i x[rp::RECORD_BYTES];
        for (size_t k = 0; k < rp::RECORD_BYTES; ++k)
            x[k] = running_xor(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b[k] + f + i * kBlock)),
                               &carry[k]);
        const __m128i w[3][2] = {{_mm_unpacklo_epi8(x[0], x[1]), _mm_unpackhi_epi8(x[0], x[1])},
                                 {_mm_unpacklo_epi8(x[2], x[3]), _mm_unpackhi_epi8(x[2], x[3])},
                                 {_mm_unpacklo_epi8(x[4], x[5]), _mm_unpackhi_epi8(x[4], x[5])}};
        for (size_t h = 0; h < 2; ++h) {
            uint8_t* at = out + h * (kBlock / 2) * rp::RECORD_BYTES;
            store_four(_mm_unpacklo_epi16(w[0][h], w[1][h]), _mm_unpacklo_epi16(w[2][h], zero), at);
            store_four(_mm_unpackhi_epi16(w[0][h], w[1][h]), _mm_unpackhi_epi16(w[2][h], zero),
                       at + 4 * rp::RECORD_BYTES);
        }
    }
    for (size_t k = 0; k < rp::RECORD_BYTES; ++k)
        v[k] = static_cast<uint8_t>(_mm_cvtsi128_si32(carry[k]));
    return blocks * kBlock;
}

// Every processor the runtime starts on has it (it asks for SSE4.1); a tool elsewhere decodes
// frame by frame.
const bool blocks_decode = cpu_has_ssse3();

} // namespace

void replay_planes_decode_run(const uint8_t* planes, uint32_t frames, NetInput (&last)[2],
                              std::vector<NetInput>* p1, std::vector<NetInput>* p2, ZlibAdler* sums) {
    const size_t n = frames;
    if (n == 0) return;
    std::vector<NetInput>* lists[2] = {p1, p2};
    // Decoded a stretch at a time into a block that stays in the first-level cache and appended
    // from there: the lists are written once, never zero-filled first, and each stretch of the
    // planes is summed while it is in the cache for decoding.
    NetInput stage[kStageFrames + 1]; // one record beyond: a block's last store reaches past its end
    for (int p = 0; p < 2; ++p) {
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
        for (size_t f = 0; f < n;) {
            const size_t m = std::min(kStageFrames, n - f);
            if (sums)
                for (size_t k = 0; k < rp::RECORD_BYTES; ++k)
                    zlib_adler32_update(&sums[p * rp::RECORD_BYTES + k], b[k] + f, m);
            const size_t done = blocks_decode ? decode_blocks(b, f, m, v, stage) : 0;
            decode_frames(b, f + done, m - done, v, stage + done);
            lists[p]->insert(lists[p]->end(), stage, stage + m);
            f += m;
        }
        last[p] = lists[p]->back();
    }
}

void replay_planes_decode(const uint8_t* planes, uint32_t frames, std::vector<NetInput>* p1,
                          std::vector<NetInput>* p2, ZlibAdler* sums) {
    p1->clear();
    p2->clear();
    p1->reserve(frames);
    p2->reserve(frames);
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
