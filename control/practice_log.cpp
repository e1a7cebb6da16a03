// The practice log and its two recurring lines, the game's training-dummy setting, and the saves
// and loads of the practice folder.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "control/practice_driver.h"
#include "control/practice_files.h"
#include "control/practice_guest.h"

namespace {

constexpr const char* kSettingsFile = "settings.txt";

void log_line(const std::string& text) {
    std::FILE* f = practice.config.log;
    if (!f) return;
    std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(practice.tick), text.c_str());
    // Flushed line by line, so that the lines written so far are in the file if the process dies.
    std::fflush(f);
}

std::string vformat(const char* format, va_list args) {
    va_list again;
    // The measuring pass uses up its argument list, so it runs on a copy and args stays good for
    // the second pass. A format error gives an empty string.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = vformat(fmt, args);
    va_end(args);
    return s;
}

uint8_t action_byte(int i) {
    return practice_peek8(practice.addrs.dummy_action[i] + PR_DUMMY_ACTION_BYTE);
}

// Each byte is compared first, so that guest memory is written only where it differs.
void write_action(uint8_t value) {
    for (uint32_t word : practice.addrs.dummy_action)
        if (practice_peek8(word + PR_DUMMY_ACTION_BYTE) != value)
            hle_store_u8(word + PR_DUMMY_ACTION_BYTE, value);
}

} // namespace

void practice_log(const char* fmt, ...) {
    // Tested before formatting, so that a call costs almost nothing without a log.
    if (!practice.config.log) return;
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    log_line(text);
}

void practice_log_places(const char* label) {
    if (!practice.config.log) return;
    PracticePlace p = practice_place_of(0), d = practice_place_of(1);
    log_line(
        format("%s P1 %.1f %.1f %.3f dummy %.1f %.1f %.3f", label, p.x, p.z, p.heading, d.x, d.z, d.heading));
}

void practice_log_fighters(const char* label) {
    if (!practice.config.log) return;
    std::string line = format("%s round %u phase %u", label, game_peek32(practice.addrs.round),
                              game_peek32(practice.addrs.phase));
    const char* names[2] = {"P1", "dummy"};
    for (int i = 0; i < 2; i++) {
        uint32_t r = practice.addrs.fighter[i];
        PracticeFighterView v = practice_read_view(r);
        line += format(" %s y %.1f hips %.1f move %08X class %08X act %d right %d", names[i],
                       practice_peek_float(r + PRF_HEIGHT), practice_peek_float(r + PRF_HIPS),
                       game_peek32(r + PRF_MOVE), v.klass, v.can_act ? 1 : 0, v.on_right ? 1 : 0);
    }
    log_line(line);
}

// Overrides the game's own setting, and a negative value gives it back. With 2 in the game, calls
// with 5, 1 and -1 write 5, 1 and 2.
void practice_set_dummy_action(int32_t value) {
    PracticeDriver& d = practice;
    if (value < 0) {
        if (d.saved_action >= 0 && action_byte(0) != d.saved_action) {
            write_action(static_cast<uint8_t>(d.saved_action));
            practice_log("training dummy setting %d (the player's)", static_cast<int>(d.saved_action));
        }
        d.saved_action = -1;
        return;
    }
    // Saved only on the first override: after that the byte holds a value written here, not the
    // player's. A negative saved_action means that nothing is overridden.
    if (d.saved_action < 0) d.saved_action = action_byte(0);
    if (action_byte(0) == value) return;
    write_action(static_cast<uint8_t>(value));
    practice_log("training dummy setting %d", static_cast<int>(value));
}

bool practice_settings_save() {
    return practice_write(practice.config.folder, kSettingsFile, practice_settings_text(practice.settings));
}

void practice_settings_load() {
    // Defaults come first, because the parser sets only the keys it finds. Without a file they all
    // stand, and the behaviour, which is not stored, goes back to its default on each load.
    practice.settings = PracticeSettings{};
    practice_settings_read(practice_read_file(practice_path(practice.config.folder, kSettingsFile)),
                           &practice.settings);
}

void practice_character_load() {
    PracticeRecordings& r = practice.recordings;
    // loaded_character must be set before the call: it names the file, and reading leaves it
    // alone.
    std::string name = practice_character_file(r.loaded_character);
    bool found =
        practice_recordings_read(practice_read_file(practice_path(practice.config.folder, name)), &r);
    practice_log("slots for character %d: %d recorded%s", static_cast<int>(r.loaded_character),
                 practice_recorded_slots(r), found ? "" : " (no file)");
}

void practice_recordings_save() {
    const PracticeRecordings& r = practice.recordings;
    // A negative character means that none is loaded, so there is no file to write to.
    if (r.loaded_character < 0) return;
    bool written = practice_write(practice.config.folder, practice_character_file(r.loaded_character),
                                  practice_recordings_text(r));
    practice_log("slots saved for character %d: %d recorded%s", static_cast<int>(r.loaded_character),
                 practice_recorded_slots(r), written ? "" : " (not written)");
}

void practice_reset() {
    // Closed first, since the assignment below overwrites the pointer to the open file.
    if (practice.config.log) std::fclose(practice.config.log);
    practice = PracticeDriver{};
}
