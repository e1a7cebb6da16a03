// sceNpMatching's room: the current room from the server's records, its members in the NP
// client's peer table, the pushes that change it, the requests that name it, and the results
// built from it.
#include <cstdio>
#include <cstring>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/np_matching.h"
#include "libs/sceNpMatching.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr char kRoomMagic[4] = {'Q', 'V', 'R', 'A'};
constexpr char kLobbyId[] = "QVRA-LOBBY";
// A node holds the link to the next at 0, the NP id at 4, the name 36 bytes further at 40, and the
// owner word in its last four bytes.
constexpr uint32_t kMemberNodeBytes = 224, kMemberNpIdAt = 4, kMemberNameAt = 40, kMemberOwnerAt = 220;
// Offsets within a status record: the head of the member list, then the member count.
constexpr uint32_t kStatusMembersAt = 36, kStatusCountAt = 40;
// Link at 0, room id record at 4, pointer to the attribute list in the last four bytes.
constexpr uint32_t kRoomNodeBytes = 44, kRoomNodeAttrsAt = 40;
// The search join's four extra bytes hold the pointer to the attribute list, at offset 92.
constexpr uint32_t kJoinBytes = 92, kSearchJoinBytes = 96;
constexpr uint32_t kRequestStatusBytes = 56;
constexpr uint32_t kListResultBytes = 52;
constexpr uint32_t kNodeAlign = 8, kAttrAlign = 4;
constexpr uint32_t kAttrLogBytes = 32;
// Bit 0 of the room flags, changed by sceNpMatchingSetRoomSearchFlag and shown to the game as
// reserved attribute 7.
constexpr uint32_t kHidden = 1;
constexpr uint32_t kRoomWantedMax = 16;
constexpr uint32_t kCallChainMax = 8;
constexpr uint32_t kLrSaveAt = 16; // the 64-bit ABI's LR save word above each back chain

// "lr=0x%x" and up to eight return addresses from the calling guest thread's back chain.
void log_call_chain(const char* what) {
    const PpuContext* ctx = ppu_current_context();
    if (!ctx) return;
    std::printf("[sceNpMatching] %s from lr=0x%x", what, static_cast<uint32_t>(ctx->lr));
    uint32_t frame = static_cast<uint32_t>(ctx->gpr[1]);
    for (uint32_t i = 0; i < kCallChainMax && frame && vm_in_guest_space(frame, 8); i++) {
        uint32_t next = static_cast<uint32_t>(vm_read64(frame));
        // The stack grows down, so each caller's frame must lie higher. Stopping otherwise ends
        // the walk on a damaged or circular chain. From frame 0x1000 with back chain 0x1080, the
        // return address is read at 0x1090.
        if (next <= frame || !vm_in_guest_space(next + kLrSaveAt, 8)) break;
        std::printf(" 0x%x", static_cast<uint32_t>(vm_read64(next + kLrSaveAt)));
        frame = next;
    }
    std::printf("\n");
}

NpMatching& m() {
    return npm();
}

void ip_text(uint32_t ip_be, char (&out)[16]) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip_be);
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// The form in which the game holds a room id: four magic bytes, then the id. npm_room_id_at reads
// it back.
void room_id_record(NpResult& r, uint32_t at, uint64_t id) {
    r.put_bytes(at, kRoomMagic, sizeof kRoomMagic);
    r.put64(at + 4, id);
}

// The member nodes of the current room, linked from `head_at`.
void member_nodes(NpResult& r, uint32_t head_at) {
    // The head word comes first; after that the link is the start of the node just written, since
    // a node's first word points to the next. Positions are offsets because the guest address is
    // not known until copy_to.
    uint32_t link = head_at;
    for (uint32_t i = 0; i < m().room.member_count; i++) {
        const NpMember& mem = m().room.members[i];
        uint32_t node = r.place(kMemberNodeBytes, kNodeAlign);
        r.point(link, node);
        // The id may fill its field without a zero byte, so its length is bounded.
        uint32_t n = static_cast<uint32_t>(strnlen(mem.online_id, NPHB_ONLINE_ID_BYTES));
        r.put_bytes(node + kMemberNpIdAt, mem.online_id, n);
        r.put_bytes(node + kMemberNameAt, mem.online_id, n);
        r.put32(node + kMemberOwnerAt, mem.owner ? 1 : 0);
        link = node;
    }
    // An empty room gets a null head.
    if (!m().room.member_count) r.put32(head_at, 0);
}

// The caller must have placed the record already, and fills the member list with a separate call
// to member_nodes.
void room_status(NpResult& r, uint32_t at) {
    room_id_record(r, at, m().room.id);
    r.put32(at + kStatusCountAt, m().room.member_count);
}

// A room's attributes, then the seven numbers the client supplies; the first node's offset.
uint32_t attr_list(NpResult& r, const NpAttr* attrs, uint32_t count, uint32_t members, uint32_t max_members,
                   uint32_t flags) {
    NpAttr all[NP_ATTRS_MAX + NP_RESERVED_ID_MAX];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++)
        all[n++] = attrs[i];
    // Index 0 is attribute id 1. A visible room with 3 of 8 members gives 8, 0, 3, 3, 0, 0, 0.
    uint32_t reserved[NP_RESERVED_ID_MAX] = {max_members, 0, members, members, 0, 0, flags & kHidden};
    for (uint32_t id = 1; id <= NP_RESERVED_ID_MAX; id++) {
        all[n] = {};
        all[n].type = NP_ATTR_TYPE_NUMBER;
        all[n].id = static_cast<uint8_t>(id);
        all[n++].number = reserved[id - 1];
    }
    // Offset 0 stands for no node yet. That works because callers place their header or room node
    // first, so no attribute node can start at 0.
    uint32_t first = 0, link = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t node = r.place(NP_ATTR_NODE_BYTES, kAttrAlign);
        if (link)
            r.point(link, node);
        else
            first = node;
        r.put32(node + 4, all[i].type);
        r.put32(node + 8, all[i].id);
        if (all[i].binary()) {
            // An empty value still gets one byte, so its pointer has a place of its own.
            uint32_t data = r.place(all[i].length ? all[i].length : 1, kAttrAlign);
            r.put_bytes(data, all[i].data, all[i].length);
            r.point(node + 12, data);
            r.put32(node + 16, all[i].length);
        } else {
            // Offset 12 holds either the number itself or, for binary data, the pointer, with the
            // length behind it at 16.
            r.put32(node + 12, all[i].number);
        }
        link = node;
    }
    return first;
}

// The node is placed before its attributes, which makes it the start of the result in
// npm_room_info_result. Its link word is left to the caller.
uint32_t room_node(NpResult& r, uint64_t id, uint32_t members, uint32_t max_members, uint32_t flags,
                   const NpAttr* attrs, uint32_t count) {
    uint32_t node = r.place(kRoomNodeBytes, kNodeAlign);
    room_id_record(r, node + 4, id);
    uint32_t list = attr_list(r, attrs, count, members, max_members, flags);
    r.point(node + kRoomNodeAttrsAt, list);
    return node;
}

// Must run before npm_clear_room, which empties the member list this walks.
void peers_remove() {
    for (uint32_t i = 0; i < m().room.member_count; i++)
        nphb_peer_remove(m().room.members[i].user_id);
}

void log_room() {
    const NpRoom& room = m().room;
    std::printf("[sceNpMatching] in room %llu as member %u (owner %u, %d/%u):",
                static_cast<unsigned long long>(room.id), room.own, room.owner,
                static_cast<int>(room.member_count), room.max_members);
    for (uint32_t i = 0; i < room.member_count; i++) {
        char ip[16];
        ip_text(room.members[i].ip_be, ip);
        std::printf(" %s@%s:%u%s", room.members[i].online_id, ip, room.members[i].port,
                    room.members[i].owner ? "(owner)" : "");
    }
    std::printf("\n");
}

NpMember member_of(const NphbMember& w) {
    NpMember out{};
    out.member_id = w.member_id;
    out.user_id = w.user_id;
    std::memcpy(out.online_id, w.online_id, sizeof out.online_id);
    out.ip_be = w.ip_be;
    out.port = w.port;
    out.owner = w.owner != 0;
    return out;
}

// Room pushes begin with the 8-byte room id. One for a room already left, or arriving while in
// none, is dropped, so it can't change the current room.
bool names_current(const NphbFrame* f) {
    return m().room.in_room && f->length >= 8 && nphb_be64(f->payload) == m().room.id;
}

// Ends a quick match that was waiting in its own room; npm_gui_end clears waiting, so the deadline
// no longer applies.
void quick_match_joined() {
    NpResult r = npm_join_result(false);
    npm_gui_end(NPM_EV_QUICK_MATCH, 0, &r);
}

// Replies of the room requests: the request id and the event in the user value.
uint64_t request_user(uint32_t request, uint32_t event) {
    // Request 5 with event 0x21 gives 0x0000000500000021. The completions split it the same way.
    return uint64_t{request} << 32 | event;
}

// The local room goes whatever the server answered; an error just reaches the game with the event.
void on_leave(const NphbFrame* f, uint64_t user) {
    uint32_t request = static_cast<uint32_t>(user >> 32);
    // Built before the room is cleared, so the game still gets the room's id and members.
    NpResult r = npm_room_status_result();
    peers_remove();
    npm_clear_room();
    uint32_t error = f->type == 0 ? NPM_E_SERVER : npm_server_error(f, 0);
    npm_context_event(request, NPM_EV_JOIN, error, &r);
}

void on_ack(const NphbFrame* f, uint64_t user) {
    uint32_t request = static_cast<uint32_t>(user >> 32), event = static_cast<uint32_t>(user);
    // Unknown server codes become NPM_E_FULL. No result is stored, so the event alone tells the
    // outcome.
    uint32_t error = f->type == NPHB_ACK ? 0 : f->type == 0 ? NPM_E_SERVER : npm_server_error(f, NPM_E_FULL);
    npm_context_event(request, event, error, nullptr);
}

// The checks of a request that names a room; 0 and a fresh request id written when it may go on.
uint32_t request_start(uint32_t ctx, uint32_t room_record, bool needs_room, uint32_t id_at,
                       uint32_t* request) {
    // The order decides the error: a bad context is reported before a wrong room. No request id is
    // used up or written when either test fails.
    if (ctx != 1 || !m().ctx) return NPM_E_BAD_CTX;
    if (needs_room && (!m().room.in_room || npm_room_id_at(room_record) != m().room.id))
        return NPM_E_NOT_IN_ROOM;
    *request = m().next_request++;
    if (hle_record_ok(id_at, 4)) hle_store_be32(id_at, *request);
    return 0;
}

// Payload: room id, kind at 8, length at 9, data at 11, so four bytes of flags make 15. Kind 0
// carries the attribute block and kind 2 the flags, as in the NPHB_ROOM_DATA push. The length may
// be at most NPHB_ATTR_BLOCK_MAX.
uint32_t send_set_data(uint8_t kind, const uint8_t* data, uint32_t length, uint32_t request, uint32_t event) {
    uint8_t payload[11 + NPHB_ATTR_BLOCK_MAX];
    nphb_put64(payload, m().room.id);
    payload[8] = kind;
    nphb_put16(payload + 9, static_cast<uint16_t>(length));
    std::memcpy(payload + 11, data, length);
    return nphb_request(NPHB_ROOM_SET_DATA, payload, 11 + length, on_ack, request_user(request, event));
}

} // namespace

const NpRoom& npm_room() {
    return m().room;
}

// The comparison stops at the field's size, since an id may lack its zero byte. The pointer is
// into the member array, and a member leaving shifts the entries, so it must not be kept.
const NpMember* npm_member_by_online_id(const char* online_id) {
    const NpMember* found = nullptr;
    for (uint32_t i = 0; i < m().room.member_count; i++)
        if (std::strncmp(m().room.members[i].online_id, online_id, NPHB_ONLINE_ID_BYTES) == 0)
            found = &m().room.members[i];
    return found;
}

// Returns 0 for an unusable address or a record without the magic, so callers treat id 0 as no
// room.
uint64_t npm_room_id_at(uint32_t record) {
    if (!hle_record_ok(record, NP_ROOM_ID_BYTES) ||
        std::memcmp(vm_base + record, kRoomMagic, sizeof kRoomMagic) != 0)
        return 0;
    return nphb_be64(vm_base + record + 4);
}

void npm_log_attrs(const char* what, const NpAttr* attrs, uint32_t count) {
    std::printf("[sceNpMatching] %s: %d attribute(s)\n", what, static_cast<int>(count));
    for (uint32_t i = 0; i < count; i++) {
        if (!attrs[i].binary()) {
            std::printf("[sceNpMatching]   type %u id %u num %u\n", attrs[i].type, attrs[i].id,
                        attrs[i].number);
            continue;
        }
        std::printf("[sceNpMatching]   type %u id %u bin[%u]:", attrs[i].type, attrs[i].id, attrs[i].length);
        // Long binary values are cut to 32 bytes in the log and marked with dots.
        for (uint32_t k = 0; k < attrs[i].length && k < kAttrLogBytes; k++)
            std::printf(" %02x", attrs[i].data[k]);
        std::printf("%s\n", attrs[i].length > kAttrLogBytes ? " ..." : "");
    }
}

// Changes local state alone: no request is sent, and the peer table keeps its entries, so
// peers_remove has to come first.
void npm_clear_room() {
    m().room = NpRoom{};
}

bool npm_room_from_record(const uint8_t* payload, uint32_t length) {
    static NphbRoom wire;
    // An unreadable record returns false before the current room is touched.
    if (!nphb_room_read(payload, length, &wire)) return false;
    // The members of a former room are not taken out of the peer table here. The calls that create
    // or join leave the old room before they send, so there should be none by now.
    npm_clear_room();
    NpRoom& room = m().room;
    room.id = wire.room_id;
    room.own = wire.own_member_id;
    room.owner = wire.owner_member_id;
    room.max_members = wire.max_members;
    room.flags = wire.flags;
    room.attr_count = np_attrs_from_block(wire.attrs, wire.attrs_length, room.attrs, NP_ATTRS_MAX);
    for (uint32_t i = 0; i < wire.member_count; i++)
        room.members[room.member_count++] = member_of(wire.members[i]);
    room.in_room = true;
    // The peer table needs each member's address before the game starts to talk to them.
    for (uint32_t i = 0; i < room.member_count; i++)
        nphb_peer_add(room.members[i].user_id, room.members[i].ip_be, room.members[i].port);
    log_room();
    return true;
}

// Leaves at once, without waiting for an answer and without any event, unlike
// sceNpMatchingLeaveRoom. It does nothing outside a room, so callers need not check.
void npm_leave_room(bool send) {
    if (!m().room.in_room) return;
    if (send) {
        uint8_t payload[8];
        nphb_put64(payload, m().room.id);
        nphb_request(NPHB_ROOM_LEAVE, payload, sizeof payload, nullptr, 0);
    }
    peers_remove();
    npm_clear_room();
}

// Layout: the lobby id, the room status at NP_ROOM_ID_BYTES, the member nodes and, if asked for,
// the attribute list. The header is placed first so that it starts at offset 0, where the fixed
// offsets expect it.
NpResult npm_join_result(bool with_attrs) {
    NpResult r;
    r.place(with_attrs ? kSearchJoinBytes : kJoinBytes, kNodeAlign);
    // Ten characters are written, without the string's zero byte.
    r.put_bytes(0, kLobbyId, sizeof kLobbyId - 1);
    room_status(r, NP_ROOM_ID_BYTES);
    member_nodes(r, NP_ROOM_ID_BYTES + kStatusMembersAt);
    if (with_attrs) {
        const NpRoom& room = m().room;
        r.point(kJoinBytes,
                attr_list(r, room.attrs, room.attr_count, room.member_count, room.max_members, room.flags));
    }
    return r;
}

// The same status and member nodes as in a join result, but from offset 0 and without the lobby
// id. It is a snapshot, so callers build it before or after changing the room depending on which
// state the game should see.
NpResult npm_room_status_result() {
    NpResult r;
    r.place(kRequestStatusBytes, kNodeAlign);
    room_status(r, 0);
    member_nodes(r, kStatusMembersAt);
    return r;
}

NpResult npm_room_list_result(uint32_t start, uint32_t listed, uint32_t matched, const NphbListEntry* entries,
                              const bool* pick, uint32_t count) {
    NpResult r;
    r.place(kListResultBytes, kNodeAlign);
    r.put_bytes(0, kLobbyId, sizeof kLobbyId - 1);
    // The header repeats the requested start, then gives the rooms listed here and the full number
    // that matched, so the game can page further. Word 48 is the head of the room list.
    r.put32(36, start);
    r.put32(40, listed);
    r.put32(44, matched);
    uint32_t link = 48;
    static NpAttr attrs[NP_ATTRS_MAX];
    for (uint32_t i = 0; i < count; i++) {
        if (!pick[i]) continue;
        // The buffer is filled again for each picked room, after the one before has been written
        // into the result.
        uint32_t n = np_attrs_from_block(entries[i].attrs, entries[i].attrs_length, attrs, NP_ATTRS_MAX);
        uint32_t node = room_node(r, entries[i].room_id, entries[i].members, entries[i].max_members,
                                  entries[i].flags, attrs, n);
        r.point(link, node);
        link = node;
    }
    return r;
}

NpResult npm_room_info_result(uint64_t id, uint32_t members, uint32_t max_members, uint32_t flags,
                              const NpAttr* attrs, uint32_t attr_count) {
    NpResult r;
    room_node(r, id, members, max_members, flags, attrs, attr_count);
    return r;
}

// Known rooms are refreshed in place, even when the cache is full. A new room is appended while
// there is space and dropped after that; nothing is evicted.
void npm_cache_store(const NphbListEntry& e) {
    NpCachedRoom* slot = nullptr;
    for (uint32_t i = 0; i < m().cache_count && !slot; i++)
        if (m().cache[i].id == e.room_id) slot = &m().cache[i];
    if (!slot) {
        if (m().cache_count >= NP_ROOM_CACHE_MAX) return;
        slot = &m().cache[m().cache_count++];
    }
    slot->id = e.room_id;
    slot->members = e.members;
    slot->max_members = e.max_members;
    slot->flags = e.flags;
    std::memcpy(slot->owner, e.owner_online_id, sizeof slot->owner);
    slot->owner_user = e.owner_user_id;
    slot->owner_ip_be = e.owner_ip_be;
    slot->owner_port = e.owner_port;
    slot->attr_count = np_attrs_from_block(e.attrs, e.attrs_length, slot->attrs, NP_ATTRS_MAX);
}

// The pointer is to the cache slot itself, whose contents change when a later listing brings the
// same room.
const NpCachedRoom* npm_cache_find(uint64_t id) {
    for (uint32_t i = 0; i < m().cache_count; i++)
        if (m().cache[i].id == id) return &m().cache[i];
    return nullptr;
}

// Applies a push to the current room and tells the game. Since these events answer no request,
// each takes a fresh request id, under which the game can fetch the status stored with it.
void npm_push(const NphbFrame* f) {
    if (!names_current(f)) return;
    NpRoom& room = m().room;
    switch (f->type) {
    case NPHB_MEMBER_JOINED: {
        uint64_t id;
        NphbMember w;
        // A short frame or a full member array drops the push before anything changes.
        if (f->length < 37 || room.member_count >= NP_MEMBERS_MAX ||
            !nphb_member_joined_read(f->payload, f->length, &id, &w))
            return;
        NpMember mem = member_of(w);
        room.members[room.member_count++] = mem;
        nphb_peer_add(mem.user_id, mem.ip_be, mem.port);
        char ip[16];
        ip_text(mem.ip_be, ip);
        std::printf("[sceNpMatching] %s joined the room (%d/%u) at %s:%u\n", mem.online_id,
                    static_cast<int>(room.member_count), room.max_members, ip, mem.port);
        // The first member to join ends a waiting quick match. The game then gets the GUI events
        // with a join result in place of the member event.
        if (m().waiting) return quick_match_joined();
        NpResult r = npm_room_status_result();
        return npm_context_event(m().next_request++, NPM_EV_MEMBER_JOINED, 0, &r);
    }
    case NPHB_MEMBER_LEFT: {
        NphbMemberLeft left;
        if (f->length < 12 || !nphb_member_left_read(f->payload, f->length, &left)) return;
        for (uint32_t i = 0; i < room.member_count; i++) {
            if (room.members[i].member_id != left.member_id) continue;
            std::printf("[sceNpMatching] %s left the room\n", room.members[i].online_id);
            // Done before the move, which overwrites this entry. When the second of four members
            // leaves, 4 - 1 - 1 = 2 entries shift down.
            nphb_peer_remove(room.members[i].user_id);
            std::memmove(&room.members[i], &room.members[i + 1],
                         (room.member_count - i - 1) * sizeof(NpMember));
            room.member_count--;
            break;
        }
        // Compared before the new owner is stored. The flags are then worked out again for each
        // member, so at most the named owner carries one, and an id not in the list clears them
        // all.
        bool changed = room.owner != left.owner_member_id;
        room.owner = left.owner_member_id;
        for (uint32_t i = 0; i < room.member_count; i++)
            room.members[i].owner = room.members[i].member_id == room.owner;
        // Taken after the removal, so the member who left is no longer in it.
        NpResult r = npm_room_status_result();
        npm_context_event(m().next_request++, NPM_EV_MEMBER_LEFT, 0, &r);
        if (changed) {
            // A second result is built because the first was moved into the ring. The owner change
            // has its own event and request id, and follows the leave event.
            NpResult o = npm_room_status_result();
            npm_context_event(m().next_request++, NPM_EV_OWNER, 0, &o);
        }
        return;
    }
    case NPHB_ROOM_DATA: {
        NphbRoomData d;
        if (!nphb_room_data_read(f->payload, f->length, &d)) return;
        // The block replaces the whole attribute list. Neither kind queues an event, so the game
        // sees the change at its next room info call.
        if (d.kind == 0)
            room.attr_count = np_attrs_from_block(d.data, d.data_length, room.attrs, NP_ATTRS_MAX);
        if (d.kind == 2 && d.data_length == 4) room.flags = nphb_be32(d.data);
        return;
    }
    case NPHB_KICKED: {
        // Built while the room still exists; after npm_clear_room it would be empty.
        NpResult r = npm_room_status_result();
        std::printf("[sceNpMatching] kicked from the room\n");
        peers_remove();
        npm_clear_room();
        return npm_context_event(m().next_request++, NPM_EV_KICKED, 0, &r);
    }
    default:
        return;
    }
}

// Gives up a quick match whose own room nobody joined in time. It acts just while waiting is set,
// so the deadline does not cut short the listing or join that comes before.
void npm_poll_hook() {
    if (!m().waiting || nphb_now_ms() < m().quick_deadline_ms) return;
    std::printf("[sceNpMatching] quick match: nobody came, giving up\n");
    m().waiting = false;
    // The room is left before the game hears of the failure, so it can start another operation
    // without still being in this one.
    npm_leave_room(true);
    npm_gui_end(NPM_EV_QUICK_MATCH, NPM_E_QUICK_MATCH, nullptr);
}

// Answers from local state without a request or an event. As in the result calls, buffer 0 asks
// for the size, and otherwise the word at size_at must give enough capacity.
uint64_t sceNpMatchingGetRoomMemberListLocal(HLE_ARGS) {
    uint32_t size_at = hle_u32(r5), buffer = hle_u32(r6);
    if (hle_u32(r3) != 1 || !m().ctx) return NPM_E_BAD_CTX;
    if (!m().room.in_room || npm_room_id_at(hle_u32(r4)) != m().room.id) return NPM_E_NOT_IN_ROOM;
    if (!hle_record_ok(size_at, 4)) return NPM_E_NULL;
    NpResult r = npm_room_status_result();
    if (!buffer) {
        hle_store_be32(size_at, r.size());
        return 0;
    }
    if (vm_read32(size_at) < r.size() || !r.copy_to(buffer)) return NPM_E_SMALL;
    if (nphb_trace_on())
        std::printf("[sceNpMatching] GetRoomMemberListLocal -> %d member(s), %u bytes\n",
                    static_cast<int>(m().room.member_count), r.size());
    return 0;
}

uint64_t sceNpMatchingLeaveRoom(HLE_ARGS) {
    uint64_t id = npm_room_id_at(hle_u32(r4));
    std::printf("[sceNpMatching] LeaveRoom(%llu)\n", static_cast<unsigned long long>(id));
    if (nphb_trace_on()) log_call_chain("LeaveRoom");
    uint32_t request;
    if (uint32_t e = request_start(hle_u32(r3), hle_u32(r4), true, hle_u32(r5), &request)) return e;
    // Leaving while a quick match waits cancels it. Ending the GUI operation here clears waiting
    // and busy, so no deadline follows. The room itself stays until on_leave.
    if (m().waiting) npm_gui_end(NPM_EV_QUICK_MATCH, NPM_E_CANCELED, nullptr);
    uint8_t payload[8];
    nphb_put64(payload, m().room.id);
    if (!nphb_request(NPHB_ROOM_LEAVE, payload, sizeof payload, on_leave,
                      request_user(request, NPM_EV_JOIN))) {
        // If the request can't be sent, a made-up acknowledgement runs the same completion: the
        // room is cleared locally and the game gets its event with error 0.
        NphbFrame none{NPHB_ACK, 0, nullptr, 0};
        on_leave(&none, request_user(request, NPM_EV_JOIN));
    }
    return 0;
}

uint64_t sceNpMatchingSetRoomInfoNoLimit(HLE_ARGS) {
    uint32_t request;
    if (uint32_t e = request_start(hle_u32(r3), hle_u32(r5), true, hle_u32(r7), &request)) return e;
    NpAttr in[NP_ATTRS_MAX];
    uint32_t n = np_read_attrs(hle_u32(r6), in, NP_ATTRS_MAX);
    npm_log_attrs("SetRoomInfoNoLimit", in, n);
    NpRoom& room = m().room;
    // The given attributes are merged into the room's own: the same type and id replaces a value,
    // a new pair is appended while there is space. With ids 1 and 2 present, setting 2 and 3
    // leaves 1, the new 2, and 3.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t k = 0;
        while (k < room.attr_count && !(room.attrs[k].type == in[i].type && room.attrs[k].id == in[i].id))
            k++;
        if (k < room.attr_count)
            room.attrs[k] = in[i];
        else if (room.attr_count < NP_ATTRS_MAX)
            room.attrs[room.attr_count++] = in[i];
    }
    uint8_t block[NPHB_ATTR_BLOCK_MAX];
    // The whole merged list is sent, not just the changes, since the receiving side replaces its
    // list with the block.
    uint32_t length = np_attrs_to_block(room.attrs, room.attr_count, block);
    if (!send_set_data(0, block, length, request, NPM_EV_SET_INFO))
        npm_context_event(request, NPM_EV_SET_INFO, NPM_E_SERVER, nullptr);
    return 0;
}

uint64_t sceNpMatchingGetRoomInfoNoLimit(HLE_ARGS) {
    uint32_t request;
    // No current room is needed, so the game can ask about rooms it has just listed.
    if (uint32_t e = request_start(hle_u32(r3), 0, false, hle_u32(r7), &request)) return e;
    uint64_t id = npm_room_id_at(hle_u32(r5));
    NpAttr wanted[kRoomWantedMax];
    uint32_t n = np_read_attrs(hle_u32(r6), wanted, kRoomWantedMax);
    const NpRoom& room = m().room;
    NpResult r;
    // The current room comes first because pushes keep it up to date, while a cached one is as old
    // as its listing. No request goes to the server, yet the answer still arrives as an event.
    if (room.in_room && room.id == id) {
        r = npm_room_info_result(id, room.member_count, room.max_members, room.flags, room.attrs,
                                 room.attr_count);
    } else if (const NpCachedRoom* c = npm_cache_find(id)) {
        r = npm_room_info_result(id, c->members, c->max_members, c->flags, c->attrs, c->attr_count);
    } else {
        std::printf("[sceNpMatching] GetRoomInfoNoLimit(%llu): unknown room\n",
                    static_cast<unsigned long long>(id));
        // An unknown room is reported through the event; the call itself returns 0.
        npm_context_event(request, NPM_EV_ROOM_INFO, NPM_E_ROOM_GONE, nullptr);
        return 0;
    }
    if (nphb_trace_on())
        std::printf("[sceNpMatching] GetRoomInfoNoLimit(%llu, %d attr(s)) -> req %u\n",
                    static_cast<unsigned long long>(id), static_cast<int>(n), request);
    npm_context_event(request, NPM_EV_ROOM_INFO, 0, &r);
    return 0;
}

uint64_t sceNpMatchingSetRoomSearchFlag(HLE_ARGS) {
    uint32_t request;
    if (uint32_t e = request_start(hle_u32(r3), hle_u32(r5), true, hle_u32(r7), &request)) return e;
    NpRoom& room = m().room;
    // Just bit 0 changes: flags 6 become 7 when hidden and 6 again when opened. The local copy is
    // set before the server answers.
    room.flags = (room.flags & ~kHidden) | (hle_u32(r6) ? kHidden : 0);
    std::printf("[sceNpMatching] SetRoomSearchFlag(%s)\n", hle_u32(r6) ? "stealth" : "open");
    uint8_t flags[4];
    nphb_put32(flags, room.flags);
    if (!send_set_data(2, flags, sizeof flags, request, NPM_EV_SEARCH_FLAG))
        npm_context_event(request, NPM_EV_SEARCH_FLAG, NPM_E_SERVER, nullptr);
    return 0;
}

uint64_t sceNpMatchingKickRoomMember(HLE_ARGS) {
    uint32_t np_id = hle_u32(r5);
    // One byte longer than the id and zero-filled, so the copy ends in a zero byte even when the
    // id fills its field.
    char online[NPHB_ONLINE_ID_BYTES + 1] = {};
    if (hle_record_ok(np_id, NPHB_ONLINE_ID_BYTES))
        std::memcpy(online, vm_base + np_id, NPHB_ONLINE_ID_BYTES);
    // The checks stand here as well as in request_start, so a member who is not found is reported
    // before a request id is taken. That is why the return value of request_start is not looked at
    // below.
    if (hle_u32(r3) != 1 || !m().ctx) return NPM_E_BAD_CTX;
    if (!m().room.in_room || npm_room_id_at(hle_u32(r4)) != m().room.id) return NPM_E_NOT_IN_ROOM;
    const NpMember* who = npm_member_by_online_id(online);
    std::printf("[sceNpMatching] KickRoomMember(%s -> member %u)\n", online, who ? who->member_id : 0);
    if (!who) return NPM_E_NO_MEMBER;
    uint32_t request;
    request_start(hle_u32(r3), hle_u32(r4), true, hle_u32(r6), &request);
    uint8_t payload[10];
    nphb_put64(payload, m().room.id);
    nphb_put16(payload + 8, who->member_id);
    // The member stays in the local list for now; the NPHB_MEMBER_LEFT push is what removes an
    // entry.
    if (!nphb_request(NPHB_ROOM_KICK, payload, sizeof payload, on_ack, request_user(request, NPM_EV_KICK)))
        npm_context_event(request, NPM_EV_KICK, NPM_E_SERVER, nullptr);
    return 0;
}
