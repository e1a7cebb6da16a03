#pragma once
// The replay writer: whole-file rewrites from snapshots on a background thread (and the last one
// on the stopping thread), each followed by the start capsules and the round index.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "replay/model.h"
#include "replay/store.h"

namespace rp {

constexpr char CAPSULE_MAGIC[8] = {'Q', 'V', 'C', 'A', 'P', 'S', '1', 0};
constexpr size_t CAPSULE_HEADER_BYTES = 30;
constexpr char ROUND_INDEX_MAGIC[8] = {'Q', 'V', 'R', 'O', 'U', 'N', 'D', '1'};
constexpr size_t ROUND_INDEX_HEADER_BYTES = 16;
constexpr size_t ROUND_INDEX_ENTRY_BYTES = 16;
constexpr int REPLACE_TRIES = 50;

// With the recorder's mutex held: hands the current Store to the writer and wakes it (a Store
// without a match is not handed).
void replay_wake_writer(std::unique_lock<std::mutex>& held);
// With the recorder's mutex held: starts the writer thread if it does not run and wakes it, so that
// it flushes a new live stream (every 200 ms from then on).
void replay_wake_live_writer(std::unique_lock<std::mutex>& held);
// Writes the replay file and its side files from a new snapshot; a serial older than the last
// written one writes nothing.
void replay_file_write(Store& store, uint32_t serial);

std::string replay_uint_to_string(uint32_t value);
std::string replay_capsule_path(const std::string& replay_path, uint32_t match);
// A start capsule file's bytes; false when the blob does not compress.
bool replay_capsule_build(const ReplayContent& snapshot, uint32_t match, uint32_t frame,
                          const std::vector<uint8_t>& blob, std::vector<uint8_t>* out);
std::vector<uint8_t> replay_round_index_build(const ReplayContent& snapshot);
bool replay_round_index_write(const std::string& replay_path, const ReplayContent& snapshot);

} // namespace rp
