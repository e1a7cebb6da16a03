#pragma once
// Private random streams: one per guest call site, seeded from the site and a session seed, so
// draws whose count varies between a first run and a re-simulation (effects, decoration) cannot
// shift the fight's own stream. Only the main guest thread draws; its frame boundary saves, loads
// and reseeds. No lock: the pending reseed and the draw count are the only atomics.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t RB_RNG_SLOTS = 256;
constexpr uint32_t RB_RNG_TABLE = 32;
constexpr uint32_t RB_RNG_INITIAL = 0x6E5D3C2B;
constexpr uint32_t RB_RNG_KEY_MUL = 0x9E3779B1;
constexpr uint32_t RB_RNG_SEED_MUL = 0x85EBCA6B;
constexpr uint32_t RB_RNG_LCG_MUL = 1664525;
constexpr uint32_t RB_RNG_LCG_ADD = 1013904223;
constexpr uint32_t RB_RNG_WARMUP = 8;
constexpr uint32_t RB_RNG_OUT_MASK = 0x3FFFFFFF;
constexpr uint32_t RB_RNG_AMBIENT_SALT = 0x5A5A5A5A;
constexpr uint64_t RB_RNG_PIN = uint64_t{1} << 32; // a pending reseed is this plus the seed

struct RngStream {
    uint32_t key; // the caller's return address; 0 = free
    uint32_t state;
    uint32_t last;
    uint32_t table[RB_RNG_TABLE];
    uint8_t initialised;
};

// Mode bits of a saved blob.
constexpr uint32_t RB_RNG_MODE_WANTED = 1, RB_RNG_MODE_ACTIVE = 2;

struct RngStreams {
    RngStream slots[RB_RNG_SLOTS];
    RngStream overflow; // its key is unused
    uint32_t base_seed;
    uint32_t claimed;
    std::atomic<uint64_t> pending_reseed;
    std::atomic<uint64_t> private_draws;
    uint32_t ambient;
    bool ambient_valid;
    bool wanted; // QV_TLS_RAND
    bool active; // both detours in place
};

// The process's streams; the detours and the frame boundary use this one.
RngStreams& rb_rng();

// Every slot free at the initial state, the overflow stream and seeds as at start-up.
void rb_rng_reset(RngStreams& s);
// The reseed a pinned `rb_rand_reseed` leaves for the next private draw.
void rb_rng_pin(RngStreams& s, uint32_t seed);
// The seed identity of a newly claimed caller: the key, or its reference-build address.
using RngIdentity = uint32_t (*)(uint32_t key);
// The draw's rare steps, apart so that the common one stays small enough to inline: a pending
// reseed taken, and a caller not at its home slot or not yet filled (probed, claimed, its table
// filled; `last` then holds the index source the next step takes).
void rb_rng_take_reseed(RngStreams& s);
RngStream& rb_rng_stream_slow(RngStreams& s, uint32_t key, RngIdentity identity);

inline uint32_t rb_rng_lcg(uint32_t x) {
    return RB_RNG_LCG_MUL * x + RB_RNG_LCG_ADD;
}
// The slot a caller's probe starts at.
inline uint32_t rb_rng_home(uint32_t key) {
    return (key * RB_RNG_KEY_MUL) >> 24;
}

// One private draw for the caller `key` (already masked to 30 bits).
inline uint32_t rb_rng_draw(RngStreams& s, uint32_t key, RngIdentity identity) {
    if (s.pending_reseed.load(std::memory_order_relaxed) != 0) rb_rng_take_reseed(s);
    RngStream* r = &s.slots[rb_rng_home(key)];
    if (r->key != key || !r->initialised) [[unlikely]]
        r = &rb_rng_stream_slow(s, key, identity);
    r->state = rb_rng_lcg(r->state);
    uint32_t j = r->last & (RB_RNG_TABLE - 1);
    uint32_t out = r->table[j];
    r->table[j] = r->state;
    r->last = out;
    // One writer (the main guest thread): a plain store of the next count stays atomic for readers
    // without a locked instruction on every draw.
    s.private_draws.store(s.private_draws.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return out & RB_RNG_OUT_MASK;
}

// The European online build's private callers and their reference counterparts.
struct RngCallerRow {
    uint32_t eu_online;
    uint32_t us;
};
constexpr uint32_t RB_RNG_CALLER_ROWS = 4;
extern const RngCallerRow rng_caller_us_map[RB_RNG_CALLER_ROWS];
// The reference address of a European online caller; false when the table lacks it.
bool rb_rng_caller_us(uint32_t eu_online, uint32_t* us);

// The saved form: little-endian, version 1, fields packed in a fixed order.
constexpr uint32_t RB_RNG_BLOB_VERSION = 1;
constexpr size_t RB_RNG_BLOB_HEAD = 32;
constexpr size_t RB_RNG_BLOB_SLOT = 4 * 3 + RB_RNG_TABLE * 4 + 4;
constexpr size_t RB_RNG_BLOB_OVERFLOW = RB_RNG_BLOB_HEAD + RB_RNG_SLOTS * RB_RNG_BLOB_SLOT;
constexpr size_t RB_RNG_BLOB_AMBIENT = RB_RNG_BLOB_OVERFLOW + 4 * 2 + RB_RNG_TABLE * 4 + 4;
constexpr size_t RB_RNG_BLOB_BYTES = RB_RNG_BLOB_AMBIENT + 8;
static_assert(RB_RNG_BLOB_BYTES == 37044);

uint32_t rb_rng_mode_bits(const RngStreams& s);
void rb_rng_save(const RngStreams& s, std::vector<uint8_t>& out);
// Why a blob is refused, in the order it is checked.
enum RngBlobVerdict : uint32_t {
    RB_RNG_BLOB_OK = 0,
    RB_RNG_BLOB_BAD_VERSION,
    RB_RNG_BLOB_BAD_MODE,
    RB_RNG_BLOB_BAD_COUNT,
    RB_RNG_BLOB_BAD_PENDING,
    RB_RNG_BLOB_SHORT,
    RB_RNG_BLOB_BAD_INITIALISED,
    RB_RNG_BLOB_DUPLICATE_KEY,
    RB_RNG_BLOB_KEYS_UNEQUAL,
    RB_RNG_BLOB_BAD_AMBIENT,
    RB_RNG_BLOB_LONG,
};
RngBlobVerdict rb_rng_check(const RngStreams& s, const uint8_t* blob, size_t size);
// Checks, then with `apply` replaces the streams; a refused blob changes nothing.
RngBlobVerdict rb_rng_load(RngStreams& s, const uint8_t* blob, size_t size, bool apply);
