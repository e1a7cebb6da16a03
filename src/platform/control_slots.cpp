/*
 * Forwards calls from the lower layers to the match driver through a table of function pointers.
 * Each wrapper tests its slot when called and, if it is empty, falls back to a fixed neutral
 * answer or does nothing, so callers need no null checks. The wrappers keep no state. The log
 * function also formats its text, because its slot takes a finished string.
 */
#include "src/platform/control_slots.h"

#include <cstdarg>
#include <cstdio>

#include "src/core/diag/tagged_log.h"

namespace {

// Includes the terminator: a message longer than 1023 characters is cut by vsnprintf before it
// reaches the slot.
constexpr size_t kLogLine = 1024;

} // namespace

void fight_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!platform_control_slots.log_line) {
        // Without a slot the format and its arguments are passed on as they are, so the limit of
        // the local buffer does not apply here.
        tagged_log_v("df", nullptr, format, args);
        va_end(args);
        return;
    }
    char line[kLogLine];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    platform_control_slots.log_line(line);
}

bool fight_practice_active() {
    // The slot pointer is tested first, so && does not call through null.
    return platform_control_slots.practice_active && platform_control_slots.practice_active();
}
uint32_t fight_match_index() {
    return platform_control_slots.match_index ? platform_control_slots.match_index() : 0;
}
bool fight_state_is_fight() {
    return platform_control_slots.state_is_fight && platform_control_slots.state_is_fight();
}
uint32_t fight_rules_word() {
    return platform_control_slots.rules_word ? platform_control_slots.rules_word() : 0;
}
void fight_player_models(int32_t models[2]) {
    if (platform_control_slots.player_models) return platform_control_slots.player_models(models);
    // Both entries are written, so the caller's array is defined even without a driver.
    models[0] = -1;
    models[1] = -1;
}
bool fight_driver_state_save(std::vector<uint8_t>* out) {
    if (platform_control_slots.driver_state_save) return platform_control_slots.driver_state_save(out);
    // Clearing drops whatever the caller's vector held; an empty part counts as a successful save,
    // and restore accepts exactly that size.
    out->clear();
    return true;
}
bool fight_driver_state_restore(const uint8_t* bytes, size_t size, bool apply) {
    if (platform_control_slots.driver_state_restore)
        return platform_control_slots.driver_state_restore(bytes, size, apply);
    // Bytes saved by a driver are refused here, since nothing could apply them; the apply flag
    // makes no difference.
    return size == 0;
}
void fight_report_window_closed() {
    if (platform_control_slots.report_window_closed) platform_control_slots.report_window_closed();
}
void ui_prompt_frame() {
    if (platform_control_slots.prompt_frame) platform_control_slots.prompt_frame();
}
bool ui_prompt_holds_pads() {
    return platform_control_slots.prompt_holds_pads && platform_control_slots.prompt_holds_pads();
}
void fight_debug_frame_hook(PpuContext* ctx) {
    if (platform_control_slots.debug_frame_hook) platform_control_slots.debug_frame_hook(ctx);
}
void hook_training_overlay_frame(PpuContext* ctx) {
    if (platform_control_slots.training_overlay_frame) platform_control_slots.training_overlay_frame(ctx);
}
void hook_practice_round_start_frame() {
    if (platform_control_slots.practice_round_start_frame)
        platform_control_slots.practice_round_start_frame();
}
void hook_practice_exclude_atrac_rings() {
    if (platform_control_slots.practice_exclude_atrac_rings)
        platform_control_slots.practice_exclude_atrac_rings();
}
void hook_practice_drain_game_semaphore(PpuContext* ctx) {
    if (platform_control_slots.practice_drain_game_semaphore)
        platform_control_slots.practice_drain_game_semaphore(ctx);
}
bool hook_practice_tools_apply() {
    return platform_control_slots.practice_tools_apply && platform_control_slots.practice_tools_apply();
}
void hook_practice_frame(uint16_t* p1, uint16_t* p2) {
    if (platform_control_slots.practice_frame) platform_control_slots.practice_frame(p1, p2);
}
