/*
 * Settles how many frames of input delay a rollback session plays with, and keeps the measurements
 * that decision rests on. This PC's frame costs are loaded once, smoothed with each new
 * measurement and written back, and they yield a capacity in frames that is packed into a block
 * with the player's feel. The host weighs round trip, both settings, both feels and both
 * capacities, while the joiner waits for the host's number; either way the session's input delay
 * can only go down. The costs and the session have separate mutexes, and choosing a delay takes
 * the cost mutex while the session's is held, so code holding the cost mutex must not ask for the
 * session's.
 */
#include "netplay/delay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/fs.h"

namespace {

constexpr double kRttUnitMs = 33.366700033366705;
constexpr double kRttUnusableMs = 5000.0;
constexpr double kCostLimitMs = 200.0;
constexpr double kResimFloorMs = 0.05;
constexpr double kBudgetMs = 15.0;
constexpr int kCapacityMax = 15;
constexpr float kJitterSampleMaxMs = 2000.0f;
constexpr uint32_t kJitterSamplesMin = 4;
constexpr float kJitterP95MinMs = 110.0f;
constexpr size_t kCostTextMax = 127;
constexpr int kCostRenameTries = 50;
constexpr int kFeelResponsive = 0, kFeelBalanced = 1, kFeelSmooth = 2;

// The mutex guards all the other members. `tried` is set even when nothing was found, `loaded`
// says that `cost` is usable, and `from_setting` marks a cost that measurements must not change.
struct CostRecord {
    std::mutex mutex;
    bool tried = false, from_setting = false, loaded = false;
    NetCost cost = {};
};

CostRecord& cost_record() {
    static CostRecord c;
    return c;
}

// A NaN fails every comparison and so is refused as well. The re-simulation time must be above
// zero, since the capacity divides by it.
bool cost_in_range(const NetCost& c) {
    return c.live_ms >= 0 && c.live_ms < kCostLimitMs && c.restore_ms >= 0 && c.restore_ms < kCostLimitMs &&
           c.resim_ms > 0 && c.resim_ms < kCostLimitMs;
}

// The caller holds the record's mutex. A cost given directly in the environment wins; if it is
// missing or does not parse, the file is read.
void cost_load(CostRecord& r) {
    if (r.tried) return;
    // Set before the attempt, so a missing or bad file is not opened again on each call. Only
    // forgetting the cost allows another try.
    r.tried = true;
    NetEnvText fixed = net_env_lookup("QV_RB_COST");
    if (fixed.set && !fixed.text.empty() && net_parse_cost_text(fixed.text.c_str(), &r.cost)) {
        r.loaded = r.from_setting = true;
        return;
    }
    std::string path = net_getenv_string("QV_RB_COST_FILE");
    if (path.empty()) return;
    std::FILE* f = host_fs_open(path.c_str(), "rb");
    if (!f) return;
    char text[kCostTextMax + 1] = {};
    size_t n = std::fread(text, 1, kCostTextMax, f);
    std::fclose(f);
    text[n] = '\0';
    r.loaded = net_parse_cost_text(text, &r.cost);
}

const char* feel_name(int feel) {
    static const char* const names[] = {"responsive", "balanced", "smooth"};
    return feel >= 0 && feel <= kFeelSmooth ? names[feel] : "unknown";
}

std::string setting_text(int32_t v) {
    if (v == NET_RB_DELAY_AUTO) return "auto";
    if (v < 0) return "?";
    return std::to_string(v);
}

std::string capacity_text(int cap) {
    return cap == NET_CAPACITY_UNKNOWN ? "?" : std::to_string(cap);
}

} // namespace

bool net_parse_cost_text(const char* text, NetCost* out) {
    char head[kCostTextMax + 1] = {};
    // `strncpy` writes no terminator when the source fills the limit; the zeroed extra byte
    // provides it.
    std::strncpy(head, text, kCostTextMax);
    NetCost c = {0, 0, 0, 1};
    int n = std::sscanf(head, "%lf,%lf,%lf,%u", &c.live_ms, &c.restore_ms, &c.resim_ms, &c.measurements);
    // Also catches the negative result for empty input. `out` is written only on full success, so
    // a failed parse leaves the caller's cost alone.
    if (n < 3) return false;
    if (n == 3) c.measurements = 1;
    // Held at the file's thousandths: a cost this side writes back reads the same, and one that
    // would be written as 0.000 or 200.000 is out of range now rather than on the next read.
    for (double* v : {&c.live_ms, &c.restore_ms, &c.resim_ms})
        if (std::isfinite(*v)) *v = std::round(*v * 1000.0) / 1000.0;
    if (!std::isfinite(c.live_ms) || !std::isfinite(c.restore_ms) || !std::isfinite(c.resim_ms) ||
        !cost_in_range(c))
        return false;
    *out = c;
    return true;
}

// The first line must stay in the form the parser reads. The parser stops after the fourth number,
// so the explanatory second line does no harm.
std::string net_format_cost_file(const NetCost& c) {
    char text[192];
    std::snprintf(text, sizeof text,
                  "%.3f,%.3f,%.3f,%u\n# live ms, restore ms, re-simulated frame ms, measurements (QVRA "
                  "rollback cost)\n",
                  c.live_ms, c.restore_ms, c.resim_ms, c.measurements);
    return text;
}

void net_rollback_cost_forget() {
    CostRecord& r = cost_record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.tried = r.from_setting = r.loaded = false;
    r.cost = {};
}

float net_rtt_median(uint32_t* samples) {
    NetSession& s = net_session();
    uint32_t n = std::min(s.rtt_count, NET_RTT_SAMPLES);
    if (samples) *samples = n;
    if (n > 0) {
        // A copy is sorted so that the session's samples keep their order. With an even count the
        // upper middle one is taken: 20, 30, 40, 90 gives 40.
        float held[NET_RTT_SAMPLES];
        std::copy(s.rtt_ms, s.rtt_ms + n, held);
        std::sort(held, held + n);
        return held[n / 2];
    }
    // Without samples the lobby's figure stands in, and `samples` stays 0, which is how the log
    // tells the two apart. Text that is not a number reads as 0 and is ignored.
    NetEnvText lobby = net_env_lookup("QV_NET_RTT_MS");
    if (lobby.set && !lobby.text.empty()) {
        double v = std::atof(lobby.text.c_str());
        if (v > 0) return static_cast<float>(v);
    }
    return -1.0f;
}

int32_t net_rtt_median_ms() {
    std::lock_guard<std::mutex> lock(net_session_mutex());
    return static_cast<int32_t>(net_rtt_median(nullptr) + 0.5f);
}

uint8_t net_capacity_of(double live, double restore, double resim) {
    if (!std::isfinite(live) || !std::isfinite(restore) || !std::isfinite(resim) || resim > kCostLimitMs ||
        live > kCostLimitMs || restore < 0 || live < 0 || resim <= kResimFloorMs)
        return NET_CAPACITY_UNKNOWN;
    // What is left of the budget after the live frame and the restore is spent on re-simulated
    // frames: 4, 1 and 2.5 ms leave 10 ms, hence 4 frames. At 0.5 ms it would be 20, cut to 15.
    double budget = kBudgetMs - live - restore;
    // Zero is a real answer, a PC with no time to spare, and differs from the 255 that means
    // unknown. Returning here also keeps a negative number out of the unsigned cast.
    if (budget <= 0) return 0;
    return static_cast<uint8_t>(std::min<double>(kCapacityMax, std::floor(budget / resim)));
}

// Feel sits in the lowest byte, capacity in the next, then three 16-bit times. Feel 1, capacity 4
// and a 4 ms live frame give 0x0FA00401 in the low half. With no cost loaded the capacity byte is
// 255 and the times are zero.
uint64_t net_rollback_capacity(uint8_t feel) {
    CostRecord& r = cost_record();
    NetCost c;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        cost_load(r);
        if (!r.loaded) return feel | uint64_t{0xFF00};
        c = r.cost;
    }
    // Rounds to whole microseconds and clamps to 16 bits, so a longer time cannot spill into its
    // neighbour: 80 ms is sent as 65535.
    auto us = [](double ms) { return static_cast<uint64_t>(std::clamp(ms * 1000.0 + 0.5, 0.0, 65535.0)); };
    return feel | uint64_t{net_capacity_of(c.live_ms, c.restore_ms, c.resim_ms)} << 8 | us(c.live_ms) << 16 |
           us(c.restore_ms) << 32 | us(c.resim_ms) << 48;
}

void net_rollback_cost_update(double live, double restore, double resim) {
    NetCost probe = {live, restore, resim, 1};
    if (!cost_in_range(probe)) return;
    CostRecord& r = cost_record();
    NetCost kept;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        cost_load(r);
        // A cost fixed by the setting is neither adjusted nor written to the file.
        if (r.from_setting) return;
        if (r.loaded) {
            // A new value counts for at most 1.5 times the kept one and is then averaged with it,
            // so one slow run cannot throw the record off: kept 2 and measured 10 gives 2.5, kept
            // 2 and measured 1 gives 1.5. A kept zero cannot be scaled, so the new value replaces
            // it.
            auto follow = [](double k, double x) { return k > 0 ? (std::min(1.5 * k, x) + k) / 2 : x; };
            r.cost.live_ms = follow(r.cost.live_ms, live);
            r.cost.restore_ms = follow(r.cost.restore_ms, restore);
            r.cost.resim_ms = follow(r.cost.resim_ms, resim);
            r.cost.measurements++;
        } else {
            r.loaded = true;
            r.cost = probe;
        }
        // Copied out under the lock so that logging and the file write, which may be retried, run
        // without it.
        kept = r.cost;
        path = net_getenv_string("QV_RB_COST_FILE");
    }
    net_log("rollback cost on this PC: live frame %.2f ms, restore %.2f ms, re-simulated frame %.2f ms -> "
            "capacity %u "
            "frame(s) (kept: %.2f / %.2f / %.2f ms, %u measurement(s))",
            live, restore, resim, net_capacity_of(kept.live_ms, kept.restore_ms, kept.resim_ms), kept.live_ms,
            kept.restore_ms, kept.resim_ms, kept.measurements);
    if (path.empty()) return;
    std::string text = net_format_cost_file(kept);
    bool ok = host_fs_replace(
        path.c_str(),
        [&](std::FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); },
        kCostRenameTries);
    if (!ok) net_log("rollback cost: cannot write %s", path.c_str());
}

void net_choose_rollback_delay() {
    NetSession& s = net_session();
    // A joiner makes no choice of its own, and a second call changes nothing once a delay has been
    // chosen.
    if (s.rb_delay_chosen >= 0 || (s.mode != NET_MODE_LOCAL && s.mode != NET_MODE_HOST)) return;
    bool local = s.mode == NET_MODE_LOCAL;
    uint32_t samples = 0;
    float rtt = local ? 0.0f : net_rtt_median(&samples);
    int32_t own = s.rb_delay_setting, peer = local ? own : s.peer_rb_delay_setting;
    char reason[160];
    int32_t c;
    // Two equal explicit settings end the matter: feel, capacity and jitter are not consulted.
    if (own != NET_RB_DELAY_AUTO && own == peer) {
        c = own;
        std::snprintf(reason, sizeof reason, "both players set %d", own);
    } else {
        // An unknown round trip is negative and therefore gets 2, like a slow one.
        int32_t base = rtt >= 0 && rtt <= s.rb_delay_auto_ms ? 1 : 2;
        std::snprintf(
            reason, sizeof reason,
            "auto: round trip %.0f ms (%d samples%s) -> %d (1 up to %d ms, 2 above); settings %s / %s", rtt,
            static_cast<int>(samples), samples == 0 ? ", lobby's measurement" : "", base, s.rb_delay_auto_ms,
            setting_text(own).c_str(), setting_text(peer).c_str());
        c = base;
        if (!local) {
            uint8_t own_cap = static_cast<uint8_t>(net_rollback_capacity(s.feel) >> 8);
            int peer_feel = s.peer_feel_known ? s.peer_feel_block[0] : NET_CAPACITY_UNKNOWN;
            int peer_cap = s.peer_feel_known ? s.peer_feel_block[1] : NET_CAPACITY_UNKNOWN;
            bool peer_feel_ok = s.peer_feel_known && peer_feel <= kFeelSmooth;
            // Equal feels are kept and differing ones meet at balanced. If the opponent's feel is
            // unknown or out of range, this player's own is used.
            int feel = peer_feel_ok ? (peer_feel == s.feel ? s.feel : kFeelBalanced) : s.feel;
            // Unknown is 255, the largest value, so a known capacity beats it and the result is
            // unknown only when both are.
            int cap = std::min<int>(own_cap, peer_cap);
            int32_t B = static_cast<int32_t>(s.input_delay);
            bool unusable = !std::isfinite(rtt) || rtt < 0 || rtt > kRttUnusableMs;
            // The small subtraction keeps an exact multiple from being rounded up by
            // floating-point noise. 100 ms is 2.997 units, so R is 3 and J is 4, and a delay of 1
            // leaves a depth of 3.
            int32_t R = unusable ? 0 : static_cast<int32_t>(std::ceil(rtt / kRttUnitMs - 1e-9));
            int32_t J = R + 1;
            auto depth = [&](int32_t d) { return unusable ? -1 : std::max(0, J - d); };
            const char* why;
            int32_t shown;
            if (feel == kFeelResponsive) {
                why = "responsive: the base pick";
                shown = depth(base);
            } else if (depth(base) == -1) {
                why = "no round trip: the base pick";
                shown = -1;
            } else {
                bool smooth = feel == kFeelSmooth;
                // Smooth adds up to two frames to the base. With base 2, R = 4 gives H = 3 and a
                // depth of 2; from R = 5 on H stays at 4, so the depth grows again with longer
                // round trips.
                int32_t H = smooth ? std::max(base, std::min(base + 2, R - 1)) : base;
                if (cap == NET_CAPACITY_UNKNOWN) {
                    c = std::max(base, std::min(B, H));
                    why = smooth ? "smooth: at most two frames predicted"
                                 : "balanced: no PC measured yet, the base pick";
                } else if (J - H > cap) {
                    c = std::max(base, std::min(B, H + 1));
                    why = smooth ? "smooth + a frame for the slower PC's rollbacks"
                                 : "balanced: a frame for the slower PC's rollbacks";
                } else {
                    c = std::max(base, std::min(B, H));
                    why = smooth ? "smooth: at most two frames predicted" : "balanced: both PCs keep up";
                }
                shown = depth(c);
            }
            net_log("online feel %s (this player %s, the opponent %s), rollback capacity this PC %s / "
                    "opponent %s "
                    "frame(s), expected depth %d -> %d frame(s): %s",
                    feel_name(feel), feel_name(s.feel),
                    s.peer_feel_known ? feel_name(peer_feel) : "an older game",
                    capacity_text(own_cap).c_str(), capacity_text(peer_cap).c_str(), shown, c, why);
            // Taken before the jitter step, so frames added there are not part of the reported
            // extra delay.
            s.extra_delay = c - base;
            if (s.rb_adaptive_delay) {
                int32_t cap2 = std::min(B, s.rb_adaptive_cap);
                float held[NET_RTT_SAMPLES];
                uint32_t n = 0;
                for (uint32_t i = 0; i < std::min(s.rtt_count, NET_RTT_SAMPLES); i++)
                    if (std::isfinite(s.rtt_ms[i]) && s.rtt_ms[i] >= 0 && s.rtt_ms[i] < kJitterSampleMaxMs)
                        held[n++] = s.rtt_ms[i];
                int32_t L = c;
                if (n >= kJitterSamplesMin && cap2 > c) {
                    std::sort(held, held + n);
                    // The nearest-rank 95th percentile in integer arithmetic: 20 samples pick
                    // index 18, and 4 samples pick index 3, the largest.
                    float p95 = held[(n * 95 + 99) / 100 - 1];
                    // A 95th percentile of 150 ms gives 4.5, rounded up to 5, less 2 makes 3. The
                    // result never falls below the delay already picked nor exceeds the cap.
                    if (p95 >= kJitterP95MinMs)
                        L = std::max(
                            c, std::min(cap2, static_cast<int32_t>(std::ceil(p95 * 60.0 / 2000.0)) - 2));
                }
                net_log("jitter delay: %d -> %d frame(s), %u PING samples, cap %d (fixed for this match)", c,
                        L, samples, cap2);
                c = L;
            }
        }
    }
    // The session's input delay is the ceiling, even where the base pick is higher.
    s.rb_delay_chosen = std::min(c, static_cast<int32_t>(s.input_delay));
    net_log("rollback input delay for this match: %d frame(s) (%s)", s.rb_delay_chosen, reason);
}

uint32_t net_agree_rollback_delay() {
    constexpr uint32_t kAgreeWaitMs = 10;
    NetSession& s = net_session();
    std::unique_lock<std::mutex> lock(net_session_mutex());
    uint64_t t0 = net_tick_ms();
    // Only a joiner waits, and a failed session ends the wait too. A start timeout of zero or less
    // sets no time limit.
    while (s.mode == NET_MODE_JOIN && s.host_rb_delay < 0 && !s.failed) {
        if (s.start_timeout_s > 0 && net_tick_ms() - t0 > static_cast<uint64_t>(s.start_timeout_s) * 1000) {
            net_log("the host's rollback input delay did not arrive -- keeping %d", s.input_delay);
            break;
        }
        net_event_wait(lock, kAgreeWaitMs);
    }
    if (s.mode != NET_MODE_JOIN) net_choose_rollback_delay();
    int32_t d = s.mode == NET_MODE_JOIN ? s.host_rb_delay : s.rb_delay_chosen;
    // Covers a joiner that timed out or failed without the host's number: the present delay stays.
    if (d < 0) d = static_cast<int32_t>(s.input_delay);
    // The delay is lowered but not raised: with 4 in force, an agreed 2 takes effect and an agreed
    // 5 is ignored.
    if (static_cast<uint32_t>(d) < s.input_delay) {
        net_log("rollback agreed: input delay %u -> %d (%s)", s.input_delay, d,
                s.mode == NET_MODE_JOIN ? "the host's pick" : "this match's");
        s.input_delay = static_cast<uint32_t>(d);
    }
    return s.input_delay;
}

NetConnectionStatus net_connection_status() {
    NetSession& s = net_session();
    // The median below relies on this lock being held. The mutex is not recursive, so callers must
    // not hold it already.
    std::lock_guard<std::mutex> lock(net_session_mutex());
    NetConnectionStatus st = {};
    st.ping_ms = -1;
    st.extra_delay = -1;
    st.online = s.mode == NET_MODE_HOST || s.mode == NET_MODE_JOIN;
    st.connected = s.connected && !s.failed;
    st.rollback = s.offers_rollback && s.peer_offers_rollback;
    if (st.online) {
        uint32_t n = 0;
        float m = net_rtt_median(&n);
        st.samples = static_cast<int32_t>(n);
        st.ping_ms = m < 0 ? -1 : static_cast<int32_t>(m + 0.5f);
    }
    st.delay = static_cast<int32_t>(s.input_delay);
    if (s.mode == NET_MODE_HOST) st.extra_delay = s.extra_delay;
    std::string path = net_getenv_string("QV_NET_PATH");
    // Longer text is cut to 15 characters plus the terminator.
    std::snprintf(st.path, sizeof st.path, "%s", path.c_str());
    return st;
}
