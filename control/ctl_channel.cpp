/*
 * Exchanges commands and state with another process through two files in one directory. A poll
 * identifies the content of cmd.json, hands it to the parser and takes the command only if its seq
 * is above the last one taken. In the other direction a state is reduced to a key, and state.json
 * is written when that key is new or an earlier write is still due. Both directions share
 * ctl_channel and do nothing while its directory is empty. The env helpers turn netplay settings
 * into one string, so a running session can be compared with a command.
 */
#include "control/ctl_channel.h"

#include <cstdio>
#include <cstring>

#include "control/ctl_json.h"
#include "control/fight_files.h"
#include "host/file.h"
#include "host/fs.h"
#include "host/process.h"
#include "netplay/session.h"
#include "src/platform/control_slots.h"

CtlChannel ctl_channel;

namespace {

// Both key functions walk this list in this order, which is what makes their results comparable as
// whole strings.
constexpr const char* kKeyNames[] = {"QV_NET_MODE", "QV_NET_PORT", "QV_NET_PEER", "QV_NET_KEY", "QV_NET_SEED"};
constexpr size_t kStateLine = 256;

std::string file_path(const char* name) {
    return ctl_channel.directory + "/" + name;
}

// A 64-bit hash of the content, eight bytes at a step.
uint64_t content_hash(const char* p, size_t n) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // Starting from the length separates contents that differ only in zero bytes at the end, which
    // the zero-filled tail would make alike.
    uint64_t h = n * kMul;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    // The 0 to 7 bytes left over: of 19 bytes, two steps take 16 and this takes 3.
    uint64_t tail = 0;
    std::memcpy(&tail, p + i, n - i);
    h = (h ^ tail) * kMul;
    return h ^ (h >> 32);
}

void refuse(const CtlFileIdentity& id, const std::string& why) {
    CtlChannel& c = ctl_channel;
    // A file above the size limit gets here at each poll, because its size is tested before the
    // refused identity; this keeps it to one log line.
    if (c.refused == id) return;
    c.refused = id;
    fight_log("control command refused: %s", why.c_str());
}

bool write_state_file(const std::string& key, const std::string& content) {
    CtlChannel& c = ctl_channel;
    if (!fight_write_file_atomic(file_path("state.json").c_str(), content)) {
        // There is one slot, so a later failure replaces the content held here and a retry writes
        // only the newest state.
        c.pending_key = key;
        c.pending_content = content;
        return false;
    }
    c.last_state_key = key;
    c.pending_key.clear();
    c.pending_content.clear();
    return true;
}

} // namespace

void ctl_open() {
    const char* dir = host_getenv("QV_CTL_DIR");
    if (!dir || !*dir) return;
    ctl_channel.directory = dir;
    host_fs_mkdir(dir);
    fight_log("control channel %s: the game stays open between matches (persistent game)", dir);
}

bool ctl_poll_command(ControlCommand* out, uint32_t frame, uint32_t interval) {
    CtlChannel& c = ctl_channel;
    if (c.directory.empty()) return false;
    // The unsigned difference stays right when the frame counter wraps. An interval of 0 or 1
    // polls at each call.
    if (interval >= 2 && frame - c.last_poll_frame < interval) return false;
    // Set before the file is opened, so a missing or unreadable file also waits a full interval.
    c.last_poll_frame = frame;
    uint64_t size = 0;
    HostFileError error;
    if (c.cmd_path.empty()) c.cmd_path = file_path("cmd.json");
    HostFile* f = host_file_open_read(c.cmd_path.c_str(), &size, &error);
    if (!f) return false;
    CtlFileIdentity id;
    id.known = host_file_write_time(f, &id.write_time);
    id.size = size;
    if (size > CTL_COMMAND_FILE_MAX) {
        host_file_close(f);
        refuse(id, "cmd.json holds " + std::to_string(size) + " bytes, above 65536");
        return false;
    }
    c.buffer.resize(static_cast<size_t>(size));
    bool read = size == 0 || host_file_read_at(f, 0, c.buffer.data(), c.buffer.size(), &error);
    host_file_close(f);
    if (!read) return false;
    id.hash = content_hash(c.buffer.data(), c.buffer.size());
    // A command that is taken has a seq of at least 1, so while last_seq is 0 the accepted
    // identity holds only defaults and must not be matched.
    if (c.last_seq != 0 && id == c.accepted) return false;
    if (id == c.refused) return false;
    CtlRead r = ctl_read_command(std::string_view(c.buffer.data(), c.buffer.size()), c.directory.c_str());
    if (r.verdict == CTL_READ_REFUSED) {
        refuse(id, r.reason);
        return false;
    }
    // Neither identity is recorded here, so the same content is parsed again at the next poll.
    if (r.verdict == CTL_READ_SILENT) return false;
    // Recorded before the seq test, so a content with an old seq is not parsed again until the
    // file changes. With last_seq 7, a seq of 7 is dropped and 8 is taken.
    c.accepted = id;
    if (r.command.seq <= c.last_seq) return false;
    c.last_seq = r.command.seq;
    const ControlCommand& k = r.command;
    bool named = !k.match.empty();
    // Logged before the move below, since k refers to the command that is moved away.
    fight_log("frame %u: control command %u: %s%s%s (%llu variable(s))", frame, k.seq, k.cmd.c_str(),
              named ? " match " : "", named ? k.match.c_str() : "", static_cast<unsigned long long>(k.env.size()));
    *out = std::move(r.command);
    return true;
}

void ctl_write_state(const char* state, uint32_t frame, const std::string& match, const char* error,
                     uint32_t session) {
    CtlChannel& c = ctl_channel;
    if (c.directory.empty()) return;
    // State "fight", match "m1", no error, seq 4 and session 2 give "fight|m1||4|2".
    std::string key = std::string(state) + "|" + match + "|" + (error ? error : "") + "|" +
                      std::to_string(c.last_seq) + "|" + std::to_string(session);
    if (key == c.last_state_key && c.pending_key.empty()) return;
    char head[kStateLine];
    // The state goes in unescaped and must be a plain word. Match and error are appended outside
    // this fixed buffer, so its size does not limit them.
    std::snprintf(head, sizeof head,
                  "{\"ctl\": 1, \"seq\": %u, \"state\": \"%s\", \"frame\": %u, \"session\": %u, \"match\": ",
                  c.last_seq, state, frame, session);
    std::string content = head;
    content += match.empty() ? "null" : ctl_json_escape(match);
    content += ", \"error\": ";
    content += error ? ctl_json_escape(error) : "null";
    content += "}\n";
    // The key is kept only once the file is written, so a failed write is tried again.
    write_state_file(key, content);
}

void ctl_retry_state() {
    CtlChannel& c = ctl_channel;
    if (c.directory.empty() || c.pending_key.empty()) return;
    // Copies are needed because write_state_file takes references and clears the pending strings
    // on success.
    std::string key = c.pending_key, content = c.pending_content;
    write_state_file(key, content);
}

std::string ctl_env_key() {
    std::string key;
    for (const char* name : kKeyNames)
        key += net_getenv_string(name) + "|";
    return key;
}

std::string ctl_env_key_of(const ControlCommand& c) {
    std::string key;
    for (const char* name : kKeyNames) {
        const std::string* v = ctl_last_env(c, name);
        // A name the command lacks still adds its "|", so the other values keep their places.
        key += (v ? *v : std::string()) + "|";
    }
    return key;
}

bool ctl_equal_nocase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

const std::string* ctl_last_env(const ControlCommand& c, const char* name) {
    // The result points into c.env and is valid only while that command lives unchanged.
    const std::string* found = nullptr;
    for (const auto& [n, v] : c.env)
        if (ctl_equal_nocase(n, name)) found = &v;
    return found;
}

void ctl_reset() {
    ctl_channel = CtlChannel{};
}
