// sceNpMatching's context, GUI operations and results: each GUI call starts with event 8, sends
// its request through the NP client and ends, in a reply, push or deadline, with its own event
// and event 9.
#include <cstdio>
#include <cstring>

#include "libs/cellSysutil.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/np_matching.h"
#include "libs/sceNp.h"
#include "libs/sceNpMatching.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kContextId = 1;
// The default holds when the game names no room size, or one outside 1 to 15.
constexpr uint32_t kDefaultMembers = 2, kMembersMax = 15;
constexpr uint32_t kQuickTimeoutDefaultS = 300;
constexpr uint32_t kMsPerS = 1000;
constexpr uint32_t kRoomOptionsQuick = 0x0100;
constexpr uint32_t kWantedMax = 16;
// Two 32-bit words: the first match to list, then the most to list.
constexpr uint32_t kRangeBytes = 8;
constexpr uint32_t kAttrCreateOptionsId = 7, kAttrMembersId = 1;

// The state of the one context and its one GUI operation at a time. The room code reaches the same
// object through npm().
NpMatching g_m;

// Travels as the user value of a request, so a completion knows which call it answers. g_m.op does
// not hold these: gui_start is given NPM_EV_ numbers.
enum Op : uint32_t { OP_CREATE, OP_JOIN, OP_SEARCH_JOIN, OP_QUICK, OP_LIST, OP_QUICK_CREATE };

// Arguments not given stay 0. The list must fit SYSUTIL_CALL_ARGS; the longest one passed has five
// values. Handler 0 drops the event.
void queue(uint32_t handler, std::initializer_list<uint64_t> values) {
    if (!handler) return;
    uint64_t args[SYSUTIL_CALL_ARGS] = {};
    uint32_t i = 0;
    for (uint64_t v : values)
        args[i++] = v;
    cellSysutilQueueGuestCallbackArgs(handler, args);
}

void gui_event(uint32_t event, uint32_t error) {
    if (error || nphb_trace_on()) std::printf("[sceNpMatching] GUI event %d error 0x%08X\n", event, error);
    queue(g_m.gui_handler, {1, event, error, g_m.gui_arg});
}

bool context_ok(uint32_t ctx) {
    return ctx == kContextId && g_m.ctx;
}

// A missing or empty record keeps the id taken earlier. Callers run this before gui_start, which
// may have to connect with that id.
void take_comm_id(uint32_t at) {
    char text[NP_COMM_ID_TEXT];
    if (np_comm_id_text(at, text)) std::memcpy(g_m.comm_id, text, sizeof text);
}

// Opens a GUI operation, or returns an error before any state changes and before any event is
// queued. Once it returns 0 the operation is busy, and the caller must see to it that npm_gui_end
// runs, at once or from a completion, or later GUI calls keep getting NPM_E_BUSY.
uint32_t gui_start(uint32_t ctx, uint32_t op, uint32_t handler, uint32_t arg) {
    if (!context_ok(ctx)) return NPM_E_BAD_CTX;
    if (g_m.busy) return NPM_E_BUSY;
    if (!nphb_connected() && nphb_connect(g_m.comm_id) != 0) return NPM_E_SERVER;
    g_m.busy = true;
    g_m.gui_handler = handler;
    g_m.gui_arg = arg;
    // The previous operation's inputs are dropped here, so callers read conditions, attributes and
    // range after this function; read earlier, their counts would be lost.
    g_m.condition_count = g_m.attr_count = 0;
    g_m.quick_members = 0;
    g_m.waiting = false;
    g_m.list_start = g_m.list_max = 0;
    // A result of the previous operation that was not fetched is given up.
    g_m.gui_ready = false;
    g_m.op = op;
    gui_event(NPM_EV_GUI_START, 0);
    return 0;
}

// Takes the room size from number attribute 1 and the options from the low 16 bits of number
// attribute 7. A size of 8 is used, while 0 or 20 is ignored and leaves 2. When an id occurs
// twice, the later valid one counts.
uint32_t members_from(const NpAttr* attrs, uint32_t count, uint32_t* options) {
    uint32_t members = kDefaultMembers;
    *options = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (attrs[i].type != NP_ATTR_TYPE_NUMBER) continue;
        if (attrs[i].id == kAttrMembersId && attrs[i].number >= 1 && attrs[i].number <= kMembersMax)
            members = attrs[i].number;
        if (attrs[i].id == kAttrCreateOptionsId) *options = attrs[i].number & 0xFFFF;
    }
    return members;
}

// Payload: the size at 0, options at 3, block length at 5, the attribute block at 7, then four
// zero bytes. A 20-byte block makes 7 + 20 + 4 = 31 bytes. Callers take a return of 0 as not sent,
// in which case they end the operation themselves.
uint32_t send_create(const NpAttr* attrs, uint32_t count, uint32_t members, uint32_t options,
                     NphbCompletionFn done, uint64_t user) {
    uint8_t payload[7 + NPHB_ATTR_BLOCK_MAX + 4] = {};
    uint32_t block = np_attrs_to_block(attrs, count, payload + 7);
    payload[0] = static_cast<uint8_t>(members);
    nphb_put16(payload + 3, static_cast<uint16_t>(options));
    nphb_put16(payload + 5, static_cast<uint16_t>(block));
    return nphb_request(NPHB_ROOM_CREATE, payload, 7 + block + 4, done, user);
}

// Declared ahead because send_join names it as its completion.
void on_join(const NphbFrame* f, uint64_t user);
uint32_t send_join(uint64_t room, uint64_t user);

// The 8-byte room id is followed by two bytes left zero.
uint32_t send_join(uint64_t room, uint64_t user) {
    uint8_t payload[10] = {};
    nphb_put64(payload, room);
    return nphb_request(NPHB_ROOM_JOIN, payload, sizeof payload, on_join, user);
}

// Completion of a create, whether asked for by the game or made by quick_create; the user value
// tells them apart and picks the event and the fallback error. A ROOM_INFO that can't be read
// falls through to the error paths.
void on_create(const NphbFrame* f, uint64_t user) {
    bool quick = user == OP_QUICK_CREATE;
    uint32_t event = quick ? NPM_EV_QUICK_MATCH : NPM_EV_CREATE;
    uint32_t fallback = quick ? NPM_E_QUICK_MATCH : NPM_E_CREATE;
    if (f->type == NPHB_ROOM_INFO && npm_room_from_record(f->payload, f->length)) {
        if (!quick) {
            NpResult r = npm_join_result(false);
            return npm_gui_end(event, 0, &r);
        }
        // A quick match does not end with its room made. The operation stays busy until npm_push
        // sees a member join, npm_poll_hook passes the deadline, or the game leaves the room.
        g_m.waiting = true;
        uint64_t now = nphb_now_ms();
        // The deadline is compared first because the unsigned difference would wrap once it has
        // passed. With 9500 ms left, 9 is printed.
        std::printf(
            "[sceNpMatching] quick match: waiting in room %llu for a player (%d s)\n",
            static_cast<unsigned long long>(g_m.room.id),
            static_cast<int>(g_m.quick_deadline_ms > now ? (g_m.quick_deadline_ms - now) / kMsPerS : 0));
        return;
    }
    // Handled before npm_server_error, which would turn frame type 0 into the fallback.
    if (f->type == 0) return npm_gui_end(event, NPM_E_SERVER, nullptr);
    npm_gui_end(event, npm_server_error(f, fallback), nullptr);
}

// Completion of a join from any of the three calls that can lead to one. Just the search join's
// result carries the room's attributes.
void on_join(const NphbFrame* f, uint64_t user) {
    uint32_t event = user == OP_QUICK         ? NPM_EV_QUICK_MATCH
                     : user == OP_SEARCH_JOIN ? NPM_EV_SEARCH_JOIN
                                              : NPM_EV_JOIN;
    if (f->type == NPHB_ROOM_INFO && npm_room_from_record(f->payload, f->length)) {
        NpResult r = npm_join_result(user == OP_SEARCH_JOIN);
        return npm_gui_end(event, 0, &r);
    }
    // Quick match and search join report one error each, whatever the cause; a plain join tells a
    // server failure from a refused room.
    if (user == OP_QUICK) return npm_gui_end(event, NPM_E_QUICK_MATCH, nullptr);
    if (user == OP_SEARCH_JOIN) return npm_gui_end(event, NPM_E_NO_ROOM, nullptr);
    if (f->type == 0) return npm_gui_end(event, NPM_E_SERVER, nullptr);
    npm_gui_end(event, npm_server_error(f, NPM_E_ROOM_GONE), nullptr);
}

// The view points into the caller's attrs, so it holds until that buffer is filled for the next
// entry.
NpRoomView view_of(const NphbListEntry& e, NpAttr* attrs, uint32_t* count) {
    *count = np_attrs_from_block(e.attrs, e.attrs_length, attrs, NP_ATTRS_MAX);
    return {e.members, e.max_members, e.flags, attrs, *count};
}

// Runs when no listed room fits a quick match. Each equality condition on an attribute that is not
// a number becomes an attribute of the new room, so the room carries the values that were searched
// for. Number conditions and other comparisons are left out.
void quick_create() {
    NpAttr attrs[NP_ATTRS_MAX];
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_m.condition_count && n < NP_ATTRS_MAX; i++) {
        const NpCondition& c = g_m.conditions[i];
        if (c.op != NP_EQ || c.target_type == NP_ATTR_TYPE_NUMBER) continue;
        attrs[n] = c.value;
        // The copied value may carry another type and id, so both are set from the condition's
        // target.
        attrs[n].type = c.target_type;
        attrs[n].id = c.target_id;
        n++;
    }
    uint32_t members =
        g_m.quick_members >= 1 && g_m.quick_members <= kMembersMax ? g_m.quick_members : kDefaultMembers;
    if (!send_create(attrs, n, members, kRoomOptionsQuick, on_create, OP_QUICK_CREATE))
        npm_gui_end(NPM_EV_QUICK_MATCH, NPM_E_QUICK_MATCH, nullptr);
}

// Completion of the one listing behind search join, quick match and room list. Anything but a
// readable list counts as no rooms: the room list then ends without error and empty, the search
// join ends with NPM_E_NO_ROOM, and the quick match makes its own room.
void on_list(const NphbFrame* f, uint64_t user) {
    static NphbListEntry entries[NPHB_ROOM_LIST_MAX];
    uint32_t count = 0;
    if (f->type == NPHB_ROOM_LIST_RESULT && f->length >= 4 && nphb_be16(f->payload + 2))
        count = nphb_list_read(f->payload, f->length, nphb_server_caps(), entries, NPHB_ROOM_LIST_MAX);
    // Stored before matching, so sceNpMatchingGetRoomInfoNoLimit can answer for rooms the
    // conditions rule out as well.
    for (uint32_t i = 0; i < count; i++)
        npm_cache_store(entries[i]);
    static NpAttr attrs[NP_ATTRS_MAX];
    if (user == OP_LIST) {
        bool pick[NPHB_ROOM_LIST_MAX] = {};
        uint32_t matched = 0, listed = 0;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t n;
            NpRoomView v = view_of(entries[i], attrs, &n);
            if (!np_room_matches(v, g_m.conditions, g_m.condition_count)) continue;
            matched++;
            // Matches are counted from 1. With start 3, max 2 and six matches, the first two are
            // skipped, the third and fourth are listed, and the last two just raise matched to 6.
            // Start 0 acts like 1, and max 0 sets no limit.
            if (matched < g_m.list_start) continue;
            if (g_m.list_max && listed >= g_m.list_max) continue;
            pick[i] = true;
            listed++;
        }
        std::printf("[sceNpMatching] room list: %u of %d room(s) match, %u listed from %u\n", matched,
                    static_cast<int>(count), listed, g_m.list_start);
        NpResult r = npm_room_list_result(g_m.list_start, listed, matched, entries, pick, count);
        return npm_gui_end(NPM_EV_ROOM_LIST, 0, &r);
    }
    bool quick = user == OP_QUICK;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t n;
        NpRoomView v = view_of(entries[i], attrs, &n);
        if (!np_room_matches(v, g_m.conditions, g_m.condition_count)) continue;
        std::printf("[sceNpMatching] %s: joining room %llu (%s, %u/%u)\n",
                    quick ? "quick match" : "search join",
                    static_cast<unsigned long long>(entries[i].room_id), entries[i].owner_online_id,
                    entries[i].members, entries[i].max_members);
        // The first match is the one tried. If it can't be asked for, or on_join gets a refusal,
        // the operation ends without trying the next.
        if (!send_join(entries[i].room_id, user))
            npm_gui_end(quick ? NPM_EV_QUICK_MATCH : NPM_EV_SEARCH_JOIN,
                        quick ? NPM_E_QUICK_MATCH : NPM_E_NO_ROOM, nullptr);
        return;
    }
    // The operation stays open here and ends through on_create or its waiting room.
    if (quick) return quick_create();
    std::printf("[sceNpMatching] search join: no room of %d matches\n", static_cast<int>(count));
    npm_gui_end(NPM_EV_SEARCH_JOIN, NPM_E_NO_ROOM, nullptr);
}

void log_conditions(const char* what) {
    std::printf("[sceNpMatching] %s: %d condition(s)\n", what, static_cast<int>(g_m.condition_count));
    for (uint32_t i = 0; i < g_m.condition_count; i++) {
        const NpCondition& c = g_m.conditions[i];
        std::printf("[sceNpMatching]   attr type %u id %u op %d comp_type %d vs %s%u\n", c.target_type,
                    c.target_id, static_cast<int>(c.op), static_cast<int>(c.comp_type),
                    c.value.binary() ? "bin " : "", c.value.binary() ? c.value.length : c.value.number);
    }
}

// The shared start of search join, quick match and room list: one ROOM_LIST.
uint64_t list_request(uint32_t op, uint32_t event, uint32_t unsent_error) {
    // Joining replaces the current room, so it is left first; a plain listing keeps the player
    // where they are.
    if (op != OP_LIST) npm_leave_room(true);
    // The last byte is NPHB_ROOM_LIST_MAX, the same bound as on_list's array. It must fit one
    // byte, or the braces would not compile.
    static const uint8_t kHundred[4] = {0, 0, 0, NPHB_ROOM_LIST_MAX};
    // The game's call returns 0 even when nothing was sent; it learns of the failure from the GUI
    // event.
    if (!nphb_request(NPHB_ROOM_LIST, kHundred, sizeof kHundred, on_list, op))
        npm_gui_end(event, unsent_error, nullptr);
    return 0;
}

// Shared by both result calls. With buffer 0 just the needed size is written; with a buffer, the
// word at size_at must hold its capacity, and 100 for a result of 200 bytes fails. A size query
// also returns 0, so copied is what tells the caller that the result was delivered and may be
// released.
uint64_t copy_result(const NpResult& r, uint32_t buffer, uint32_t size_at, bool* copied) {
    *copied = false;
    if (!buffer) {
        hle_store_be32(size_at, r.size());
        return 0;
    }
    if (vm_read32(size_at) < r.size()) return NPM_E_SMALL;
    if (!r.copy_to(buffer)) return NPM_E_SMALL;
    hle_store_be32(size_at, r.size());
    *copied = true;
    return 0;
}

} // namespace

NpMatching& npm() {
    return g_m;
}

// The object is destroyed and built again in place, so its address, handed out by npm(), stays the
// same while the fields return to their initial values.
void npm_reset() {
    g_m.~NpMatching();
    new (&g_m) NpMatching();
    nphb_set_push_handler(nullptr);
    nphb_set_poll_hook(nullptr);
}

// Closes the GUI operation. The result is stored before the events are queued, so a handler that
// calls sceNpMatchingGetResultGUI finds it. The caller's result is moved from and must not be used
// again; null stores an empty one, which still counts as ready.
void npm_gui_end(uint32_t event, uint32_t error, NpResult* result) {
    g_m.gui_result = result ? std::move(*result) : NpResult{};
    g_m.gui_event = event;
    g_m.gui_ready = true;
    gui_event(event, error);
    gui_event(NPM_EV_GUI_END, 0);
    g_m.busy = false;
    g_m.op = 0;
    g_m.waiting = false;
}

// Stores a result under its request id, then queues the event for the context handler. The ring
// overwrites its oldest slot, so a result left unfetched is lost after NP_RESULT_RING newer ones.
// A null result stores nothing, and the event carries the whole answer.
void npm_context_event(uint32_t request_id, uint32_t event, uint32_t error, NpResult* result) {
    if (result) {
        NpStored& s = g_m.ring[g_m.sequence++ % NP_RESULT_RING];
        s.request_id = request_id;
        s.event = event;
        s.result = std::move(*result);
    }
    if (error || nphb_trace_on())
        std::printf("[sceNpMatching] event %d req %u error 0x%08X\n", event, request_id, error);
    queue(g_m.handler, {1, request_id, event, error, g_m.arg});
}

// The error code is the first big-endian word of an NPHB_ERROR frame. Other frames, short ones and
// unknown codes give the fallback, so a caller passing 0 gets no error for a plain
// acknowledgement.
uint32_t npm_server_error(const NphbFrame* f, uint32_t fallback) {
    if (f->type != NPHB_ERROR || f->length < 4) return fallback;
    switch (nphb_be32(f->payload)) {
    case 2:
        return NPM_E_ROOM_GONE;
    case 3:
        return NPM_E_ROOM_ERROR;
    case 4:
        return NPM_E_FULL;
    case 5:
        return NPM_E_ROOM_GONE;
    default:
        return fallback;
    }
}

// r3 is not read here: the communication id comes from the GUI calls. A second context is refused
// until the first is destroyed.
uint64_t sceNpMatchingCreateCtx(HLE_ARGS) {
    uint32_t handler = hle_u32(r4), arg = hle_u32(r5), at = hle_u32(r6);
    std::printf("[sceNpMatching] CreateCtx(handler=0x%08X)\n", handler);
    if (!hle_record_ok(at, 4)) return NPM_E_NULL;
    if (g_m.ctx) return NPM_E_CTX_EXISTS;
    g_m.ctx = true;
    g_m.handler = handler;
    g_m.arg = arg;
    // From here on, room pushes and the quick match deadline are handled whenever the NP client
    // calls back.
    nphb_set_push_handler(npm_push);
    nphb_set_poll_hook(npm_poll_hook);
    hle_store_be32(at, kContextId);
    return 0;
}

uint64_t sceNpMatchingDestroyCtx(HLE_ARGS) {
    std::printf("[sceNpMatching] DestroyCtx(%u)\n", hle_u32(r3));
    if (!context_ok(hle_u32(r3))) return NPM_E_BAD_CTX;
    npm_leave_room(true);
    g_m.ctx = false;
    // With handler 0, queue drops later context events.
    g_m.handler = g_m.arg = 0;
    g_m.busy = false;
    g_m.op = 0;
    return 0;
}

uint64_t sceNpMatchingCreateRoomGUI(HLE_ARGS) {
    take_comm_id(hle_u32(r4));
    if (uint32_t e = gui_start(hle_u32(r3), NPM_EV_CREATE, hle_u32(r6), hle_u32(r7))) {
        std::printf("[sceNpMatching] CreateRoomGUI -> 0x%08X\n", e);
        return e;
    }
    // Has to follow gui_start, which sets attr_count to 0.
    g_m.attr_count = np_read_attrs(hle_u32(r5), g_m.attrs, NP_ATTRS_MAX);
    npm_log_attrs("CreateRoomGUI", g_m.attrs, g_m.attr_count);
    uint32_t options;
    uint32_t members = members_from(g_m.attrs, g_m.attr_count, &options);
    // Also takes the old members out of the peer table; npm_room_from_record would replace the
    // room without doing so.
    npm_leave_room(true);
    if (!send_create(g_m.attrs, g_m.attr_count, members, options, on_create, OP_CREATE))
        npm_gui_end(NPM_EV_CREATE, NPM_E_SERVER, nullptr);
    return 0;
}

// Takes no communication id, so gui_start connects, if it must, with the one from an earlier call.
uint64_t sceNpMatchingJoinRoomGUI(HLE_ARGS) {
    if (uint32_t e = gui_start(hle_u32(r3), NPM_EV_JOIN, hle_u32(r5), hle_u32(r6))) return e;
    uint64_t room = npm_room_id_at(hle_u32(r4));
    std::printf("[sceNpMatching] JoinRoomGUI(room %llu)\n", static_cast<unsigned long long>(room));
    npm_leave_room(true);
    // Room id 0 means the record did not hold one. Either way the old room has already been left.
    if (!room || !send_join(room, OP_JOIN)) npm_gui_end(NPM_EV_JOIN, NPM_E_ROOM_GONE, nullptr);
    return 0;
}

uint64_t sceNpMatchingSearchJoinRoomGUI(HLE_ARGS) {
    take_comm_id(hle_u32(r4));
    if (uint32_t e = gui_start(hle_u32(r3), NPM_EV_SEARCH_JOIN, hle_u32(r7), hle_u32(r8))) return e;
    g_m.condition_count = np_read_conditions(hle_u32(r5), g_m.conditions, NP_CONDITIONS_MAX);
    g_m.attr_count = np_read_attrs(hle_u32(r6), g_m.attrs, NP_ATTRS_MAX);
    log_conditions("SearchJoinRoomGUI");
    return list_request(OP_SEARCH_JOIN, NPM_EV_SEARCH_JOIN, NPM_E_NO_ROOM);
}

uint64_t sceNpMatchingQuickMatchGUI(HLE_ARGS) {
    take_comm_id(hle_u32(r4));
    if (uint32_t e = gui_start(hle_u32(r3), NPM_EV_QUICK_MATCH, hle_u32(r8), hle_u32(r9))) return e;
    g_m.condition_count = np_read_conditions(hle_u32(r5), g_m.conditions, NP_CONDITIONS_MAX);
    g_m.quick_members = hle_u32(r6);
    int32_t timeout = static_cast<int32_t>(hle_u32(r7));
    log_conditions("QuickMatchGUI");
    std::printf("[sceNpMatching] QuickMatchGUI(available_num=%d, timeout=%d s)\n",
                static_cast<int>(g_m.quick_members), timeout);
    // A timeout below 1, negative ones included, becomes 300 s, which is 300000 ms. The product is
    // 64-bit because 5000000 s would overflow 32 bits. The deadline is set before the request, as
    // on_create and npm_poll_hook read it.
    g_m.quick_deadline_ms =
        nphb_now_ms() +
        uint64_t{timeout < 1 ? kQuickTimeoutDefaultS : static_cast<uint32_t>(timeout)} * kMsPerS;
    return list_request(OP_QUICK, NPM_EV_QUICK_MATCH, NPM_E_QUICK_MATCH);
}

uint64_t sceNpMatchingGetRoomListLimitGUI(HLE_ARGS) {
    take_comm_id(hle_u32(r4));
    if (uint32_t e = gui_start(hle_u32(r3), NPM_EV_ROOM_LIST, hle_u32(r8), hle_u32(r9))) return e;
    uint32_t range = hle_u32(r5);
    // Without a usable range, start and max stay 0 from gui_start, which lists each match.
    if (hle_record_ok(range, kRangeBytes)) {
        g_m.list_start = vm_read32(range);
        g_m.list_max = vm_read32(range + 4);
    }
    g_m.condition_count = np_read_conditions(hle_u32(r6), g_m.conditions, NP_CONDITIONS_MAX);
    // Read for the log line; the result holds the attributes of a room whether asked for or not.
    NpAttr wanted[kWantedMax];
    uint32_t n = np_read_attrs(hle_u32(r7), wanted, kWantedMax);
    log_conditions("GetRoomListLimitGUI");
    std::printf("[sceNpMatching] GetRoomListLimitGUI(start=%u max=%u, %d attr(s) wanted:", g_m.list_start,
                g_m.list_max, static_cast<int>(n));
    for (uint32_t i = 0; i < n; i++)
        std::printf(" %u/%u", wanted[i].type, wanted[i].id);
    std::printf(")\n");
    return list_request(OP_LIST, NPM_EV_ROOM_LIST, NPM_E_SERVER);
}

// Checks the context and busy itself instead of calling gui_start, so no server connection is
// needed. The start event and both closing ones are queued within this call.
uint64_t sceNpMatchingSendInvitationGUI(HLE_ARGS) {
    std::printf("[sceNpMatching] SendInvitationGUI: no friends list here -> CANCELED\n");
    if (!context_ok(hle_u32(r3))) return NPM_E_BAD_CTX;
    if (g_m.busy) return NPM_E_BUSY;
    g_m.busy = true;
    gui_event(NPM_EV_GUI_START, 0);
    npm_gui_end(NPM_EV_INVITE, NPM_E_CANCELED, nullptr);
    return 0;
}

uint64_t sceNpMatchingAcceptInvitationGUI(HLE_ARGS) {
    std::printf("[sceNpMatching] AcceptInvitationGUI: no invitations here -> CANCELED\n");
    // gui_start may connect first, so this can also return NPM_E_SERVER.
    if (uint32_t e = gui_start(hle_u32(r3), NPM_EV_ACCEPT, hle_u32(r6), hle_u32(r7))) return e;
    npm_gui_end(NPM_EV_ACCEPT, NPM_E_CANCELED, nullptr);
    return 0;
}

// The event number is written on a size query too. The first real copy uses the result up, and the
// next call gets NPM_E_NO_RESULT. After a failed operation an empty result is ready, so the event
// can still be read.
uint64_t sceNpMatchingGetResultGUI(HLE_ARGS) {
    uint32_t buffer = hle_u32(r3), size_at = hle_u32(r4), event_at = hle_u32(r5);
    if (!hle_record_ok(size_at, 4)) return NPM_E_NULL;
    if (!g_m.gui_ready) return NPM_E_NO_RESULT;
    if (hle_record_ok(event_at, 4)) hle_store_be32(event_at, g_m.gui_event);
    bool copied;
    uint64_t r = copy_result(g_m.gui_result, buffer, size_at, &copied);
    if (!copied) return r;
    g_m.gui_ready = false;
    if (nphb_trace_on())
        std::printf("[sceNpMatching] GetResultGUI -> event %d, %u bytes\n", g_m.gui_event,
                    g_m.gui_result.size());
    return 0;
}

uint64_t sceNpMatchingGetResult(HLE_ARGS) {
    uint32_t request = hle_u32(r4), buffer = hle_u32(r5), size_at = hle_u32(r6), event_at = hle_u32(r7);
    if (!context_ok(hle_u32(r3))) return NPM_E_BAD_CTX;
    if (!hle_record_ok(size_at, 4)) return NPM_E_NULL;
    NpStored* s = nullptr;
    // Request 0 finds nothing, which keeps cleared slots from matching.
    for (NpStored& e : g_m.ring)
        if (request && e.request_id == request) s = &e;
    if (!s) return NPM_E_NO_RESULT;
    if (hle_record_ok(event_at, 4)) hle_store_be32(event_at, s->event);
    bool copied;
    uint64_t r = copy_result(s->result, buffer, size_at, &copied);
    if (!copied) return r;
    if (nphb_trace_on())
        std::printf("[sceNpMatching] GetResult(req %u) -> event %d, %u bytes\n", request, s->event,
                    s->result.size());
    *s = {};
    return 0;
}
