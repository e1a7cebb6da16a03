/*
 * Fills a buffer from the system's preferred random generator, in pieces because one request's
 * length is a 32-bit ULONG; a failed piece returns false with earlier pieces already written.
 */
#include "host/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <climits>

bool host_random_bytes(void* out, size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size) {
        ULONG part = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        if (BCryptGenRandom(nullptr, at, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
        at += part;
        size -= part;
    }
    return true;
}
