/*
 * Turns the guest's score calls into server requests and writes the replies back to guest memory.
 * A title context comes first, then a transaction under it; start_record or start_ranking marks
 * that transaction PENDING and sends the request with its id as the callback's user value. on_rank
 * or on_ranking finds the transaction again by that id, stores the data and marks it DONE.
 * Blocking calls run wait_loop after the start, while asynchronous ones leave that to
 * sceNpScorePollAsync or sceNpScoreWaitAsync. The tables are shared globals without a lock.
 */
#include "libs/sceNpScore.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/sceNp.h"
#include "np/nphb.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kTitles = 8, kTransactions = 32;
constexpr uint32_t kCommentMax = 63;
constexpr uint32_t kCountMax = 100;
constexpr uint32_t kNpIdStride = 36;
constexpr uint64_t kUsPerS = 1000000;
constexpr uint64_t kTick1970 = 62135596800000000ull;
constexpr uint32_t kSaveArea = 48, kSlotBytes = 8;

// FREE must stay 0, because clearing a slot with {} is how it is released. A created transaction
// is IDLE until its first request.
enum State : uint32_t { FREE, IDLE, PENDING, DONE };

struct Transaction {
    State state;
    uint32_t title;
    // Holds the outcome once the state is DONE: 0 or an NPSC_E code.
    uint32_t result;
    // This and the other _at fields, like ranks and comments, are guest addresses kept until the
    // reply arrives.
    uint32_t rank_at;
    uint32_t ranks, comments, total_at, sort_date_at, capacity;
    bool by_id;
};

bool g_score_init = false;
bool g_title[kTitles];
Transaction g_trans[kTransactions];
// Stays set across npsc_reset, so the handlers are registered just once per process.
bool g_registered = false;
uint32_t g_rounds = 1000, g_sleep_ms = 10;

Transaction* trans_of(uint32_t id) {
    // Ids start at 1, so id 1 is g_trans[0] and id 32 is g_trans[31]; 0, 33 and free slots give
    // null.
    return id >= 1 && id <= kTransactions && g_trans[id - 1].state != FREE ? &g_trans[id - 1] : nullptr;
}

void finish(Transaction& t, uint32_t result) {
    t.state = DONE;
    t.result = result;
}

// Returns at once for a transaction that is not PENDING. Otherwise it polls up to g_rounds times,
// by default 1000 rounds of 10 ms or about 10 seconds, then ends the transaction with
// NPSC_E_NO_REPLY.
void wait_loop(Transaction& t) {
    for (uint32_t i = 0; i < g_rounds && t.state == PENDING; i++) {
        nphb_poll();
        // The state is tested again because the poll may have completed the transaction, which
        // makes the sleep pointless.
        if (t.state == PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(g_sleep_ms));
    }
    if (t.state == PENDING) finish(t, NPSC_E_NO_REPLY);
}

void on_rank(const NphbFrame* f, uint64_t user) {
    Transaction* t = trans_of(static_cast<uint32_t>(user));
    // The transaction may have been destroyed, aborted or timed out since the request, so a reply
    // that finds it no longer PENDING is dropped.
    if (!t || t->state != PENDING) return;
    if (f->type == NPHB_SCORE_RANK && f->length >= 4) {
        if (hle_record_ok(t->rank_at, 4)) hle_store_be32(t->rank_at, nphb_be32(f->payload));
        return finish(*t, 0);
    }
    finish(*t, NPSC_E_NO_REPLY);
}

// Does no range check of its own; the caller must have tested the target. Clearing the record
// first leaves zeros after a short online id and in the fields not set here.
void write_rank(uint32_t at, const NphbRankEntry& e) {
    std::memset(vm_base + at, 0, NPSC_RANK_BYTES);
    uint32_t n = static_cast<uint32_t>(strnlen(e.online_id, NPHB_ONLINE_ID_BYTES));
    std::memcpy(vm_base + at, e.online_id, n);
    std::memcpy(vm_base + at + 36, e.online_id, n);
    for (uint32_t off : {88u, 92u, 96u})
        hle_store_be32(at + off, e.rank);
    hle_store_be64(at + 104, static_cast<uint64_t>(e.score));
    // A time of 0 stays 0 instead of becoming the 1970 tick. One second gives 1 * 1000000 +
    // 62135596800000000 = 62135596801000000.
    hle_store_be64(at + 120, e.time_s ? e.time_s * kUsPerS + kTick1970 : 0);
}

void on_ranking(const NphbFrame* f, uint64_t user) {
    Transaction* t = trans_of(static_cast<uint32_t>(user));
    if (!t || t->state != PENDING) return;
    // One static buffer serves every ranking reply, so its contents last only until the next one.
    static NphbRankEntry entries[kCountMax];
    uint32_t total = 0, count = 0;
    // The type is tested before the payload is parsed, and the limit keeps the parser inside
    // entries: a capacity of 250 is cut to 100.
    if (f->type != NPHB_SCORE_RANKING ||
        !nphb_ranking_read(f->payload, f->length, &total, entries,
                           t->capacity < kCountMax ? t->capacity : kCountMax, &count))
        return finish(*t, NPSC_E_NO_REPLY);
    uint32_t stride = t->by_id ? NPSC_RANK_BY_ID_BYTES : NPSC_RANK_BYTES;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t slot = t->ranks + i * stride;
        // Each slot is tested separately, so a bad address skips that record and not the whole
        // reply.
        if (t->ranks && vm_in_guest_space(slot, stride)) {
            if (t->by_id) {
                std::memset(vm_base + slot, 0, 8);
                // By-id records have an 8-byte header before the rank data; its first word is 1 if
                // the player has a rank and 0 if not.
                hle_store_be32(slot, entries[i].rank ? 1 : 0);
                write_rank(slot + 8, entries[i]);
            } else {
                write_rank(slot, entries[i]);
            }
        }
        uint32_t c = t->comments + i * NPSC_COMMENT_BYTES;
        if (t->comments && vm_in_guest_space(c, NPSC_COMMENT_BYTES)) {
            std::memset(vm_base + c, 0, NPSC_COMMENT_BYTES);
            uint32_t n = entries[i].comment_length < kCommentMax ? entries[i].comment_length : kCommentMax;
            std::memcpy(vm_base + c, entries[i].comment, n);
        }
    }
    if (hle_record_ok(t->total_at, 4)) hle_store_be32(t->total_at, total);
    if (hle_record_ok(t->sort_date_at, 8)) hle_store_be64(t->sort_date_at, 0);
    if (nphb_trace_on()) std::printf("[sceNpScore] ranking: %u of %u entries\n", count, total);
    finish(*t, 0);
}

// Only a bad id is returned directly. Later failures are stored as the transaction's result while
// the call itself returns 0.
uint64_t start_record(uint32_t id, uint32_t board, int64_t score, uint32_t comment, uint32_t rank_at) {
    Transaction* t = trans_of(id);
    if (!t) return NPSC_E_BAD_ID;
    // State and output address are set before the request goes out, because on_rank ignores a
    // transaction that is not PENDING.
    t->state = PENDING;
    t->rank_at = rank_at;
    // Bytes 0 to 3 hold the board, 5 to 12 the score, 13 and 14 the comment length, and the text
    // follows from 15; byte 4 stays 0. A five-character comment makes 20 bytes.
    uint8_t payload[15 + kCommentMax] = {};
    nphb_put32(payload, board);
    nphb_put64(payload + 5, static_cast<uint64_t>(score));
    char text[kCommentMax + 1] = {};
    if (comment) guest_read_text(comment, text, sizeof text);
    uint16_t n = static_cast<uint16_t>(std::strlen(text));
    nphb_put16(payload + 13, n);
    std::memcpy(payload + 15, text, n);
    if (!nphb_connected()) return finish(*t, NPSC_E_NO_REPLY), 0;
    std::printf("[sceNpScore] RecordScore(board %u, %lld)\n", board, static_cast<long long>(score));
    if (!nphb_request(NPHB_SCORE_RECORD, payload, 15u + n, on_rank, id)) finish(*t, NPSC_E_NO_REPLY);
    return 0;
}

// The n-th parameter (from 1): r3..r10, then the guest's parameter save area.
uint32_t param(PpuContext* ctx, uint32_t n) {
    if (n <= 8) return static_cast<uint32_t>(ctx->gpr[2 + n]);
    // Parameter 9 has its slot at r1 + 48 + 8 * 8 = r1 + 112. The value is read 4 bytes further
    // on, since the low word of a big-endian 8-byte slot comes last.
    uint32_t at = static_cast<uint32_t>(ctx->gpr[1]) + kSaveArea + kSlotBytes * (n - 1);
    return vm_in_guest_space(at, kSlotBytes) ? vm_read32(at + 4) : 0;
}

uint64_t start_ranking(PpuContext* ctx, bool by_id) {
    uint32_t id = param(ctx, 1), board = param(ctx, 2);
    Transaction* t = trans_of(id);
    if (!t) return NPSC_E_BAD_ID;
    t->state = PENDING;
    t->by_id = by_id;
    // The by-id call has these parameters one position later than the range call. Those past the
    // eighth lie on the guest stack, which is why these handlers need the whole context.
    t->ranks = param(ctx, by_id ? 5 : 4);
    t->comments = param(ctx, by_id ? 7 : 6);
    t->capacity = param(ctx, by_id ? 11 : 10);
    t->sort_date_at = param(ctx, by_id ? 12 : 11);
    t->total_at = param(ctx, by_id ? 13 : 12);
    uint32_t count = t->capacity < kCountMax ? t->capacity : kCountMax;
    if (nphb_trace_on()) {
        if (by_id)
            std::printf("[sceNpScore] GetRankingByNpId(board %u, %u ids)\n", board, count);
        else
            std::printf("[sceNpScore] GetRankingByRange(board %u, from %u, %u)\n", board, param(ctx, 3),
                        count);
    }
    if (!nphb_connected()) return finish(*t, NPSC_E_NO_REPLY), 0;
    uint32_t sent;
    if (!by_id) {
        uint8_t p[10] = {};
        nphb_put32(p, board);
        // A start rank of 0 is sent as 1. The count that follows fits its single byte because it
        // is capped at 100.
        nphb_put32(p + 4, param(ctx, 3) ? param(ctx, 3) : 1);
        p[9] = static_cast<uint8_t>(count);
        sent = nphb_request(NPHB_SCORE_RANGE, p, sizeof p, on_ranking, id);
    } else {
        uint8_t p[6 + kCountMax * NPHB_ONLINE_ID_BYTES] = {};
        nphb_put32(p, board);
        uint32_t ids = param(ctx, 3);
        // The capped count also bounds this product to 100 * 36 = 3600. An unreadable id array
        // sends a request with no ids.
        uint32_t n = hle_record_ok(ids, count * kNpIdStride) ? count : 0;
        p[5] = static_cast<uint8_t>(n);
        // Packs the ids without their remaining bytes: the third is read at ids + 72, though only
        // NPHB_ONLINE_ID_BYTES of its 36 are copied.
        for (uint32_t i = 0; i < n; i++)
            std::memcpy(p + 6 + i * NPHB_ONLINE_ID_BYTES, vm_base + ids + i * kNpIdStride,
                        NPHB_ONLINE_ID_BYTES);
        sent = nphb_request(NPHB_SCORE_BY_ID, p, 6 + n * NPHB_ONLINE_ID_BYTES, on_ranking, id);
    }
    if (!sent) finish(*t, NPSC_E_NO_REPLY);
    return 0;
}

void ranking_sync(PpuContext* ctx, bool by_id) {
    uint64_t r = start_ranking(ctx, by_id);
    if (r == 0) {
        // Register 3 still holds the transaction id here, so the result may be written to it only
        // at the end. The lookup succeeds because start_ranking has just accepted the same id.
        Transaction* t = trans_of(param(ctx, 1));
        wait_loop(*t);
        r = t->result;
    }
    ctx->gpr[3] = r;
}

} // namespace

void npsc_set_wait(uint32_t rounds, uint32_t sleep_ms) {
    g_rounds = rounds;
    g_sleep_ms = sleep_ms;
}

void npsc_reset() {
    g_score_init = false;
    for (bool& t : g_title)
        t = false;
    for (Transaction& t : g_trans)
        t = {};
    g_rounds = 1000;
    g_sleep_ms = 10;
}

uint64_t sceNpScoreInit(HLE_ARGS) {
    if (g_score_init) return NPSC_E_ALREADY_INIT;
    if (!np_initialized()) return NPSC_E_NP_NOT_INIT;
    g_score_init = true;
    return 0;
}

uint64_t sceNpScoreTerm(HLE_ARGS) {
    if (!g_score_init) return NPSC_E_NOT_INIT;
    // Term needs NP to be still initialized; otherwise the score flag stays set.
    if (!np_initialized()) return NPSC_E_NP_NOT_INIT;
    g_score_init = false;
    return 0;
}

uint64_t sceNpScoreCreateTitleCtx(HLE_ARGS) {
    if (!g_registered) {
        g_registered = true;
        hle_register_ctx(hle_nid_from_name("sceNpScoreGetRankingByRangeAsync"),
                         "sceNpScoreGetRankingByRangeAsync", sceNpScoreGetRankingByRangeAsync);
        hle_register_ctx(hle_nid_from_name("sceNpScoreGetRankingByRange"), "sceNpScoreGetRankingByRange",
                         sceNpScoreGetRankingByRange);
        hle_register_ctx(hle_nid_from_name("sceNpScoreGetRankingByNpIdAsync"),
                         "sceNpScoreGetRankingByNpIdAsync", sceNpScoreGetRankingByNpIdAsync);
        hle_register_ctx(hle_nid_from_name("sceNpScoreGetRankingByNpId"), "sceNpScoreGetRankingByNpId",
                         sceNpScoreGetRankingByNpId);
    }
    uint32_t id = 0;
    while (id < kTitles && g_title[id])
        id++;
    if (id == kTitles) return NPSC_E_NO_SLOT;
    g_title[id] = true;
    char text[NP_COMM_ID_TEXT];
    // Neither an unreadable communication id nor a failed connection makes this call fail;
    // requests made while disconnected end with NPSC_E_NO_REPLY.
    if (np_comm_id_text(hle_u32(r3), text)) nphb_connect(text);
    std::printf("[sceNpScore] CreateTitleCtx -> %d\n", static_cast<int>(id + 1));
    return id + 1;
}

uint64_t sceNpScoreDestroyTitleCtx(HLE_ARGS) {
    uint32_t id = hle_u32(r3);
    if (id < 1 || id > kTitles || !g_title[id - 1]) return NPSC_E_BAD_ID;
    g_title[id - 1] = false;
    return 0;
}

uint64_t sceNpScoreCreateTransactionCtx(HLE_ARGS) {
    uint32_t title = hle_u32(r3);
    if (title < 1 || title > kTitles || !g_title[title - 1]) return NPSC_E_BAD_ID;
    for (uint32_t i = 0; i < kTransactions; i++) {
        if (g_trans[i].state != FREE) continue;
        // Clearing the slot removes the guest addresses of its previous owner.
        g_trans[i] = {};
        g_trans[i].state = IDLE;
        g_trans[i].title = title;
        return i + 1;
    }
    return NPSC_E_NO_SLOT;
}

uint64_t sceNpScoreDestroyTransactionCtx(HLE_ARGS) {
    Transaction* t = trans_of(hle_u32(r3));
    if (!t) return NPSC_E_BAD_ID;
    *t = {};
    return 0;
}

uint64_t sceNpScoreAbortTransaction(HLE_ARGS) {
    Transaction* t = trans_of(hle_u32(r3));
    if (!t) return NPSC_E_BAD_ID;
    // The abort is local: the request is not withdrawn, and its reply is ignored while the
    // transaction is DONE. Idle or finished transactions are left unchanged.
    if (t->state == PENDING) finish(*t, NPSC_E_ABORTED);
    return 0;
}

uint64_t sceNpScorePollAsync(HLE_ARGS) {
    Transaction* t = trans_of(hle_u32(r3));
    if (!t) return NPSC_E_BAD_ID;
    if (t->state == PENDING) {
        nphb_poll();
        // 1 means still running. A finished transaction returns 0 even if it failed, with the real
        // outcome stored at r4.
        if (t->state == PENDING) return 1;
    }
    if (hle_record_ok(hle_u32(r4), 4)) hle_store_be32(hle_u32(r4), t->result);
    return 0;
}

uint64_t sceNpScoreWaitAsync(HLE_ARGS) {
    Transaction* t = trans_of(hle_u32(r3));
    if (!t) return NPSC_E_BAD_ID;
    wait_loop(*t);
    if (hle_record_ok(hle_u32(r4), 4)) hle_store_be32(hle_u32(r4), t->result);
    // Unlike PollAsync, the outcome is also the return value.
    return t->result;
}

uint64_t sceNpScoreRecordScoreAsync(HLE_ARGS) {
    // The score keeps all 64 bits of r5, while the other arguments are cut to 32.
    return start_record(hle_u32(r3), hle_u32(r4), static_cast<int64_t>(r5), hle_u32(r6), hle_u32(r8));
}

uint64_t sceNpScoreRecordScore(HLE_ARGS) {
    uint64_t r = start_record(hle_u32(r3), hle_u32(r4), static_cast<int64_t>(r5), hle_u32(r6), hle_u32(r8));
    if (r) return r;
    Transaction* t = trans_of(hle_u32(r3));
    wait_loop(*t);
    return t->result;
}

void sceNpScoreGetRankingByRangeAsync(PpuContext* ctx) {
    ctx->gpr[3] = start_ranking(ctx, false);
}
void sceNpScoreGetRankingByRange(PpuContext* ctx) {
    ranking_sync(ctx, false);
}
void sceNpScoreGetRankingByNpIdAsync(PpuContext* ctx) {
    ctx->gpr[3] = start_ranking(ctx, true);
}
void sceNpScoreGetRankingByNpId(PpuContext* ctx) {
    ranking_sync(ctx, true);
}
