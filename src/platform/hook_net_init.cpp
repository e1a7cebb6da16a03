// The unit's start-up and the settings its cellPadInit override reads.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/game_window.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/pending.h"
#include "src/core/process/boot.h"
#include "src/core/replay_playback_slots.h"
#include "src/core/syscall/syscall_table.h"
#include "src/platform/hook_net.h"
#include "src/platform/hook_state.h"
#include "src/platform/match_rules.h"
#include "src/platform/qv_addr.h"
#include "src/platform/replay_steps.h"
#include "src/platform/rollback_slots.h"
#include "src/platform/session_glue.h"
#include "src/platform/slot_hooks.h"

namespace {

constexpr const char* kGateFeature = "netplay, late input, training overlay, practice tools";
constexpr const char* kDefaultDrain = "8,10";
constexpr uint32_t kMinDumpLimit = 2;

// Set by the first install and not cleared here, so a repeated cellPadInit cannot install the
// hooks twice.
std::atomic<bool> g_slots_installed{false};

// An unset variable arrives as null and matches nothing, so a test for '0' means "on by default"
// and a test for '1' means "off by default".
bool first_is(const char* v, char c) {
    return v && v[0] == c;
}
bool set_nonempty(const char* v) {
    return v && *v;
}

// Runs at process exit, registered by hook_net_init. Assigning fresh settings drops the old range
// and frame lists, and shrink_to_fit asks for the cache's storage back, which clear alone would
// keep.
void release_lists() {
    hook_settings = NetHookSettings{};
    replay_checkpoint_cache.entries.clear();
    replay_checkpoint_cache.entries.shrink_to_fit();
}

void read_frame_lists() {
    NetHookSettings& s = hook_settings;
    uint32_t dropped = 0;
    // The NetEnvText is named in the condition so that it outlives the pointer taken from it
    // throughout the branch.
    if (NetEnvText shot_env = net_getenv("QV_NET_SHOT"); const char* shot = shot_env.c_str()) {
        for (uint32_t f : hook_parse_decimal_list(shot, HOOK_FRAME_LIST_MAX, &dropped))
            s.shot_frames.push_back(f);
        if (NetEnvText gate_env = net_getenv("LD_SURF_DUMP_GATE"); const char* gate = gate_env.c_str()) {
            s.shot_gate = gate;
            // Removes a file left at the gate path, so that one from an earlier run is not taken
            // for a new one. A failed removal, such as when no file exists, is ignored.
            std::remove(gate);
        } else {
            net_log("QV_NET_SHOT needs LD_SURF_DUMP=<dir> and LD_SURF_DUMP_GATE=<file>");
        }
    }
    if (NetEnvText dump_env = net_getenv("QV_NET_DUMP"); const char* dump = dump_env.c_str()) {
        for (uint32_t f : hook_parse_decimal_list(dump, HOOK_FRAME_LIST_MAX, &dropped))
            s.dump_frames.push_back(f);
        // Consulted only when QV_NET_DUMP is set. Unlike the built-in hash ranges, the default
        // here is parsed without being mapped to the running build.
        NetEnvText ranges_env = net_getenv("QV_NET_DUMP_RANGES");
        const char* ranges = ranges_env.c_str();
        s.dump_ranges = hook_parse_ranges(ranges ? ranges : HOOK_DUMP_RANGES);
    }
}

void read_drain_settings() {
    NetEnvText drain_env = net_getenv("QV_NET_DRAIN");
    const char* drain = drain_env.c_str();
    if (!drain) drain = kDefaultDrain;
    hook_parse_drain(drain, hook_fbc.drain);
    hook_fbc.drain_event.clear();
    // The logged list is rebuilt from the table, so it shows what was accepted: "10,8,8,70" is
    // reported as "8,10", since 70 lies outside the table.
    std::string list;
    for (uint32_t id = 1; id < HOOK_DRAIN_SLOTS; id++)
        if (hook_fbc.drain[id]) list += (list.empty() ? "" : ",") + std::to_string(id);
    net_log(
        "draining loader semaphores at each frame: %s (no time limit; QV_NET_LOAD_TIMEOUT ends the match)",
        list.empty() ? "(none)" : list.c_str());
    NetHookSettings& s = hook_settings;
    // The scan overwrites only the fields it reads, so these are the defaults: "50" holds the
    // default frame for 50 ms, while "50:120" holds frame 120.
    uint32_t hold[2] = {0, HOOK_DRAIN_HOLD_FRAME};
    if (NetEnvText v_env = net_getenv("QV_TEST_DRAIN_HOLD"); const char* v = v_env.c_str())
        hook_scan_fields(v, ':', hold, 2);
    s.drain_hold_ms = hold[0];
    s.drain_hold_frame = hold[1];
    if (s.drain_hold_ms != 0)
        net_log(
            "TEST: the loader drain holds frame %u of each session for at least %u ms (QV_TEST_DRAIN_HOLD)",
            s.drain_hold_frame, s.drain_hold_ms);
    s.side_drain = !first_is(net_getenv("QV_RB_SIDE_DRAIN").c_str(), '0');
}

void install_slot_hooks_once() {
    bool expected = false;
    // Only the caller that changes the flag from false to true goes on; the exchange is atomic, so
    // concurrent calls cannot both install.
    if (!g_slots_installed.compare_exchange_strong(expected, true)) return;
    hook_fbc.keyread_event.clear();
    hook_slot_hooks_install(&lv2_syscall_table, hook_settings.trace);
    hook_rb_net_set_wait_hook(hook_frame_wait);
    net_log("semaphore hooks installed");
}

} // namespace

void hook_read_pad_init_settings() {
    NetHookSettings& s = hook_settings;
    NetEnvText hash_env = net_getenv("QV_NET_HASH");
    const char* hash = hash_env.c_str();
    // A list from the environment is taken as addresses of the running build, while the built-in
    // list is written for the US build and must be mapped.
    s.hash = hash ? hook_parse_ranges(hash) : hook_builtin_ranges(HOOK_HASH_RANGES);
    s.hash_set = hash != nullptr;
    s.desync_dump = false;
    s.desync_limit = HOOK_DESYNC_DUMP_LIMIT;
    if (NetEnvText v_env = net_getenv("QV_NET_DESYNC_DUMP"); const char* v = v_env.c_str()) {
        // "0" or text without a number leaves dumps off, "1" turns them on with the default limit,
        // and "5" turns them on with a limit of 5. Larger values are capped at UINT32_MAX before
        // the narrowing cast.
        long long n = std::strtoll(v, nullptr, 10);
        s.desync_dump = n > 0;
        if (n >= int64_t{kMinDumpLimit})
            s.desync_limit = static_cast<uint32_t>(std::min<long long>(n, UINT32_MAX));
    }
    if (NetEnvText v_env = net_getenv("QV_NET_HASH_DUMP_AT"); const char* v = v_env.c_str()) {
        uint32_t window[2] = {};
        // Needs both ends in order: "100:200" is taken, while "200:100" or "100" is logged and
        // leaves the stored window as it was.
        if (hook_scan_fields(v, ':', window, 2) == 2 && window[1] >= window[0]) {
            s.hash_dump_from = window[0];
            s.hash_dump_to = window[1];
        } else {
            net_log("ignoring invalid QV_NET_HASH_DUMP_AT (expected from:to decimal frames)");
        }
    }
    hook_session_env();
    s.takeover_test = first_is(net_getenv("QV_NET_TAKEOVER_TEST").c_str(), '1');
    if (!hook_match.on_lost_idle) net_set_failure_callback(hook_session_failed_late);
    NetEnvText skip_env = net_getenv("QV_NET_HASH_SKIP");
    const char* skip = skip_env.c_str();
    // An explicit skip list wins. With custom hash ranges and no skip list nothing is skipped,
    // because the built-in skips are matched to the built-in hash ranges.
    s.skips = skip   ? hook_parse_ranges(skip)
              : hash ? std::vector<HashRange>{}
                     : hook_builtin_ranges(HOOK_HASH_SKIPS);
    if (NetEnvText v_env = net_getenv("QV_NET_PAGEHASH"); const char* v = v_env.c_str()) {
        std::vector<HashRange> pages = hook_parse_ranges(v);
        // The form is address:length in hexadecimal, then an optional decimal interval after a
        // second colon. For "10000000:1000:30" the range parser stops at the second colon with one
        // pair, and the strchr calls find the 30. A missing or zero interval selects the default.
        if (!pages.empty()) {
            s.page_hash = pages[0];
            const char* second = std::strchr(v, ':');
            second = second ? std::strchr(second + 1, ':') : nullptr;
            uint32_t interval = second ? static_cast<uint32_t>(std::strtoul(second + 1, nullptr, 10)) : 0;
            s.page_hash_interval = interval ? interval : HOOK_PAGE_HASH_INTERVAL;
        }
    }
    read_frame_lists();
    read_drain_settings();
}

// Runs the ordinary cellPadInit first and keeps its result for the game, whichever path follows.
// Late input then only installs the slot hooks; the netplay path starts the session and reads its
// settings before it does so.
void hook_pad_init(PpuContext* ctx) {
    const HleEntry* ordinary = hle_lookup(NID_PAD_INIT);
    uint64_t r = ordinary && ordinary->handler ? ordinary->handler(ctx->gpr[3], 0, 0, 0, 0, 0, 0, 0) : 0;
    // Sign-extends the 32-bit result to the full register, so an error such as 0x80121104 becomes
    // 0xFFFFFFFF80121104.
    ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r)));
    if (!hook_fbc.late_input) {
        // Before the session starts: a joiner may connect at once, and its hello must carry the
        // offer, or the two sides choose differently.
        hook_rb_net_offer();
        net_session_start_once();
        if (net_replay_mode()) replay_set_wait_callback(hook_replay_wait_tick);
        // With neither a session nor a control directory the slot hooks stay out and the game
        // keeps its own frame wait.
        if (!net_active() && !hook_fbc.control_dir) return;
        hook_rb_sound_heap_init();
        hook_read_pad_init_settings();
        if (hook_settings.passive) {
            net_log("passive reference mode: %d pad(s), keyread left alone", hook_settings.pads);
            return;
        }
    }
    install_slot_hooks_once();
}

// Decides once at start-up between netplay, late input and no overrides. Addresses are mapped
// first, and the cache limits and hitch setting apply whichever way the choice falls.
void hook_net_init() {
    hook_map_addresses();
    std::atexit(release_lists);
    hook_clear_policy_buffers();
    replay_checkpoint_cache.capacity = HOOK_CHECKPOINT_CAPACITY;
    replay_checkpoint_cache.interval = HOOK_CHECKPOINT_INTERVAL;
    NetEnvText hitch_env = net_getenv("QV_TEST_HITCH");
    const char* hitch = hitch_env.c_str();
    hook_read_hitch(set_nonempty(hitch) ? hitch : nullptr, &hook_fbc);
    NetEnvText mode_env = net_getenv("QV_NET_MODE");
    const char* mode = mode_env.c_str();
    NetEnvText ctl_env = net_getenv("QV_CTL_DIR");
    const char* ctl = ctl_env.c_str();
    // A refused gate leaves before any registration, so the ordinary pad functions keep answering.
    if (!hook_feature_gate(kGateFeature)) return;
    if (set_nonempty(mode) || set_nonempty(ctl)) {
        hook_fbc.control_dir = set_nonempty(ctl);
        NetHookSettings& s = hook_settings;
        // These three are read here and not at cellPadInit, because hook_pad_init tests passive
        // and passes trace to the hook installation.
        s.trace = first_is(net_getenv("QV_NET_TRACE").c_str(), '1');
        s.passive = first_is(net_getenv("QV_NET_PASSIVE").c_str(), '1');
        s.pads = first_is(net_getenv("QV_NET_PADS").c_str(), '1') ? 1 : 2;
        hle_register_ctx(NID_PAD_INIT, "cellPadInit(netplay)", hook_pad_init);
        hle_register_ctx(NID_PAD_GET_INFO, "cellPadGetInfo(netplay)", hook_pad_get_info);
        hle_register_ctx(NID_PAD_GET_DATA, "cellPadGetData(netplay)", hook_pad_get_data);
        boot_set_window_close_hook(hook_window_closed);
        display_set_esc_hook(hook_esc_confirm);
        return;
    }
    NetEnvText rb_mode_env = net_getenv("QV_RB_MODE");
    const char* rb_mode = rb_mode_env.c_str();
    // Late input is the default when no netplay mode or control directory is set. A QV_LATE_INPUT
    // starting with '0' turns it off, as does a QV_RB_MODE of exactly "test" or "measure".
    if (first_is(net_getenv("QV_LATE_INPUT").c_str(), '0') ||
        (rb_mode && (!std::strcmp(rb_mode, "test") || !std::strcmp(rb_mode, "measure"))))
        return;
    hook_fbc.late_input = 1;
    hle_register_ctx(NID_PAD_INIT, "cellPadInit(late input)", hook_pad_init);
    // Pad data is overridden only for the always-left view, and not while a fight script is set;
    // otherwise late input replaces cellPadInit alone.
    if (net_screen_side_always_left() && !net_fight_script_env_set())
        hle_register_ctx(NID_PAD_GET_DATA, "cellPadGetData(always left)", net_pad_get_data_always_left);
}
