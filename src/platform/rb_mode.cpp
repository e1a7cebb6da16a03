// The rollback modes' choice, scripted presses, the frame state and the accessors.
#include "src/platform/rb_mode.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "display/pacing_clock.h"
#include "host/fs.h"
#include "host/process.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/process/env.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_net.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"
#include "src/platform/rb_mode_state.h"
#include "src/platform/resim_cuts.h"
#include "src/platform/rollback_slots.h"

RbState rb_state;

namespace {

constexpr const char* kWatchVariable = "PS3_VM_WRITE_WATCH";
constexpr const char* kDefaultLog = "rb_frames.log";

bool set_nonempty(const char* v) {
    return v && *v;
}

bool is_item_gap(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n';
}

// One number of `base` at `*p`; false when it has no digits.
bool take_number(const char** p, int base, uint32_t* out) {
    const char* s = *p;
    auto digit = [base](char c) {
        return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    };
    if (!digit(*s)) return false;
    uint64_t v = 0;
    while (digit(*s)) {
        int d = std::isdigit(static_cast<unsigned char>(*s)) ? *s - '0' : std::tolower(*s) - 'a' + 10;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > UINT32_MAX) v = UINT32_MAX;
        s++;
    }
    *out = static_cast<uint32_t>(v);
    *p = s;
    return true;
}

void skip_one_separator(const char** p) {
    if (**p == ':' || **p == ' ' || **p == '\t') (*p)++;
}

void release_scripts() {
    rb_state.script[0].clear();
    rb_state.script[0].shrink_to_fit();
    rb_state.script[1].clear();
    rb_state.script[1].shrink_to_fit();
    hook_host_to_guest_reset();
}

void register_gcm() {
    hle_register_ctx(RB_NID_GCM_USER_COMMAND, "cellGcmSetUserCommand(rb)", hook_rb_gcm_user_command);
    hle_register_ctx(RB_NID_GCM_FLIP, "cellGcmSetFlip(rb)", hook_rb_gcm_set_flip);
    hle_register_ctx(RB_NID_GCM_FLIP_STATUS, "cellGcmGetFlipStatus(rb)", hook_rb_gcm_flip_status);
    hle_register_ctx(RB_NID_GCM_RESET_FLIP, "cellGcmResetFlipStatus(rb)", hook_rb_gcm_reset_flip);
    hle_register_ctx(RB_NID_GCM_WAIT_FLIP, "cellGcmSetWaitFlip(rb)", hook_rb_gcm_wait_flip);
}

void test_frame_least(PpuContext*) {
    // The harness installs the direct-call cut when it starts; it does nothing else yet.
    hook_dcut_install();
}

void force_watch() {
    const char* v = host_getenv(kWatchVariable);
    if (v && v[0] == '1') return;
    host_setenv(kWatchVariable, "1");
    std::fputs("[rb] PS3_VM_WRITE_WATCH=1 (the rollback state needs the write watch)\n", stderr);
}

} // namespace

RbModeChoice hook_rb_mode_choose(const char* (*get)(const char*), bool net_wanted) {
    RbModeChoice c;
    const char* rb = get("QV_RB_MODE");
    const char* net = get("QV_NET_MODE");
    bool replay = net && !strcasecmp(net, "replay");
    if (set_nonempty(rb)) c.name = rb;
    if (c.name.empty() && set_nonempty(net)) c.name = "net";
    if (replay) c.name = "net";
    if (c.name.empty() && set_nonempty(get("QV_CTL_DIR"))) c.name = "net";
    if (c.name.empty() || c.name == "lockstep" || c.name == "off") {
        c.name.clear();
        return c;
    }
    bool commanded = set_nonempty(get("QV_REPLAY_COMMAND"));
    c.force_watch = replay ? commanded : (c.name != "net" || net_wanted);
    return c;
}

int32_t hook_rb_mode_number(const char* name) {
    if (!std::strcmp(name, "measure")) return RB_MODE_MEASURE;
    if (!std::strcmp(name, "test")) return RB_MODE_TEST;
    if (!std::strcmp(name, "net")) return RB_MODE_NET;
    return RB_MODE_NONE;
}

std::vector<RbScriptPress> hook_rb_script_items(const char* text) {
    std::vector<RbScriptPress> out;
    const char* p = text;
    for (;;) {
        while (*p && is_item_gap(*p))
            p++;
        RbScriptPress item{};
        uint32_t buttons = 0;
        if (!take_number(&p, 10, &item.start)) break;
        skip_one_separator(&p);
        if (!take_number(&p, 10, &item.length)) break;
        skip_one_separator(&p);
        if (!take_number(&p, 16, &buttons)) break;
        item.buttons = static_cast<uint16_t>(buttons);
        out.push_back(item);
    }
    return out;
}

std::vector<RbScriptPress> hook_rb_script_parse(const char* text) {
    if (!set_nonempty(text)) return {};
    if (text[0] == '@') return hook_rb_script_items(text + 1);
    std::FILE* f = host_fs_open(text, "rb");
    if (!f) {
        rb_log("script %s: cannot open", text);
        return {};
    }
    // Whole lines: a line longer than one read piece stays one line.
    std::string joined, line;
    char piece[RB_SCRIPT_PIECE];
    while (std::fgets(piece, sizeof piece, f)) {
        line += piece;
        if (line.back() != '\n') continue;
        line.pop_back();
        joined += line + ",";
        line.clear();
    }
    if (!line.empty()) joined += line + ",";
    std::fclose(f);
    return hook_rb_script_items(joined.c_str());
}

void hook_rb_set_script(int player, std::vector<RbScriptPress> presses) {
    rb_state.script[player & 1] = std::move(presses);
}

void hook_rb_mode_init() {
    RbState& s = rb_state;
    RbModeChoice choice = hook_rb_mode_choose(env_get, platform_rollback_slots.net_wanted &&
                                                           platform_rollback_slots.net_wanted());
    if (choice.name.empty()) return;
    if (!hook_feature_gate("rollback")) return;
    if ((choice.name == "test" || choice.name == "measure") &&
        !hook_feature_gate_us("rollback test/measure modes"))
        return;
    if (choice.force_watch) force_watch();
    int32_t mode = hook_rb_mode_number(choice.name.c_str());
    if (mode == RB_MODE_NONE) {
        std::fprintf(stderr, "[rb] unknown QV_RB_MODE %s\n", choice.name.c_str());
        return;
    }
    const char* log = env_get("QV_RB_LOG");
    if (std::FILE* f = host_fs_open(set_nonempty(log) ? log : kDefaultLog, "wb")) rb_log_set_file(f);
    s.mode = mode;
    if (mode == RB_MODE_NET) {
        rb_log("mode net: rollback netplay loop (needs QV_NET_MODE=host|join|local)");
        register_gcm();
    } else {
        s.script[0] = hook_rb_script_parse(env_get("QV_RB_SCRIPT"));
        s.script[1] = hook_rb_script_parse(env_get("QV_RB_SCRIPT2"));
        rb_log("mode %s, %u + %u scripted presses", choice.name.c_str(),
               static_cast<uint32_t>(s.script[0].size()), static_cast<uint32_t>(s.script[1].size()));
        hle_register_ctx(NID_PAD_INIT, "cellPadInit(rb)", hook_rb_pad_init);
        s.fight_scripted = set_nonempty(env_get("QV_FIGHT")) || set_nonempty(env_get("QV_FIGHT_FILE"));
        if (!s.fight_scripted) {
            hle_register_ctx(NID_PAD_GET_INFO, "cellPadGetInfo(rb)", hook_rb_pad_get_info);
            hle_register_ctx(NID_PAD_GET_DATA, "cellPadGetData(rb)", hook_rb_pad_get_data);
        }
        register_gcm();
        if (mode == RB_MODE_MEASURE) {
            s.frame_hook = platform_rollback_slots.measure_frame
                               ? reinterpret_cast<RbFrameHook>(platform_rollback_slots.measure_frame)
                               : nullptr;
            return;
        }
        s.frame_hook =
            platform_rollback_slots.test_frame ? platform_rollback_slots.test_frame : test_frame_least;
    }
    hook_cut_init();
    if (platform_rollback_slots.sound_init) platform_rollback_slots.sound_init();
    hook_dcut_install();
}

void hook_rb_map_addresses() {
    RbState& s = rb_state;
    s.frame_sem = game_addr(hook_us::FRAME_SEM, 1);
    s.keyread_sem = game_addr(hook_us::KEYREAD_SEM, 1);
    s.keyread_request = game_addr(hook_us::KEYREAD_REQUEST, 1);
    s.toc = game_addr(hook_us::TOC, 1);
    s.sound_pointer = game_addr(RB_SOUND_POINTER_US, 1);
}

void hook_rb_startup() {
    hook_rb_map_addresses();
    std::atexit(release_scripts);
    const char* early = env_get("QV_RB_NET_EARLY_COMMIT");
    rb_state.early_commit_at_flip = !(early && !std::strcmp(early, "present"));
    hook_rb_mode_init();
}

int32_t hook_rb_mode() {
    return rb_state.mode;
}

void hook_rb_set_frame(uint32_t frame) {
    rb_state.frame.store(frame);
    if (platform_rollback_slots.sound_frame) platform_rollback_slots.sound_frame(frame, hook_rb_resim());
}
uint32_t hook_rb_frame() {
    return rb_state.frame.load();
}
uint8_t hook_rb_set_resim(uint8_t value) {
    return rb_state.resim.exchange(value);
}
bool hook_rb_resim() {
    return rb_state.resim.load(std::memory_order_relaxed) & 1;
}
uint32_t hook_rb_frames_seen() {
    return rb_state.frames_seen.load();
}
void hook_rb_set_flip_delay(double ms) {
    rb_state.flip_delay_us.store(static_cast<int32_t>(ms * 1000.0));
}
double hook_rb_user_command_ms(int64_t counter) {
    return static_cast<double>(rb_state.last_user_command - counter) * 1000.0 /
           static_cast<double>(pacing_counter.frequency());
}
double hook_rb_flip_ms(int64_t counter) {
    return static_cast<double>(rb_state.last_flip - counter) * 1000.0 /
           static_cast<double>(pacing_counter.frequency());
}
bool hook_rb_keyread_parked() {
    RbState& s = rb_state;
    if (s.mode != RB_MODE_TEST || game_peek32(s.keyread_sem) == 0) return false;
    if (!(s.gate_armed.load() & 1)) {
        s.gate_armed.store(1);
        return false;
    }
    // Parked means blocked in its wait with nothing to take: a thread that entered the wait while a
    // post was still counted goes on to a tick (and the frame lock) after it.
    return (s.parked.load() & 1) && s.keyread_in_wait.load() && hook_sem_parked(game_peek32(s.keyread_sem));
}
bool hook_rb_fight_scripted() {
    return rb_state.fight_scripted;
}
void hook_rb_set_script_base(uint32_t frame) {
    rb_state.script_base = frame;
}
uint32_t hook_rb_pad_calls() {
    return rb_state.pad_calls.load();
}

NetInput* hook_rb_script_pad(NetInput* out, int player, uint32_t frame) {
    const RbState& s = rb_state;
    *out = NetInput{0, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL};
    if (frame < s.script_base) return out;
    uint32_t f = frame - s.script_base;
    for (const RbScriptPress& p : s.script[player & 1])
        if (p.start <= f && uint64_t{f} < uint64_t{p.start} + p.length) out->buttons |= p.buttons;
    return out;
}

uint32_t hook_sound_enable_addr() {
    RbState& s = rb_state;
    if (s.sound_enable == 0 && s.sound_pointer != 0) s.sound_enable = game_peek32(s.sound_pointer);
    return s.sound_enable;
}

void hook_sound_enable_hold(bool hold) {
    RbState& s = rb_state;
    uint32_t a = hook_sound_enable_addr();
    if (a == 0 || hold == s.sound_held) return;
    if (hold) {
        if (hook_rb_sound_mode() != 0) return;
        uint32_t v = game_peek32(a);
        if (v != 0) s.sound_saved = v;
        game_poke32(a, 0);
        s.sound_held = true;
    } else {
        if (s.sound_saved != 0) game_poke32(a, s.sound_saved);
        s.sound_held = false;
    }
}

uint64_t game_call_toc(uint32_t code, uint64_t a, uint64_t b) {
    return guest_call_ct(code, rb_state.toc, a, b, 0, 0, 0, 0, 0, 0);
}

void hook_rb_set_frame_hook(RbFrameHook hook) {
    rb_state.frame_hook = hook;
}

void hook_rb_reset() {
    RbState& s = rb_state;
    s.mode = RB_MODE_NONE;
    s.frame_hook = nullptr;
    s.script[0].clear();
    s.script[1].clear();
    s.script_base = 0;
    s.fight_scripted = false;
    s.pad_calls = 0;
    s.resim = 0;
    s.frame = 0;
    s.frames_seen = 0;
    s.gate_armed = 0;
    s.parked = 0;
    s.keyread_in_wait = 0;
    s.flip_delay_us = 0;
    s.commit_pending = false;
    s.sound_enable = s.sound_saved = 0;
    s.sound_held = false;
    s.slots_installed = 0;
    s.saved_wait = s.saved_post = nullptr;
    s.early_commit_at_flip = true;
}
