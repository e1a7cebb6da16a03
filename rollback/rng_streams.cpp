/*
 * Holds the private random streams in a fixed hash table keyed by call site, with one overflow
 * stream for callers that find it full. A draw that misses its home slot, or finds it unfilled,
 * comes here to be probed, claimed, seeded and filled. A reseed is left pending and taken by the
 * next draw, which frees the slots so that callers claim them again under the new seed. The whole
 * state, including a pending reseed, can be packed into a fixed-size blob, which is checked in
 * full before it replaces anything.
 */
#include "rollback/rng_streams.h"

#include <cstring>

namespace {

RngStreams g_streams{}; // set to its start-up state by the rollback start-up

void clear_stream(RngStream& r, uint32_t key) {
    r.key = key;
    r.state = RB_RNG_INITIAL;
    r.last = 0;
    std::memset(r.table, 0, sizeof r.table);
    r.initialised = 0;
}

// Linear probing that wraps: a caller whose home slot 255 is taken tries slot 0 next. Slots are
// freed all together, never singly, so the first free one proves the key absent and can be
// claimed. With all 256 taken, further callers share the overflow stream.
RngStream& find(RngStreams& s, uint32_t key, RngIdentity identity) {
    uint32_t h = rb_rng_home(key);
    for (uint32_t probe = 0; probe < RB_RNG_SLOTS; ++probe) {
        RngStream& r = s.slots[(h + probe) % RB_RNG_SLOTS];
        if (r.key == key) return r;
        if (r.key != 0) continue;
        clear_stream(r, key);
        // The product is formed first, then XORed with the session seed, so equal identities and
        // seeds give equal streams whatever slot they land in.
        r.state = identity(key) * RB_RNG_SEED_MUL ^ s.base_seed;
        ++s.claimed;
        return r;
    }
    return s.overflow;
}

// Little-endian field writers and readers of the blob.
void put32(uint8_t* p, uint32_t v) {
    // Shifts make the byte order independent of the host: 0x6E5D3C2B is written as 2B 3C 5D 6E.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get64(const uint8_t* p) {
    return get32(p) | uint64_t{get32(p + 4)} << 32;
}

constexpr size_t kMode = 4, kSeed = 8, kCount = 12, kPending = 16, kDraws = 24;
// The initialised word lies at 12 + 128 = 140, ending the 144-byte slot. The overflow stream has
// no key, so its offsets are 4 lower.
constexpr size_t kTableAt = 12, kInitAt = kTableAt + RB_RNG_TABLE * 4; // within a slot

// A stream's state, last, table and initialised words at `p`.
uint8_t* put_body(uint8_t* p, const RngStream& r) {
    put32(p, r.state);
    put32(p + 4, r.last);
    for (uint32_t i = 0; i < RB_RNG_TABLE; ++i)
        put32(p + 8 + 4 * i, r.table[i]);
    put32(p + 8 + RB_RNG_TABLE * 4, r.initialised);
    return p + 12 + RB_RNG_TABLE * 4;
}
void get_body(const uint8_t* p, RngStream& r) {
    r.state = get32(p);
    r.last = get32(p + 4);
    for (uint32_t i = 0; i < RB_RNG_TABLE; ++i)
        r.table[i] = get32(p + 8 + 4 * i);
    // The cast keeps the low byte alone; `rb_rng_check` has already limited the word to 0 or 1.
    r.initialised = static_cast<uint8_t>(get32(p + 8 + RB_RNG_TABLE * 4));
}

} // namespace

RngStreams& rb_rng() {
    return g_streams;
}

// Leaves `wanted` and `active` alone; they describe the installed detours, not the streams' state.
void rb_rng_reset(RngStreams& s) {
    for (RngStream& r : s.slots)
        clear_stream(r, 0);
    clear_stream(s.overflow, 0);
    s.base_seed = RB_RNG_INITIAL;
    s.claimed = 0;
    s.pending_reseed.store(0, std::memory_order_relaxed);
    s.private_draws.store(0, std::memory_order_relaxed);
    s.ambient = 0;
    s.ambient_valid = false;
}

void rb_rng_pin(RngStreams& s, uint32_t seed) {
    // Bit 32 marks the reseed as present, so seed 0 is still distinct from none pending. A second
    // pin before the next draw replaces the first.
    s.pending_reseed.store(RB_RNG_PIN + seed, std::memory_order_relaxed);
}

void rb_rng_take_reseed(RngStreams& s) {
    uint64_t pending = s.pending_reseed.exchange(0, std::memory_order_relaxed);
    if (pending == 0) return;
    // Clearing the keys is enough, because `find` resets the rest of a slot when it is claimed.
    for (RngStream& r : s.slots)
        r.key = 0;
    // The cast drops the marker bit. Seed 0 yields RB_RNG_INITIAL, the same base seed as after a
    // reset.
    s.base_seed = static_cast<uint32_t>(pending) ^ RB_RNG_INITIAL;
    s.claimed = 0;
    clear_stream(s.overflow, 0);
}

RngStream& rb_rng_stream_slow(RngStreams& s, uint32_t key, RngIdentity identity) {
    RngStream& r = find(s, key, identity);
    // A filled stream displaced from its home slot also arrives here on each draw and must not be
    // filled again.
    if (r.initialised) return r;
    uint32_t x = r.state;
    for (uint32_t i = 0; i < RB_RNG_WARMUP; ++i)
        x = rb_rng_lcg(x);
    // Each entry continues the same sequence, so after 8 warm-up steps and 32 entries the state
    // stands 40 steps past the seed.
    for (uint32_t i = 0; i < RB_RNG_TABLE; ++i)
        r.table[i] = x = rb_rng_lcg(x);
    r.state = x;
    r.last = x; // the first step's index source
    r.initialised = 1;
    return r;
}

// Sorted by the European online address. Only these rows are known yet; a mixed-program private
// draw from any other caller stops the program rather than draw from a stream the peer lacks.
const RngCallerRow rng_caller_us_map[RB_RNG_CALLER_ROWS] = {
    {0x0002E34C, 0x0002E0E4},
    {0x000302D0, 0x0002FF20},
    {0x00030500, 0x00030130},
    {0x00322484, 0x0031DF44},
};

// A lower-bound search, which relies on the rows being sorted. For 0x00030500 the range shrinks
// from 0..4 to 0..2 to 2..2, and row 2 gives 0x00030130. On a miss `*us` is left unwritten.
bool rb_rng_caller_us(uint32_t eu_online, uint32_t* us) {
    uint32_t lo = 0, hi = RB_RNG_CALLER_ROWS;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (rng_caller_us_map[mid].eu_online < eu_online)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == RB_RNG_CALLER_ROWS || rng_caller_us_map[lo].eu_online != eu_online) return false;
    *us = rng_caller_us_map[lo].us;
    return true;
}

uint32_t rb_rng_mode_bits(const RngStreams& s) {
    return (s.wanted ? RB_RNG_MODE_WANTED : 0) | (s.active ? RB_RNG_MODE_ACTIVE : 0);
}

// Free slots are written too, so the size is constant: 32 + 256 * 144 + 140 + 8 = 37044 bytes.
void rb_rng_save(const RngStreams& s, std::vector<uint8_t>& out) {
    out.assign(RB_RNG_BLOB_BYTES, 0);
    uint8_t* p = out.data();
    put32(p, RB_RNG_BLOB_VERSION);
    put32(p + kMode, rb_rng_mode_bits(s));
    put32(p + kSeed, s.base_seed);
    put32(p + kCount, s.claimed);
    put64(p + kPending, s.pending_reseed.load(std::memory_order_relaxed));
    put64(p + kDraws, s.private_draws.load(std::memory_order_relaxed));
    p += RB_RNG_BLOB_HEAD;
    for (const RngStream& r : s.slots) {
        put32(p, r.key);
        p = put_body(p + 4, r);
    }
    p = put_body(p, s.overflow);
    put32(p, s.ambient);
    put32(p + 4, s.ambient_valid ? 1 : 0);
}

RngBlobVerdict rb_rng_check(const RngStreams& s, const uint8_t* blob, size_t size) {
    if (size < 8 || get32(blob) != RB_RNG_BLOB_VERSION) return RB_RNG_BLOB_BAD_VERSION;
    // A blob saved with other detour settings is refused, since the draws it describes were routed
    // differently.
    if (get32(blob + kMode) != rb_rng_mode_bits(s)) return RB_RNG_BLOB_BAD_MODE;
    // The head's fields are checked as far as the blob holds them; a shorter one is refused below.
    if (size >= kCount + 4 && get32(blob + kCount) > RB_RNG_SLOTS) return RB_RNG_BLOB_BAD_COUNT;
    if (size >= kPending + 8) {
        uint64_t pending = get64(blob + kPending);
        if (pending != 0 && pending >> 32 != 1) return RB_RNG_BLOB_BAD_PENDING;
    }
    // From here on the slots are read at fixed offsets, so the full length must be established
    // first.
    if (size < RB_RNG_BLOB_BYTES) return RB_RNG_BLOB_SHORT;
    for (uint32_t i = 0; i < RB_RNG_SLOTS; ++i)
        if (get32(blob + RB_RNG_BLOB_HEAD + i * RB_RNG_BLOB_SLOT + kInitAt) > 1)
            return RB_RNG_BLOB_BAD_INITIALISED;
    if (get32(blob + RB_RNG_BLOB_OVERFLOW + kInitAt - 4) > 1) return RB_RNG_BLOB_BAD_INITIALISED;
    uint32_t keys = 0;
    for (uint32_t i = 0; i < RB_RNG_SLOTS; ++i) {
        uint32_t key = get32(blob + RB_RNG_BLOB_HEAD + i * RB_RNG_BLOB_SLOT);
        if (key == 0) continue;
        ++keys;
        // A repeated key would leave two streams for one caller, with probing reaching just one of
        // them. Free slots may repeat and were skipped above.
        for (uint32_t k = 0; k < i; ++k)
            if (get32(blob + RB_RNG_BLOB_HEAD + k * RB_RNG_BLOB_SLOT) == key)
                return RB_RNG_BLOB_DUPLICATE_KEY;
    }
    if (keys != get32(blob + kCount)) return RB_RNG_BLOB_KEYS_UNEQUAL;
    if (get32(blob + RB_RNG_BLOB_AMBIENT + 4) > 1) return RB_RNG_BLOB_BAD_AMBIENT;
    // Tested last, so an overlong blob with another defect reports that defect instead.
    if (size > RB_RNG_BLOB_BYTES) return RB_RNG_BLOB_LONG;
    return RB_RNG_BLOB_OK;
}

RngBlobVerdict rb_rng_load(RngStreams& s, const uint8_t* blob, size_t size, bool apply) {
    RngBlobVerdict v = rb_rng_check(s, blob, size);
    // With `apply` false this is a dry run that returns the verdict alone.
    if (v != RB_RNG_BLOB_OK || !apply) return v;
    s.base_seed = get32(blob + kSeed);
    s.claimed = get32(blob + kCount);
    s.pending_reseed.store(get64(blob + kPending), std::memory_order_relaxed);
    s.private_draws.store(get64(blob + kDraws), std::memory_order_relaxed);
    const uint8_t* p = blob + RB_RNG_BLOB_HEAD;
    // Slots return to the positions they were saved from, which keeps displaced callers reachable
    // by the same probes.
    for (RngStream& r : s.slots) {
        r.key = get32(p);
        get_body(p + 4, r);
        p += RB_RNG_BLOB_SLOT;
    }
    get_body(p, s.overflow);
    s.ambient = get32(blob + RB_RNG_BLOB_AMBIENT);
    s.ambient_valid = get32(blob + RB_RNG_BLOB_AMBIENT + 4) != 0;
    return RB_RNG_BLOB_OK;
}
