// The session's texts from outside: its settings (every variable the start reads), QV_NET_PEER,
// press scripts inline and in files, pad-press files, controls.ini, the 137,408-byte save and the
// rollback cost text, the screen-side settings and the timing switch's manifest text. The first
// byte picks the parser; every result stays in its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "netplay/delay.h"
#include "netplay/eu_timing.h"
#include "netplay/lifecycle.h"
#include "netplay/local_input.h"
#include "netplay/pad_port.h"
#include "netplay/screen_side.h"
#include "netplay/session.h"
#include "netplay/wire.h"

namespace {

// Each run resets the session, lets the first byte modulo 9 choose one parser and hands it the
// remaining bytes as one string. Settings and peer texts go through helpers that check the
// session's fields or the parsed address; the other cases check what they get in place. Parsers
// that take a path read the text from one temp file, rewritten at each use. The order of the names
// below is part of the input format, since values are matched to them by position.
const char* const kSettings[] = {"QV_NET_MODE",
                                 "QV_NET_DELAY",
                                 "QV_RB_NET_DELAY",
                                 "QV_RB_NET_DELAY_AUTO",
                                 "QV_RB_NET_ADAPTIVE_DELAY",
                                 "QV_RB_NET_ADAPTIVE_CAP",
                                 "QV_RB_NET_FEEL",
                                 "QV_NET_TIMEOUT",
                                 "QV_NET_CONNECT_TIMEOUT",
                                 "QV_NET_START_TIMEOUT",
                                 "QV_NET_LOAD_TIMEOUT",
                                 "QV_NET_LOCALPAD",
                                 "QV_NET_LOCAL_LAG",
                                 "QV_NET_BUILD",
                                 "QV_NET_SEED",
                                 "QV_NET_MATCH",
                                 "QV_NET_KEY",
                                 "QV_NET_SCRIPT2"};
constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

// The path is chosen once per process and reused, so each call replaces the previous text. An
// empty return means the file could not be opened, and the callers then skip the case.
std::string temp_file(const std::string& bytes) {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_netplay_text." + std::to_string(std::rand());
    }();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return {};
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes, so the parser that opens the path next sees the whole
    // text.
    std::fclose(f);
    return path;
}

// The text "a", NUL, NUL, "b" sets the first setting to "a", the second to an empty string and the
// third to "b"; the other fifteen get no override.
void settings(const std::string& text) {
    // NUL-separated values, one per setting in order.
    net_env_overrides_clear();
    size_t at = 0;
    // The position may equal the size: a text ending in NUL gives one more, empty value, and
    // substr accepts a start at the very end.
    for (size_t i = 0; i < kSettingCount && at <= text.size(); i++) {
        size_t end = text.find('\0', at);
        std::string v = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        net_env_override_set(kSettings[i], v.c_str());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    NetSession& s = net_session();
    std::lock_guard<std::mutex> lock(net_session_mutex());
    // Refused settings must leave the mode off; the ranges below are required only of accepted
    // ones.
    if (!net_read_settings(s)) {
        require(s.mode == NET_MODE_OFF);
        return;
    }
    require(s.input_delay <= NET_DELAY_MAX);
    require(s.rb_delay_setting == NET_RB_DELAY_AUTO ||
            (s.rb_delay_setting >= 0 && s.rb_delay_setting <= NET_DELAY_MAX));
    require(s.rb_delay_auto_ms >= 0 && s.rb_delay_auto_ms <= 1000);
    require(s.rb_adaptive_cap >= 1 && s.rb_adaptive_cap <= 6);
    require(s.feel <= 2);
    require(s.load_timeout_s >= 0);
    require(s.local_lag >= 0 && s.local_lag <= 8);
    // An id of 0 is accepted only when the build variable is unset or empty, so a non-empty text
    // must give a nonzero id.
    require(s.build_id != 0 || !net_env_lookup("QV_NET_BUILD").set ||
            net_env_lookup("QV_NET_BUILD").text.empty());
    require(s.mode <= NET_MODE_JOIN);
}

// Tries the text as a bare address first, then as host and port. A refusal is fine in both; only
// an accepted address is checked.
void peer_text(const std::string& text) {
    const char* t = text.c_str();
    uint32_t ip = 0;
    if (net_parse_ipv4(t, &ip)) require(net_addr_text({ip, 0}).size() <= 17);
    net_is_loopback_peer(t);
    // Only strict dotted hosts: any other name would ask the resolver.
    const char* colon = std::strchr(t, ':');
    std::string host = colon ? std::string(t, static_cast<size_t>(colon - t)) : std::string(t);
    if (colon && net_parse_ipv4(host.c_str(), &ip)) {
        HostNetAddr a = {};
        if (net_resolve_peer(t, &a)) require(ip == a.ip);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    net_log_quiet = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The copy keeps NUL bytes inside the text for the cases that split on them, while parsers
    // given c_str() stop at the first one.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    net_session_test_reset();
    switch (data[0] % 9) {
    case 0:
        settings(text);
        break;
    case 1:
        peer_text(text);
        break;
    case 2: {
        std::string inline_script = "@" + std::string(text.c_str());
        std::vector<NetPress> p = net_parse_press_script(inline_script.c_str());
        // One press is allowed for each three bytes, plus one: 8 bytes allow 8 / 3 + 1 = 3.
        require(p.size() <= text.size() / 3 + 1);
        net_presses_at(p, static_cast<uint32_t>(size * 977));
        break;
    }
    case 3: {
        std::string path = temp_file(text);
        if (path.empty()) break;
        std::vector<NetPress> p = net_parse_press_script(path.c_str());
        require(p.size() <= text.size() / 3 + 1);
        break;
    }
    case 4: {
        std::string path = temp_file(text);
        if (path.empty()) break;
        NetPadFile f;
        f.path = path;
        // The same record serves four frames in a row, so what one call leaves in it is there for
        // the next.
        for (uint32_t frame = 0; frame < 4; frame++)
            net_padfile_press(f, frame);
        require(f.frames_left >= 0);
        break;
    }
    case 5:
        net_controls_port1_device_text(text.data(), static_cast<int64_t>(text.size()));
        break;
    case 6: {
        std::vector<uint8_t> save(text.begin(), text.end());
        // Short saves go in as they are. A text that reaches the end of the layout entries is
        // zero-filled to the full save size, so a small input can get past a size check.
        if (save.size() >= NET_PAD_LAYOUT_AT + NET_PAD_LAYOUT_ENTRIES) save.resize(NET_PAD_SAVE_BYTES);
        const char* why = nullptr;
        NetPadLayout l = net_pad_layout_from_save(save.data(), save.size(), &why);
        uint16_t out = net_pad_layout_apply(l, static_cast<uint16_t>(size * 0x9E37));
        (void)out;
        require(l.active || why || save.size() == NET_PAD_SAVE_BYTES);
        break;
    }
    case 7: {
        NetCost c;
        if (net_parse_cost_text(text.c_str(), &c)) {
            require(c.live_ms >= 0 && c.live_ms < 200 && c.resim_ms > 0 && c.resim_ms < 200);
            NetCost back;
            // What the formatter writes must parse again, though the numbers may differ by
            // rounding and are not compared.
            require(net_parse_cost_text(net_format_cost_file(c).c_str(), &back));
            require(net_capacity_of(c.live_ms, c.restore_ms, c.resim_ms) <= 15 ||
                    net_capacity_of(c.live_ms, c.restore_ms, c.resim_ms) == NET_CAPACITY_UNKNOWN);
        }
        break;
    }
    case 8: {
        // Two NUL-separated texts; a missing second one is an unset variable.
        size_t nul = text.find('\0');
        std::string side = text.substr(0, nul), always = nul == std::string::npos ? "" : text.substr(nul + 1);
        // "x" alone passes null for the second text, while "x" followed by a NUL passes an empty
        // string: unset and set to nothing are separate inputs.
        int32_t got = net_parse_screen_side(side.c_str(), nul == std::string::npos ? nullptr : always.c_str());
        require(got >= NET_SIDE_AS_DEALT && got <= NET_SIDE_ALWAYS_RIGHT);
        require(net_parse_screen_side(nullptr, side.c_str()) == (net_parse_bool(side.c_str()) ? 1 : 0));
        const int32_t abi = 1;
        if (net_eu_library_ok(&abi, side.c_str())) require(side.size() == 64);
        break;
    }
    }
    return 0;
}
