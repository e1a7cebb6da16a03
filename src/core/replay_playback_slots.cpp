/*
 * Routes the core's questions to the replay player through a table of function pointers, and
 * answers them itself where a pointer is null. Each function tests its own slot, so a partly
 * filled table works and one missing entry does not change what the others do. Nothing is stored
 * here: arguments go through unchanged, and whatever must be remembered between calls lives behind
 * the table. The fallbacks differ on purpose, so the form of each test (&&, || or ?:) carries
 * meaning.
 */
#include "src/core/replay_playback_slots.h"

namespace {
const CoreReplayPlaybackSlots& slots() {
    return core_replay_playback_slots;
}
} // namespace

// False covers both a missing slot and an open that the player refused; the text of
// replay_last_error tells them apart.
bool replay_file_open(const char* path) {
    return slots().file_open && slots().file_open(path);
}
const char* replay_last_error() {
    return slots().last_error ? slots().last_error() : "replay playback is not available in this build";
}
uint32_t replay_recorded_slot() {
    return slots().recorded_slot ? slots().recorded_slot() : 0;
}
uint32_t replay_recorded_delay() {
    return slots().recorded_delay ? slots().recorded_delay() : 0;
}
uint32_t replay_recorded_seed() {
    return slots().recorded_seed ? slots().recorded_seed() : 0;
}
uint32_t replay_recorded_match_seed() {
    return slots().recorded_match_seed ? slots().recorded_match_seed() : 0;
}
bool replay_recorded_rollback() {
    return slots().recorded_rollback && slots().recorded_rollback();
}
bool replay_peek_rollback(const char* path) {
    return slots().peek_rollback && slots().peek_rollback(path);
}
uint32_t replay_sync_point(uint32_t n, uint32_t frame) {
    return slots().sync_point ? slots().sync_point(n, frame) : frame;
}
// With no slot the array is not written, so the caller fills both entries before the call.
void replay_inputs_at(uint32_t frame, NetInput inputs[2]) {
    if (slots().inputs_at) slots().inputs_at(frame, inputs);
}
void replay_compare_hash(uint32_t frame, uint64_t hash) {
    if (slots().compare_hash) slots().compare_hash(frame, hash);
}
uint32_t replay_check_sync_point(uint32_t index, int kind, uint32_t seed) {
    return slots().check_sync_point ? slots().check_sync_point(index, kind, seed) : seed;
}
// False from a missing slot leaves `clock` and `counters` unwritten; read them only after a true
// result.
bool replay_sync_point_payload(uint32_t index, uint64_t* clock, uint32_t counters[3]) {
    return slots().sync_point_payload && slots().sync_point_payload(index, clock, counters);
}
int replay_sync_point_kind(uint32_t index) {
    return slots().sync_point_kind ? slots().sync_point_kind(index) : -1;
}
uint32_t replay_start_match() {
    return slots().start_match ? slots().start_match() : 1;
}
uint32_t replay_current_match() {
    return slots().current_match ? slots().current_match() : 1;
}
bool replay_recorded_per_match_select_seed() {
    return slots().recorded_per_match_select_seed && slots().recorded_per_match_select_seed();
}
bool replay_rule_select_start_filter() {
    return slots().rule_select_start_filter && slots().rule_select_start_filter();
}
// The test is inverted, unlike the two rules above: a missing slot must give true. Written with &&
// it would switch throw breaks off whenever there is no player.
bool replay_rule_throw_breaks() {
    return !slots().rule_throw_breaks || slots().rule_throw_breaks();
}
uint32_t replay_effective_delay() {
    return slots().effective_delay ? slots().effective_delay() : 0;
}
int replay_recorded_unlocks_open() {
    return slots().recorded_unlocks_open ? slots().recorded_unlocks_open() : -1;
}
// The size of `blocks` is not passed, so caller and slot must agree on it. A 0 from a missing slot
// leaves the buffer untouched.
int replay_recorded_costumes(uint32_t match, uint8_t* blocks) {
    return slots().recorded_costumes ? slots().recorded_costumes(match, blocks) : 0;
}
void replay_match_began(uint32_t frame) {
    if (slots().match_began) slots().match_began(frame);
}
void replay_match_over(const char* winner, uint32_t p1, uint32_t p2, uint32_t frames, bool hash_known,
                       uint64_t hash, uint32_t end_frame) {
    if (slots().match_over) slots().match_over(winner, p1, p2, frames, hash_known, hash, end_frame);
}
bool replay_playing_live() {
    return slots().playing_live && slots().playing_live();
}
// Both results are zeroed before the slot is tested, so the caller never reads unset values.
// Neither pointer may be null.
void replay_seek_range(uint32_t* lo, uint32_t* hi) {
    *lo = *hi = 0;
    if (slots().seek_range) slots().seek_range(lo, hi);
}
// This and replay_to_recorded_frame are both the identity without slots, so a round trip keeps the
// frame: 1200 gives 1200 and then 1200 again. Filling only one of the two would mix mapped and
// unmapped numbers.
uint32_t replay_to_playback_frame(uint32_t frame) {
    return slots().to_playback_frame ? slots().to_playback_frame(frame) : frame;
}
uint32_t replay_to_recorded_frame(uint32_t frame) {
    return slots().to_recorded_frame ? slots().to_recorded_frame(frame) : frame;
}
void replay_mark_unverified_from(uint32_t playback_frame) {
    if (slots().mark_unverified_from) slots().mark_unverified_from(playback_frame);
}
// True means that play goes on, hence the inverted test: with && a missing slot would report an
// end at the first frame asked about.
bool replay_check_end(uint32_t frame) {
    return !slots().check_end || slots().check_end(frame);
}
void replay_playback_over(const char* reason) {
    if (slots().playback_over) slots().playback_over(reason);
}
void replay_error_result(const char* replay_path, const char* error) {
    if (slots().error_result) slots().error_result(replay_path, error);
}
bool replay_cursor_save(std::vector<uint8_t>* out) {
    if (slots().cursor_save) return slots().cursor_save(out);
    // Bytes left from an earlier save would give the cursor a size, and replay_cursor_restore
    // would then refuse it.
    out->clear();
    return true;
}
// Without a slot nobody can interpret a cursor, so 0 bytes are accepted and 40 bytes are refused.
// `bytes` is not read in that case.
bool replay_cursor_restore(const uint8_t* bytes, size_t size) {
    return slots().cursor_restore ? slots().cursor_restore(bytes, size) : size == 0;
}
bool replay_load_start_capsule(uint32_t match, std::vector<uint8_t>* blob) {
    return slots().load_start_capsule && slots().load_start_capsule(match, blob);
}
void replay_restart_at(uint32_t match, uint32_t recorded_frame) {
    if (slots().restart_at) slots().restart_at(match, recorded_frame);
}
std::vector<uint32_t> replay_round_marks() {
    return slots().round_marks ? slots().round_marks() : std::vector<uint32_t>{};
}
void replay_set_wait_callback(int (*tick)()) {
    if (slots().set_wait_callback) slots().set_wait_callback(tick);
}
// Without a slot `tick` is not called even once.
int replay_live_buffer_wait(uint32_t frame, int (*tick)()) {
    return slots().live_buffer_wait ? slots().live_buffer_wait(frame, tick) : 1;
}
const char* replay_live_poll_end() {
    return slots().live_poll_end ? slots().live_poll_end() : nullptr;
}
