// The NP lobby. The player's NP status and name, and the network's state; offline it says NP is
// off. With NP configured it quick-matches through the NP server, measures the round trip to the
// other member over its P2P socket, leaves, records its fighter's hp as a score and reads the
// board from rank 1. With "news=PORT" it fetches the news over HTTP and resolves "localhost".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

// Control runs from play_np_lobby into quick_match when NP is online, and from there to round_trip
// and score_rank; fetch_news comes last and depends on the network, not on NP. Calls pass their
// data through fixed slots of one guest area, and nearly every step reuses NP_OUT, so a result
// must be read or copied before the next step stores over it. The two handlers leave what they saw
// in guest words, which quick_match polls while it pumps callbacks.
constexpr uint32_t kNpStatusOnline = 3;
constexpr uint32_t kNetCtlOffline = 0x80130101, kNetCtlIpObtained = 3;
constexpr uint32_t kHttpOffline = 0x80710107;
constexpr uint32_t kPool = 0x10000;
constexpr uint32_t kMembers = 2, kQuickMatchSeconds = 5;
constexpr uint32_t kGuiStart = 8, kGuiEnd = 9, kQuickMatch = 5;
constexpr uint32_t kPumpRounds = 2000, kPumpSleepUs = 5000; // about 10 s
constexpr uint32_t kResultMax = 0x1000;
constexpr uint32_t kMemberListAt = 72, kMemberCountAt = 76, kRoomIdAt = 36, kMemberIdAt = 4;
constexpr uint32_t kRttCode = 1, kInfoBytes = 36;
constexpr uint32_t kBoard = 1, kRanks = 10, kRankAt = 92;
constexpr uint32_t kP2p = 6, kDontWait = 0x80, kDatagramMax = 64;
constexpr uint32_t kNewsChunk = 1024, kNewsMax = 0x1000;
constexpr uint32_t kFrameBytes = 0x100, kSaveArea = 48, kSlot = 8;

uint32_t slot(NpSlot s, uint32_t offset = 0) {
    return kNpArea + s + offset;
}
uint32_t word(NpWord w) {
    return kNpArea + NP_WORDS + 4 * w;
}

uint64_t np(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return library_call(ctx, nid_of(name), args);
}

// Texts that must stay readable together need different `n`: fetch_news uses 0 to 4. Each has
// 0x100 bytes, terminator included; a longer one would run into the next.
uint32_t text(uint32_t n, const char* s) {
    uint32_t at = slot(NP_TEXT, 0x100 * n);
    write_guest_bytes(at, s, static_cast<uint32_t>(std::strlen(s)) + 1);
    return at;
}

void pump(PpuContext* ctx) {
    np(ctx, "cellSysutilCheckCallback", {});
    system_call(ctx, SC_TIMER_USLEEP, {kPumpSleepUs});
}

// The quick match's round trip to `peer` (an NP id in guest memory), in ms; 0 when none came.
uint32_t round_trip(PpuContext* ctx, uint32_t p2p, uint32_t peer) {
    uint32_t out = slot(NP_OUT);
    if (np(ctx, "sceNpSignalingCreateCtx", {0, 0, 0, out}) != 0) return 0;
    uint32_t sig = vm_read32(out);
    if (np(ctx, "sceNpSignalingActivateConnection", {sig, peer, out + 4}) != 0) return 0;
    // The pieces of NP_OUT must not overlap: the 36 bytes of info end at 0x64, the datagram buffer
    // takes 0x80 to 0xBF, and quick_match keeps its bind address at 0xC0.
    uint32_t conn = vm_read32(out + 4), info = slot(NP_OUT, 0x40), rtt_us = 0;
    // Ends at the first nonzero time or after 2000 rounds. The receive must not block, or a silent
    // peer would hold up the pumping.
    for (uint32_t i = 0; i < kPumpRounds && !rtt_us; i++) {
        pump(ctx);
        // Receiving is what hands the peer's pongs to the NP client.
        np(ctx, "recvfrom", {p2p, slot(NP_OUT, 0x80), kDatagramMax, kDontWait, 0, 0});
        if (np(ctx, "sceNpSignalingGetConnectionInfo", {sig, conn, kRttCode, info}) == 0)
            rtt_us = vm_read32(info);
    }
    std::memset(vm_base + info, 0, kInfoBytes);
    np(ctx, "sceNpSignalingDestroyCtx", {sig});
    // Whole milliseconds, rounded down: 12750 us gives 12.
    return rtt_us / 1000;
}

// Record the fighter's hp and read the board from rank 1: the rank, or 0 when anything failed.
uint32_t score_rank(PpuContext* ctx) {
    uint32_t out = slot(NP_OUT);
    if (np(ctx, "sceNpScoreInit", {}) != 0) return 0;
    uint32_t title_ctx = low(np(ctx, "sceNpScoreCreateTitleCtx", {slot(NP_COMM_ID), 0, 0}));
    uint32_t trans = low(np(ctx, "sceNpScoreCreateTransactionCtx", {title_ctx}));
    uint32_t hp = vm_read32(kFighter + 4);
    if (np(ctx, "sceNpScoreRecordScore", {trans, kBoard, hp, 0, 0, out}) != 0) return 0;
    uint32_t rank = vm_read32(out);
    // Its parameters past the eighth lie in the caller's parameter save area.
    push_frame(ctx, kFrameBytes);
    // Read after push_frame, because the callee looks for the extra parameters relative to the new
    // stack pointer.
    uint32_t sp = low(ctx->gpr[1]);
    uint32_t ranks = slot(NP_RANKS), total = slot(NP_OUT, 0x10), sort_date = slot(NP_OUT, 0x18);
    const uint64_t past_eighth[] = {0, kRanks, sort_date, total};
    // Parameter n lies at sp + 48 + 8 * (n - 1), so the ninth goes to sp + 112 and the twelfth to
    // sp + 136, inside the 0x100-byte frame.
    for (uint32_t n = 9; n <= 12; n++)
        vm_write64(sp + kSaveArea + kSlot * (n - 1), past_eighth[n - 9]);
    uint64_t r = np(ctx, "sceNpScoreGetRankingByRange", {trans, kBoard, 1, ranks, 0, 0, 0, 0});
    pop_frame(ctx);
    // The board must hold at least one entry and the first one read must carry rank 1. The value
    // returned is still the rank the record call gave, not this one.
    bool ok = r == 0 && vm_read32(total) >= 1 && vm_read32(ranks + kRankAt) == 1;
    np(ctx, "sceNpScoreDestroyTransactionCtx", {trans});
    np(ctx, "sceNpScoreDestroyTitleCtx", {title_ctx});
    np(ctx, "sceNpScoreTerm", {});
    return ok ? rank : 0;
}

bool quick_match(PpuContext* ctx, const char* own) {
    uint32_t out = slot(NP_OUT), result = slot(NP_RESULT);
    uint32_t p2p = low(np(ctx, "socket", {2, kP2p, 0}));
    uint32_t address = slot(NP_OUT, 0xC0);
    for (uint32_t i = 0; i < 4; i++)
        vm_write32(address + 4 * i, 0);
    vm_write8(address, 16);
    vm_write8(address + 1, 2);
    vm_write32(address + 4, 0x7F000001);
    bool ok = np(ctx, "bind", {p2p, address}) == 0;
    ok = ok && np(ctx, "sceNpMatchingCreateCtx", {slot(NP_COMM_ID), kOpdNpCtxHandler, 0, out}) == 0;
    ok = ok && np(ctx, "sceNpMatchingQuickMatchGUI",
                  {1, slot(NP_COMM_ID), 0, kMembers, kQuickMatchSeconds, kOpdNpGuiHandler, 0}) == 0;
    // The low four bits of the sequence hold the latest event, so the wait stops once the end
    // event is in, or when the rounds run out.
    for (uint32_t i = 0; ok && i < kPumpRounds && (vm_read32(word(NPW_GUI_SEQUENCE)) & 0xF) != kGuiEnd; i++)
        pump(ctx);
    // Start, quick match and end, once each and in that order, make 0x859. A repeated event would
    // give 0x8559 and fail. This counts on the word being zero before the match.
    ok = ok && vm_read32(word(NPW_GUI_SEQUENCE)) == (kGuiStart << 8 | kQuickMatch << 4 | kGuiEnd) &&
         vm_read32(word(NPW_GUI_ERROR)) == 0;
    // The word is read as well as written: it must hold the buffer's size before the call.
    vm_write32(out, kResultMax);
    ok = ok && np(ctx, "sceNpMatchingGetResultGUI", {result, out, out + 4}) == 0 &&
         vm_read32(out + 4) == kQuickMatch;
    // The other member of the room.
    uint32_t peer = 0;
    uint32_t node = ok ? vm_read32(result + kMemberListAt) : 0;
    // A node's first word points to the next node, and its NP id follows at offset 4. The walk
    // stops at a null link or at the member count, whichever comes first.
    for (uint32_t i = 0; node && i < vm_read32(result + kMemberCountAt); i++, node = vm_read32(node)) {
        char id[17];
        read_guest_string(node + kMemberIdAt, id, sizeof id);
        // `peer` points into the result buffer, so that buffer must stay untouched until
        // round_trip has used it.
        if (std::strcmp(id, own) != 0) peer = node + kMemberIdAt;
    }
    char peer_id[17] = "";
    if (peer) read_guest_string(peer, peer_id, sizeof peer_id);
    uint32_t rtt = peer ? round_trip(ctx, p2p, peer) : 0;
    ok = ok && peer && rtt > 0;
    ok = ok && np(ctx, "sceNpMatchingLeaveRoom", {1, result + kRoomIdAt, out + 8}) == 0;
    // About 20 ms in which callbacks still due can run before the context goes.
    for (uint32_t i = 0; i < 4; i++)
        pump(ctx);
    np(ctx, "sceNpMatchingDestroyCtx", {1});
    np(ctx, "socketclose", {p2p});
    uint32_t rank = ok ? score_rank(ctx) : 0;
    char line[128];
    std::snprintf(line, sizeof line, "Lantern Clash: NP quick match with %s (rtt %u ms), score rank %u\n",
                  peer_id, rtt, rank);
    console_print(ctx, line);
    return ok && rank > 0;
}

// GET /lantern/news.txt from 127.0.0.1 at `port`, and "localhost" resolved.
bool fetch_news(PpuContext* ctx, uint32_t port, bool online) {
    uint32_t out = slot(NP_OUT), uri = slot(NP_OUT, 0x20);
    bool ok = np(ctx, "cellHttpInit", {0, 0}) == 0 && np(ctx, "cellHttpCreateClient", {out}) == 0;
    uint32_t client = vm_read32(out);
    const uint32_t record[6] = {
        text(0, "http"), text(1, "127.0.0.1"), text(2, "/lantern/news.txt"), 0, 0, port};
    for (uint32_t i = 0; i < 6; i++)
        vm_write32(uri + 4 * i, record[i]);
    ok = ok && np(ctx, "cellHttpCreateTransaction", {out + 4, client, text(3, "GET"), uri}) == 0;
    uint32_t trans = vm_read32(out + 4);
    // Kept apart from `ok`, since offline a refusal with kHttpOffline is the answer that passes.
    uint64_t sent = np(ctx, "cellHttpSendRequest", {trans, 0, 0, out + 8});
    uint32_t bytes = 0;
    if (sent == 0) {
        // `got` starts at 1 only to enter the loop. Reads of 1024, 476 and 0 leave `bytes` at
        // 1500, and the 0 ends it.
        for (uint32_t got = 1; got && bytes < kNewsMax; bytes += got) {
            // Cleared so that a call that stores no count reads as the end of the body.
            vm_write32(out + 12, 0);
            if (np(ctx, "cellHttpRecvResponse", {trans, slot(NP_NEWS, bytes), kNewsChunk, out + 12}) != 0)
                break;
            got = vm_read32(out + 12);
        }
    }
    np(ctx, "cellHttpGetStatusCode", {trans, out + 16});
    int32_t status = static_cast<int32_t>(vm_read32(out + 16));
    ok = ok && (online ? sent == 0 && status == 200 && bytes > 0 : sent == kHttpOffline);
    np(ctx, "cellHttpDestroyTransaction", {trans});
    np(ctx, "cellHttpDestroyClient", {client});
    np(ctx, "cellHttpEnd", {});
    // The answer is compared as four raw bytes in network order, so the host's byte order plays no
    // part.
    ok = ok && np(ctx, "cellNetResolverCreate", {out + 20}) == 0 &&
         np(ctx, "cellNetResolverStartAsynDNS", {vm_read32(out + 20), text(4, "localhost"), out + 24}) == 0 &&
         std::memcmp(vm_base + out + 24, "\x7F\x00\x00\x01", 4) == 0;
    np(ctx, "cellNetResolverDestroy", {vm_read32(out + 20)});
    char line[96];
    std::snprintf(line, sizeof line, "Lantern Clash: news %u bytes (status %d)\n", bytes, status);
    console_print(ctx, line);
    return ok;
}

} // namespace

// r3 1, r4 the event, r5 its error, r6 the argument.
void f_np_gui_handler(PpuContext* ctx) {
    uint32_t event = low(ctx->gpr[4]);
    vm_write32(word(NPW_GUI_EVENTS), vm_read32(word(NPW_GUI_EVENTS)) + 1);
    // Each event shifts the earlier ones up four bits: 8, then 0x85, then 0x859. The word holds
    // the last eight.
    vm_write32(word(NPW_GUI_SEQUENCE), vm_read32(word(NPW_GUI_SEQUENCE)) << 4 | (event & 0xF));
    if (event != kGuiStart && event != kGuiEnd) vm_write32(word(NPW_GUI_ERROR), low(ctx->gpr[5]));
    ctx->gpr[3] = 0;
}

void f_np_ctx_handler(PpuContext* ctx) {
    vm_write32(word(NPW_CTX_EVENTS), vm_read32(word(NPW_CTX_EVENTS)) + 1);
    ctx->gpr[3] = 0;
}

bool play_np_lobby(PpuContext* ctx, uint32_t argc, uint32_t argv) {
    uint32_t news_port = 0;
    for (uint32_t i = 1; i < argc; i++) {
        char arg[32];
        // The argv entries are 64 bits wide, with the guest address in the low half.
        read_guest_string(low(vm_read64(argv + 8 * i)), arg, sizeof arg);
        if (std::strncmp(arg, "news=", 5) == 0) news_port = static_cast<uint32_t>(std::atoi(arg + 5));
    }
    // The length is given because the text has a zero inside: nine characters, 0, 1 and the
    // literal's own closing zero make 12.
    write_guest_bytes(slot(NP_COMM_ID), "NPQX51827\0\x01", 12);
    uint32_t out = slot(NP_OUT);
    bool ok = np(ctx, "sceNpInit", {kPool, slot(NP_RESULT)}) == 0 &&
              np(ctx, "sceNpManagerGetStatus", {out}) == 0 && np(ctx, "sceNpGetOnlineId", {0, out + 16}) == 0;
    char own[17];
    // Copied out of guest memory because quick_match overwrites NP_OUT and still needs the name to
    // tell the other member from its own.
    read_guest_string(out + 16, own, sizeof own);
    bool online = vm_read32(out) == kNpStatusOnline;
    ok = ok && np(ctx, "cellNetCtlInit", {}) == 0;
    uint64_t state = np(ctx, "cellNetCtlGetState", {out + 8});
    // The network may be on while NP is not (no server): either answer is a consistent one.
    ok = ok && ((state == 0 && vm_read32(out + 8) == kNetCtlIpObtained) ||
                (state == kNetCtlOffline && vm_read32(out + 8) == 0));
    if (online) {
        // The call stands before `&& ok` so that the match runs even after an earlier check
        // failed; the news below does the same.
        ok = quick_match(ctx, own) && ok;
    } else {
        char line[64];
        std::snprintf(line, sizeof line, "Lantern Clash: NP offline as %s\n", own);
        console_print(ctx, line);
    }
    if (news_port) ok = fetch_news(ctx, news_port, state == 0) && ok;
    np(ctx, "cellNetCtlTerm", {});
    np(ctx, "sceNpTerm", {});
    return ok;
}

} // namespace title
