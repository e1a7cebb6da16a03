/*
 * Runs a small server on loopback sockets with two threads: np_loop polls the NP listener, both
 * UDP sockets and the clients, while http_loop serves one HTTP connection at a time. Bytes from an
 * NP client gather in its buffer, take_frames cuts them into frames and records each, and hello or
 * answer replies through emit, which also applies the merge option. Rooms, scores, clients and
 * records live in Impl under one mutex, which the test's own calls take as well. start must open
 * the sockets and seed the room before the threads run, and stop joins the threads before it
 * closes or frees anything.
 */
#include "tests/libs/np_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Bounds how long a loop can take to notice `stopping`, and how long np_loop waits before it polls
// a rebuilt list of clients.
constexpr int kPollMs = 5;
constexpr uint8_t kCaps = 0x2;
constexpr uint32_t kHttpBigHead = 9 * 1024;
// Counts slots in `clients`, and a dropped client keeps its slot, so this limits the connections
// over a fixture's whole life and not those open at once.
constexpr uint32_t kMaxClients = 16;
// Tested before each read of up to 1024 bytes, so a stored head can end up slightly longer than
// this.
constexpr uint32_t kHeadMax = 16384;
// Created rooms count up from here, clear of the seeded room 7.
constexpr uint64_t kFirstRoom = 100;

// Types as the wire has them (the client's header is not this program's to include).
enum : uint8_t {
    // TCP and UDP types share this enum and overlap: 0x01 is both HELLO and UDP_REGISTER, 0x81
    // both HELLO_ACK and UDP_REGISTERED. The socket a message came from tells them apart.
    HELLO = 0x01,
    KEEPALIVE = 0x02,
    ROOM_CREATE = 0x10,
    ROOM_LIST = 0x11,
    ROOM_JOIN = 0x12,
    ROOM_LEAVE = 0x13,
    ROOM_SET_DATA = 0x14,
    ROOM_KICK = 0x16,
    SCORE_RECORD = 0x20,
    SCORE_RANGE = 0x21,
    SCORE_BY_ID = 0x22,
    HELLO_ACK = 0x81,
    ERROR = 0x8F,
    ROOM_INFO = 0x90,
    ROOM_LIST_RESULT = 0x91,
    ACK = 0x93,
    SCORE_RANK = 0xB0,
    SCORE_RANKING = 0xB1,
    MEMBER_JOINED = 0xA1,
    MEMBER_LEFT = 0xA2,
    ROOM_DATA = 0xA3,
    KICKED = 0xA5,
    UDP_REGISTER = 0x01,
    UDP_PING = 0x7E,
    UDP_PONG = 0x7F,
    UDP_REGISTERED = 0x81,
};
enum : uint32_t { E_NO_ROOM = 3, E_FULL = 4, E_NOT_MEMBER = 5 };

// Builds big-endian wire data; each call returns the object, so fields chain in wire order.
// u16(0x0102) appends 01 02.
struct Bytes {
    std::vector<uint8_t> b;
    // Keeps the low byte only, which u16 relies on when it passes v unmasked.
    Bytes& u8(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    Bytes& raw(const void* p, size_t n) {
        b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        return *this;
    }
    // A fixed field of 16 bytes: shorter names are padded with zeros, longer ones cut. A name of
    // exactly 16 has no terminator, so readers must bound their scan.
    Bytes& id16(const std::string& s) {
        uint8_t f[16] = {};
        std::memcpy(f, s.data(), std::min<size_t>(s.size(), 16));
        return raw(f, 16);
    }
};

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Widened before the shift: a uint16_t would be promoted to int, and a high byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t{be16(p)} << 16 | be16(p + 2);
}
uint64_t be64(const uint8_t* p) {
    return uint64_t{be32(p)} << 32 | be32(p + 4);
}

} // namespace

// Shared by both server threads and the test's thread. The helpers that touch clients, rooms or
// boards take no lock themselves; their caller holds it. Options and sockets are set before the
// threads start.
struct NpFixture::Impl {
    // The fake server's records.
    struct Member {
        uint16_t member_id;
        uint32_t user_id;
        std::string online_id;
        uint32_t ip; // host order
        uint16_t port;
        // Otherwise an index into `clients`, which stays valid because entries there are never
        // erased.
        int client; // -1: the seeded fake peer
    };

    // A room stays in `rooms` after its last member has left; it is still found and listed, with
    // no members.
    struct Room {
        uint64_t id = 0;
        uint8_t max_members = 0;
        uint32_t flags = 0;
        std::vector<uint8_t> attrs;
        // Counts up and is never reused within a room. It starts at 1, so the default owner of 0
        // names nobody.
        uint16_t next_member = 1;
        uint16_t owner = 0;
        std::vector<Member> members;
    };

    struct Score {
        std::string online_id;
        int64_t score;
        std::string comment;
        uint64_t time_s;
    };

    // One slot for each connection taken in. A closed one has `s` set to HOST_SOCKET_NONE, and the
    // loops over clients test for that.
    struct Client {
        HostSocket s = HOST_SOCKET_NONE;
        HostNetAddr peer{};
        // Bytes received that do not yet make up a whole frame.
        std::vector<uint8_t> in;
        // Finished reply frames waiting for a second one when `merge` is set.
        std::vector<uint8_t> held;
        uint32_t held_frames = 0;
        uint32_t user_id = 0;
        std::string online_id;
        uint16_t p2p_port = 0;
        // Where the client's UDP registration came from; a udp_port of 0 means it has not
        // registered.
        uint32_t udp_ip = 0;
        uint16_t udp_port = 0;
    };

    NpFixtureOptions o;
    std::atomic<bool> stopping{false};
    std::thread np_thread, http_thread;
    HostSocket listen_np = HOST_SOCKET_NONE, udp = HOST_SOCKET_NONE, peer_udp = HOST_SOCKET_NONE;
    HostSocket listen_http = HOST_SOCKET_NONE;
    // Guards the records below and is held while frames are handled, but not while np_loop polls
    // or http_loop reads and writes.
    std::mutex lock;
    std::vector<Client> clients;
    std::vector<std::vector<uint8_t>> requests;
    std::map<uint8_t, uint32_t> udp_types;
    uint32_t peer_pings = 0;
    uint32_t accepted = 0;
    std::vector<std::string> heads;
    std::vector<HostSocket> silent_http;
    std::vector<Room> rooms;
    // Keyed by the board number in the request; looking up an unknown board creates an empty one.
    std::map<uint32_t, std::vector<Score>> boards;
    uint32_t next_user = FIRST_USER_ID;
    uint64_t next_room = kFirstRoom;

    // With `split` each send carries one byte, so the receiver has to reassemble frames from
    // fragments. A failed send drops the rest quietly; np_loop notices a dead client when it next
    // receives from it.
    void write_all(HostSocket s, const uint8_t* p, size_t n) {
        while (n) {
            int64_t r = host_net_send(s, p, o.split ? 1 : n, nullptr);
            if (r <= 0) return;
            p += r;
            n -= static_cast<size_t>(r);
        }
    }

    // Frame layout: type (1 byte), length (2), request id (4, left out when 0), payload. The
    // length counts the id but not the three bytes before it: an ERROR with its 4-byte code has
    // length 8 as a reply, and a push of 4 bytes has length 4.
    void emit(Client& c, uint8_t type, uint32_t id, const std::vector<uint8_t>& payload, bool reply) {
        Bytes f;
        f.u8(type).u16(static_cast<uint32_t>(payload.size() + (id ? 4 : 0)));
        if (id) f.u32(id);
        f.raw(payload.data(), payload.size());
        // Only replies are held, in pairs: the first returns here with held_frames at 1, the
        // second sends both in one write. Pushes go straight out, so one can overtake a held
        // reply.
        if (o.merge && reply) {
            c.held.insert(c.held.end(), f.b.begin(), f.b.end());
            if (++c.held_frames < 2) return;
            write_all(c.s, c.held.data(), c.held.size());
            c.held.clear();
            c.held_frames = 0;
            return;
        }
        write_all(c.s, f.b.data(), f.b.size());
    }

    // 29 bytes: number 2, user id 4, name 16, address 4, port 2, owner flag 1. Room records add
    // two zero bytes for each member (`extra`), MEMBER_JOINED does not.
    void member_bytes(Bytes& b, const Member& m, uint16_t owner, bool extra) {
        b.u16(m.member_id).u32(m.user_id).id16(m.online_id).u32(m.ip).u16(m.port).u8(m.member_id == owner);
        if (extra) b.u16(0);
    }

    // The payload of ROOM_INFO. `own` is the receiver's own member number, so the record differs
    // for each receiver. A room with one member and no attributes takes 19 + 3 + 31 = 53 bytes.
    std::vector<uint8_t> room_record(const Room& r, uint16_t own) {
        Bytes b;
        b.u64(r.id)
            .u16(own)
            .u16(r.owner)
            .u8(r.max_members)
            .u32(r.flags)
            .u16(static_cast<uint32_t>(r.attrs.size()));
        b.raw(r.attrs.data(), r.attrs.size()).u16(0).u8(static_cast<uint32_t>(r.members.size()));
        for (const Member& m : r.members)
            member_bytes(b, m, r.owner, true);
        return b.b;
    }

    // The pointer goes into `rooms` and holds only until a room is added.
    Room* find_room(uint64_t id) {
        for (Room& r : rooms)
            if (r.id == id) return &r;
        return nullptr;
    }

    // Sends an unnumbered frame to the members that have an open connection, leaving out client
    // `except`. The seeded peer has client -1 and is skipped.
    void push_room(Room& r, int except, uint8_t type, const std::vector<uint8_t>& payload) {
        for (const Member& m : r.members)
            if (m.client >= 0 && m.client != except && clients[m.client].s != HOST_SOCKET_NONE)
                emit(clients[m.client], type, 0, payload, false);
    }

    // Prefers the address seen on UDP over the TCP address with the port named in HELLO. The
    // choice is copied into the member, so a registration that comes later does not change rooms
    // already joined. Uses up one of the room's member numbers.
    Member member_of(int ci, Room& r) {
        Client& c = clients[ci];
        uint32_t ip = c.udp_port ? c.udp_ip : c.peer.ip;
        uint16_t port = c.udp_port ? c.udp_port : c.p2p_port;
        return {r.next_member++, c.user_id, c.online_id, ip, port, ci};
    }

    // Erases first, so that a new owner is picked from those who stay and the notice already names
    // it. With members 1, 2 and 3 and owner 1, removing 1 makes 2 the owner. Iterators into the
    // member list are dead afterwards.
    void remove_member(Room& r, size_t at, int except) {
        uint16_t gone = r.members[at].member_id;
        r.members.erase(r.members.begin() + static_cast<long>(at));
        if (r.owner == gone && !r.members.empty()) r.owner = r.members.front().member_id;
        push_room(r, except, MEMBER_LEFT, Bytes().u64(r.id).u16(gone).u16(r.owner).b);
    }

    void error(Client& c, uint32_t id, uint32_t code) { emit(c, ERROR, id, Bytes().u32(code).b, true); }

    // Handles one request after HELLO. `p` points past the 7-byte head and `n` counts the payload
    // alone, so each case checks `n` before it reads a field. A payload too short for its fields,
    // or an unknown type, mostly ends in error 1; a missing room id counts as an unknown room.
    void answer(int ci, uint8_t type, uint32_t id, const uint8_t* p, uint32_t n) {
        Client& c = clients[ci];
        switch (type) {
        case ROOM_CREATE: {
            if (n < 7) return error(c, id, 1);
            // The attribute block's length is at 5 and its bytes start at 7. Whatever follows the
            // block is accepted and ignored.
            uint32_t a = be16(p + 5);
            if (n < 7 + a) return error(c, id, 1);
            Room r;
            r.id = next_room++;
            r.max_members = p[0];
            r.attrs.assign(p + 7, p + 7 + a);
            Member m = member_of(ci, r);
            r.owner = m.member_id;
            r.members.push_back(m);
            // The room is copied in only after member_of has advanced next_member; copied earlier,
            // the stored room would give number 1 to the next player too.
            rooms.push_back(r);
            return emit(c, ROOM_INFO, id, room_record(rooms.back(), m.member_id), true);
        }
        case ROOM_LIST: {
            Bytes b;
            // The request's payload is not looked at: full and empty rooms are listed too, and
            // choosing is left to the client.
            b.u16(0).u16(static_cast<uint32_t>(rooms.size()));
            for (const Room& r : rooms) {
                const Member* owner = nullptr;
                for (const Member& m : r.members)
                    if (m.member_id == r.owner) owner = &m;
                // A room without members has no owner to find, so its owner fields go out as
                // zeros.
                b.u64(r.id).id16(owner ? owner->online_id : "").u8(static_cast<uint32_t>(r.members.size()));
                b.u8(r.max_members).u32(r.flags).u16(static_cast<uint32_t>(r.attrs.size()));
                b.raw(r.attrs.data(), r.attrs.size());
                b.u32(owner ? owner->user_id : 0).u32(owner ? owner->ip : 0).u16(owner ? owner->port : 0);
            }
            return emit(c, ROOM_LIST_RESULT, id, b.b, true);
        }
        case ROOM_JOIN: {
            Room* r = n >= 8 ? find_room(be64(p)) : nullptr;
            if (!r) return error(c, id, E_NO_ROOM);
            if (r->members.size() >= r->max_members) return error(c, id, E_FULL);
            Member m = member_of(ci, *r);
            // Added before the record is built, so the joiner finds itself in its own ROOM_INFO.
            // The others get MEMBER_JOINED instead, and the joiner is left out of that push.
            r->members.push_back(m);
            emit(c, ROOM_INFO, id, room_record(*r, m.member_id), true);
            Bytes j;
            j.u64(r->id);
            member_bytes(j, m, r->owner, false);
            return push_room(*r, ci, MEMBER_JOINED, j.b);
        }
        case ROOM_LEAVE:
        case ROOM_SET_DATA:
        case ROOM_KICK: {
            Room* r = n >= 8 ? find_room(be64(p)) : nullptr;
            if (!r) return error(c, id, E_NO_ROOM);
            // The sender has to be in the room for each of these three requests.
            auto mine = std::find_if(r->members.begin(), r->members.end(),
                                     [&](const Member& m) { return m.client == ci; });
            if (mine == r->members.end()) return error(c, id, E_NOT_MEMBER);
            if (type == ROOM_LEAVE) {
                remove_member(*r, static_cast<size_t>(mine - r->members.begin()), ci);
            } else if (type == ROOM_SET_DATA) {
                // The value's length is at 9 and its bytes start at 11. The first test keeps the
                // second from reading a length that did not arrive.
                if (n < 11 || n < 11u + be16(p + 9)) return error(c, id, 1);
                uint32_t l = be16(p + 9);
                // Kind 0 replaces the attributes, and kind 2 with four bytes sets the flags. Any
                // other combination is stored nowhere but still pushed to the other members, as it
                // came.
                if (p[8] == 0) r->attrs.assign(p + 11, p + 11 + l);
                if (p[8] == 2 && l == 4) r->flags = be32(p + 11);
                push_room(*r, ci, ROOM_DATA, std::vector<uint8_t>(p, p + 11 + l));
            } else {
                if (n < 10) return error(c, id, 1);
                uint16_t who = be16(p + 8);
                auto kicked = std::find_if(r->members.begin(), r->members.end(),
                                           [&](const Member& m) { return m.member_id == who; });
                if (kicked == r->members.end()) return error(c, id, E_NOT_MEMBER);
                // Read before remove_member, whose erase invalidates `kicked`.
                int kc = kicked->client;
                // The kicked client is left out here and gets KICKED instead of MEMBER_LEFT. The
                // sender of the kick does get MEMBER_LEFT, ahead of its ACK.
                remove_member(*r, static_cast<size_t>(kicked - r->members.begin()), kc);
                if (kc >= 0) emit(clients[kc], KICKED, 0, Bytes().u64(r->id).b, false);
            }
            return emit(c, ACK, id, {}, true);
        }
        case SCORE_RECORD: {
            if (n < 15 || n < 15u + be16(p + 13)) return error(c, id, 1);
            auto& board = boards[be32(p)];
            int64_t score = static_cast<int64_t>(be64(p + 5));
            auto old = std::find_if(board.begin(), board.end(),
                                    [&](const Score& s) { return s.online_id == c.online_id; });
            // A board holds one entry for each online id. A later record counts only when its
            // score is higher; an equal or lower one leaves the entry as it is.
            if (old == board.end())
                board.push_back({c.online_id, score,
                                 std::string(reinterpret_cast<const char*>(p + 15), be16(p + 13)),
                                 1700000000});
            else if (score > old->score)
                old->score = score;
            // Stable, so ties keep their order: a player who climbs to 70 stays behind one who
            // already had 70.
            std::stable_sort(board.begin(), board.end(),
                             [](const Score& a, const Score& b) { return a.score > b.score; });
            // Ranks count from 1. The loop always finds the player, who was added above if
            // missing.
            uint32_t rank = 1;
            for (const Score& s : board) {
                if (s.online_id == c.online_id) break;
                rank++;
            }
            return emit(c, SCORE_RANK, id, Bytes().u32(rank).b, true);
        }
        case SCORE_RANGE:
        case SCORE_BY_ID: {
            if (n < 6) return error(c, id, 1);
            auto& board = boards[be32(p)];
            std::vector<size_t> picked;
            if (type == SCORE_RANGE) {
                if (n < 10) return error(c, id, 1);
                // The first rank wanted counts from 1, and 0 is taken as 1 so that the subtraction
                // cannot wrap. First 3 with a count of 2 picks indices 2 and 3.
                uint32_t first = std::max<uint32_t>(be32(p + 4), 1);
                for (size_t i = first - 1; i < board.size() && picked.size() < p[9]; i++)
                    picked.push_back(i);
            } else {
                uint32_t count = p[5];
                // Names whose 16 bytes did not fully arrive are skipped: a payload of 38 bytes
                // holds 6 + 2 * 16, so two names are read even if the count says five.
                for (uint32_t k = 0; k < count && 6 + 16 * (k + 1) <= n; k++) {
                    std::string want(reinterpret_cast<const char*>(p + 6 + 16 * k),
                                     strnlen(reinterpret_cast<const char*>(p + 6 + 16 * k), 16));
                    // A name not on the board adds nothing, so the reply can list fewer entries
                    // than were asked for. Entries come in the order of asking.
                    for (size_t i = 0; i < board.size(); i++)
                        if (board[i].online_id == want) picked.push_back(i);
                }
            }
            Bytes b;
            // The size of the whole board comes first, then the number of entries that follow.
            b.u32(static_cast<uint32_t>(board.size())).u16(static_cast<uint32_t>(picked.size()));
            for (size_t i : picked) {
                const Score& s = board[i];
                b.u32(static_cast<uint32_t>(i + 1)).id16(s.online_id).u64(static_cast<uint64_t>(s.score));
                b.u16(static_cast<uint32_t>(s.comment.size()))
                    .raw(s.comment.data(), s.comment.size())
                    .u64(s.time_s);
            }
            return emit(c, SCORE_RANKING, id, b.b, true);
        }
        default:
            return error(c, id, 1);
        }
    }

    // Payload: 12 bytes not read here, the online id at 12 in 16 bytes, the p2p port at 28. A
    // payload too short for a field leaves it empty or 0.
    void hello(int ci, uint32_t id, const uint8_t* p, uint32_t n) {
        Client& c = clients[ci];
        std::string online(n >= 28 ? std::string(reinterpret_cast<const char*>(p + 12),
                                                 strnlen(reinterpret_cast<const char*>(p + 12), 16))
                                   : "");
        // Checked before anything is stored, so a refused client gets no user id. Its connection
        // stays open.
        for (size_t i = 0; i < clients.size(); i++)
            if (static_cast<int>(i) != ci && clients[i].s != HOST_SOCKET_NONE &&
                clients[i].online_id == online)
                return emit(c, ERROR, id, Bytes().u32(8).b, false);
        c.online_id = online;
        c.p2p_port = n >= 30 ? be16(p + 28) : 0;
        c.user_id = next_user++;
        Bytes b;
        // 13 bytes, or 12 without the last one; with the request id in front that makes 17 or 16.
        b.u32(c.user_id).u32(c.peer.ip).u32(TOKEN);
        if (!o.short_hello_ack) b.u8(kCaps);
        // Not marked as a reply, so `merge` does not hold it: a client waiting for this answer
        // would send nothing to complete the pair.
        emit(c, HELLO_ACK, id, b.b, false);
    }

    // Takes the client out of its rooms while the socket is still open, and passes itself as the
    // exception so nothing is written to it. Clearing the name lets another connection use it.
    void drop(int ci) {
        Client& c = clients[ci];
        for (Room& r : rooms)
            for (size_t i = 0; i < r.members.size(); i++)
                if (r.members[i].client == ci) {
                    remove_member(r, i, ci);
                    break;
                }
        host_net_close(c.s);
        c.s = HOST_SOCKET_NONE;
        c.online_id.clear();
    }

    // Cuts whole frames off the front of the buffer; a partial one waits for the next receive. The
    // socket is tested on each round because a frame can lead to a drop.
    void take_frames(int ci) {
        Client& c = clients[ci];
        while (c.s != HOST_SOCKET_NONE && c.in.size() >= 3) {
            // The length leaves out the three bytes before it: a request with an empty payload has
            // length 4 and takes 7 bytes.
            uint32_t body = be16(c.in.data() + 1);
            if (c.in.size() < 3 + body) return;
            std::vector<uint8_t> frame(c.in.begin(), c.in.begin() + 3 + body);
            c.in.erase(c.in.begin(), c.in.begin() + 3 + body);
            uint8_t type = frame[0];
            // Recorded before any option or check applies, so tests also see keepalives, frames
            // without an id and the request that triggers a drop.
            requests.push_back(frame);
            if (type == KEEPALIVE) continue;
            if (body < 4) continue;
            uint32_t id = be32(frame.data() + 3);
            const uint8_t* p = frame.data() + 7;
            uint32_t n = body - 4;
            // Handled ahead of the options below, so a client can log in whatever they are set to.
            if (type == HELLO) {
                hello(ci, id, p, n);
                continue;
            }
            // The count covers all recorded frames, HELLO included, across connections. With 2, a
            // HELLO is answered and the next request closes the connection; a later connection is
            // closed at its first request after HELLO.
            if (o.drop_after >= 0 && requests.size() >= static_cast<size_t>(o.drop_after)) {
                drop(ci);
                return;
            }
            if (o.silent) continue;
            if (o.error_code) {
                error(c, id, o.error_code);
                continue;
            }
            answer(ci, type, id, p, n);
        }
    }

    // Serves both UDP sockets: the server's own, which registers clients, and the seeded peer's,
    // which only answers pings. A datagram needs the 4-byte tag and a type.
    void udp_in(HostSocket s, bool server) {
        uint8_t d[2048];
        HostNetAddr from{};
        int64_t r = host_net_receive(s, d, sizeof d, 0, &from);
        if (r < 5 || std::memcmp(d, "NPHB", 4) != 0) return;
        if (!server) {
            if (d[4] == UDP_PING && r >= 17) {
                peer_pings++;
                // Only the type byte changes; the 12 bytes after it go back as they came, so the
                // sender can compute the round trip from them.
                d[4] = UDP_PONG;
                host_net_send(s, d, 17, &from);
            }
            return;
        }
        // Counted before the length and token are checked, so refused registrations show up in
        // udp_count too.
        udp_types[d[4]]++;
        if (d[4] != UDP_REGISTER || r < 17) return;
        uint32_t user = be32(d + 5);
        for (Client& c : clients)
            if (c.s != HOST_SOCKET_NONE && c.user_id == user && be32(d + 9) == TOKEN) {
                // The datagram's source address is stored for rooms joined from now on and sent
                // back to the client. Registering again replaces it.
                c.udp_ip = from.ip;
                c.udp_port = from.port;
                Bytes b;
                b.raw("NPHB", 4).u8(UDP_REGISTERED).u32(from.ip).u16(from.port);
                host_net_send(s, b.b.data(), b.b.size(), &from);
            }
    }

    // Entries 0 to 2 are the fixed sockets, and entry 3 + k belongs to clients[who[k]]. The list
    // is rebuilt on each pass under the lock, and the poll runs without it so that test calls need
    // not wait.
    void np_loop() {
        while (!stopping.load()) {
            std::vector<HostPollEntry> e{
                {listen_np, HOST_POLL_READ, 0}, {udp, HOST_POLL_READ, 0}, {peer_udp, HOST_POLL_READ, 0}};
            std::vector<int> who;
            {
                std::lock_guard<std::mutex> hold(lock);
                for (size_t i = 0; i < clients.size(); i++)
                    if (clients[i].s != HOST_SOCKET_NONE) {
                        e.push_back({clients[i].s, HOST_POLL_READ, 0});
                        who.push_back(static_cast<int>(i));
                    }
            }
            if (host_net_poll(e.data(), static_cast<uint32_t>(e.size()), kPollMs) <= 0) continue;
            std::lock_guard<std::mutex> hold(lock);
            if (e[0].seen & HOST_POLL_READ) {
                Client c;
                if (host_net_accept(listen_np, &c.s, &c.peer) == 0) {
                    accepted++;
                    // Without this, the single bytes of `split` could be gathered again before
                    // they leave.
                    host_net_set_option(c.s, HOST_OPT_NO_DELAY, 1, 0);
                    if (clients.size() < kMaxClients)
                        clients.push_back(c);
                    else
                        host_net_close(c.s);
                }
            }
            if (e[1].seen & HOST_POLL_READ) udp_in(udp, true);
            if (e[2].seen & HOST_POLL_READ) udp_in(peer_udp, false);
            for (size_t k = 0; k < who.size(); k++) {
                // A new client accepted above is not in `who` and has its turn on the next pass.
                // Any flag leads to a receive, whose result tells data from a closed connection.
                if (!e[3 + k].seen) continue;
                Client& c = clients[who[k]];
                uint8_t buf[4096];
                int64_t r = host_net_receive(c.s, buf, sizeof buf, 0, nullptr);
                if (r <= 0) {
                    drop(who[k]);
                    continue;
                }
                c.in.insert(c.in.end(), buf, buf + r);
                take_frames(who[k]);
            }
        }
    }

    // The path is the text between the first two spaces: "GET /close HTTP/1.1" gives "/close".
    // Takes over the socket and closes it after the answer, except for /silent.
    void http_answer(HostSocket s, const std::string& head) {
        std::string path;
        size_t sp = head.find(' ');
        if (sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        std::string out;
        bool close_after = true;
        if (path == "/lantern/news.txt") {
            out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(std::strlen(NEWS)) + "\r\n\r\n" + NEWS;
        } else if (path == "/close") {
            // No Content-Length: the end of the connection marks the end of the body.
            out = std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") + NEWS;
        } else if (path == "/bighead") {
            out = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(kHttpBigHead, 'f') + "\r\n\r\n";
        } else if (path == "/big") {
            out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BIG_BODY) + "\r\n\r\n" +
                  std::string(BIG_BODY, 'b');
        } else if (path == "/silent") {
            // The socket is kept open without a byte sent, so the client has to time out by
            // itself; stop() closes it.
            std::lock_guard<std::mutex> hold(lock);
            silent_http.push_back(s);
            return;
        } else {
            out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        write_all(s, reinterpret_cast<const uint8_t*>(out.data()), out.size());
        if (close_after) host_net_close(s);
    }

    // Connections are served one after another, so a client slow to send its head holds up the
    // next. The head is recorded even if it was cut short.
    void http_loop() {
        while (!stopping.load()) {
            HostPollEntry e{listen_http, HOST_POLL_READ, 0};
            if (host_net_poll(&e, 1, kPollMs) <= 0) continue;
            HostSocket s;
            if (host_net_accept(listen_http, &s, nullptr) != 0) continue;
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadMax && !stopping.load()) {
                HostPollEntry r{s, HOST_POLL_READ, 0};
                if (host_net_poll(&r, 1, kPollMs) <= 0) continue;
                char buf[1024];
                int64_t n = host_net_receive(s, buf, sizeof buf, 0, nullptr);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                heads.push_back(head);
            }
            http_answer(s, head);
        }
    }
};

namespace {

// Binds to loopback; port 0 lets the system choose, and `bound` gets the real number. If the bind
// fails, the socket is closed and reset, so stop() does not close it again.
bool open_bound(HostSocketKind kind, uint16_t port, HostSocket* out, uint16_t* bound) {
    if (host_net_open(kind, 0, out) != 0) return false;
    HostNetAddr at{};
    if (host_net_bind(*out, {kLoopback, port}) != 0 || host_net_local_address(*out, &at) != 0) {
        host_net_close(*out);
        *out = HOST_SOCKET_NONE;
        return false;
    }
    *bound = at.port;
    return true;
}

} // namespace

// Replaces impl_, so a running fixture must be stopped before it is started again. On failure
// stop() frees whatever was opened.
bool NpFixture::start(const NpFixtureOptions& options) {
    if (!host_net_start()) return false;
    impl_ = new Impl;
    impl_->o = options;
    Impl& m = *impl_;
    // The UDP port has the TCP port's number; another program may hold it, so try a few.
    for (int tries = 0; tries < 32 && m.udp == HOST_SOCKET_NONE; tries++) {
        // The last UDP bind failed, so the listener is given up to get another port number.
        if (m.listen_np != HOST_SOCKET_NONE) host_net_close(m.listen_np);
        m.listen_np = HOST_SOCKET_NONE;
        if (!open_bound(HOST_SOCKET_STREAM, 0, &m.listen_np, &np_port)) break;
        uint16_t same = 0;
        open_bound(HOST_SOCKET_DATAGRAM, np_port, &m.udp, &same);
    }
    if (m.udp == HOST_SOCKET_NONE || host_net_listen(m.listen_np, 8) != 0 ||
        !open_bound(HOST_SOCKET_DATAGRAM, 0, &m.peer_udp, &peer_port) ||
        !open_bound(HOST_SOCKET_STREAM, 0, &m.listen_http, &http_port) ||
        host_net_listen(m.listen_http, 8) != 0) {
        stop();
        return false;
    }
    Impl::Room seeded;
    seeded.id = SEEDED_ROOM;
    seeded.max_members = 2;
    // Needs peer_port, hence after the sockets are open. The peer becomes member 1 and owner of a
    // room for two, which leaves one place.
    seeded.members.push_back({seeded.next_member++, PEER_USER_ID, PEER_ONLINE_ID, kLoopback, peer_port, -1});
    seeded.owner = seeded.members[0].member_id;
    m.rooms.push_back(seeded);
    // The threads hold a reference to *impl_, valid because stop() joins them before the delete.
    m.np_thread = std::thread([&m] { m.np_loop(); });
    m.http_thread = std::thread([&m] { m.http_loop(); });
    return true;
}

// Joining comes first: until then the threads may still use the sockets and records. A second
// call, or the destructor after it, finds impl_ null and returns.
void NpFixture::stop() {
    if (!impl_) return;
    Impl& m = *impl_;
    m.stopping.store(true);
    if (m.np_thread.joinable()) m.np_thread.join();
    if (m.http_thread.joinable()) m.http_thread.join();
    for (HostSocket s : {m.listen_np, m.udp, m.peer_udp, m.listen_http})
        if (s != HOST_SOCKET_NONE) host_net_close(s);
    for (Impl::Client& c : m.clients)
        if (c.s != HOST_SOCKET_NONE) host_net_close(c.s);
    for (HostSocket s : m.silent_http)
        host_net_close(s);
    delete impl_;
    impl_ = nullptr;
}

// Returns a copy made under the lock. Like the other accessors it needs a started fixture, since
// impl_ is null before start() and after stop().
std::vector<std::vector<uint8_t>> NpFixture::requests() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->requests;
}

// Gives up after 10 seconds. The lock is released between looks so that np_loop can add requests.
bool NpFixture::wait_requests(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> hold(impl_->lock);
            if (impl_->requests.size() >= n) return true;
        }
        std::this_thread::yield();
    }
    return false;
}

uint32_t NpFixture::udp_count(uint8_t type) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->udp_types[type];
}

uint32_t NpFixture::peer_pings() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->peer_pings;
}

std::vector<std::string> NpFixture::http_heads() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->heads;
}

uint32_t NpFixture::accepted() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->accepted;
}

bool NpFixture::send_raw(const void* data, size_t size) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    // Slots are filled in order of arrival, so searching from the back finds the newest open one.
    // The lock keeps these bytes from landing inside a frame the server thread is writing.
    for (auto c = impl_->clients.rbegin(); c != impl_->clients.rend(); ++c)
        if (c->s != HOST_SOCKET_NONE) {
            impl_->write_all(c->s, static_cast<const uint8_t*>(data), size);
            return true;
        }
    return false;
}

void NpFixture::close_clients() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    for (size_t i = 0; i < impl_->clients.size(); i++)
        if (impl_->clients[i].s != HOST_SOCKET_NONE) impl_->drop(static_cast<int>(i));
}
