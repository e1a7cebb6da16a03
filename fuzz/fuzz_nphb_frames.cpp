// Server frames dispatched as the pump dispatches them, each reply completing a pending request
// whose callback reads its records; pushes read by the push handler; datagrams offered whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "np/nphb_state.h"

namespace {

// The selector's low bit chooses between two routes into the client's global state. Odd selectors
// add one peer and offer the rest as a single datagram from its address. Even ones arm eight
// requests, then copy the bytes into the receive buffer piece by piece and dispatch after each, so
// replies and pushes both end in the same record reader. That reader aborts when a count exceeds
// its table or a slice runs past the payload.
constexpr uint32_t kPendingIds = 8;

void read_records(const NphbFrame* f) {
    if (f->length && !f->payload) std::abort();
    switch (f->type) {
    case NPHB_ROOM_INFO: {
        static NphbRoom room;
        if (nphb_room_read(f->payload, f->length, &room)) {
            if (room.member_count > NPHB_MEMBERS_MAX) std::abort();
            NphbAttr attrs[NPHB_ATTR_ENTRIES_MAX];
            nphb_attr_read(room.attrs, room.attrs_length, attrs, NPHB_ATTR_ENTRIES_MAX);
        }
        break;
    }
    case NPHB_ROOM_LIST_RESULT: {
        static NphbListEntry list[NPHB_ROOM_LIST_MAX];
        // The same payload is read without and with the owner address capability, so one input
        // covers both readings.
        for (uint8_t caps : {uint8_t{0}, NPHB_CAP_OWNER_ADDRESS}) {
            uint32_t n = nphb_list_read(f->payload, f->length, caps, list, NPHB_ROOM_LIST_MAX);
            if (n > NPHB_ROOM_LIST_MAX) std::abort();
            for (uint32_t i = 0; i < n; i++)
                if (list[i].attrs + list[i].attrs_length > f->payload + f->length) std::abort();
        }
        break;
    }
    case NPHB_SCORE_RANKING: {
        static NphbRankEntry e[100];
        uint32_t total = 0, count = 0;
        nphb_ranking_read(f->payload, f->length, &total, e, 100, &count);
        if (count > 100) std::abort();
        break;
    }
    case NPHB_MEMBER_JOINED: {
        uint64_t room = 0;
        NphbMember m;
        nphb_member_joined_read(f->payload, f->length, &room, &m);
        break;
    }
    case NPHB_MEMBER_LEFT: {
        NphbMemberLeft m;
        nphb_member_left_read(f->payload, f->length, &m);
        break;
    }
    case NPHB_ROOM_DATA: {
        NphbRoomData d;
        if (nphb_room_data_read(f->payload, f->length, &d) && d.data + d.data_length > f->payload + f->length)
            std::abort();
        break;
    }
    case NPHB_KICKED: {
        uint64_t room = 0;
        nphb_kicked_read(f->payload, f->length, &room);
        break;
    }
    default:
        break;
    }
}

void done(const NphbFrame* f, uint64_t) {
    read_records(f);
}

// Claims the whole length as sent, so the caller sees a success while nothing leaves the process.
int64_t drop_send(const void*, uint32_t length, const uint32_t*, uint16_t) {
    return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    uint8_t selector = data[0];
    data++;
    size--;
    NphbState& s = nphb_state();
    if (selector & 1) {
        nphb_set_p2p_sender(drop_send);
        nphb_peer_add(5, 0x0100007F, 4000);
        uint32_t ip = 0x0100007F;
        nphb_on_udp_packet(data, static_cast<uint32_t>(size), &ip, 4000);
        nphb_set_p2p_sender(nullptr);
        nphb_peer_remove(5);
        return 0;
    }
    nphb_set_push_handler(read_records);
    // Dispatch works on this very lock, as a unique_lock cannot be copied, so it is taken once
    // before the state is touched.
    std::unique_lock<std::mutex> hold(s.lock);
    s.connected.store(true);
    for (uint32_t i = 0; i < kPendingIds; i++)
        s.pending[i] = {i + 1, done, i};
    // Fed in pieces of the selector's size, as reads would hand them over.
    uint32_t piece = selector >> 1 ? selector >> 1 : 1;
    size_t at = 0;
    while (at < size) {
        // A frame still incomplete after dispatch stays in the buffer and reduces the room.
        // Selector 10 gives pieces of 5, so 12 bytes arrive as 5, 5 and 2 if there is room.
        uint32_t room = NPHB_RX_BYTES - s.rx_fill;
        uint32_t n = static_cast<uint32_t>(size - at < piece ? size - at : piece);
        if (n > room) n = room;
        std::memcpy(s.rx + s.rx_fill, data + at, n);
        s.rx_fill += n;
        at += n;
        nphb_dispatch(hold);
        // Nothing was copied because the buffer was full; without this exit a dispatch that frees
        // no room would loop forever.
        if (!n) break;
    }
    s.connected.store(false);
    // Drops a half-received frame, and the loop below drops unanswered requests, so neither
    // reaches the next input.
    s.rx_fill = 0;
    for (NphbPending& p : s.pending)
        p = {};
    return 0;
}
