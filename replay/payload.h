#pragma once
// The replay file's payload (inflated): header, matches, barriers, hashes and the inputs as
// twelve XOR-delta byte planes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replay/model.h"
#include "replay/store.h"

struct ZlibAdler;

constexpr uint32_t REPLAY_PAYLOAD_HEADER_BYTES = 44;
constexpr size_t REPLAY_PLANES = 12;
// The largest match record the writer makes: the fixed fields, two capped names, the costume
// word and blocks, the rules word.
constexpr size_t REPLAY_MATCH_RECORD_MAX =
    80 + 2 * (2 + REPLAY_STRING_CAP) + 4 + 2 * REPLAY_COSTUME_BYTES + 4;
// The largest payload a reader takes: every table at its limit and the store full. Reading and
// inflating stop above it.
constexpr uint64_t REPLAY_PAYLOAD_MAX =
    REPLAY_PAYLOAD_HEADER_BYTES + 12 + REPLAY_MATCHES_MAX * REPLAY_MATCH_RECORD_MAX +
    REPLAY_SYNC_POINTS_MAX * 40 + REPLAY_HASHES_MAX * 12 + uint64_t{rp::FRAMES_MAX} * REPLAY_PLANES;

// The payload of a snapshot: version 8 + mixed edition, the header's values with frames the
// view's count, the lists, then the view's inputs.
void replay_payload_build(const ReplayContent& snapshot, const rp::InputSource& inputs,
                          std::vector<uint8_t>* out);

// Parses an inflated payload into `content` (cleared first). False with one of the format's
// messages in `error`; the content is then not to be used. With `adler`, a parse that succeeds
// also gives the payload's Adler-32, summed while the inputs are decoded.
bool replay_payload_parse(const uint8_t* data, size_t size, ReplayContent* content, std::string* error,
                          uint32_t* adler = nullptr);

// The planes of `frames` frames of two input lists (the playback's form) and back.
void replay_planes_encode(const rp::InputSource& inputs, uint32_t frames, uint8_t* out);
// The planes of frames [first, first + n), each coded against the frame before and the first
// against `last`, which becomes the run's last row of each player (the live stream's form).
void replay_planes_encode_run(const rp::InputSource& inputs, uint32_t first, uint32_t n, NetInput (&last)[2],
                              uint8_t* out);
// Appends `frames` decoded frames to both lists, the first coded against `last`, which becomes
// each player's last decoded row (the live stream's form).
// With `sums`, each plane's bytes are also added to its running Adler-32 (twelve, in plane order).
void replay_planes_decode_run(const uint8_t* planes, uint32_t frames, NetInput (&last)[2],
                              ReplayInputList* p1, ReplayInputList* p2,
                              ZlibAdler* sums = nullptr);
void replay_planes_decode(const uint8_t* planes, uint32_t frames, ReplayInputList* p1, ReplayInputList* p2,
                          ZlibAdler* sums = nullptr);
