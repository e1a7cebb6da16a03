// The files beside a replay, some from other players: a start capsule and a round index against a
// fixed recording, and a playback cursor blob against a loaded playback. A refusal changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "replay/playback.h"

namespace {

// Match numbers passed to the parsers count from 1, so with 3 matches the valid ones are 1 to 3.
constexpr uint32_t kMatches = 3;
constexpr char kBuild[] = "fuzz build";

// Built once and shared by every run, so callers get it const. The matches span frames 0-50,
// 100-150 and 200-250.
const ReplayContent& recording() {
    static const ReplayContent c = [] {
        ReplayContent r;
        r.header.seed = 0x1234;
        r.header.build = kBuild;
        for (uint32_t i = 0; i < kMatches; ++i) {
            ReplayMatch m;
            m.start = 100 * i;
            m.end = 100 * i + 50;
            // Only the last match stays open: for i = 2, i + 1 < 3 is false.
            m.ended = i + 1 < kMatches;
            m.p1 = m.p2 = static_cast<int32_t>(i);
            r.matches.push_back(m);
        }
        r.sync_points.resize(2);
        return r;
    }();
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ReplayContent& c = recording();
    // Runs from 0 to 4, so a number below and a number above the valid range are both tried;
    // success with either aborts.
    for (uint32_t m = 0; m <= kMatches + 1; ++m) {
        // Marker values: a refusal that had already written the frame or resized the blob would
        // show.
        uint32_t frame = 0xABCD;
        std::vector<uint8_t> blob = {7};
        if (rp::replay_capsule_parse(data, size, c, m, kBuild, &frame, &blob)) {
            require(m >= 1 && m <= kMatches && !blob.empty());
        } else {
            require(frame == 0xABCD && blob.size() == 1);
        }
    }
    // Match 9 lies outside 1 to 3, so an untouched list can't pass for a parsed one.
    std::vector<ReplayRoundMark> marks = {{9, 9}};
    if (rp::replay_round_index_parse(data, size, c, &marks)) {
        for (const ReplayRoundMark& r : marks)
            require(r.match >= 1 && r.match <= kMatches);
    } else {
        require(marks.size() == 1 && marks[0].match == 9);
    }
    // The playback outlives a run, so it is rebuilt here to keep one input from affecting the
    // next.
    rp::ReplayPlayback& p = rp::replay_playback();
    p = rp::ReplayPlayback{};
    p.loaded = true;
    p.content = c;
    p.verdicts.assign(kMatches, {});
    p.sync_offset = 77;
    if (!rp::replay_cursor_restore(data, size)) {
        require(p.sync_offset == 77);
    } else {
        // Both positions may equal the count, one past the last index.
        require(p.current_match <= kMatches && p.next_sync_point <= c.sync_points.size());
    }
    return 0;
}
