// A live stream as a spectator tails it, from another player's PC: the bytes arrive in two parts
// (a record may be cut between them), each pump applies what is whole. The reader's lists stay
// consistent and its buffer bounded; what does not fit changes nothing it should not.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "netplay/session.h"
#include "replay/live_reader.h"
#include "replay/playback.h"

namespace {

constexpr size_t kReadBlock = 64 * 1024;

void append(std::FILE* f, const uint8_t* data, size_t size) {
    std::fseek(f, 0, SEEK_END);
    if (size) std::fwrite(data, 1, size, f);
    std::fflush(f);
}

void check(const rp::ReplayPlayback& p) {
    require(p.content.p1_inputs.size() == p.content.p2_inputs.size());
    require(p.live_buffer.size() < rp::LIVE_PUMP_BOUND + kReadBlock);
    require(p.live_progress.size() <= rp::LIVE_PROGRESS_MAX);
    for (size_t i = 1; i < p.content.hashes.size(); ++i)
        require(p.content.hashes[i - 1].frame < p.content.hashes[i].frame);
    for (const ReplayMatch& m : p.content.matches)
        require(m.p1 >= 0 && m.p1 <= REPLAY_CHARACTER_MAX && m.p2 >= 0 && m.p2 <= REPLAY_CHARACTER_MAX &&
                m.stage >= -1 && m.stage <= REPLAY_STAGE_MAX);
    require(p.verdicts.size() >= p.content.matches.size() || !p.loaded);
    require(p.content.header.slot <= 1 && p.content.header.input_delay <= REPLAY_DELAY_MAX);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    net_log_quiet = true;
    rp::ReplayPlayback& p = rp::replay_playback();
    p = rp::ReplayPlayback{};
    p.live = true;
    p.loaded = true;
    std::FILE* f = std::tmpfile();
    if (!f) return 0;
    // The first byte says where the stream is cut; the magic always leads.
    const size_t cut = size ? data[0] % (size) : 0;
    const uint8_t* body = size ? data + 1 : data;
    const size_t body_size = size ? size - 1 : 0;
    append(f, reinterpret_cast<const uint8_t*>("QVLIVE 1\n"), 9);
    append(f, body, cut < body_size ? cut : body_size);
    std::rewind(f);
    p.live_file = f;
    // The waits for frames still missing end at once: the fuzzer never sleeps.
    rp::replay_set_wait_callback([]() -> int { return 1; });
    rp::replay_live_pump();
    check(p);
    if (cut < body_size) append(f, body + cut, body_size - cut);
    rp::replay_live_pump();
    check(p);
    for (uint32_t frame = 0; frame < 4; ++frame) {
        NetInput in[2];
        rp::replay_inputs_at(frame, in);
        rp::replay_compare_hash(frame * 60, frame);
    }
    check(p);
    std::fclose(f);
    p.live_file = nullptr;
    p = rp::ReplayPlayback{};
    return 0;
}
