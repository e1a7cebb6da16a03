/*
 * Turns matches and sync points into bytes and back. The encoder writes one fixed field order in
 * the newest form, while the parser also takes older, shorter forms by version, so the two must
 * change together. The digest runs the same encoder over a match with its outcome reset, so a
 * change of layout also changes the digests.
 */
#include "replay/match_record.h"

namespace {

constexpr uint32_t kFlagEnded = 1u << 0;
constexpr uint32_t kFlagHashValid = 1u << 1;
constexpr uint32_t kFlagComplete = 1u << 2;
// These are the first format versions in which a field is stored or a rule applies.
constexpr uint32_t kVersionCostumes = 3;
constexpr uint32_t kVersionRules = 5;
constexpr uint32_t kVersionSkipAfterRound = 6;
constexpr uint32_t kVersionSkipIntro = 7;
constexpr uint32_t kVersionSelectStartFilter = 7;
constexpr uint32_t kVersionThrowBreak = 8;
// The digest's basis: the project's own, so that no other tool's digest passes for ours.
constexpr uint64_t kDigestBasis = 0x7176726152504d44ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

} // namespace

void replay_put_short_string(std::vector<uint8_t>& v, const std::string& s) {
    // Longer text is cut by bytes: a 70-byte name is stored with length 64 and its first 64 bytes.
    size_t n = s.size() < REPLAY_STRING_CAP ? s.size() : REPLAY_STRING_CAP;
    replay_put_u16(v, static_cast<uint16_t>(n));
    replay_put_bytes(v, s.data(), n);
}

void replay_match_record_encode(std::vector<uint8_t>& out, const ReplayMatch& m) {
    for (uint32_t x : {m.start, m.end, m.frames, m.result_frame, m.desync})
        replay_put_u32(out, x);
    // The select_start_filter and throw_break fields have no bit here, since the parser derives
    // them from the version. The reason and the two time texts are not stored either.
    replay_put_u32(out, (m.ended ? kFlagEnded : 0) | (m.hash_valid ? kFlagHashValid : 0) |
                            (m.complete ? kFlagComplete : 0));
    for (int32_t x : {m.p1, m.p2, m.b1, m.b2, m.m1, m.m2, m.stage, m.rounds})
        replay_put_u32(out, static_cast<uint32_t>(x));
    replay_put_u32(out, m.pick);
    replay_put_u32(out, static_cast<uint32_t>(m.winner));
    replay_put_u32(out, m.score1);
    replay_put_u32(out, m.score2);
    replay_put_u64le(out, m.hash);
    replay_put_short_string(out, m.name1);
    replay_put_short_string(out, m.name2);
    // This word tells the reader whether 2 * 264 = 528 costume bytes follow.
    replay_put_u32(out, m.costumes_present ? 1 : 0);
    if (m.costumes_present) {
        replay_put_bytes(out, m.costume1.data(), m.costume1.size());
        replay_put_bytes(out, m.costume2.data(), m.costume2.size());
    }
    replay_put_u32(out, m.rules);
}

void replay_match_record_parse(ReplayMatch* m, ReplayCursor& c, uint32_t version) {
    *m = ReplayMatch{};
    // Version 7, for example, gives the select start filter without the throw break.
    m->select_start_filter = version >= kVersionSelectStartFilter;
    m->throw_break = version >= kVersionThrowBreak;
    m->start = c.u32();
    m->end = c.u32();
    m->frames = c.u32();
    m->result_frame = c.u32();
    m->desync = c.u32();
    uint32_t flags = c.u32();
    m->ended = flags & kFlagEnded;
    m->hash_valid = flags & kFlagHashValid;
    m->complete = flags & kFlagComplete;
    for (int32_t* f : {&m->p1, &m->p2, &m->b1, &m->b2, &m->m1, &m->m2, &m->stage, &m->rounds})
        *f = c.i32();
    m->pick = c.u32();
    m->winner = c.i32();
    m->score1 = c.u32();
    m->score2 = c.u32();
    m->hash = c.u64();
    m->name1 = c.str();
    m->name2 = c.str();
    if (version >= kVersionCostumes) {
        bool present = c.u32() & 1;
        // Both blocks must fit before either is read, so a cut record never leaves one costume
        // without the other.
        if (present && c.fits(2 * REPLAY_COSTUME_BYTES)) {
            c.bytes(m->costume1.data(), REPLAY_COSTUME_BYTES);
            c.bytes(m->costume2.data(), REPLAY_COSTUME_BYTES);
            m->costumes_present = true;
        }
    }
    if (version >= kVersionRules) {
        m->rules = c.u32();
        // Bits that had no effect in a version are cleared: version 5 loses both skip rules,
        // version 6 keeps the one after a round, and version 7 keeps both. Below version 5 there
        // is no word to read, and the rules stay 0.
        if (version < kVersionSkipAfterRound) m->rules &= ~REPLAY_RULE_SKIP_AFTER_ROUND;
        if (version < kVersionSkipIntro) m->rules &= ~REPLAY_RULE_SKIP_INTRO;
    }
}

void replay_sync_record_encode(std::vector<uint8_t>& out, const ReplaySyncPoint& sp) {
    // Five words, the 8-byte clock and three counters make the 40 bytes of
    // REPLAY_SYNC_RECORD_BYTES.
    for (uint32_t x : {sp.kind, sp.frame, sp.barrier_frame, sp.seed, sp.has_payload ? 1u : 0u})
        replay_put_u32(out, x);
    replay_put_u64le(out, sp.clock);
    for (uint32_t x : sp.counters)
        replay_put_u32(out, x);
}

ReplaySyncPoint replay_sync_record_parse(ReplayCursor& c) {
    ReplaySyncPoint sp{};
    // The whole record is checked first, so cut input gives a zeroed point and not a half-filled
    // one.
    if (!c.fits(REPLAY_SYNC_RECORD_BYTES)) return sp;
    sp.kind = c.u32();
    sp.frame = c.u32();
    sp.barrier_frame = c.u32();
    sp.seed = c.u32();
    sp.has_payload = c.u32() & 1;
    sp.clock = c.u64();
    for (uint32_t& x : sp.counters)
        x = c.u32();
    return sp;
}

uint64_t replay_match_digest(const ReplayContent& content, uint32_t n) {
    if (n == 0 || n > content.matches.size()) return 0;
    const ReplayHeader& h = content.header;
    std::vector<uint8_t> bytes;
    // The session values and n go in first, so equal fights at different places in a recording are
    // told apart.
    for (uint32_t x : {h.seed, h.match_seed, h.slot, h.input_delay, h.rollback ? 1u : 0u, n})
        replay_put_u32(bytes, x);
    ReplayMatch m = content.matches[n - 1];
    ReplayMatch fresh;
    // Everything known only once the match is played goes back to its default, so the digest is
    // the same before, during and after the match. The start frame, fighters, names, costumes and
    // rules still count.
    m.end = fresh.end;
    m.frames = fresh.frames;
    m.result_frame = fresh.result_frame;
    m.desync = fresh.desync;
    m.ended = m.hash_valid = m.complete = false;
    m.score1 = m.score2 = 0;
    m.hash = 0;
    m.winner = fresh.winner;
    replay_match_record_encode(bytes, m);
    uint64_t d = kDigestBasis;
    // Each byte is XORed in before the multiplication, as in FNV-1a; the product wraps at 64 bits
    // by design.
    for (uint8_t b : bytes) {
        d ^= b;
        d *= kFnvPrime;
    }
    return d;
}
