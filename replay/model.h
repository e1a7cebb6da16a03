#pragma once
// The replay data model shared by the recorder, the replay file, its writer, the live stream and
// the playback: header values, matches, barriers, hashes and round marks.
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/core/net_slots.h"
#include "src/core/replay_slots.h"

constexpr size_t REPLAY_COSTUME_BYTES = 264;
constexpr size_t REPLAY_STRING_CAP = 64; // every payload string and the capsule's build text
constexpr int32_t REPLAY_CHARACTER_MAX = 35;
constexpr int32_t REPLAY_STAGE_MAX = 34;
constexpr uint32_t REPLAY_DELAY_MAX = 30;
constexpr uint32_t REPLAY_HASH_INTERVAL_DEFAULT = 60;
constexpr uint32_t REPLAY_HASH_INTERVAL_MAX = 600;
constexpr uint32_t REPLAY_FORMAT_RECORDER = 5; // the recorder's header value; files say 8 or 9
constexpr uint32_t REPLAY_FORMAT_WRITTEN = 8;  // plus one when the session mixed editions
constexpr uint32_t REPLAY_FORMAT_HIGHEST = 9;
constexpr size_t REPLAY_MATCHES_MAX = 10000;
constexpr size_t REPLAY_SYNC_POINTS_MAX = 100000;
constexpr size_t REPLAY_HASHES_MAX = 10000000;
constexpr size_t REPLAY_ROUND_MARKS_MAX = 100000;
constexpr size_t REPLAY_CAPSULE_MAX = 0xA000000; // 160 MiB

// Rules word of a match.
constexpr uint32_t REPLAY_RULE_TRAINING = 1u << 0;
constexpr uint32_t REPLAY_RULE_SKIP_AFTER_ROUND = 1u << 1;
constexpr uint32_t REPLAY_RULE_SKIP_INTRO = 1u << 2;

struct ReplayHeader {
    uint32_t slot = 0;
    uint32_t input_delay = 0;
    int32_t rollback_delay = -1;
    bool rollback = false;
    bool mixed_edition = false;
    bool per_match_select_seed = true;
    bool unlocks_open = false;
    uint32_t format_version = REPLAY_FORMAT_RECORDER;
    uint32_t seed = 0;
    uint32_t match_seed = 0;
    uint32_t hash_interval = REPLAY_HASH_INTERVAL_DEFAULT;
    uint32_t last_frame = 0;
    std::string build;
    std::string created;
    bool operator==(const ReplayHeader&) const = default;
};

struct ReplayHashEntry {
    uint32_t frame;
    uint64_t hash;
    bool operator==(const ReplayHashEntry&) const = default;
};

struct ReplayRoundMark {
    uint32_t match; // 1-based
    uint32_t frame;
    bool operator==(const ReplayRoundMark&) const = default;
};

using ReplayCostume = std::array<uint8_t, REPLAY_COSTUME_BYTES>;

// The fight as the match driver describes it; a match record holds it as its fight fields.
struct ReplayFightDescription {
    int32_t p1 = -1, p2 = -1, b1 = 0, b2 = 0, m1 = -1, m2 = -1, stage = -1, rounds = 3;
    uint32_t pick = 0;
    std::string name1, name2;
    bool costumes_present = false;
    ReplayCostume costume1{}, costume2{};
    uint32_t rules = 0;
    bool operator==(const ReplayFightDescription&) const = default;
};

struct ReplayMatch : ReplayFightDescription {
    uint32_t start = 0, end = 0, frames = 0, result_frame = 0, desync = 0;
    bool select_start_filter = false, throw_break = false;
    bool ended = false, hash_valid = false, complete = false;
    int32_t winner = -1;
    uint32_t score1 = 0, score2 = 0;
    uint64_t hash = 0;
    std::string reason;
    std::string started_at, ended_at;
    bool operator==(const ReplayMatch&) const = default;
};

inline bool operator==(const ReplaySyncPoint& a, const ReplaySyncPoint& b) {
    return a.kind == b.kind && a.frame == b.frame && a.barrier_frame == b.barrier_frame && a.seed == b.seed &&
           a.has_payload == b.has_payload && a.clock == b.clock && a.counters[0] == b.counters[0] &&
           a.counters[1] == b.counters[1] && a.counters[2] == b.counters[2];
}

inline bool operator==(const NetInput& a, const NetInput& b) {
    return a.buttons == b.buttons && a.lx == b.lx && a.ly == b.ly && a.rx == b.rx && a.ry == b.ry;
}

// An allocator whose vectors grow without value-initialising: an hour's inputs are decoded straight
// into the list, so zero-filling it first would write every byte twice.
template <class T> struct ReplayUninitAllocator : std::allocator<T> {
    template <class U> struct rebind {
        using other = ReplayUninitAllocator<U>;
    };
    ReplayUninitAllocator() = default;
    template <class U> ReplayUninitAllocator(const ReplayUninitAllocator<U>&) noexcept {}
    template <class U> void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
// One player's inputs, frame by frame; `resize` leaves new entries unset.
using ReplayInputList = std::vector<NetInput, ReplayUninitAllocator<NetInput>>;

struct ReplayContent {
    ReplayHeader header;
    ReplayInputList p1_inputs, p2_inputs; // playback side only
    std::vector<ReplayHashEntry> hashes;
    std::vector<ReplaySyncPoint> sync_points;
    std::vector<ReplayMatch> matches;
    std::vector<ReplayRoundMark> round_marks;
};

struct ReplayCapsuleEntry {
    uint32_t frame = 0;
    std::shared_ptr<const std::vector<uint8_t>> blob;
    bool attached = false;
};
