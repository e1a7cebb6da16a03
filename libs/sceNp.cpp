/*
 * Answers the game's questions about who the player is, plus a few fixed account facts, by writing
 * records into guest memory. Most getters pass gate first, which wants sceNpInit to have run and a
 * usable output address, so a refused call writes nothing. The name is looked up at the moment of
 * the call: the NP client's id while it is online, else the local one. The user number the game
 * passes changes just the log line. The np_ functions give other NP code the same name, id record
 * and clock.
 */
#include "libs/sceNp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libs/cellRtc.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "np/nphb.h"
#include "src/core/memory/hle_store.h"
#include "src/kernel/lv2_time.h"

namespace {

constexpr uint32_t kRegionUs = 0x5553;
constexpr uint32_t kAge = 25;
constexpr uint32_t kRatingAge = 20;
constexpr uint32_t kLanguagesBytes = 12;
constexpr uint32_t kNameInRecord = 47;
constexpr uint32_t kProfileNameAt = 36;
constexpr const char* kLocalDefault = "PS3Player";
constexpr uint32_t kCommIdChars = 9, kCommNumberAt = 10, kCommIdRecord = 12;

std::atomic<bool> g_init{false};
std::mutex g_name_lock;
char g_local[NP_NAME_MAX + 1] = "PS3Player";
std::atomic<uint32_t> g_status_calls{0};
std::atomic<uint32_t> g_callback{0}, g_callback_arg{0};

// Zero-filled, then the name at its start, at most `max` characters.
void write_record(uint32_t at, uint32_t bytes, uint32_t max) {
    // Each caller's max is below its record size (16 of 36, 16 of 20, 47 of 48), so a zero byte
    // follows even the longest name.
    std::memset(vm_base + at, 0, bytes);
    const char* name = np_player_name();
    std::memcpy(vm_base + at, name, strnlen(name, max));
}

// The checks every getter makes first; 0 when the call may go on.
uint64_t gate(uint32_t at, uint32_t bytes) {
    // Tested before the address, so a call ahead of sceNpInit gets NP_E_NOT_INIT even when its
    // address is 0.
    if (!g_init) return NP_E_NOT_INIT;
    return hle_record_ok(at, bytes) ? 0 : NP_E_NULL;
}

uint64_t get_np_id(int32_t user, uint32_t at) {
    if (uint64_t r = gate(at, NP_ID_BYTES)) return r;
    np_write_np_id(at);
    std::printf("[sceNp] GetNpId(user=%d) -> \"%s\"\n", user, np_player_name());
    return 0;
}

uint64_t get_online_id(int32_t user, uint32_t at) {
    if (uint64_t r = gate(at, NP_ONLINE_ID_BYTES)) return r;
    write_record(at, NP_ONLINE_ID_BYTES, NP_NAME_MAX);
    std::printf("[sceNp] GetOnlineId(user=%d) -> \"%s\"\n", user, np_player_name());
    return 0;
}

uint64_t get_online_name(int32_t user, uint32_t at) {
    if (uint64_t r = gate(at, NP_ONLINE_NAME_BYTES)) return r;
    write_record(at, NP_ONLINE_NAME_BYTES, kNameInRecord);
    std::printf("[sceNp] GetOnlineName(user=%d) -> \"%s\"\n", user, np_player_name());
    return 0;
}

uint64_t get_age(int32_t user, uint32_t at) {
    if (uint64_t r = gate(at, 4)) return r;
    hle_store_be32(at, kAge);
    std::printf("[sceNp] GetAccountAge(user=%d) -> 25\n", user);
    return 0;
}

int32_t user_of(uint64_t r) {
    return static_cast<int32_t>(r);
}

} // namespace

// The choice is made anew at each call. For the local name the pointer is to g_local itself, not a
// copy, so a later sceNpSetFakeUsername changes the text behind it.
const char* np_player_name() {
    if (nphb_online()) return nphb_online_id();
    return g_local;
}

// Whole microseconds, the rest dropped: 2,500,999 ns gives 2500, to which the tick of 1970 is
// added.
uint64_t np_network_time(uint64_t ns_since_1970) {
    return ns_since_1970 / 1000 + RTC_TICK_1970;
}

void np_write_np_id(uint32_t at) {
    write_record(at, NP_ID_BYTES, NP_NAME_MAX);
}

// Offset 9 of the record is skipped. Number 5 ends the text in _05, and 9 characters, the
// underscore, two digits and the zero byte fill the 13 bytes exactly. Number 123 is cut to _12 and
// still returns true.
bool np_comm_id_text(uint32_t at, char (&out)[NP_COMM_ID_TEXT]) {
    if (!at || !vm_in_guest_space(at, kCommIdRecord) || !vm_base[at]) return false;
    char id[kCommIdChars + 1];
    std::memcpy(id, vm_base + at, kCommIdChars);
    id[kCommIdChars] = 0;
    // A number of three digits makes 14 bytes: the text is cut, never written past its buffer.
    int n = std::snprintf(out, sizeof out, "%s_%02u", id, static_cast<unsigned>(vm_base[at + kCommNumberAt]));
    return n > 0;
}

bool np_initialized() {
    return g_init;
}

void np_reset() {
    g_init = false;
    std::lock_guard<std::mutex> hold(g_name_lock);
    text_copy(g_local, sizeof g_local, kLocalDefault);
    g_status_calls = 0;
}

// Accepted before sceNpInit too. Address 0 leaves the name as it was and still returns 0.
uint64_t sceNpSetFakeUsername(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (at) {
        std::lock_guard<std::mutex> hold(g_name_lock);
        guest_read_text(at, g_local, sizeof g_local);
    }
    return 0;
}

uint64_t sceNpInit(HLE_ARGS) {
    std::printf("[sceNp] Init(poolSize=%u, username=\"%s\")\n", hle_u32(r3), np_player_name());
    // Test and set are one step, so of two calls at once just one gets 0.
    if (g_init.exchange(true)) return NP_E_ALREADY_INIT;
    return 0;
}

// Clears the init flag alone: the local name and the status line's count last until np_reset.
uint64_t sceNpTerm(HLE_ARGS) {
    std::printf("[sceNp] Term()\n");
    if (!g_init.exchange(false)) return NP_E_NOT_INIT;
    return 0;
}

uint64_t sceNpGetNpId(HLE_ARGS) {
    return get_np_id(user_of(r3), hle_u32(r4));
}
// The Manager forms take no user, so the output address is in r3 instead of r4 and the log shows
// user 0.
uint64_t sceNpManagerGetNpId(HLE_ARGS) {
    return get_np_id(0, hle_u32(r3));
}
uint64_t sceNpGetOnlineId(HLE_ARGS) {
    return get_online_id(user_of(r3), hle_u32(r4));
}
uint64_t sceNpManagerGetOnlineId(HLE_ARGS) {
    return get_online_id(0, hle_u32(r3));
}
uint64_t sceNpGetOnlineName(HLE_ARGS) {
    return get_online_name(user_of(r3), hle_u32(r4));
}
uint64_t sceNpManagerGetOnlineName(HLE_ARGS) {
    return get_online_name(0, hle_u32(r3));
}

uint64_t sceNpGetUserProfile(HLE_ARGS) {
    uint32_t at = hle_u32(r4);
    if (uint64_t r = gate(at, NP_USER_PROFILE_BYTES)) return r;
    // The whole record is cleared first because np_write_np_id zeroes just its own 36 bytes. The
    // name follows them, at offsets 36 to 82 at the longest.
    std::memset(vm_base + at, 0, NP_USER_PROFILE_BYTES);
    np_write_np_id(at);
    const char* name = np_player_name();
    std::memcpy(vm_base + at + kProfileNameAt, name, strnlen(name, kNameInRecord));
    std::printf("[sceNp] GetUserProfile(user=%d) -> \"%s\"\n", user_of(r3), name);
    return 0;
}

uint64_t sceNpGetAccountRegion(HLE_ARGS) {
    uint32_t at = hle_u32(r4);
    if (uint64_t r = gate(at, 4)) return r;
    hle_store_be32(at, kRegionUs);
    std::printf("[sceNp] GetAccountRegion(user=%d) -> US\n", user_of(r3));
    return 0;
}

uint64_t sceNpGetAccountAge(HLE_ARGS) {
    return get_age(user_of(r3), hle_u32(r4));
}
uint64_t sceNpManagerGetAccountAge(HLE_ARGS) {
    return get_age(0, hle_u32(r3));
}

uint64_t sceNpGetMyLanguages(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (uint64_t r = gate(at, kLanguagesBytes)) return r;
    hle_store_be32(at, 1);
    hle_store_be32(at + 4, 0);
    hle_store_be32(at + 8, 0);
    std::printf("[sceNp] GetMyLanguages() -> English\n");
    return 0;
}

uint64_t sceNpManagerGetStatus(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (uint64_t r = gate(at, 4)) return r;
    bool online = nphb_online();
    hle_store_be32(at, online ? NP_STATUS_ONLINE : NP_STATUS_OFFLINE);
    // Said once until np_reset, however often the game polls.
    if (g_status_calls++ == 0)
        std::printf("[sceNp] ManagerGetStatus() -> %s\n", online ? "ONLINE" : "OFFLINE");
    return 0;
}

uint64_t sceNpManagerGetContentRatingFlag(HLE_ARGS) {
    // gate is not used because both outputs are optional: an unusable address is skipped and the
    // call still returns 0.
    if (!g_init) return NP_E_NOT_INIT;
    if (hle_record_ok(hle_u32(r3), 4)) hle_store_be32(hle_u32(r3), 0);
    if (hle_record_ok(hle_u32(r4), 4)) hle_store_be32(hle_u32(r4), kRatingAge);
    return 0;
}

uint64_t sceNpManagerGetChatRestrictionFlag(HLE_ARGS) {
    if (!g_init) return NP_E_NOT_INIT;
    if (hle_record_ok(hle_u32(r3), 4)) hle_store_be32(hle_u32(r3), 0);
    return 0;
}

uint64_t sceNpManagerGetNetworkTime(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (uint64_t r = gate(at, 8)) return r;
    // Without a connection there is no time to give, and the output stays untouched.
    if (!nphb_online()) return NP_E_NO_TIME;
    uint64_t t = np_network_time(lv2_time_now_ns());
    // High word first, so the two big-endian stores form one big-endian 64-bit value.
    hle_store_be32(at, static_cast<uint32_t>(t >> 32));
    hle_store_be32(at + 4, static_cast<uint32_t>(t));
    return 0;
}

uint64_t sceNpManagerRegisterCallback(HLE_ARGS) {
    if (!g_init) return NP_E_NOT_INIT;
    g_callback = hle_u32(r3);
    g_callback_arg = hle_u32(r4);
    std::printf("[sceNp] ManagerRegisterCallback()\n");
    return 0;
}
