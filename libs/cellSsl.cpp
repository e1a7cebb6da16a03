// cellSsl's fixed certificate answers and its random numbers from the system generator; cellHttps,
// whose handles are never in use (the HTTP client speaks plain HTTP only).
#include <cstdio>
#include <cstring>

#include "host/random.h"
#include "host/vm.h"
#include "libs/hle_args.h"
#include "libs/net_libs.h"
#include "src/core/memory/hle_store.h"

namespace {

// Answers certificate queries with fixed values, fills random-number requests from the host, and
// tracks whether each of the two libraries has been started. One flag per library orders its Init
// and End: a second Init, or an End without an Init, gets an error, and ssl_reset returns both to
// the unstarted state. The other calls do not look at the flags, so they answer the same before
// Init as after it. HTTPS calls that take a handle log it and return the handle error.
constexpr uint8_t kSerial[4] = {0x01, 0x00, 0x00, 0x01};

bool g_ssl = false;
bool g_https = false;

} // namespace

void ssl_reset() {
    g_ssl = g_https = false;
}

uint64_t cellSslInit(HLE_ARGS) {
    std::printf("[cellSsl] Init(poolSize=%u)\n", hle_u32(r4));
    if (g_ssl) return SSL_E_ALREADY_INIT;
    g_ssl = true;
    return 0;
}

uint64_t cellSslEnd(HLE_ARGS) {
    std::printf("[cellSsl] End()\n");
    if (!g_ssl) return SSL_E_NOT_INIT;
    g_ssl = false;
    return 0;
}

uint64_t cellSslCertificateLoader(HLE_ARGS) {
    std::printf("[cellSsl] CertificateLoader(flags=0x%llX)\n", static_cast<unsigned long long>(r3));
    // An unusable destination is skipped and the call still reports success.
    if (hle_record_ok(hle_u32(r6), 4)) hle_store_be32(hle_u32(r6), 0);
    return 0;
}

uint64_t cellSslCertGetSerialNumber(HLE_ARGS) {
    std::printf("[cellSsl] CertGetSerialNumber()\n");
    uint32_t bytes = hle_u32(r4), length = hle_u32(r5);
    if (!hle_record_ok(bytes, 1) || !hle_record_ok(length, 4)) return SSL_E_NULL;
    // The length word is the buffer's capacity on entry and the size written on return. A capacity
    // of 16 gets four bytes and becomes 4; a capacity of 3 leaves both untouched, and the answer
    // is still 0.
    if (vm_read32(length) >= sizeof kSerial && vm_in_guest_space(bytes, sizeof kSerial)) {
        std::memcpy(vm_base + bytes, kSerial, sizeof kSerial);
        hle_store_be32(length, sizeof kSerial);
    }
    return 0;
}

uint64_t cellSslCertGetPublicKey(HLE_ARGS) {
    std::printf("[cellSsl] CertGetPublicKey()\n");
    if (hle_record_ok(hle_u32(r5), 4)) hle_store_be32(hle_u32(r5), 0);
    return 0;
}

uint64_t cellSslCertGetNotBefore(HLE_ARGS) {
    if (!hle_record_ok(hle_u32(r4), 8)) return SSL_E_NULL;
    hle_store_be64(hle_u32(r4), 0);
    return 0;
}

uint64_t cellSslCertGetNotAfter(HLE_ARGS) {
    if (!hle_record_ok(hle_u32(r4), 8)) return SSL_E_NULL;
    // All 64 bits set, against 0 for the start, is the widest span an unsigned 64-bit time can
    // hold.
    hle_store_be64(hle_u32(r4), ~uint64_t{0});
    return 0;
}

uint64_t cellSslGetRandomNumber(HLE_ARGS) {
    uint32_t at = hle_u32(r3), size = hle_u32(r4);
    // The whole range is checked first because the generator writes straight into guest memory.
    if (!at || !size || !vm_in_guest_space(at, size)) return SSL_E_NULL;
    // Random bytes must be random: a pattern in their place would pose as them.
    host_vm_commit(vm_base + at, size);
    // A generator failure reaches the caller as an error, so unfilled bytes are not reported as
    // random.
    return host_random_bytes(vm_base + at, size) ? 0 : SSL_E_RANDOM;
}

uint64_t cellHttpsInit(HLE_ARGS) {
    std::printf("[cellHttps] Init(caCertNum=%u)\n", hle_u32(r3));
    if (g_https) return HTTPS_E_ALREADY_INIT;
    g_https = true;
    return 0;
}

uint64_t cellHttpsEnd(HLE_ARGS) {
    std::printf("[cellHttps] End()\n");
    if (!g_https) return HTTPS_E_NOT_INIT;
    g_https = false;
    return 0;
}

uint64_t cellHttpsSetCACert(HLE_ARGS) {
    std::printf("[cellHttps] SetCACert(handle=%u, size=%u, type=%u)\n", hle_u32(r3), hle_u32(r5),
                hle_u32(r6));
    return HTTPS_E_HANDLE;
}

uint64_t cellHttpsSetClientCert(HLE_ARGS) {
    std::printf("[cellHttps] SetClientCert(handle=%u)\n", hle_u32(r3));
    return HTTPS_E_HANDLE;
}

uint64_t cellHttpsClearCerts(HLE_ARGS) {
    std::printf("[cellHttps] ClearCerts(handle=%u)\n", hle_u32(r3));
    return HTTPS_E_HANDLE;
}

uint64_t cellHttpsSetVerifyLevel(HLE_ARGS) {
    std::printf("[cellHttps] SetVerifyLevel(handle=%u, peer=%u, host=%u)\n", hle_u32(r3), hle_u32(r4),
                hle_u32(r5));
    return HTTPS_E_HANDLE;
}

uint64_t cellHttpsGetCertInfo(HLE_ARGS) {
    std::printf("[cellHttps] GetCertInfo(handle=%u)\n", hle_u32(r3));
    return HTTPS_E_HANDLE;
}
