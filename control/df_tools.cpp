/*
 * Runs the match driver's debugging aids, switched on through environment variables.
 * fight_debug_config fills the shared df_tools, and fight_debug_frame then compares the hook frame
 * number with those lists and does what is due. It has to run after the configuration, because the
 * watched words and their last values are sized together there. Dumps and searches ask
 * page_readable before touching guest memory, so an unbacked page costs zeros or a gap and not a
 * fault. Work that may take long calls fight_note_hook_work first.
 */
#include "control/df_tools.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "control/df_addrs.h"
#include "control/df_startup.h"
#include "control/df_unit.h"
#include "control/driver_state.h"
#include "control/game_probes.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/vm.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"

DfTools df_tools;

namespace {

// Byte offsets into the mode manager, read by fight_probe_mode. kManagerBytes covers three bytes,
// 104 to 106, ahead of the object pointer at 108.
constexpr uint32_t kManagerState = 72, kManagerPrevious = 96, kManagerParam = 100, kManagerBytes = 104,
                   kManagerObject = 108;

const char* env_nonempty(const char* name) {
    const char* v = host_getenv(name);
    return v && *v ? v : nullptr;
}

// Looks at the first character alone: "1" and "10" switch a tool on, "true" does not.
bool first_is_1(const char* name) {
    const char* v = host_getenv(name);
    return v && v[0] == '1';
}

// Whether the guest page at `page` is backed and readable, asked of the reservation only.
bool page_readable(uint32_t page) {
    if (!vm_base) return false;
    // `resident` has one bit for each DF_PAGE of the granule, so a granule may span at most 32
    // pages. With a granule of 0x10000, page 0x12345000 belongs to granule 0x12340000 and is bit
    // 5.
    uint32_t granule = page & ~(HOST_VM_GRANULE - 1);
    uint32_t resident = host_vm_granule_pages(vm_base + granule);
    if (!(resident & (1u << ((page - granule) / DF_PAGE)))) return false;
    return host_vm_granule_open(vm_base + granule) || host_vm_page_readable(vm_base + page);
}

std::string dump_name(const char* tag, uint32_t frame, uint32_t start) {
    char name[96];
    // Tag "f", frame 1200 and start 0x01000000 give df_dump_f_f001200_01000000.bin. The padded
    // numbers make the files of one tag sort by frame and then by address.
    std::snprintf(name, sizeof name, "df_dump_%s_f%06u_%08X.bin", tag, frame, start);
    return df_tools.dump_dir.empty() ? name : df_tools.dump_dir + host_fs_separator() + name;
}

uint32_t fight_start() {
    return fight_driver.fight_start_frame;
}

// Both relative kinds are treated alike here and fire in each fight: with a fight started at frame
// 1000, an entry of 60 dumps at 1060 under the tag fs001000_p60. A start of 0 means no fight yet.
void frame_dumps(uint32_t frame) {
    for (const DfFrame& d : df_tools.dumps) {
        if (d.kind == DF_FRAME_ABSOLUTE && d.frame == frame) fight_dump_all(frame, "f");
        if (d.kind != DF_FRAME_ABSOLUTE && fight_start() && frame == fight_start() + d.frame) {
            char tag[48];
            std::snprintf(tag, sizeof tag, "fs%06u_p%u", fight_start(), d.frame);
            fight_dump_all(frame, tag);
        }
    }
}

void pokes(uint32_t frame) {
    for (const DfPoke& k : df_tools.pokes) {
        if (k.frame != frame) continue;
        // The guest is big-endian, so the bytes are stored high one first: 0x1234 with width 2
        // becomes 12 34. The write goes straight to memory, so the page must be writable when the
        // frame comes.
        uint8_t* p = vm_base + k.address;
        if (k.width == 1) {
            p[0] = static_cast<uint8_t>(k.value);
        } else if (k.width == 2) {
            p[0] = static_cast<uint8_t>(k.value >> 8);
            p[1] = static_cast<uint8_t>(k.value);
        } else {
            game_poke32(k.address, k.value);
        }
        fight_log("frame %u: poke [0x%08X] w%u = 0x%X", frame, k.address, k.width, k.value);
    }
}

void watches(uint32_t frame) {
    DfTools& t = df_tools;
    for (size_t i = 0; i < t.watch_words.size(); i++) {
        uint32_t v = game_peek32(t.watch_words[i]);
        // The remembered value starts as 0xFFFFFFFF, so the first look logs a word holding
        // anything else. A word that holds 0xFFFFFFFF from the start stays silent until it
        // changes.
        if (v == t.watch_last[i]) continue;
        fight_log("frame %u: [0x%08X] 0x%08X -> 0x%08X", frame, t.watch_words[i], t.watch_last[i], v);
        t.watch_last[i] = v;
    }
}

} // namespace

void fight_debug_config() {
    DfTools& t = df_tools;
    uint64_t top = vm_guest_top();
    t.script[0] = fight_load_script(host_getenv("QV_DF_SCRIPT"));
    t.script[1] = fight_load_script(host_getenv("QV_DF_SCRIPT2"));
    t.dumps = fight_parse_frames(host_getenv("QV_DF_DUMP"));
    const char* ranges = env_nonempty("QV_DF_DUMP_RANGES");
    t.dump_ranges = fight_parse_ranges(ranges ? ranges : DF_DEFAULT_DUMP_RANGES, top, "dump range");
    t.probe = first_is_1("QV_DF_PROBE");
    t.dump_modes = first_is_1("QV_DF_DUMP_MODES");
    t.pokes = fight_parse_pokes(host_getenv("QV_DF_POKE"), top);
    t.watch_words = fight_parse_addresses(host_getenv("QV_DF_WATCH"), top, UINT32_MAX, "watched word");
    // Must keep the length of watch_words, since watches() uses one index for both.
    t.watch_last.assign(t.watch_words.size(), 0xFFFFFFFFu);
    t.guards = fight_parse_ranges(host_getenv("QV_DF_GUARD"), top, "guard range");
    // Unset or empty leaves guard_at at its -1. Text without digits is read by strtol as 0, not as
    // unset.
    if (const char* at = env_nonempty("QV_DF_GUARD_AT"))
        t.guard_at = static_cast<int32_t>(std::strtol(at, nullptr, 10));
    t.watchpoints =
        fight_parse_addresses(host_getenv("QV_DF_WATCHPOINT"), top, DF_WATCHPOINTS_MAX, "watchpoint");
    t.watch_rw = first_is_1("QV_DF_WATCHPOINT_RW");
    if (const char* at = env_nonempty("QV_DF_WATCHPOINT_AT"))
        t.watch_at = static_cast<uint32_t>(std::strtoul(at, nullptr, 10));
    if (const char* n = env_nonempty("QV_DF_STARTVS"))
        t.start_vs = fight_parse_frame_count(n, "QV_DF_STARTVS");
    t.finds = fight_parse_finds(host_getenv("QV_DF_FIND"));
    t.shots = fight_parse_frames(host_getenv("QV_DF_SHOT"));
    if (!t.shots.empty()) {
        const char* gate = env_nonempty("LD_SURF_DUMP_GATE");
        if (!gate) {
            fight_log("QV_DF_SHOT needs LD_SURF_DUMP=<dir> and LD_SURF_DUMP_GATE=<file>");
        } else {
            t.gate = gate;
            // A gate file left by an earlier run would stand as a request before any shot is due,
            // so it is removed here. Without a gate name `gate` stays empty and
            // fight_request_shots returns at once.
            host_fs_unlink(gate);
        }
    }
}

bool fight_debug_pad(uint32_t port, uint16_t* buttons) {
    // The port is tested first because it indexes a two-element array. A netplay-driven run
    // ignores the scripts, and `buttons` is left untouched whenever the answer is false.
    if (port >= 2 || df_tools.script[port].empty() || df_unit.netplay_driven) return false;
    *buttons = fight_script_buttons(df_tools.script[port], df_unit.frame.load());
    return true;
}

void fight_dump_range(std::FILE* f, uint32_t start, uint32_t length) {
    static const uint8_t kZeros[DF_PAGE] = {};
    // The end is kept in 64 bits so that a range up to the top of the address space does not wrap
    // to 0. Start 0x1800 with length 0x1000 is written as 0x800 bytes from page 0x1000 and 0x800
    // from page 0x2000.
    uint64_t at = start, end = uint64_t{start} + length;
    while (at < end) {
        uint64_t page = at & ~uint64_t{DF_PAGE - 1};
        uint64_t next = std::min<uint64_t>(page + DF_PAGE, end);
        size_t n = static_cast<size_t>(next - at);
        bool readable = page < vm_guest_top() && page_readable(static_cast<uint32_t>(page));
        // Writing zeros in place of skipping keeps the file offset equal to the address minus
        // `start`. One page of zeros is enough, as a piece never crosses a page boundary.
        std::fwrite(readable ? vm_base + at : kZeros, 1, n, f);
        at = next;
    }
}

void fight_dump_all(uint32_t frame, const char* tag) {
    fight_note_hook_work();
    for (const DfRange& r : df_tools.dump_ranges) {
        std::string name = dump_name(tag, frame, r.start);
        std::FILE* f = host_fs_open(name.c_str(), "wb");
        if (!f) continue;
        fight_dump_range(f, r.start, r.length);
        std::fclose(f);
    }
    fight_log("frame %u: memory dumped (%s)", frame, tag);
}

uint32_t fight_find_in(const std::string& text, uint32_t frame, uint32_t from, uint32_t to, uint32_t max) {
    std::string wide;
    // Builds the UTF-16BE form by putting a zero byte before each character: "P1" becomes 00 50 00
    // 31. This fits plain ASCII text only. The text must not be empty, or it would match at every
    // offset.
    for (char c : text) {
        wide += '\0';
        wide += c;
    }
    uint32_t hits = 0;
    uint64_t page = from & ~uint64_t{DF_PAGE - 1};
    while (page < to) {
        // A region: a run of readable pages.
        if (!page_readable(static_cast<uint32_t>(page))) {
            page += DF_PAGE;
            continue;
        }
        uint64_t end = page;
        // Joining neighbouring readable pages lets a text that crosses a page boundary be found.
        // Within one region the ASCII matches are logged before the UTF-16BE ones.
        while (end < to && page_readable(static_cast<uint32_t>(end)))
            end += DF_PAGE;
        const uint8_t* base = vm_base + page;
        size_t size = static_cast<size_t>(end - page);
        for (const std::string* form :
             {static_cast<const std::string*>(&text), static_cast<const std::string*>(&wide)}) {
            const char* kind = form == &text ? "ASCII" : "UTF-16BE";
            for (size_t at = 0; at + form->size() <= size; at++) {
                if (std::memcmp(base + at, form->data(), form->size()) != 0) continue;
                // Matches past `max` are still counted, so the returned number is the full total.
                if (hits < max)
                    fight_log("frame %u: '%s' (%s) at 0x%08X", frame, text.c_str(), kind,
                              static_cast<uint32_t>(page + at));
                hits++;
            }
        }
        page = end;
    }
    return hits;
}

void fight_find_text(uint32_t frame) {
    for (const DfFind& f : df_tools.finds) {
        if (f.frame != frame) continue;
        fight_note_hook_work();
        uint32_t hits = fight_find_in(f.text, frame, DF_FIND_FROM, DF_FIND_TO, DF_FIND_MATCHES_MAX);
        fight_log("frame %u: '%s': %d hit(s)", frame, f.text.c_str(), static_cast<int>(hits));
    }
}

void fight_request_shots(uint32_t frame) {
    DfTools& t = df_tools;
    if (t.gate.empty()) return;
    // The gate file stays for DF_SHOT_HOLD_FRAMES: a request of frame 600 is withdrawn at 630.
    // This runs before the check for new shots, so one listed for 630 can be taken.
    if (t.pending_shot != DF_NO_FRAME && frame >= t.pending_shot + DF_SHOT_HOLD_FRAMES) {
        host_fs_unlink(t.gate.c_str());
        t.pending_shot = DF_NO_FRAME;
    }
    uint32_t start = fight_start();
    // Runs once for each new fight start. With a start at 1000, an after-each entry of 120 adds
    // frame 1120, and the entry stays for the next fight.
    if (start && start != t.last_fight_start) {
        t.last_fight_start = start;
        for (const DfFrame& s : t.shots)
            if (s.kind == DF_FRAME_AFTER_EACH) t.shot_frames.push_back(start + s.frame);
    }
    if (start) {
        for (auto it = t.shots.begin(); it != t.shots.end();) {
            if (it->kind != DF_FRAME_AFTER_FIRST) {
                ++it;
                continue;
            }
            t.shot_frames.push_back(start + it->frame);
            // An after-first entry is erased once converted, so later fights do not add it again.
            // erase returns the following element, hence no step forward here.
            it = t.shots.erase(it);
        }
    }
    bool listed = false;
    for (const DfFrame& s : t.shots)
        listed = listed || (s.kind == DF_FRAME_ABSOLUTE && s.frame == frame);
    for (uint32_t f : t.shot_frames)
        listed = listed || f == frame;
    // A shot that falls due while another is pending is dropped, not queued: of frames 600 and 610
    // only 600 is taken.
    if (t.pending_shot != DF_NO_FRAME || !listed) return;
    fight_note_hook_work();
    // The renderer's frames run on: the request waits for the picture of this moment to be drawn.
    std::this_thread::sleep_for(std::chrono::milliseconds(DF_SHOT_WAIT_MS));
    if (std::FILE* g = host_fs_open(t.gate.c_str(), "wb")) {
        std::fprintf(g, "%u", frame);
        std::fclose(g);
    }
    t.pending_shot = frame;
    fight_log("frame %u: screenshot requested", frame);
}

bool fight_title_mode_now() {
    return fight_mode_manager_address() && fight_mode_manager_mode() == MODE_TITLE;
}

void fight_start_vs(uint32_t frame) {
    DfTools& t = df_tools;
    if (t.start_vs < 0 || t.start_vs_done) return;
    if (t.title_seen == DF_NO_FRAME) {
        if (!fight_title_mode_now()) return;
        // The title's first frame is kept for good, so leaving the title later does not restart
        // the count. Seen at 200 with a delay of 60, the call comes at 260.
        t.title_seen = frame;
    }
    if (uint64_t{frame} < uint64_t{t.title_seen} + static_cast<uint64_t>(t.start_vs)) return;
    // Set before the guest call, so that even a hook frame run from inside it could not start a
    // second game.
    t.start_vs_done = true;
    fight_log("frame %u: calling start-game(4 VS, 3) from the title mode", frame);
    fight_guest_call(df_addrs.start_game, 4, 3, 0);
    fight_log("frame %u: start-game returned; game type now %u, mode next=%u", frame,
              game_peek32(df_addrs.game_type), game_peek32(fight_mode_manager_address() + MODE_MANAGER_NEXT));
}

void fight_probe_mode(uint32_t frame) {
    DfTools& t = df_tools;
    uint32_t m = fight_mode_manager_address();
    if (!t.probe || !m) return;
    int64_t cur = game_peek32(m + MODE_MANAGER_CURRENT), next = game_peek32(m + MODE_MANAGER_NEXT);
    uint32_t object = game_peek32(m + kManagerObject);
    // Logs on a change only. The remembered values are 64 bits wide and start at -1, which no
    // 32-bit word can equal, so the first look is logged too.
    if (cur == t.last_mode && next == t.last_next && int64_t{object} == t.last_object) return;
    uint8_t bytes[3];
    game_peek_bytes(m + kManagerBytes, bytes, sizeof bytes);
    std::string name = fight_guest_class_name(object);
    fight_log(
        "frame %u: mode cur=%u next=%u prev=%u param=0x%X obj=0x%08X (%s) state=%u flags=%02X %02X %02X",
        frame, static_cast<uint32_t>(cur), static_cast<uint32_t>(next), game_peek32(m + kManagerPrevious),
        game_peek32(m + kManagerParam), object, name.empty() ? "?" : name.c_str(),
        game_peek32(m + kManagerState), bytes[0], bytes[1], bytes[2]);
    // The first mode seen is no change and gives no dump, nor does a new object or next mode
    // alone. The tags count up as m1, m2 and so on.
    if (t.dump_modes && t.last_mode != -1 && cur != t.last_mode) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "m%u", ++t.mode_dumps);
        fight_dump_all(frame, tag);
    }
    t.last_mode = cur;
    t.last_next = next;
    t.last_object = object;
}

// The order shows in the output: a dump holds memory as it was before the same frame's pokes,
// while watches and searches already see the poked values.
void fight_debug_frame(uint32_t frame) {
    fight_probe_mode(frame);
    if (!df_tools.dumps.empty()) frame_dumps(frame);
    if (!df_tools.pokes.empty()) pokes(frame);
    if (!df_tools.watch_words.empty()) watches(frame);
    if (!df_tools.finds.empty()) fight_find_text(frame);
    fight_request_shots(frame);
    fight_start_vs(frame);
    fight_arm_guards(frame);
    fight_arm_watchpoints(frame);
}

// Goes field by field because the atomic members make DfTools unassignable, so a new field needs
// its own line here. The dump ranges end up empty, not at their default, until the configuration
// runs again.
void fight_debug_reset() {
    DfTools& t = df_tools;
    for (auto& s : t.script)
        s.clear();
    t.dumps.clear();
    t.dump_ranges.clear();
    t.probe = t.dump_modes = false;
    t.pokes.clear();
    t.watch_words.clear();
    t.watch_last.clear();
    t.guards.clear();
    t.guard_at = -1;
    t.watchpoints.clear();
    t.watch_rw = false;
    t.watch_at = 0;
    t.start_vs = -1;
    t.title_seen = DF_NO_FRAME;
    t.start_vs_done = false;
    t.finds.clear();
    t.shots.clear();
    t.shot_frames.clear();
    t.gate.clear();
    t.dump_dir.clear();
    t.watchpoints_armed = false;
    t.mode_dumps = 0;
    t.last_mode = t.last_next = t.last_object = -1;
    t.pending_shot = DF_NO_FRAME;
    t.last_fight_start = 0;
    t.guard_reports = 0;
    t.watch_reports = 0;
}
