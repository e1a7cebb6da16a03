#include "src/core/calls/call_watch.h"

// Everything is still to be read: the first call of each kind takes the watched path and reads it.
constinit std::atomic<uint32_t> call_watch{CALL_WATCH_HLE_UNREAD | CALL_WATCH_SYSCALL_UNREAD |
                                           CALL_WATCH_MILESTONE | CALL_WATCH_PLAIN_KEY | CALL_WATCH_EPOCH_ONE};
