// The override map and the settings a session start reads, in their order.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>

#include "host/fs.h"
#include "host/process.h"
#include "netplay/command_paths.h"
#include "netplay/local_input.h"
#include "netplay/session.h"
#include "netplay/wire.h"
#include "src/core/process/exit_writers.h"

namespace {

// One stored override. An entry with set false differs from a missing entry: it makes the name
// read as unset even when the host environment defines it.
struct OverrideEntry {
    bool set;
    std::string value;
};

// Guards the override map. Storing, clearing and looking up each take it before they touch the
// map.
std::mutex g_map_mutex;
// The map is built on first use, so it exists even for a caller that runs during static
// initialization. No lock is taken here, so callers must already hold g_map_mutex.
std::map<std::string, OverrideEntry>& override_map() {
    static std::map<std::string, OverrideEntry> map;
    return map;
}

// A variable present with empty text counts as absent, so the setting it names keeps its default.
bool set_nonempty(const NetEnvText& v) {
    return v.set && !v.text.empty();
}

// The length test comes first, which keeps a[i] in range in the loop below.
bool equal_nocase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Both bounds must fit in int32_t, or the narrowing after the clamp would change the value.
int32_t clamp32(int64_t v, int64_t lo, int64_t hi) {
    return static_cast<int32_t>(std::clamp(v, lo, hi));
}

int32_t hold32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

constexpr int64_t kLongConnectS = 61;
constexpr int32_t kDefaultConnectS = 60;
constexpr int32_t kLocalLagMax = 8;
constexpr int32_t kAutoMsMax = 1000;
constexpr int32_t kAdaptiveCapMax = 6;

} // namespace

// Map keys are upper case, so overrides match whatever the case of the name. A null name gives an
// empty key.
std::string net_env_key(const char* name) {
    std::string key = name ? name : "";
    for (char& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// Stores an override that hides the host environment for this name. A null value is stored as an
// explicit unset, and a null or empty name is ignored.
void net_env_override_set(const char* name, const char* value) {
    if (!name || !*name) return;
    // In a persistent game the map is filled from control commands: a file the runtime writes stays
    // in the control directory, whichever writer reads the variable.
    std::string checked;
    const char* ctl_dir = host_getenv("QV_CTL_DIR");
    if (value && ctl_dir && *ctl_dir) {
        CtlPathVerdict v = ctl_path_from_command(ctl_dir, name, value, &checked);
        if (v == CTL_PATH_REFUSED) {
            std::fprintf(stderr, "[netplay] %s outside the control directory: read as unset\n", name);
            // The refused name still gets an entry below, so a lookup cannot fall back to a value
            // from the environment.
            value = nullptr;
        } else if (v == CTL_PATH_INSIDE) {
            // The pointer leads into checked, which is declared outside this block so that it is
            // still alive when the map copies the text.
            value = checked.c_str();
        }
    }
    std::lock_guard<std::mutex> lock(g_map_mutex);
    override_map()[net_env_key(name)] = {value != nullptr, value ? value : ""};
}

// Entries are blanked, not erased. A name overridden once therefore goes on reading as unset, and
// its environment value does not reappear.
void net_env_overrides_clear() {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    for (auto& [key, entry] : override_map())
        entry = {false, ""};
}

// The override map is asked first and the host environment only when the map has no entry at all.
// The result is filled under the lock, so a later change to the map cannot disturb the caller.
NetEnvText net_env_lookup(const char* name) {
    NetEnvText out;
    if (!name || !*name) return out;
    {
        std::lock_guard<std::mutex> lock(g_map_mutex);
        // Only this search ignores case; the environment is asked for the name exactly as passed.
        auto it = override_map().find(net_env_key(name));
        if (it != override_map().end()) {
            if (it->second.set) out = {true, it->second.value};
            return out;
        }
    }
    if (const char* v = host_getenv(name)) out = {true, v};
    return out;
}

std::string net_getenv_string(const char* name) {
    return net_env_lookup(name).text;
}

// Skips leading blanks, takes one sign, then reads digits up to the first other character: "
// -12ms" gives -12. Null or text without digits gives 0.
int64_t net_parse_decimal(const char* text) {
    if (!text) return 0;
    while (std::isspace(static_cast<unsigned char>(*text)))
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t v = 0;
    // Held at a bound far beyond any setting's range, so a long digit run cannot overflow.
    constexpr int64_t kHeld = int64_t{1} << 40;
    // The largest step is ten times the bound plus 9, which fits easily in 64 bits.
    for (; std::isdigit(static_cast<unsigned char>(*text)); text++)
        v = std::min(kHeld, v * 10 + (*text - '0'));
    return negative ? -v : v;
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. The cast keeps the low 32 bits,
// so 0x100000001 becomes 1.
uint32_t net_parse_auto_u32(const char* text, const char** end) {
    char* stop = nullptr;
    unsigned long long v = std::strtoull(text ? text : "", &stop, 0);
    if (end) *end = stop;
    return static_cast<uint32_t>(v);
}

// Same number forms as the unsigned reader, but an oversized value is held at the int32_t limit
// instead of wrapping.
int32_t net_parse_auto_i32(const char* text, const char** end) {
    char* stop = nullptr;
    long long v = std::strtoll(text ? text : "", &stop, 0);
    if (end) *end = stop;
    return hold32(v);
}

// Fills the session from the variables and returns false when netplay stays off. Variables that
// are unset or empty leave their fields alone. The mode comes first because the local lag notice
// below depends on it.
bool net_read_settings(NetSession& s) {
    NetEnvText mode = net_env_lookup("QV_NET_MODE");
    if (!set_nonempty(mode)) return false;
    if (equal_nocase(mode.text, "host")) {
        s.mode = NET_MODE_HOST;
    } else if (equal_nocase(mode.text, "join")) {
        s.mode = NET_MODE_JOIN;
        s.slot = 1;
    } else if (equal_nocase(mode.text, "local")) {
        s.mode = NET_MODE_LOCAL;
    } else if (equal_nocase(mode.text, "replay")) {
        s.mode = NET_MODE_LOCAL;
        s.replay_mode = true;
    } else {
        if (!net_log_quiet)
            std::fprintf(stderr,
                         "[netplay] QV_NET_MODE=%s: expected host, join, local or replay -- netplay off\n",
                         mode.text.c_str());
        s.mode = NET_MODE_OFF;
        return false;
    }
    auto read = [](const char* name, auto&& apply) {
        NetEnvText v = net_env_lookup(name);
        if (set_nonempty(v)) apply(v.text.c_str());
    };
    int64_t delay = 3;
    read("QV_NET_DELAY", [&](const char* v) { delay = net_parse_decimal(v); });
    read("QV_RB_NET_DELAY", [&](const char* v) {
        std::string t = v;
        // The word is tested before parsing, since "auto" has no digits and would otherwise read
        // as 0.
        s.rb_delay_setting = equal_nocase(t, "auto") || equal_nocase(t, "a")
                                 ? NET_RB_DELAY_AUTO
                                 : clamp32(net_parse_decimal(v), 0, NET_DELAY_MAX);
    });
    read("QV_RB_NET_DELAY_AUTO",
         [&](const char* v) { s.rb_delay_auto_ms = clamp32(net_parse_decimal(v), 0, kAutoMsMax); });
    read("QV_RB_NET_ADAPTIVE_DELAY", [&](const char* v) { s.rb_adaptive_delay = std::strcmp(v, "1") == 0; });
    read("QV_RB_NET_ADAPTIVE_CAP", [&](const char* v) {
        int64_t c = net_parse_decimal(v);
        // Anything below 2 becomes 1 and larger values stop at 6, so -4 gives 1 and 9 gives 6.
        s.rb_adaptive_cap = c < 2 ? 1 : clamp32(c, 2, kAdaptiveCapMax);
    });
    read("QV_RB_NET_FEEL", [&](const char* v) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(v[0])));
        // Only the first letter counts: r selects 0, s selects 2 and anything else selects 1.
        s.feel = c == 'r' ? 0 : c == 's' ? 2 : 1;
    });
    s.input_delay = static_cast<uint32_t>(clamp32(delay, 0, NET_DELAY_MAX));
    read("QV_NET_TIMEOUT", [&](const char* v) { s.peer_timeout_s = hold32(net_parse_decimal(v)); });
    // Twice the peer time-out once that is 61 s or more, in 64 bits and held at the largest i32.
    int64_t twice = int64_t{2} * s.peer_timeout_s;
    // A peer time-out of 30 doubles to 60, below the threshold, and gives 60; 31 gives 62. This
    // must follow QV_NET_TIMEOUT and precede QV_NET_CONNECT_TIMEOUT, so that an explicit connect
    // time-out wins.
    s.connect_timeout_s = twice >= kLongConnectS ? hold32(twice) : kDefaultConnectS;
    read("QV_NET_CONNECT_TIMEOUT",
         [&](const char* v) { s.connect_timeout_s = hold32(net_parse_decimal(v)); });
    read("QV_NET_START_TIMEOUT", [&](const char* v) { s.start_timeout_s = hold32(net_parse_decimal(v)); });
    read("QV_NET_LOAD_TIMEOUT",
         [&](const char* v) { s.load_timeout_s = std::max(0, hold32(net_parse_decimal(v))); });
    read("QV_NET_LOCALPAD", [&](const char* v) { s.local_devices = net_parse_decimal(v) != 0; });
    read("QV_NET_LOCAL_LAG", [&](const char* v) {
        s.local_lag = clamp32(net_parse_decimal(v), 0, kLocalLagMax);
        if (s.local_lag > 0 && s.mode == NET_MODE_LOCAL)
            net_log("TEST: the second player's input is known %u frame(s) late (QV_NET_LOCAL_LAG)",
                    static_cast<unsigned>(s.local_lag));
    });
    read("QV_NET_BUILD", [&](const char* v) {
        s.build_id = net_fnv1a32(v, std::strlen(v));
        // A hash of 0 is moved to 1, so a build text that was given never yields id 0.
        if (s.build_id == 0) s.build_id = 1;
    });
    read("QV_NET_SEED", [&](const char* v) { s.seed = net_parse_auto_u32(v); });
    NetEnvText match = net_env_lookup("QV_NET_MATCH");
    if (set_nonempty(match)) {
        NetEnvText path = net_env_lookup("QV_NET_PATH"), rtt = net_env_lookup("QV_NET_RTT_MS");
        net_log("lobby match %s (path %s, measured rtt %s ms)", match.text.c_str(),
                set_nonempty(path) ? path.text.c_str() : "?", set_nonempty(rtt) ? rtt.text.c_str() : "?");
    }
    NetEnvText key = net_env_lookup("QV_NET_KEY"), seed = net_env_lookup("QV_NET_SEED");
    // A shared key takes precedence over the match id and seed. The label uses the seed's text,
    // not its number, so both sides need the same spelling: 16 and 0x10 give equal seeds but
    // different keys.
    if (set_nonempty(key)) {
        net_derive_match_key(net_key_label_shared(key.text.c_str()), s.match_key);
        s.keyed = true;
    } else if (set_nonempty(match) && set_nonempty(seed)) {
        net_derive_match_key(net_key_label_match(match.text.c_str(), seed.text.c_str()), s.match_key);
        s.keyed = true;
    }
    read("QV_NET_SCRIPT", [&](const char* v) { s.presses = net_parse_press_script(v); });
    read("QV_NET_SCRIPT2", [&](const char* v) { s.presses2 = net_parse_press_script(v); });
    read("QV_NET_PADFILE", [&](const char* v) { s.padfile.path = v; });
    read("QV_NET_PADFILE2", [&](const char* v) { s.padfile2.path = v; });
    read("QV_NET_LOG", [&](const char* v) {
        // A log that is already open is kept, so reading the settings again does not truncate it.
        if (s.log_file) return;
        s.log_file = host_fs_open(v, "wb");
        // The flush is registered only once there is a file to flush.
        if (s.log_file) exit_writer_register("netplay log", net_log_file_flush);
        if (!s.log_file && !net_log_quiet) std::fprintf(stderr, "[netplay] cannot write %s\n", v);
    });
    return true;
}
