#include "host/random.h"

#include <cerrno>
#include <sys/random.h>

// getrandom may hand over fewer bytes than asked (large requests) or be interrupted by a signal.
bool host_random_bytes(void* out, size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size) {
        ssize_t got = getrandom(at, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}
