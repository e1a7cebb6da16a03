/*
 * Turns a snapshot into the three parts of a replay file, joins them into bytes, and reads such
 * bytes back. Reading goes from the disk through replay_file_read into replay_file_parse, which
 * tests the magic, skips the summary line, inflates the rest under a bound and parses it. The
 * checksum is compared after the parse, so the content counts as read on OK alone.
 */
#include "replay/replay_file.h"

#include <cstring>

#include "host/fs.h"
#include "replay/summary.h"
#include "src/platform/zlib_codec.h"

namespace {

constexpr size_t kReadBlock = 1 << 20;

ReplayReadResult failed(std::string* error, const char* text) {
    *error = text;
    return ReplayReadResult::FAILED;
}

} // namespace

bool replay_file_build(const ReplayContent& snapshot, const rp::InputSource& inputs, bool names_kept,
                       ReplayFileParts* out) {
    std::vector<uint8_t> payload;
    replay_payload_build(snapshot, inputs, &payload);
    out->payload_bytes = payload.size();
    out->summary = replay_summary_line(snapshot, inputs.frame_count(), names_kept);
    return zlib_deflate(payload.data(), payload.size(), &out->compressed, ZLIB_QUALITY_DEFAULT);
}

std::vector<uint8_t> replay_file_bytes(const ReplayFileParts& parts) {
    std::vector<uint8_t> f(REPLAY_FILE_MAGIC_BYTES + parts.summary.size() + parts.compressed.size());
    std::memcpy(f.data(), REPLAY_FILE_MAGIC, REPLAY_FILE_MAGIC_BYTES);
    std::memcpy(f.data() + REPLAY_FILE_MAGIC_BYTES, parts.summary.data(), parts.summary.size());
    // An empty vector's data() may be null, and memcpy from null is undefined even for zero bytes.
    if (!parts.compressed.empty())
        std::memcpy(f.data() + REPLAY_FILE_MAGIC_BYTES + parts.summary.size(), parts.compressed.data(),
                    parts.compressed.size());
    return f;
}

ReplayReadResult replay_file_parse(const uint8_t* data, size_t size, ReplayContent* content,
                                   std::string* error, uint64_t limit) {
    if (size >= REPLAY_LIVE_MAGIC_BYTES && std::memcmp(data, REPLAY_LIVE_MAGIC, REPLAY_LIVE_MAGIC_BYTES) == 0)
        return ReplayReadResult::LIVE;
    if (size < REPLAY_FILE_MAGIC_BYTES || std::memcmp(data, REPLAY_FILE_MAGIC, REPLAY_FILE_MAGIC_BYTES) != 0)
        return failed(error, "not a QVRA replay");
    // The summary ends at the first line feed: replay_json_quote escapes control bytes, so none
    // occurs inside it. A file of the magic alone searches 0 bytes and fails on the next line.
    const void* lf = std::memchr(data + REPLAY_FILE_MAGIC_BYTES, '\n', size - REPLAY_FILE_MAGIC_BYTES);
    if (!lf) return failed(error, "no data after the header");
    size_t at = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) + 1;
    ZlibBuffer payload;
    // A caller can lower the bound but not raise it.
    if (limit > REPLAY_PAYLOAD_MAX) limit = REPLAY_PAYLOAD_MAX;
    uint32_t trailer = 0, adler = 0;
    if (!zlib_inflate_bounded_unchecked(data + at, size - at, static_cast<size_t>(limit), &payload, &trailer))
        return failed(error, "the data is damaged");
    // A damaged stream is told as such whatever its bytes parse as.
    const bool parsed = replay_payload_parse(payload.data, payload.size, content, error, &adler);
    // A failed parse may have stopped early, so the sum is taken over the whole payload here; on a
    // mismatch the damage message replaces the parser's.
    if (!parsed) adler = zlib_adler32(payload.data, payload.size);
    if (adler != trailer) return failed(error, "the data is damaged");
    if (!parsed) return ReplayReadResult::FAILED;
    if (content->matches.empty()) return failed(error, "no match in it");
    return ReplayReadResult::OK;
}

ReplayReadResult replay_file_read(const std::string& path, ReplayContent* content, std::string* error,
                                  uint64_t limit) {
    std::FILE* f = host_fs_open(path.c_str(), "rb");
    if (!f) return failed(error, "the file cannot be opened");
    // Read in blocks up to the bound: a file larger than any the writer makes is damaged, whatever
    // its size claims.
    std::vector<uint8_t> bytes;
    bool over = false;
    for (;;) {
        size_t at = bytes.size();
        bytes.resize(at + kReadBlock);
        size_t got = std::fread(bytes.data() + at, 1, kReadBlock, f);
        bytes.resize(at + got);
        if (at == 0 && got >= REPLAY_LIVE_MAGIC_BYTES &&
            std::memcmp(bytes.data(), REPLAY_LIVE_MAGIC, REPLAY_LIVE_MAGIC_BYTES) == 0)
            break; // a live stream: its reader tails it, nothing more is read here
        // A short block ends the file; one of exactly 1,048,576 bytes takes a second round that
        // gets 0.
        if (got < kReadBlock) break;
        // Tested after a full block, so the buffer passes the bound by at most one block.
        if (bytes.size() > REPLAY_FILE_MAX) {
            over = true;
            break;
        }
    }
    std::fclose(f);
    if (over) return failed(error, "the data is damaged");
    return replay_file_parse(bytes.data(), bytes.size(), content, error, limit);
}
