#pragma once
// The milestone log: every distinct key once, in the order first reached, and from time to time a
// table of how often each was reached. Switched on by PS3_MILESTONE_OUT (the output path).
#include <atomic>
#include <cstdint>

void diag_milestone(const char* key);
void diag_milestonef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void diag_milestone_kv(const char* key, long long value);
bool milestone_enabled();
// -1 until decided, then 0 or 1. Hot paths test it inline: a disabled log costs one load and a
// predictable branch, no call and no formatting.
extern std::atomic<int> milestone_state;
inline bool milestone_on() {
    int e = milestone_state.load(std::memory_order_relaxed);
    return __builtin_expect(e != 0, 0) && (e > 0 || milestone_enabled());
}
void milestone_at_exit();

constexpr uint32_t MILESTONE_SLOTS = 2048;
constexpr uint32_t MILESTONE_KEY_BYTES = 96;
// The bucket text of a count: "0", "1", "2-9", ..., "100k+".
const char* milestone_bucket(uint32_t count);
