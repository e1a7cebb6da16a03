#include "display/pacing.h"

#include "host/process.h"

std::atomic<uint32_t> ticker_host_tid{0};

namespace {
std::atomic<uint64_t> g_epoch{0};
}

// No window or renderer exists yet: the ticker only makes itself known and ends.
void pacing_vblank_ticker(void*) { ticker_host_tid.store(static_cast<uint32_t>(host_thread_id())); }

void pacing_clock_new_epoch() { g_epoch.fetch_add(1); }
uint64_t pacing_clock_epoch() { return g_epoch.load(); }
