#pragma once
// Sound in re-simulated frames. In the default mode the game's sound starts and commands of each
// frame are recorded on the main thread; when a rolled-back frame is simulated again, a call the
// first run already made is answered from the record instead of reaching the sound library, so
// a sound that is still playing is not started twice, and the library's tick runs only in live
// frames. First-run sounds the corrected run did not start again keep playing ("played on").
#include <cstdint>
#include <cstdio>

#include "src/core/calls/game_library.h"

enum SoundMode : int32_t {
    RB_SOUND_SKIP = 0,  // the game's sound update is held off in re-simulated frames
    RB_SOUND_RESIM = 1, // starts and commands matched against the first run
    RB_SOUND_RAW = 2,   // everything runs again
};
enum SoundKind : uint32_t { RB_SOUND_STOP = 0, RB_SOUND_STATUS = 1, RB_SOUND_EVENT = 2 };

constexpr uint32_t RB_SOUND_PLAY_US = 0xAC594;
constexpr uint32_t RB_SOUND_TICK_US = 0x32819C;
constexpr uint32_t RB_SOUND_COMMAND_COUNT = 10;
constexpr uint32_t RB_SOUND_RING = 128;
constexpr uint32_t RB_SOUND_STARTS = 24;
constexpr uint32_t RB_SOUND_COMMANDS = 32;
// Voice starts QV_RB_SND_NOVOICE leaves out: {group, channel}.
constexpr int32_t RB_SOUND_VOICE_A_GROUP = 5, RB_SOUND_VOICE_A_CHANNEL = 1, RB_SOUND_VOICE_B_GROUP = 6,
                  RB_SOUND_VOICE_B_CHANNEL = 2;
constexpr const char* RB_SOUND_LOG = "rb_sound.log";

struct SoundCommand {
    uint32_t us;
    uint32_t keys; // key arguments: 1 (r3) or 2 (r3, r4)
    uint32_t kind;
    const char* name;
    uint32_t address; // in the running build
    PpuHostFunction game;
};
extern SoundCommand rb_sound_commands[RB_SOUND_COMMAND_COUNT];

struct SoundStartRecord {
    int32_t group;
    int32_t channel;
    int32_t id;
    uint32_t flags;
    uint8_t position;
    uint32_t out_address;
    uint32_t out_value;
    uint64_t result;
    uint8_t consumed;
    uint8_t played_on;
};
struct SoundCommandRecord {
    uint8_t index;
    uint8_t used;
    uint64_t first;
    uint64_t second;
    uint64_t result;
};
struct SoundStartSlot {
    uint32_t tag; // frame + 1
    uint32_t count;
    SoundStartRecord records[RB_SOUND_STARTS];
};
struct SoundCommandSlot {
    uint32_t tag;
    uint32_t count;
    SoundCommandRecord records[RB_SOUND_COMMANDS];
};

// The window counters, in the order `rb_sound_take_stats` gives them.
enum SoundCounter : uint32_t {
    RB_SND_STARTED_LIVE,
    RB_SND_NEW_RESIM,
    RB_SND_KEPT,
    RB_SND_KEPT_OTHER_FRAME,
    RB_SND_PLAYED_ON,
    RB_SND_TICKS_SKIPPED,
    RB_SND_RING_FULL,
    RB_SND_STOPS_SKIPPED,
    RB_SND_STOPS_NOT_APPLIED,
    RB_SND_STATUS_REPLAYED,
    RB_SND_EVENTS_SKIPPED,
    RB_SND_NEW_EVENTS,
    RB_SND_BACK_TO_BACK,
    RB_SND_COUNTERS
};

struct SoundResim {
    bool init_done = false;
    int32_t mode = RB_SOUND_RESIM;
    bool no_voice = false;
    bool trace = false;
    std::FILE* log = nullptr;
    uint32_t play_address = 0, tick_address = 0;
    PpuHostFunction game_play = nullptr, game_tick = nullptr;
    // Dedupe state: the frame the game simulates, the frames whose first run can be matched.
    uint32_t current = 0;
    bool resimulated = false;
    uint32_t window_start = 0, window_end = 0, last_live = 0;
    uint32_t counters[RB_SND_COUNTERS] = {};
    SoundStartSlot starts[RB_SOUND_RING] = {};
    SoundCommandSlot commands[RB_SOUND_RING] = {};
};
// The process's state; only the main guest thread touches it.
SoundResim& rb_sound();

// The mode the settings ask for (QV_RB_SOUND, then QV_RB_SKIPSOUND, then QV_RB_NET_SKIPSOUND).
int32_t rb_sound_mode_from_env();
const char* rb_sound_mode_text(int32_t mode);

void rb_sound_commands_static_init();
void rb_sound_init();
int32_t rb_sound_mode();
void rb_sound_frame(uint32_t frame, bool resimulated);
void rb_sound_reset();
void rb_sound_take_stats(uint32_t out[RB_SND_COUNTERS], bool clear);
void rb_sound_play(PpuContext* ctx);
void rb_sound_tick(PpuContext* ctx);
void rb_sound_command(uint32_t index, PpuContext* ctx);
// The ten detour entries, one per command index.
extern const PpuHostFunction rb_sound_command_entry[RB_SOUND_COMMAND_COUNT];
