/*
 * Logs which distinct keys the program reaches, in order of first appearance, with rough counts,
 * to the file named by PS3_MILESTONE_OUT. The first query settles whether the log is on.
 * diag_milestone() counts known keys without a lock and takes the spin lock to add new ones, while
 * count blocks are written now and then and once more at exit. The file, the ordinals and the
 * flags belong to that lock.
 */
#include "src/core/diag/milestone.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/process.h"
#include "src/core/calls/call_watch.h"
#include "src/core/process/env.h"

// -1 is undecided, 0 off, 1 on.
std::atomic<int> milestone_state{-1};

namespace {

constexpr uint32_t kUsed = 2;
// Must be a power of two, as it is used as a mask.
constexpr uint32_t kCountEvery = 1024;
constexpr time_t kCountSpacing = 2;

struct Slot {
    std::atomic<uint32_t> state;  // written last: a reader that sees 2 sees the rest
    uint32_t ordinal;
    std::atomic<uint32_t> count;
    char key[MILESTONE_KEY_BYTES];
};
Slot g_table[MILESTONE_SLOTS];
uint32_t g_next_ordinal = 0;
std::atomic<uint32_t> g_calls{0};
FILE* g_file = nullptr;
bool g_ended = false;
time_t g_last_counts = 0;
std::atomic<int> g_lock{0};
bool g_full_reported = false;

// Not reentrant: a thread that takes it twice spins forever. write_counts() and counts_if_due()
// therefore rely on the caller's hold.
struct SpinHold {
    SpinHold() {
        while (g_lock.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~SpinHold() { g_lock.store(0, std::memory_order_release); }
};

uint32_t fnv1a(const char* key) {
    uint32_t h = 0x811C9DC5;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; p++) h = (h ^ *p) * 0x01000193;
    return h;
}

// Called with the lock held.
void write_counts() {
    // Indexed by ordinal, which starts at 1, hence the extra element. This gives first-seen order
    // without sorting; -1 marks ordinals with no slot.
    int32_t by_ordinal[MILESTONE_SLOTS + 1];
    for (int32_t& s : by_ordinal) s = -1;
    for (uint32_t i = 0; i < MILESTONE_SLOTS; i++)
        if (g_table[i].state.load(std::memory_order_acquire) == kUsed && g_table[i].ordinal <= MILESTONE_SLOTS)
            by_ordinal[g_table[i].ordinal] = static_cast<int32_t>(i);
    std::fputs("# counts\n", g_file);
    for (uint32_t o = 1; o <= g_next_ordinal && o <= MILESTONE_SLOTS; o++)
        if (by_ordinal[o] >= 0) {
            const Slot& s = g_table[by_ordinal[o]];
            std::fprintf(g_file, "count\t%s\t%s\n", s.key, milestone_bucket(s.count.load(std::memory_order_relaxed)));
        }
    std::fflush(g_file);
}

// Needs the lock. The first call writes at once, since g_last_counts is 0; later blocks are at
// least 2 seconds apart by the clock's whole seconds.
void counts_if_due() {
    if (!g_file || g_ended) return;
    time_t now = std::time(nullptr);
    if (g_last_counts != 0 && now - g_last_counts < kCountSpacing) return;
    g_last_counts = now;
    write_counts();
}

// The call entries watch the log while it is undecided or on.
void settle(int state) {
    milestone_state.store(state);
    call_watch_set(CALL_WATCH_MILESTONE, state != 0);
}

void decide() {
    SpinHold hold;
    // A thread that waited for the lock finds the decision made and must not open, and so
    // truncate, the file again.
    if (milestone_state.load() >= 0) return;
    const char* path = env_get("PS3_MILESTONE_OUT");
    if (!path || !path[0]) return settle(0);
    g_file = std::fopen(path, "w");
    if (!g_file) {
        std::fprintf(stderr, "[milestone] cannot open %s -- log disabled\n", path);
        return settle(0);
    }
    std::fputs("# tidemill milestone log v1\n", g_file);
    std::fflush(g_file);
    host_at_exit(milestone_at_exit);
    // Comes last, so a thread that sees state 1 finds the file open and its header written.
    settle(1);
}

// A key longer than a slot holds is the same key as its stored first 95 characters.
bool key_matches(const Slot& s, const char* key) {
    return std::strncmp(s.key, key, MILESTONE_KEY_BYTES - 1) == 0 &&
           strnlen(key, MILESTONE_KEY_BYTES - 1) == std::strlen(s.key);
}

// True when the key was found and counted without the lock.
bool count_known(const char* key, uint32_t h) {
    for (uint32_t i = 0; i < MILESTONE_SLOTS; i++) {
        Slot& s = g_table[(h + i) & (MILESTONE_SLOTS - 1)];
        // Slots are never freed, so an unused one proves the key is absent from this probe path.
        if (s.state.load(std::memory_order_acquire) != kUsed) return false;
        if (key_matches(s, key)) {
            s.count.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

// Probes again under the lock, because another thread may have added the key since count_known()
// missed it.
void enter_key(const char* key, uint32_t h) {
    SpinHold hold;
    for (uint32_t i = 0; i < MILESTONE_SLOTS; i++) {
        Slot& s = g_table[(h + i) & (MILESTONE_SLOTS - 1)];
        if (s.state.load(std::memory_order_acquire) == kUsed) {
            if (!key_matches(s, key)) continue;
            s.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::snprintf(s.key, sizeof s.key, "%s", key);
        s.ordinal = ++g_next_ordinal;
        s.count.store(1, std::memory_order_relaxed);
        // Publishes the slot: the release makes key, ordinal and count visible to lock-free
        // readers that load state with acquire.
        s.state.store(kUsed, std::memory_order_release);
        // After the exit handler the file is null, and keys are still counted in memory.
        if (g_file) {
            std::fprintf(g_file, "%u\t%s\n", s.ordinal, s.key);
            std::fflush(g_file);
            counts_if_due();
        }
        return;
    }
    if (!g_full_reported) {
        g_full_reported = true;
        std::fprintf(stderr, "[milestone] table full at %u keys -- dropping this key and later ones; raise MS_CAP\n",
                     MILESTONE_SLOTS);
    }
}

} // namespace

// Upper edges are exclusive: 9 gives "2-9", 10 gives "10-99" and 100000 gives "100k+".
const char* milestone_bucket(uint32_t c) {
    return c == 0 ? "0" : c == 1 ? "1" : c < 10 ? "2-9" : c < 100 ? "10-99" : c < 1000 ? "100-999"
         : c < 10000 ? "1k-9k" : c < 100000 ? "10k-99k" : "100k+";
}

bool milestone_enabled() {
    int e = milestone_state.load(std::memory_order_relaxed);
    if (__builtin_expect(e < 0, 0)) {
        decide();
        e = milestone_state.load();
    }
    return e > 0;
}

void diag_milestone(const char* key) {
    if (!key || !key[0] || !milestone_enabled()) return;
    // True on calls 1024, 2048 and so on. The inner scope frees the lock before enter_key() below
    // takes it again.
    if ((g_calls.fetch_add(1, std::memory_order_relaxed) & (kCountEvery - 1)) == kCountEvery - 1) {
        SpinHold hold;
        counts_if_due();
    }
    uint32_t h = fnv1a(key);
    if (!count_known(key, h)) enter_key(key, h);
}

// Tests the switch before formatting, so a disabled log costs little. Longer results are cut to
// fit a slot's key.
void diag_milestonef(const char* format, ...) {
    if (!milestone_enabled()) return;
    char key[MILESTONE_KEY_BYTES];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(key, sizeof key, format, ap);
    va_end(ap);
    diag_milestone(key);
}

// Writes a line on every call, without the table or any deduplication.
void diag_milestone_kv(const char* key, long long value) {
    if (!key || !key[0] || !milestone_enabled()) return;
    SpinHold hold;
    if (!g_file) return;
    std::fprintf(g_file, "kv\t%s\t%lld\n", key, value);
    std::fflush(g_file);
}

// Setting g_file to null under the lock makes later writers skip the closed file.
void milestone_at_exit() {
    if (milestone_state.load() <= 0) return;
    SpinHold hold;
    if (g_ended || !g_file) return;
    g_ended = true;
    write_counts();
    std::fputs("# end\n", g_file);
    std::fflush(g_file);
    std::fclose(g_file);
    g_file = nullptr;
}
