// Replay files from disk, some from other players: any bytes are read as a whole file (refused with
// a message, or parsed into a content that holds a match), and the payload parser on its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_require.h"
#include "replay/payload.h"
#include "replay/replay_file.h"

namespace {
// Low enough that a stream inflating without end is cut quickly.
constexpr uint64_t kFuzzPayloadLimit = 8u << 20;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReplayContent content;
    std::string error;
    ReplayReadResult r = replay_file_parse(data, size, &content, &error, kFuzzPayloadLimit);
    require(r != ReplayReadResult::FAILED || !error.empty());
    if (r == ReplayReadResult::OK) {
        require(!content.matches.empty());
        require(content.p1_inputs.size() == content.p2_inputs.size());
    }
    ReplayContent direct;
    if (replay_payload_parse(data, size, &direct, &error)) {
        require(direct.p1_inputs.size() == direct.p2_inputs.size());
        require(direct.matches.size() <= REPLAY_MATCHES_MAX);
        for (size_t i = 1; i < direct.hashes.size(); ++i)
            require(direct.hashes[i - 1].frame <= direct.hashes[i].frame);
    }
    return 0;
}
