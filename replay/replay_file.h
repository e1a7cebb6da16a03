#pragma once
// A whole replay file: the magic line, the summary line and the zlib payload; written from a
// snapshot, read with every size bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replay/payload.h"

constexpr char REPLAY_FILE_MAGIC[] = "QVREPLAY 1\n";
constexpr size_t REPLAY_FILE_MAGIC_BYTES = sizeof REPLAY_FILE_MAGIC - 1;
constexpr char REPLAY_LIVE_MAGIC[] = "QVLIVE 1\n";
constexpr size_t REPLAY_LIVE_MAGIC_BYTES = sizeof REPLAY_LIVE_MAGIC - 1;
// Stored deflate blocks cost 5 bytes in 65,535: a bound above what the compressor gives for the
// largest payload, plus room for the largest summary line.
constexpr uint64_t REPLAY_SUMMARY_MAX = 64ull << 20;
constexpr uint64_t REPLAY_FILE_MAX =
    REPLAY_FILE_MAGIC_BYTES + REPLAY_SUMMARY_MAX + REPLAY_PAYLOAD_MAX + REPLAY_PAYLOAD_MAX / 8192 + 1024;

// The file's three parts from a snapshot (names already emptied when they are not kept).
struct ReplayFileParts {
    std::string summary; // line feed included
    std::vector<uint8_t> compressed;
    size_t payload_bytes = 0;
};
bool replay_file_build(const ReplayContent& snapshot, const rp::InputSource& inputs, bool names_kept,
                       ReplayFileParts* out);
// The file's bytes: the magic line, the summary line, the compressed payload.
std::vector<uint8_t> replay_file_bytes(const ReplayFileParts& parts);

enum class ReplayReadResult { OK, LIVE, FAILED };
// Reads a replay file's bytes: OK with the content, LIVE when they begin a live stream, FAILED
// with the message. `limit` bounds the inflated payload (tests lower it).
ReplayReadResult replay_file_parse(const uint8_t* data, size_t size, ReplayContent* content,
                                   std::string* error, uint64_t limit = REPLAY_PAYLOAD_MAX);
ReplayReadResult replay_file_read(const std::string& path, ReplayContent* content, std::string* error,
                                  uint64_t limit = REPLAY_PAYLOAD_MAX);
