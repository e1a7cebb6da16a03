/*
 * Follows each fighter's move from the poll it appears until its outcome is known, and logs the
 * resulting advantage. adv_read_sample turns guest memory into samples; adv_poll compares them
 * with the previous poll's, opens a shadow when an action begins, and closes it through decide,
 * which logs it and keeps it in last. adv_result prints a tracker result beside that last decided
 * move. All state is in the caller's AdvCompare, and poll numbers must rise by exactly one or the
 * open moves are closed.
 */
#include "control/training_adv_compare.h"

#include <cstring>
#include <string>

#include "control/practice_guest.h"
#include "src/platform/guest_diag.h"

// Indexed by AdvMapping, and the next table by AdvStatus, so their order must follow the enums.
const char* const adv_mapping_names[4] = {"mapped", "unread", "mapping_conflict_position_x",
                                          "unreadable_scalar_claim"};
const char* const adv_status_names[10] = {
    "discontinuity", "identity-change", "invalid-sample", "invalid-clock", "superseded",
    "unavailable",   "interrupted",     "candidate",      "timeout",       "no-contact"};

namespace {

const char* const kMovement[] = {"sKAM",  "cKAM",     "sWALK", "cWALK", "sDASH",
                                 "sSTEP", "sJUMP_00", "sRUN",  "cr2st", "st2cr"};
const char* const kReaction[] = {"sGrd", "cGrd",  "sHit", "cHit", "sDm",
                                 "cDm",  "Male_", "sDw",  "wDm",  "Ni_crst"};
const char* const kGuard[] = {"sGrd", "cGrd"};

template <size_t N> bool begins_with_any(const char* name, const char* const (&list)[N]) {
    for (const char* w : list)
        if (std::strncmp(name, w, std::strlen(w)) == 0) return true;
    return false;
}

unsigned long long as_ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

void flush_line(std::FILE* log) {
    if (log) std::fflush(log);
}

// Closes a shadow with its outcome. For a candidate the value is reaction end minus move end: a
// move over at poll 130 with the reaction over at 135 gives +5, a reaction over at 127 gives -3.
// Other statuses log 0.
void decide(AdvCompare& c, std::FILE* log, uint64_t poll, int p, AdvStatus status) {
    AdvShadow& sh = c.shadow[p];
    sh.decided = true;
    sh.status = status;
    if (!sh.ended) sh.end_poll = poll;
    if (sh.length && sh.end_poll - sh.edge_poll > sh.length) sh.flags |= ADV_FLAG_PAST_LENGTH;
    bool candidate = status == ADV_CANDIDATE;
    // The reaction's end minus the move's: positive when the mover acts first.
    int64_t value = candidate ? static_cast<int64_t>(sh.reaction_end) - static_cast<int64_t>(sh.end_poll) : 0;
    if (log)
        std::fprintf(
            log,
            "%llu adv_compare shadow P%d id=%llu edge_poll=%llu end_poll=%llu move=%08X char=%u name=%s "
            "new=%s value=%+d flags=%u status=%s old=unmatched\n",
            as_ull(poll), p + 1, as_ull(sh.id), as_ull(sh.edge_poll), as_ull(sh.end_poll), sh.move, sh.chr, sh.name,
            candidate ? "candidate" : "unavailable", static_cast<int>(value), sh.flags,
            adv_status_names[status]);
    flush_line(log);
    // Keeping a copy and clearing the shadow lets step_fighter open the next move in the same
    // poll, as when one action replaces another.
    c.last[p] = sh;
    sh = AdvShadow{};
}

void end_all(AdvCompare& c, std::FILE* log, uint64_t poll, AdvStatus status) {
    for (int p = 0; p < 2; p++)
        if (c.shadow[p].open) decide(c, log, poll, p, status);
    // Without a previous sample no edge can be found, so a move already running after the gap is
    // not opened with a wrong start.
    c.have_previous = false;
}

void log_mapping(std::FILE* log, uint64_t poll, int p, const AdvSample& s) {
    if (!log) return;
    std::fprintf(
        log,
        "%llu adv_compare mapping P%d status=%s raw_move_word=%08X anim=%u length=%u hitbox=%u char=%u "
        "indirect=%08X\n",
        as_ull(poll), p + 1, adv_mapping_names[s.mapping], s.raw_move_word, s.anim, s.length, s.hitbox, s.chr,
        s.indirect);
    flush_line(log);
}

bool reacting(const AdvSample* s) {
    return s && s->mapping == ADV_MAPPED && s->kind == ADV_REACTION;
}

// The other fighter's reactions while the move runs, and the end of the last one.
void follow_reaction(AdvShadow& sh, uint64_t poll, const AdvSample& d, const AdvSample* before) {
    // A new reaction, or a changed move word or animation within one, discards the earlier end, so
    // in a string of hits the last one counts. Reactions that start after the move has ended are
    // ignored. An end needs a reacting sample in the poll directly before.
    bool now = reacting(&d), was = reacting(before);
    if (now && !sh.ended && (!was || before->raw_move_word != d.raw_move_word || before->anim != d.anim)) {
        sh.flags |= ADV_FLAG_CONTACT;
        if (begins_with_any(d.name, kGuard)) sh.flags |= ADV_FLAG_GUARDED;
        sh.reaction_end = 0;
    } else if (!now && d.mapping == ADV_MAPPED && was && (sh.flags & ADV_FLAG_CONTACT) && !sh.reaction_end) {
        sh.reaction_end = poll;
    }
}

// What the mover's own sample says about its open move: a status when it decides it.
bool own_status(const AdvShadow& sh, uint64_t poll, const AdvSample& f, AdvStatus* out) {
    // Order matters: the fields of an unmapped sample mean nothing, and a changed character wins
    // over a changed move word. Movement gives no status, because step_fighter treats it as the
    // move's normal end. An action begun at poll 100 times out at 700.
    if (f.mapping != ADV_MAPPED)
        *out = f.mapping == ADV_UNREAD ? ADV_UNAVAILABLE : ADV_INVALID_SAMPLE;
    else if (f.chr != sh.chr)
        *out = ADV_IDENTITY_CHANGE;
    else if (f.kind == ADV_UNNAMED)
        *out = ADV_INVALID_SAMPLE;
    else if (f.kind == ADV_REACTION)
        *out = ADV_INTERRUPTED;
    else if (f.kind == ADV_ACTION && f.raw_move_word != sh.move)
        *out = ADV_SUPERSEDED;
    else if (f.kind == ADV_ACTION && poll - sh.edge_poll >= ADV_MOVE_POLLS)
        *out = ADV_TIMEOUT;
    else
        return false;
    return true;
}

void step_fighter(AdvCompare& c, std::FILE* log, uint64_t poll, int p, const AdvSample s[2]) {
    AdvShadow& sh = c.shadow[p];
    const AdvSample& f = s[p];
    const AdvSample* before = c.have_previous ? &c.previous[p] : nullptr;
    const AdvSample* other_before = c.have_previous ? &c.previous[1 - p] : nullptr;
    bool acting = f.mapping == ADV_MAPPED && f.kind == ADV_ACTION;
    if (sh.open) {
        // Runs before the mover's own sample is judged, so contact first seen in the poll in which
        // the move ends still counts.
        follow_reaction(sh, poll, s[1 - p], other_before);
        AdvStatus status;
        if (!sh.ended && own_status(sh, poll, f, &status)) {
            decide(c, log, poll, p, status);
        } else if (!sh.ended && f.kind == ADV_MOVEMENT) {
            // After contact the shadow stays open until the reaction ends; without contact there
            // is nothing to wait for and it is decided now.
            sh.ended = true;
            sh.end_poll = poll;
            if (!(sh.flags & ADV_FLAG_CONTACT)) decide(c, log, poll, p, ADV_NO_CONTACT);
        }
        if (sh.open && sh.ended) {
            if (sh.reaction_end)
                decide(c, log, poll, p, ADV_CANDIDATE);
            else if (acting)
                decide(c, log, poll, p, ADV_SUPERSEDED);
            else if (poll - sh.end_poll >= ADV_REACTION_POLLS)
                decide(c, log, poll, p, ADV_TIMEOUT);
        }
    }
    if (acting) {
        c.action[p] = f;
        c.action_poll[p] = poll;
    }
    // A move begins where the poll before showed something else.
    bool edge = before && before->mapping == ADV_MAPPED &&
                (before->kind != ADV_ACTION || before->raw_move_word != f.raw_move_word);
    if (sh.open || !acting || !edge) return;
    sh.open = true;
    // Ids start at 1, and adv_result reads id 0 as no move decided yet.
    sh.id = ++c.shadows;
    sh.edge_poll = poll;
    sh.move = f.raw_move_word;
    sh.chr = f.chr;
    sh.length = f.length;
    std::memcpy(sh.name, f.name, sizeof sh.name);
}

const char* old_status(const TrainingResult& r) {
    if (r.kind == TRK_WHIFF) return "whiff";
    if (r.kind == TRK_DOWN) return "down";
    return r.noadv ? "no-advantage" : "available";
}

} // namespace

// Reactions match only at the start and are tried first, movement matches anywhere, and the rest
// are actions. So "Xx_sRUN" is movement while "Xx_sHit" is an action. Case counts.
AdvNameKind adv_name_kind(const char* name) {
    if (!name || !*name || std::strcmp(name, "-") == 0) return ADV_UNNAMED;
    if (begins_with_any(name, kReaction)) return ADV_REACTION;
    for (const char* w : kMovement)
        if (std::strstr(name, w)) return ADV_MOVEMENT;
    return ADV_ACTION;
}

AdvSample adv_read_sample(uint32_t record, const uint32_t records[2]) {
    AdvSample s;
    s.raw_move_word = game_peek32(record + PRF_MOVE);
    if (!game_peek_ok(record + ADV_MOVE_RECORD, 4)) {
        s.mapping = ADV_UNREADABLE;
        return s;
    }
    s.indirect = game_peek32(record + ADV_MOVE_RECORD);
    if (!s.indirect) return s;
    for (int i = 0; i < 2; i++) {
        uint64_t from = records[i], to = from + PRF_VIEW_BYTES;
        // Overlap test in 64 bits, so an address near the top of the 32-bit space cannot wrap.
        // With a fighter record at 0x20000, a pointer of 0x1FFF8 reaches to 0x20008 and conflicts.
        if (uint64_t{s.indirect} + ADV_MR_BYTES > from && s.indirect < to) {
            s.mapping = ADV_CONFLICT_POSITION_X;
            return s;
        }
    }
    if (s.indirect < ADV_RECORD_FROM || s.indirect > ADV_RECORD_TO ||
        !game_peek_ok(s.indirect, ADV_MR_BYTES)) {
        s.mapping = ADV_UNREADABLE;
        return s;
    }
    s.mapping = ADV_MAPPED;
    uint8_t b[ADV_MR_BYTES];
    game_peek_bytes(s.indirect, b, ADV_MR_BYTES);
    // Guest data is big-endian, so values are put together byte by byte: 0x01 0x2C at the length
    // offset is 300.
    uint32_t name = uint32_t{b[ADV_MR_NAME]} << 24 | uint32_t{b[ADV_MR_NAME + 1]} << 16 |
                    uint32_t{b[ADV_MR_NAME + 2]} << 8 | b[ADV_MR_NAME + 3];
    s.anim = static_cast<uint32_t>(b[ADV_MR_ANIM] << 8 | b[ADV_MR_ANIM + 1]);
    s.length = static_cast<uint32_t>(b[ADV_MR_LENGTH] << 8 | b[ADV_MR_LENGTH + 1]);
    s.hitbox = b[ADV_MR_HITBOX];
    s.chr = b[ADV_MR_CHAR];
    // One less than the buffer leaves room for the terminator. An empty result keeps the default
    // "-", which counts as unnamed.
    std::string text = name && game_peek_ok(name, 1) ? game_peek_text(name, ADV_NAME_BYTES - 1) : "";
    // The name goes into one log field: nothing that would split or break the line.
    for (char& ch : text)
        if (ch <= ' ' || ch > '~') ch = '?';
    if (!text.empty()) std::memcpy(s.name, text.c_str(), text.size() + 1);
    s.kind = adv_name_kind(s.name);
    return s;
}

// After poll 50, 51 is regular; 50 or lower is an invalid clock and 52 a discontinuity, and both
// close the open moves before the new samples are used.
void adv_poll(AdvCompare& c, std::FILE* log, uint64_t poll, const AdvSample s[2]) {
    if (c.active && poll <= c.last_poll)
        end_all(c, log, poll, ADV_INVALID_CLOCK);
    else if (c.active && poll != c.last_poll + 1)
        end_all(c, log, poll, ADV_DISCONTINUITY);
    for (int p = 0; p < 2; p++) {
        if (s[p].mapping != c.mapping[p] && s[p].mapping != ADV_MAPPED) log_mapping(log, poll, p, s[p]);
        c.mapping[p] = s[p].mapping;
    }
    // Both fighters are stepped before previous is replaced, because each step also reads the
    // other fighter's earlier sample.
    for (int p = 0; p < 2; p++)
        step_fighter(c, log, poll, p, s);
    c.previous[0] = s[0];
    c.previous[1] = s[1];
    c.have_previous = true;
    c.last_poll = poll;
    c.active = true;
}

void adv_result(const AdvCompare& c, std::FILE* log, uint64_t poll, const TrainingResult& r) {
    if (!log) return;
    int p = static_cast<int>(r.player & 1);
    // Converts the tracker's tick into a poll: at poll 500, tick 1200 and anchor 1188 lie 12
    // apart, so the active poll is 488. An anchor of 0 or beyond the tick counts as unknown.
    uint64_t back = r.tick - r.anchor;
    bool anchored = r.anchor && r.anchor <= r.tick && back < poll;
    uint64_t active_poll = anchored ? poll - back : 0;
    // The model's move that held the active window (without one, its latest).
    const char* new_status = adv_status_names[ADV_UNAVAILABLE];
    const AdvShadow& last = c.last[p];
    if (last.id && (!anchored || (last.edge_poll <= active_poll && active_poll <= last.end_poll)))
        new_status = adv_status_names[last.status];
    const AdvSample& s = c.action[p];
    std::fprintf(log,
                 "%llu adv_compare move P%d active_poll=%llu anchor=%s old=%+d old_status=%s new=unavailable "
                 "new_status=%s sample_poll=%llu raw_move_word=%08X anim=%u length=%u hitbox=%u char=%u\n",
                 as_ull(poll), p + 1, as_ull(active_poll), anchored ? "old-active-window" : "unknown",
                 static_cast<int>(r.adv), old_status(r), new_status, as_ull(c.action_poll[p]), s.raw_move_word,
                 s.anim, s.length, s.hitbox, s.chr);
    flush_line(log);
}

void adv_reset(AdvCompare& c, std::FILE* log, uint64_t poll, const char* reason) {
    if (c.active && log) {
        std::fprintf(log, "%llu adv_compare reset reason=%s\n", as_ull(poll), reason);
        flush_line(log);
    }
    // Open shadows are dropped without a line and ids start again at 1. The mapping returns to
    // mapped too, so a failure still present is logged again.
    c = AdvCompare{};
}
