#pragma once
// Our poll bits against the host's, for both socket back ends: each passes its own bit values.
#include <cstdint>

#include "host/net.h"

struct HostPollBits {
    int read, write, error, hangup, invalid;
};

inline int host_poll_events(uint16_t want, const HostPollBits& b) {
    return (want & HOST_POLL_READ ? b.read : 0) | (want & HOST_POLL_WRITE ? b.write : 0);
}

inline uint16_t host_poll_seen(int revents, const HostPollBits& b) {
    return static_cast<uint16_t>((revents & b.read ? HOST_POLL_READ : 0) | (revents & b.write ? HOST_POLL_WRITE : 0) |
                                 (revents & b.error ? HOST_POLL_ERROR : 0) |
                                 (revents & b.hangup ? HOST_POLL_HANGUP : 0) |
                                 (revents & b.invalid ? HOST_POLL_INVALID : 0));
}
