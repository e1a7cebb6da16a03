#pragma once
// The NP matching library's one state, shared by its files, and what the signaling library reads
// of it. No lock: the game calls it and cellSysutilCheckCallback from one thread at a time.
#include <cstdint>

#include "libs/np_attr.h"
#include "libs/np_result.h"
#include "np/nphb.h"

constexpr uint32_t NP_MEMBERS_MAX = 16;
constexpr uint32_t NP_ROOM_CACHE_MAX = 64;
constexpr uint32_t NP_RESULT_RING = 32;
constexpr uint32_t NP_FIRST_REQUEST_ID = 4096;
constexpr uint32_t NP_ROOM_ID_BYTES = 36;

enum NpMatchingError : uint32_t {
    NPM_E_NULL = 0x8002A703,
    NPM_E_CTX_EXISTS = 0x8002A707,
    NPM_E_BAD_CTX = 0x8002A709,
    NPM_E_NOT_IN_ROOM = 0x8002A70B,
    NPM_E_NO_MEMBER = 0x8002A70C,
    NPM_E_BUSY = 0x8002A713,
    NPM_E_SMALL = 0x8002A714,
    NPM_E_NO_RESULT = 0x8002A718,
    NPM_E_CREATE = 0x8002A71B,
    NPM_E_QUICK_MATCH = 0x8002A71C,
    NPM_E_CANCELED = 0x8002A723,
    NPM_E_NO_ROOM = 0x8002A724,
    NPM_E_SERVER = 0x8002A740,
    NPM_E_ROOM_GONE = 0x8002A746,
    NPM_E_FULL = 0x8002A748,
    NPM_E_ROOM_ERROR = 0x8002A74E,
};

enum NpEvent : uint32_t {
    NPM_EV_CREATE = 1,
    NPM_EV_JOIN = 2,
    NPM_EV_SEARCH_JOIN = 4,
    NPM_EV_QUICK_MATCH = 5,
    NPM_EV_INVITE = 6,
    NPM_EV_ACCEPT = 7,
    NPM_EV_GUI_START = 8,
    NPM_EV_GUI_END = 9,
    NPM_EV_ROOM_INFO = 9,
    NPM_EV_SET_INFO = 10,
    NPM_EV_ROOM_LIST = 11,
    NPM_EV_OWNER = 12,
    NPM_EV_KICK = 13,
    NPM_EV_KICKED = 14,
    NPM_EV_SEARCH_FLAG = 16,
    NPM_EV_MEMBER_JOINED = 5,
    NPM_EV_MEMBER_LEFT = 6,
};

struct NpMember {
    uint16_t member_id;
    uint32_t user_id;
    char online_id[NPHB_ONLINE_ID_BYTES + 1];
    uint32_t ip_be;
    uint16_t port;
    bool owner;
};

struct NpRoom {
    bool in_room;
    uint64_t id;
    uint16_t own, owner;
    uint32_t max_members, flags;
    NpAttr attrs[NP_ATTRS_MAX];
    uint32_t attr_count;
    NpMember members[NP_MEMBERS_MAX];
    uint32_t member_count;
};

struct NpCachedRoom {
    uint64_t id;
    uint32_t members, max_members, flags;
    char owner[NPHB_ONLINE_ID_BYTES + 1];
    uint32_t owner_user, owner_ip_be;
    uint16_t owner_port;
    NpAttr attrs[NP_ATTRS_MAX];
    uint32_t attr_count;
};

struct NpStored {
    uint32_t request_id; // 0: free
    uint32_t event;
    NpResult result;
};

struct NpMatching {
    bool ctx;
    uint32_t handler, arg;
    bool busy;
    uint32_t op;
    uint32_t gui_handler, gui_arg;
    NpResult gui_result;
    uint32_t gui_event;
    bool gui_ready;
    NpStored ring[NP_RESULT_RING];
    uint32_t sequence;
    uint32_t next_request = NP_FIRST_REQUEST_ID;
    char comm_id[13] = "NPQX51827";
    NpRoom room;
    NpCachedRoom cache[NP_ROOM_CACHE_MAX];
    uint32_t cache_count;
    NpCondition conditions[NP_CONDITIONS_MAX];
    uint32_t condition_count;
    NpAttr attrs[NP_ATTRS_MAX];
    uint32_t attr_count;
    uint32_t quick_members;
    uint64_t quick_deadline_ms;
    bool waiting;
    uint32_t list_start, list_max;
};

NpMatching& npm();
// The library as at start (a test seam; the communication id and cache survive in a real run).
void npm_reset();

// Events: the GUI handler's and the context handler's, each queued as a guest callback.
void npm_gui_end(uint32_t event, uint32_t error, NpResult* result);
void npm_context_event(uint32_t request_id, uint32_t event, uint32_t error, NpResult* result);
uint32_t npm_server_error(const NphbFrame* f, uint32_t fallback);

// The room side (sceNpMatching_room.cpp).
bool npm_room_from_record(const uint8_t* payload, uint32_t length);
void npm_leave_room(bool send);
void npm_clear_room();
NpResult npm_join_result(bool with_attrs);
NpResult npm_room_status_result();
void npm_push(const NphbFrame* f);
void npm_poll_hook();
uint64_t npm_room_id_at(uint32_t record);
void npm_log_attrs(const char* what, const NpAttr* attrs, uint32_t count);
void npm_cache_store(const NphbListEntry& e);
const NpCachedRoom* npm_cache_find(uint64_t id);
NpResult npm_room_list_result(uint32_t start, uint32_t listed, uint32_t matched, const NphbListEntry* entries,
                              const bool* pick, uint32_t count);
NpResult npm_room_info_result(uint64_t id, uint32_t members, uint32_t max_members, uint32_t flags,
                              const NpAttr* attrs, uint32_t attr_count);

// The current room's member of that online id (last match), or null: for the signaling library.
const NpMember* npm_member_by_online_id(const char* online_id);
const NpRoom& npm_room();
