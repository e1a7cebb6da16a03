/*
 * Answers each call on the spot from constants, guest memory or two values kept between calls: the
 * environment number, which the guest sets and reads back, and the sceNpSns init flag. Output
 * addresses are checked before the big-endian results are stored. The bandwidth calls share no
 * state, so the status can be read without a start.
 */
#include "libs/sceNpUtil.h"

#include <cstdio>
#include <cstring>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr double kBandwidthBits = 100000000.0;
constexpr uint32_t kOnlineIdMin = 3;
constexpr uint32_t kParentalAge = 18;
// 16 bytes of online id plus these 20 make up the whole NP_ID_SIZE of 36.
constexpr uint32_t kIdTail = 20; // the NP id's bytes after its online id that order compares

uint32_t g_np_env = 0;
bool g_sns = false;

// The store helper takes an integer, so the double's bits are copied unchanged; a cast would
// convert the number instead.
uint64_t double_bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

void np_util_reset() {
    g_np_env = 0;
    g_sns = false;
}

uint64_t sceNpUtilBandwidthTestInitStart(HLE_ARGS) {
    std::printf("[sceNpUtil] BandwidthTestInitStart()\n");
    return 0;
}

uint64_t sceNpUtilBandwidthTestShutdown(HLE_ARGS) {
    std::printf("[sceNpUtil] BandwidthTestShutdown()\n");
    return 0;
}

uint64_t sceNpUtilBandwidthTestAbort(HLE_ARGS) {
    std::printf("[sceNpUtil] BandwidthTestAbort()\n");
    return 0;
}

uint64_t sceNpUtilBandwidthTestGetStatus(HLE_ARGS) {
    uint32_t out = hle_u32(r3);
    if (!hle_record_ok(out, NPUTIL_BANDWIDTH_SIZE)) return NPUTIL_E_NULL;
    // Two doubles of 100000000.0 at 0 and 8, then a zero word at 16, fill the 20-byte record.
    hle_store_be64(out, double_bits(kBandwidthBits));
    hle_store_be64(out + 8, double_bits(kBandwidthBits));
    hle_store_be32(out + 16, 0);
    return 0;
}

uint64_t sceNpUtilGetNpEnv(HLE_ARGS) {
    if (!hle_record_ok(hle_u32(r3), 4)) return NPUTIL_E_NULL;
    hle_store_be32(hle_u32(r3), g_np_env);
    return 0;
}

uint64_t sceNpUtilSetNpEnv(HLE_ARGS) {
    std::printf("[sceNpUtil] SetNpEnv(%d)\n", static_cast<int32_t>(r3));
    g_np_env = hle_u32(r3);
    return 0;
}

uint64_t sceNpUtilCheckOnlineId(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    if (!at) return NPUTIL_E_NULL;
    // Room for 17 characters and the terminator, so an id one too long is measured as 17 and
    // refused, not cut to a valid 16.
    char id[NP_ONLINE_ID_MAX + 2];
    guest_read_text(at, id, sizeof id);
    size_t n = std::strlen(id);
    // "a_1" passes; "ab" is too short and "1ab" does not start with a letter.
    if (n < kOnlineIdMin || n > NP_ONLINE_ID_MAX || !letter(id[0])) return NPUTIL_E_ONLINE_ID;
    for (size_t i = 1; i < n; i++) {
        char c = id[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return NPUTIL_E_ONLINE_ID;
    }
    return 0;
}

uint64_t sceNpUtilGetParentalControlInfo(HLE_ARGS) {
    uint32_t age = hle_u32(r3), restricted = hle_u32(r4);
    // Either address may be 0 to skip that output, and both are checked before anything is
    // written.
    if ((age && !hle_record_ok(age, 4)) || (restricted && !hle_record_ok(restricted, 4)))
        return NPUTIL_E_NULL;
    if (age) hle_store_be32(age, kParentalAge);
    if (restricted) hle_store_be32(restricted, 0);
    return 0;
}

uint64_t sceNpUtilCmpNpId(HLE_ARGS) {
    uint32_t a = hle_u32(r3), b = hle_u32(r4);
    if (!hle_record_ok(a, NP_ID_SIZE) || !hle_record_ok(b, NP_ID_SIZE)) return NPUTIL_E_NULL;
    // Compares all 36 bytes for equality only; 1 says they differ, not which comes first.
    return std::memcmp(vm_base + a, vm_base + b, NP_ID_SIZE) == 0 ? 0 : 1;
}

uint64_t sceNpUtilCmpNpIdInOrder(HLE_ARGS) {
    uint32_t a = hle_u32(r3), b = hle_u32(r4), out = hle_u32(r5);
    if (!hle_record_ok(a, NP_ID_SIZE) || !hle_record_ok(b, NP_ID_SIZE) || !hle_record_ok(out, 4))
        return NPUTIL_E_NULL;
    const char* ia = reinterpret_cast<const char*>(vm_base + a);
    const char* ib = reinterpret_cast<const char*>(vm_base + b);
    // strncmp stops at a terminator, so bytes behind it in the 16-byte id do not affect the order.
    // The tail is compared only when the ids match.
    int order = std::strncmp(ia, ib, NP_ONLINE_ID_MAX);
    if (order == 0) order = std::memcmp(ia + NP_ONLINE_ID_MAX, ib + NP_ONLINE_ID_MAX, kIdTail);
    // Reduced to the sign, as the C functions promise no exact value; -1 is stored as 0xFFFFFFFF.
    hle_store_be32(out, static_cast<uint32_t>(order < 0 ? -1 : order > 0 ? 1 : 0));
    return 0;
}

uint64_t sceNpSnsInit(HLE_ARGS) {
    std::printf("[sceNpSns] Init()\n");
    if (g_sns) return NPSNS_E_ALREADY_INIT;
    g_sns = true;
    return 0;
}

// Answers 0 even when Init was not called.
uint64_t sceNpSnsTerm(HLE_ARGS) {
    std::printf("[sceNpSns] Term()\n");
    g_sns = false;
    return 0;
}

uint64_t sceNpSnsFbCheckThisUserAccount(HLE_ARGS) {
    std::printf("[sceNpSns] FbCheckThisUserAccount() - offline\n");
    return NPSNS_E_OFFLINE;
}

uint64_t sceNpSnsFbPostFeedMessage(HLE_ARGS) {
    std::printf("[sceNpSns] FbPostFeedMessage() - offline\n");
    return NPSNS_E_OFFLINE;
}

uint64_t sceNpSnsFbGetLongAccessToken(HLE_ARGS) {
    return NPSNS_E_OFFLINE;
}

uint64_t sceNpSnsCheckCallback(HLE_ARGS) {
    return g_sns ? 0 : NPSNS_E_NOT_INIT;
}
