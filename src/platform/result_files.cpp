#include "src/platform/result_files.h"
#include "src/platform/rollback_slots.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/fs.h"
#include "host/process.h"
#include "host/vm.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/replay_playback_slots.h"
#include "src/platform/game_build.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"

namespace {

constexpr int kExitOther = 3, kExitConnection = 4, kExitBuild = 5;
// The launcher may hold the result file for a moment (Windows).
constexpr int kResultRenameTries = 50;
constexpr uint32_t kDumpPage = 4096;
constexpr uint32_t kShotHoldFrames = 30;
constexpr auto kShotSettle = std::chrono::milliseconds(150);
constexpr auto kFatalWaitStep = std::chrono::seconds(1);

// Mixed-mode extras of the regions JSON.
constexpr uint32_t kObjectRootUs = 0x1008EBA0, kObjectOffset = 24, kObjectBytes = 16, kObjectAlign = 16;
constexpr uint32_t kObjectLow = 0x40000000, kObjectHigh = 0x45EFFFD8;
constexpr uint32_t kCrtUs = 0x1008E000, kCrtEu = 0x1008E840, kCrtGuardUs = 0xB80, kCrtGuardEu = 0xB48;
constexpr uint32_t kCrtSecondUs = 0x1008E1B0, kCrtSecondEu = 0x1008E9E8, kCrtWordBytes = 4;
struct CrtWord {
    uint32_t us, eu, length;
};
constexpr CrtWord kCrtWords[] = {
    {0x1008E760, 0x1008EFE0, 0x48},
    {0x1008E7A8, 0x1008F028, 0x48},
    {0x1008E7F0, 0x1008EF98, 0x48},
    {0x1008E0F0, 0x1002B0D0, 0x78},
};

std::atomic<uint8_t> g_fatal{0};

// The object stays whole JSON within its 640 bytes: the two texts from outside are cut to these
// lengths (escaped, a reason takes at most twice its length), the other members need under 160.
constexpr size_t kIdCut = 160, kReasonCut = 80;

void append_member(std::string* out, const char* key, const std::string& value) {
    if (out->size() > 1) *out += ", ";
    *out += '"';
    *out += key;
    *out += "\": ";
    *out += value;
}

std::string quoted_id(const std::string& id) {
    if (id.empty()) return "null";
    std::string text = "\"";
    for (char c : id.substr(0, kIdCut)) {
        bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '.';
        text += keep ? c : '_';
    }
    return text + '"';
}

// A reason comes from this program, but keep the object valid whatever it holds.
std::string quoted_text(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c && c - text < static_cast<std::ptrdiff_t>(kReasonCut); c++) {
        if (*c == '"' || *c == '\\') out += '\\';
        out += static_cast<unsigned char>(*c) < 0x20 ? '_' : *c;
    }
    return out + '"';
}

std::string hex16(uint64_t h) {
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, h);
    return text;
}

void write_result_file(const std::string& path, const std::string& object) {
    host_fs_replace(
        path.c_str(),
        [&](std::FILE* f) { return std::fwrite(object.data(), 1, object.size(), f) == object.size(); },
        kResultRenameTries);
}

void range_object(std::string* out, uint64_t offset, uint32_t address, uint32_t length, uint32_t us_address,
                  uint32_t us_length, const char* extra = "") {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s{\"offset\":%" PRIu64
                  ",\"address\":%u,\"length\":%u,\"us_address\":%u,\"us_length\":%u%s}",
                  out->back() == '[' ? "" : ",", offset, address, length, us_address, us_length, extra);
    *out += text;
}

bool write_file(const std::string& path, const void* bytes, size_t count) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes, 1, count, f) == count;
    return std::fclose(f) == 0 && ok;
}

// One page of a dump: what the guest holds there, or zeros where reading would commit memory or
// fault (never committed, closed, a guard).
void dump_page(std::FILE* f, uint64_t address) {
    static const uint8_t zeros[kDumpPage] = {};
    const uint8_t* page = vm_base + address;
    bool readable =
        address + kDumpPage <= VM_GUEST_SPACE && host_vm_page_readable(page) && !host_vm_untouched(page);
    std::fwrite(readable ? page : zeros, 1, kDumpPage, f);
}

} // namespace

std::string hook_result_json(const HookResult& r, const std::string& match_id, uint32_t desync, double fps) {
    char text[64];
    std::string out = "{";
    append_member(&out, "match", quoted_id(match_id));
    append_member(&out, "winner", r.winner);
    std::snprintf(text, sizeof text, "[%u, %u]", r.p1_score, r.p2_score);
    append_member(&out, "score", text);
    if (r.reason) append_member(&out, "reason", quoted_text(r.reason));
    append_member(&out, "desync", std::to_string(desync));
    append_member(&out, "frames", std::to_string(r.frames));
    if (r.hash_known) append_member(&out, "hash", '"' + hex16(r.hash) + '"');
    if (fps > 0) {
        std::snprintf(text, sizeof text, "%.1f", fps);
        append_member(&out, "fps", text);
    }
    out += '}';
    return out;
}

void hook_result_write(const HookResult& r) {
    uint32_t desync = net_mismatch_count_since();
    if (net_replay_mode() && !r.reason)
        replay_match_over(r.winner, r.p1_score, r.p2_score, r.frames, r.hash_known, r.hash, r.end_frame);
    else if (!net_replay_mode())
        replay_end_match(r.winner, r.p1_score, r.p2_score, r.reason, r.frames, r.hash_known, r.hash, desync,
                         r.end_frame);
    std::string id, file;
    {
        std::lock_guard<std::mutex> hold(hook_match.id_lock);
        id = hook_match.match_id;
        hook_match.last_reported_id = id;
        file = hook_match.result_file;
    }
    std::string object = hook_result_json(r, id, desync, net_speed_stats());
    net_log("result: %s", object.c_str());
    if (!file.empty()) write_result_file(file, object);
}

void hook_pending_result_write() {
    HookPendingResult& p = hook_match.result;
    if (!p.pending) return;
    p.pending = false;
    const char* winner = p.p1_score > p.p2_score ? "0" : p.p2_score > p.p1_score ? "1" : "null";
    bool known = p.hash_known;
    uint64_t hash = p.hash;
    if (!known && hook_rb_net_running()) known = hook_rb_net_frame_hash(p.end_frame, &hash);
    hook_result_write({winner, p.p1_score, p.p2_score, nullptr, p.end_frame - hook_match.match_start_frame,
                       known, hash, p.end_frame});
}

void hook_session_result_at_end(const char* reason) {
    hook_pending_result_write();
    {
        std::lock_guard<std::mutex> hold(hook_match.id_lock);
        if (hook_match.match_id == hook_match.last_reported_id && !hook_match.match_begun) return;
    }
    bool decided = game_peek32(hook_addrs.match_decided) >> 24 != 0;
    uint32_t p1 = decided ? 0 : game_peek32(hook_addrs.rounds_p1) >> 24;
    uint32_t p2 = decided ? 0 : game_peek32(hook_addrs.rounds_p2) >> 24;
    uint32_t frame = hook_fbc.frame;
    uint32_t frames = frame > hook_match.match_start_frame ? frame - hook_match.match_start_frame : 0;
    hook_result_write({"null", p1, p2, reason, frames, false, 0, frame});
}

int hook_fatal_exit_code(const char* reason) {
    if (std::strcmp(reason, "build_mismatch") == 0) return kExitBuild;
    for (const char* r : {"no_peer", "rejected", "start_timeout", "bind_failed"})
        if (std::strcmp(reason, r) == 0) return kExitConnection;
    return kExitOther;
}

void hook_session_fatal_end(const char* reason, bool return_if_not_first) {
    if (g_fatal.exchange(1)) {
        if (return_if_not_first) return;
        for (;;)
            std::this_thread::sleep_for(kFatalWaitStep);
    }
    hook_session_result_at_end(reason);
    net_flush_confirmed_frames();
    replay_recorder_stop(reason);
    int code = hook_fatal_exit_code(reason);
    net_log("the session cannot go on (%s): the game closes (exit code %d)", reason, code);
    net_send_bye_at_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    host_exit_now(code);
}

void hook_session_fatal(const char* reason) {
    hook_session_fatal_end(reason, false);
    host_exit_now(kExitOther); // not reached: the first caller ends the process
}

uint8_t hook_session_fatal_from_thread(const char* reason) {
    if (hook_fbc.exit_latch.exchange(1)) return 0;
    hook_session_fatal_end(reason, true);
    return 0;
}

std::string hook_state_regions_json(uint64_t hash) {
    static const uint32_t program = game_program_id();
    const FrameBoundaryContext& f = hook_fbc;
    const NetHookSettings& s = hook_settings;
    bool mixed = f.cross_program && !s.hash_set;
    bool eu = program == GAME_BUILD_EU_ONLINE;
    std::vector<HashRange> us =
        s.hash_set ? s.hash : hook_parse_ranges(f.cross_program ? HOOK_HASH_RANGES_CROSS : HOOK_HASH_RANGES);
    char text[256];
    std::snprintf(
        text, sizeof text,
        "{\"schema\":1,\"program\":%u,\"mixed\":%s,\"unresolved_state_items\":%u,\"custom_ranges\":%s,"
        "\"hash\":\"%s\",\"ranges\":[",
        program, mixed ? "true" : "false", f.unresolved_items, s.hash_set ? "true" : "false",
        hex16(hash).c_str());
    std::string out = text;
    uint64_t offset = 0;
    for (size_t i = 0; i < s.hash.size(); i++) {
        HashRange u = i < us.size() ? us[i] : HashRange{0, 0};
        range_object(&out, offset, s.hash[i].address, s.hash[i].length, u.address, u.length);
        offset += s.hash[i].length;
    }
    if (mixed) {
        uint32_t object = f.dynamic_object;
        bool valid =
            object != 0 && object % kObjectAlign == 0 && object >= kObjectLow && object <= kObjectHigh;
        std::snprintf(text, sizeof text, ",\"dynamic\":true,\"root_us\":%u,\"object_offset\":%u",
                      kObjectRootUs, kObjectOffset);
        range_object(&out, offset, valid ? object + kObjectOffset : 0, kObjectBytes, kObjectRootUs,
                     kObjectBytes, text);
        offset += kObjectBytes;
        if (f.crt_validated) {
            std::snprintf(text, sizeof text, ",\"semantic\":\"validated-crt\",\"guard_length\":%u",
                          eu ? kCrtGuardEu : kCrtGuardUs);
            range_object(&out, offset, eu ? kCrtEu : kCrtUs, kCrtWordBytes, kCrtUs, kCrtWordBytes, text);
            range_object(&out, offset + kCrtWordBytes, eu ? kCrtSecondEu : kCrtSecondUs, kCrtWordBytes,
                         kCrtSecondUs, kCrtWordBytes);
            offset += 2 * kCrtWordBytes;
            for (const CrtWord& w : kCrtWords) {
                range_object(&out, offset, eu ? w.eu : w.us, w.length, w.us, w.length);
                offset += w.length;
            }
        }
    }
    out += "],\"skips\":[";
    for (size_t i = 0; i < s.skips.size(); i++) {
        std::snprintf(text, sizeof text, "%s{\"address\":%u,\"length\":%u}", i ? "," : "", s.skips[i].address,
                      s.skips[i].length);
        out += text;
    }
    std::snprintf(text, sizeof text, "],\"bytes\":%" PRIu64 "}\n", offset);
    return out + text;
}

void hook_state_file_write(const char* kind, uint32_t frame) {
    const HookHashSlot& slot = hook_fbc.hash_ring[frame % HOOK_HASH_RING];
    if (slot.tag != frame + 1) return;
    char name[512];
    std::snprintf(name, sizeof name, "%s_f%06u.bin", kind, frame);
    if (!write_file(name, slot.bytes.data(), slot.bytes.size())) return;
    std::snprintf(name, sizeof name, "%s_f%06u.regions.json", kind, frame);
    write_file(name, slot.regions_json.data(), slot.regions_json.size());
}

void hook_memory_dump(uint32_t frame) {
    for (uint32_t at : hook_settings.dump_frames) {
        if (at != frame) continue;
        for (const HashRange& r : hook_settings.dump_ranges) {
            char name[64];
            std::snprintf(name, sizeof name, "np_dump_f%06u_%08X.bin", frame, r.address);
            std::FILE* f = std::fopen(name, "wb");
            if (!f) continue;
            uint64_t end = uint64_t{r.address} + r.length;
            for (uint64_t page = r.address; page < end; page += kDumpPage)
                dump_page(f, page);
            std::fclose(f);
        }
        net_log("frame %u: memory dumped (%u range(s))", frame,
                static_cast<uint32_t>(hook_settings.dump_ranges.size()));
    }
}

void hook_screenshot_request(uint32_t frame) {
    NetHookSettings& s = hook_settings;
    if (s.shot_gate.empty()) return;
    if (s.shot_request >= 0 && frame >= s.shot_request + kShotHoldFrames) {
        host_fs_unlink(s.shot_gate.c_str());
        s.shot_request = -1;
    }
    if (s.shot_request >= 0 ||
        std::find(s.shot_frames.begin(), s.shot_frames.end(), frame) == s.shot_frames.end())
        return;
    std::this_thread::sleep_for(kShotSettle);
    std::string text = std::to_string(frame);
    if (!write_file(s.shot_gate, text.data(), text.size())) return;
    net_log("frame %u: screenshot requested", frame);
    s.shot_request = frame;
}
