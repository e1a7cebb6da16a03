/*
 * Builds a player's input for one frame from several sources. Forced buttons replace all the
 * others; otherwise the pad state, taken through the player's layout, is combined with scripted
 * presses, a pad-press file and extra buttons, and then mirrored. The second player of a local
 * game gets only its own script and file. Scripts and file state belong to the session and are
 * used under its mutex, while the process-wide controls are atomics.
 */
#include "netplay/local_input.h"

#include <cstring>
#include <string>

#include "host/fs.h"
#include "netplay/pad_port.h"
#include "netplay/screen_side.h"

namespace {

constexpr size_t kPadFileRead = 63;
constexpr size_t kScriptLine = 256;
constexpr int32_t kPadFileDefaultFrames = 6;
constexpr uint32_t kStartRemoved = 1, kStartPassed = 2;
constexpr int kDigital1 = 2, kDigital2 = 3, kRightX = 4, kRightY = 5, kLeftX = 6, kLeftY = 7;

// ORs the bit into the observations; true when this call added it.
bool observe_start(uint32_t bit) {
    // fetch_or returns the bits from before the call, so of several threads only one sees the bit
    // still clear and logs it.
    return (net_input_controls().start_observed.fetch_or(bit) & bit) == 0;
}

std::string read_script_file(const char* path, bool* ok) {
    std::FILE* f = host_fs_open(path, "rb");
    *ok = f != nullptr;
    if (!f) return {};
    std::string joined, line;
    char piece[kScriptLine];
    while (std::fgets(piece, sizeof piece, f)) {
        line += piece;
        // A piece that ends before its line does (a long line, or a NUL byte) waits for the rest.
        if ((line.empty() || line.back() != '\n') && !std::feof(f)) continue;
        // Only a # in the first column makes a comment; one further along stays in the text.
        if (!line.empty() && line[0] != '#') {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            // The space keeps the last number of a line apart from the first of the next.
            joined += line + " ";
        }
        line.clear();
    }
    std::fclose(f);
    return joined;
}

} // namespace

NetInputControls& net_input_controls() {
    static NetInputControls c;
    return c;
}

// Stops at the first thing that is not an unsigned number and drops an unfinished group: "10 5 8
// 20" gives one press of buttons 8 from frame 10 for 5 frames.
std::vector<NetPress> net_parse_press_numbers(const char* text) {
    std::vector<NetPress> out;
    const char* p = text;
    uint32_t v[3];
    int have = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
            p++;
        if (*p == '-' || *p == '+') break; // an unsigned number has no sign here
        const char* end = nullptr;
        uint32_t n = net_parse_auto_u32(p, &end);
        if (end == p) break;
        p = end;
        v[have++] = n;
        if (have == 3) {
            out.push_back({v[0], v[1], static_cast<uint16_t>(v[2])});
            have = 0;
        }
    }
    return out;
}

std::vector<NetPress> net_parse_press_script(const char* text) {
    if (!text) return {};
    if (text[0] == '@') {
        // The inline form needs no file: "@10:5:8,20:5:8" becomes "10 5 8 20 5 8", which is two
        // presses.
        std::string inline_text = text + 1;
        for (char& c : inline_text)
            if (c == ':' || c == ',') c = ' ';
        return net_parse_press_numbers(inline_text.c_str());
    }
    bool ok = false;
    std::string joined = read_script_file(text, &ok);
    if (!ok) {
        net_log("script %s: cannot open", text);
        return {};
    }
    return net_parse_press_numbers(joined.c_str());
}

uint16_t net_presses_at(const std::vector<NetPress>& presses, uint32_t frame) {
    uint16_t b = 0;
    // First 10 and count 5 cover frames 10 to 14. Subtracting avoids an overflow of first + count;
    // for an earlier frame the unsigned difference wraps, hence the second comparison. Overlapping
    // presses add their buttons.
    for (const NetPress& p : presses)
        if (frame - p.first < p.count && frame >= p.first) b |= p.buttons;
    return b;
}

// The file is read only when no press is running. A non-zero button value empties it, so that the
// press happens once; a zero leaves it to be read again on the next call. The first pressed frame
// is the one that read the file: 6 frames from frame 100 end with 105.
uint16_t net_padfile_press(NetPadFile& file, uint32_t frame) {
    if (file.path.empty()) return 0;
    if (file.frames_left <= 0) {
        if (std::FILE* f = host_fs_open(file.path.c_str(), "rb")) {
            char text[kPadFileRead + 1] = {};
            size_t n = std::fread(text, 1, kPadFileRead, f);
            std::fclose(f);
            text[n] = '\0';
            const char* end = nullptr;
            uint32_t buttons = net_parse_auto_u32(text, &end);
            int32_t count = net_parse_auto_i32(end);
            if (buttons != 0) {
                if (std::FILE* w = host_fs_open(file.path.c_str(), "wb")) std::fclose(w);
                file.buttons = static_cast<uint16_t>(buttons);
                // A count of zero or less becomes the default of 6 frames.
                file.frames_left = count <= 0 ? kPadFileDefaultFrames : count;
                net_log("%s: press 0x%04X for %d frames from frame %u", file.path.c_str(), file.buttons,
                        file.frames_left, frame);
            }
        }
    }
    if (file.frames_left <= 0) return 0;
    file.frames_left--;
    return file.buttons;
}

NetInput net_input_from_pad(const uint16_t* words, bool block_start) {
    NetInput in = NET_INPUT_NEUTRAL;
    uint16_t d1 = words[kDigital1] & 0xFF, d2 = words[kDigital2] & 0xFF;
    in.buttons = static_cast<uint16_t>(d2 << 8 | d1);
    if (block_start) in.buttons &= static_cast<uint16_t>(~NET_BUTTON_START);
    // Tests the raw byte, not in.buttons, so START is still observed when it was removed just
    // above.
    if (d1 & NET_BUTTON_START) {
        uint32_t bit = block_start ? kStartRemoved : kStartPassed;
        if (observe_start(bit))
            net_log("START received from mapped local input: %s (controller mapping reached netplay; first "
                    "observation of this result in this process)",
                    block_start ? "blocked by no-pause online before sending"
                                : "passed by the local START gate; online skips still require both players");
    }
    in.lx = static_cast<uint8_t>(words[kLeftX]);
    in.ly = static_cast<uint8_t>(words[kLeftY]);
    in.rx = static_cast<uint8_t>(words[kRightX]);
    in.ry = static_cast<uint8_t>(words[kRightY]);
    return in;
}

NetInput net_local_input(uint32_t frame) {
    NetInputControls& c = net_input_controls();
    // Returns before the pad file is touched, so a running press there does not count down
    // meanwhile. Forced buttons are not mirrored either.
    if (c.forced.load()) {
        NetInput in = NET_INPUT_NEUTRAL;
        in.buttons = c.forced_buttons.load();
        return in;
    }
    NetSession& s = net_session();
    bool devices, scripted = c.scripted.load() != 0;
    std::vector<NetPress> presses;
    {
        // The script is copied so that the pad can be read without holding the session mutex.
        std::lock_guard<std::mutex> lock(net_session_mutex());
        devices = s.local_devices;
        if (scripted) presses = s.presses;
    }
    NetInput in = NET_INPUT_NEUTRAL;
    if (devices) {
        PadData pad;
        net_read_local_pad(&pad);
        if (pad.len > 0) {
            in = net_input_from_pad(pad.button, c.block_start.load() != 0);
            in.buttons = net_apply_pad_setup(in.buttons);
        } else {
            // The layout step also runs without pad data, with no buttons pressed.
            in.buttons = net_apply_pad_setup(0);
        }
    }
    if (scripted) in.buttons |= net_presses_at(presses, frame);
    {
        std::lock_guard<std::mutex> lock(net_session_mutex());
        in.buttons |= net_padfile_press(s.padfile, frame);
    }
    in.buttons |= c.extra_buttons.load();
    NetInput out;
    net_mirror_input(&out, &in);
    return out;
}

NetInput net_pad_input_for_player_impl(int index) {
    NetInputControls& c = net_input_controls();
    // Each player has a separate counter, so the frame is the number of earlier calls for that
    // player. Only the lowest bit of the index counts: 2 means the first player.
    uint32_t frame = c.pad_calls[index & 1].fetch_add(1);
    if ((index & 1) == 0) return net_local_input(frame);
    NetSession& s = net_session();
    NetInput in = NET_INPUT_NEUTRAL;
    std::lock_guard<std::mutex> lock(net_session_mutex());
    in.buttons =
        static_cast<uint16_t>(net_presses_at(s.presses2, frame) | net_padfile_press(s.padfile2, frame));
    return in;
}
