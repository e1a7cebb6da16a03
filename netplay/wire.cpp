/*
 * Builds the session's datagrams, sends them and reads peer addresses from text. A send helper
 * takes the shared session, has a builder fill a NetMessage, and passes it to net_send, which
 * picks the destination, applies the test drop rate, adds the tag and hands the bytes to the
 * socket or the sink. Builders only read the session, and each starts with net_build_header, which
 * resets the message size. The match key must be derived before a keyed session sends, because the
 * tag is computed from it.
 */
#include "netplay/wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/process.h"
#include "netplay/delay.h"
#include "netplay/firewall.h"
#include "netplay/match_key_constants.h"
#include "src/platform/game_build.h"

void (*net_datagram_sink)(const uint8_t* data, size_t size, const HostNetAddr& to) = nullptr;

namespace {

// Stands in the delay byte when this side has no chosen delay to announce.
constexpr uint8_t kNoDelay = 255;
constexpr uint32_t kDropSalt = 0x9E3779B9;
constexpr uint32_t kPercent = 100;

// The count must be 1 to 63, since 0 would shift by 64, which is undefined. The callers use 13 to
// 32.
uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// One SipHash round, mixing the four state words in place. Each step reads words the earlier steps
// changed, so reordering them changes every tag and derived key.
void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// Only the host announces a delay, and only once one is chosen; a negative rb_delay_chosen means
// none yet.
uint8_t delay_byte(const NetSession& s) {
    return s.mode == NET_MODE_HOST && s.rb_delay_chosen >= 0 ? static_cast<uint8_t>(s.rb_delay_chosen)
                                                             : kNoDelay;
}

// Decides whether to discard an outgoing datagram to imitate loss. A negative drop_percent means
// the setting has not been read, so the first call loads it and seeds the generator.
bool drop_this(NetSession& s) {
    if (s.drop_percent < 0) {
        const char* v = host_getenv("QV_NET_DROP");
        s.drop_percent = v ? static_cast<int32_t>(std::clamp<int64_t>(net_parse_decimal(v), 0, kPercent)) : 0;
        s.drop_state = static_cast<uint32_t>(host_process_id()) ^ kDropSalt;
        // The xorshift below maps 0 to 0 for ever, so a zero seed has to be replaced.
        if (s.drop_state == 0) s.drop_state = kDropSalt;
    }
    if (s.drop_percent <= 0) return false;
    uint32_t x = s.drop_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.drop_state = x;
    // With 25 percent, remainders 0 to 24 are dropped. A setting of 100 drops everything.
    return x % kPercent < static_cast<uint32_t>(s.drop_percent);
}

// Picks and rules: the header and three words, 28 bytes.
void build_three_words(const NetSession& s, NetMsgType type, uint32_t a, uint32_t b, uint32_t c,
                       NetMessage* m);

} // namespace

// SipHash-2-4 over the data: two rounds for each 8-byte word and four at the end. Both peers must
// get identical results, so words are read as little-endian whatever the machine.
uint64_t net_siphash24(uint64_t k0, uint64_t k1, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t v0 = 0x736F6D6570736575ull ^ k0, v1 = 0x646F72616E646F6Dull ^ k1;
    uint64_t v2 = 0x6C7967656E657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    size_t whole = size & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = net_get64(p + i);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last word holds the leftover bytes with the length's low byte on top. For 28 bytes,
    // three whole words are mixed first, then 4 leftover bytes with 28 in the top byte.
    uint64_t b = static_cast<uint64_t>(size) << 56;
    for (size_t i = 0; i < (size & 7); i++)
        b |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xFF;
    for (int i = 0; i < 4; i++)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string net_key_label_shared(const char* key) {
    return std::string(NET_KEY_PREFIX_SHARED) + key;
}

// Both parts go in as raw text, so the two peers must hold them character for character alike.
std::string net_key_label_match(const char* match_id, const char* seed_text) {
    return std::string(NET_KEY_PREFIX_MATCH) + match_id + NET_KEY_SEPARATOR + seed_text;
}

// Each half is a separate hash of the same label under its own constant key, which turns one text
// into a 128-bit key.
void net_derive_match_key(const std::string& label, uint64_t key[2]) {
    key[0] = net_siphash24(NET_KEY_DERIVE_A[0], NET_KEY_DERIVE_A[1], label.data(), label.size());
    key[1] = net_siphash24(NET_KEY_DERIVE_B[0], NET_KEY_DERIVE_B[1], label.data(), label.size());
}

void net_build_header(const NetSession& s, NetMsgType type, NetMessage* m) {
    std::memcpy(m->bytes, "QVNP", 4);
    m->bytes[4] = type;
    m->bytes[5] = NET_VERSION;
    m->bytes[6] = static_cast<uint8_t>(s.input_delay);
    m->bytes[7] = static_cast<uint8_t>(s.slot);
    net_put32(m->bytes + 8, s.session_id);
    net_put32(m->bytes + 12, s.instance_id);
    // Builders with a longer body overwrite this size after calling here; a plain bye relies on it
    // as it stands.
    m->size = NET_HEADER;
}

// Without rollback the hello ends at 28 bytes; with it, the 8-byte feel block follows and makes
// 36.
void net_build_hello(const NetSession& s, uint32_t program_kind, uint64_t feel_block, NetMessage* m) {
    net_build_header(s, NET_MSG_HELLO, m);
    // Kind 3 with rollback and a delay setting of 2 gives 0x30207: the kind from bit 16, the delay
    // from bit 8 and the three low flags. The masks keep a wide or negative value out of
    // neighbouring fields.
    uint32_t flags = NET_HELLO_RULES | (program_kind & 0xF) << NET_HELLO_KIND_SHIFT;
    if (s.offers_rollback)
        flags |= NET_HELLO_ROLLBACK | NET_HELLO_FEEL_BLOCK |
                 (static_cast<uint32_t>(s.rb_delay_setting) & 0xFF) << NET_HELLO_DELAY_SHIFT;
    net_put32(m->bytes + 16, s.build_id);
    net_put32(m->bytes + 20, s.seed);
    net_put32(m->bytes + 24, flags);
    m->size = NET_HELLO;
    if (s.offers_rollback) {
        net_put64(m->bytes + 28, feel_block);
        m->size = NET_HELLO_FEEL;
    }
}

// Packs recent inputs, hashes and barrier marks behind the fixed part. The variable part is
// written first because the counts in the fixed part are known only afterwards. At most it takes
// 29 + 384 + 96 + 32 = 541 bytes, well within the buffer.
void net_build_inputs(const NetSession& s, NetMessage* m) {
    net_build_header(s, NET_MSG_INPUTS, m);
    uint32_t L = s.local_input_count, A = s.peer_ack;
    // Starts at the first input the peer has not acknowledged, or further back so that the last 8
    // are repeated against loss. With 100 inputs and an ack of 98 it starts at 92; with an ack of
    // 50 it starts at 50.
    uint32_t first = L < NET_INPUT_REPEAT ? A : std::min(A, L - NET_INPUT_REPEAT);
    // Frames below the input delay are never sent.
    first = std::max(first, s.input_delay);
    // The comparison guards the unsigned subtraction. When more than 64 inputs are waiting, the
    // oldest go first, so the peer's gap closes in order.
    uint32_t ni = L > first ? std::min(L - first, NET_INPUTS_MAX) : 0;
    uint8_t* p = m->bytes + NET_INPUTS_FIXED;
    for (uint32_t i = 0; i < ni; i++, p += NET_INPUT_BYTES)
        net_put_input(p, s.local_inputs[(first + i) & NET_RING_MASK]);
    uint32_t H = s.local_hash_count, nh = 0;
    for (uint32_t h = H > NET_HASHES_MAX ? H - NET_HASHES_MAX : 0; h < H; h++) {
        // A tag holds the frame number plus one. A mismatch means the ring slot has no hash for
        // this frame, so it is skipped and the count stays lower.
        if (s.local_hash_tags[h & NET_RING_MASK] != h + 1) continue;
        net_put32(p, h);
        net_put64(p + 4, s.local_hashes[h & NET_RING_MASK]);
        p += NET_HASH_BYTES;
        nh++;
    }
    uint32_t B = s.barrier_count, na = 0;
    for (uint32_t b = B > NET_MARKS_MAX ? B - NET_MARKS_MAX : 0; b < B; b++, na++, p += NET_MARK_BYTES) {
        net_put32(p, b);
        // Barriers are stored one higher than the value sent, hence the subtraction.
        net_put32(p + 4, s.local_barriers[b & NET_BARRIER_MASK] - 1);
    }
    net_put32(m->bytes + 16, s.peer_input_count);
    net_put32(m->bytes + 20, first);
    m->bytes[24] = static_cast<uint8_t>(ni);
    m->bytes[25] = static_cast<uint8_t>(nh);
    m->bytes[26] = static_cast<uint8_t>(na);
    m->bytes[27] = static_cast<uint8_t>(s.frame_advantage);
    m->bytes[28] = delay_byte(s);
    m->size = static_cast<size_t>(p - m->bytes);
}

void net_build_timing(const NetSession& s, uint64_t now_us, NetMessage* m) {
    net_build_header(s, NET_MSG_TIMING, m);
    // The low 32 bits of the microsecond clock wrap about every 71 minutes, so only differences
    // between such values mean anything.
    uint32_t clock = static_cast<uint32_t>(now_us);
    uint8_t flags = NET_TIMING_RULES;
    if (s.match_started) flags |= NET_TIMING_STARTED;
    if (s.offers_rollback) flags |= NET_TIMING_ROLLBACK;
    if (s.loading) flags |= NET_TIMING_LOADING;
    m->bytes[16] = flags;
    net_put32(m->bytes + 17, s.local_hash_count);
    net_put32(m->bytes + 21, clock);
    net_put32(m->bytes + 25, s.peer_clock_us);
    // How long the peer's clock value has been held here, or 0 before one has arrived. Unsigned
    // subtraction survives a wrap: clock 5 minus 0xFFFFFFFB gives 10.
    net_put32(m->bytes + 29, s.peer_clock_us != 0 ? clock - static_cast<uint32_t>(s.peer_clock_rx_us) : 0);
    m->bytes[33] = delay_byte(s);
    m->size = NET_TIMING;
}

void net_build_bye(const NetSession& s, bool load_flag, NetMessage* m) {
    net_build_header(s, NET_MSG_BYE, m);
    // The extra byte exists only with the flag, so the length alone tells the two forms apart.
    if (load_flag) {
        m->bytes[16] = 1;
        m->size = NET_BYE_LOAD;
    }
}

namespace {

void build_three_words(const NetSession& s, NetMsgType type, uint32_t a, uint32_t b, uint32_t c,
                       NetMessage* m) {
    // One size serves both message types, so the build must stop if their lengths ever differ.
    static_assert(NET_PICK == NET_RULES);
    net_build_header(s, type, m);
    net_put32(m->bytes + 16, a);
    net_put32(m->bytes + 20, b);
    net_put32(m->bytes + 24, c);
    m->size = NET_PICK;
}

} // namespace

void net_build_refusal(const NetSession& s, uint8_t reason, NetMessage* m) {
    net_build_header(s, NET_MSG_REFUSAL, m);
    m->bytes[16] = reason;
    m->size = NET_REFUSAL;
}

void net_build_pick(const NetSession& s, NetMessage* m) {
    build_three_words(s, NET_MSG_PICK, s.pick_key, s.pick, s.peer_pick_key, m);
}

void net_build_rules(const NetSession& s, NetMessage* m) {
    build_three_words(s, NET_MSG_RULES, s.rules_match, s.rules_flags, s.peer_rules_match, m);
}

// Sends one slice of the costume table along with what this side holds of the peer's. An index
// outside the table, negative included, still gives a valid message with no table bytes.
void net_build_costume_chunk(const NetSession& s, int32_t index, NetMessage* m) {
    net_build_header(s, NET_MSG_COSTUME, m);
    uint32_t size = s.costume_offered ? static_cast<uint32_t>(s.costume_table.size()) : 0;
    // Rounds up: 2500 bytes make 3 chunks, and index 2 then has offset 2048 and length 452.
    uint32_t chunks = (size + NET_COSTUME_CHUNK - 1) / NET_COSTUME_CHUNK;
    uint32_t offset = 0, length = 0;
    if (index >= 0 && static_cast<uint32_t>(index) < chunks) {
        offset = static_cast<uint32_t>(index) * NET_COSTUME_CHUNK;
        length = std::min(NET_COSTUME_CHUNK, size - offset);
    }
    net_put32(m->bytes + 16, s.costume_offered ? s.costume_hash : 0);
    // Size, offset and length travel as 16-bit fields, which bounds the table at 65535 bytes.
    net_put16(m->bytes + 20, static_cast<uint16_t>(size));
    net_put16(m->bytes + 22, static_cast<uint16_t>(offset));
    net_put16(m->bytes + 24, static_cast<uint16_t>(length));
    net_put16(m->bytes + 26, s.peer_costume_mask);
    net_put32(m->bytes + 28, s.peer_costume_complete ? s.peer_costume_hash : 0);
    if (length) std::memcpy(m->bytes + NET_COSTUME_FIXED, s.costume_table.data() + offset, length);
    m->size = NET_COSTUME_FIXED + length;
}

// The caller's out buffer needs room for NET_DATAGRAM_MAX bytes. A result of 0 means nothing was
// written and nothing should be sent.
size_t net_frame_datagram(const NetSession& s, const uint8_t* msg, size_t size, uint8_t* out) {
    // Room for the tag is required even without a key, so the message limit is 2040 bytes in both
    // cases.
    if (size + NET_TAG > NET_DATAGRAM_MAX) return 0;
    std::memcpy(out, msg, size);
    if (!s.keyed) return size;
    net_put64(out + size, net_siphash24(s.match_key[0], s.match_key[1], msg, size));
    return size + NET_TAG;
}

// Whether the session is keyed is not checked here, so the caller decides when a tag is due. The
// size test keeps the subtraction below from wrapping.
bool net_tag_valid(const NetSession& s, const uint8_t* data, size_t size) {
    if (size < NET_TAG) return false;
    return net_get64(data + size - NET_TAG) ==
           net_siphash24(s.match_key[0], s.match_key[1], data, size - NET_TAG);
}

// Returns silently when there is nowhere to send: no socket and no sink, or no known peer address
// for a null destination.
void net_send(const uint8_t* msg, size_t size, const HostNetAddr* to) {
    NetSession& s = net_session();
    HostSocket sock = s.sock.load();
    if (sock == HOST_SOCKET_NONE && !net_datagram_sink) return;
    if (!to) {
        if (!s.peer_addr_known) return;
        to = &s.peer_addr;
    }
    // Tested before the firewall note and the counter, so a dropped datagram leaves no trace in
    // either.
    if (drop_this(s)) return;
    uint8_t out[NET_DATAGRAM_MAX];
    size_t n = net_frame_datagram(s, msg, size, out);
    if (n == 0) return;
    net_firewall_note_sent(sock, *to);
    if (net_datagram_sink)
        net_datagram_sink(out, n, *to);
    else
        host_net_send(sock, out, n, to);
    // Counts datagrams handed over, whether or not they arrive.
    s.packets_out++;
}

void net_send_hello() {
    NetSession& s = net_session();
    NetMessage m;
    // The feel block is worked out only when rollback is offered, matching the condition under
    // which the builder writes it.
    net_build_hello(s, net_program_kind(), s.offers_rollback ? net_rollback_capacity(s.feel) : 0, &m);
    net_send(m.bytes, m.size, nullptr);
    s.hello_sent_ms = net_tick_ms();
}

// Does nothing before the connection is made or after the session has failed.
void net_send_inputs() {
    NetSession& s = net_session();
    if (!s.connected || s.failed) return;
    NetMessage m;
    net_build_inputs(s, &m);
    net_send(m.bytes, m.size, nullptr);
    s.inputs_sent_ms = net_tick_ms();
}

void net_send_timing() {
    NetSession& s = net_session();
    NetMessage m;
    net_build_timing(s, net_clock_us(), &m);
    net_send(m.bytes, m.size, nullptr);
    // The same stamp net_send_inputs sets, so either message restarts that interval.
    s.inputs_sent_ms = net_tick_ms();
}

// Takes an explicit address, because the refused sender need not be the session's peer.
void net_send_refusal(const HostNetAddr& to, uint8_t reason) {
    NetMessage m;
    net_build_refusal(net_session(), reason, &m);
    net_send(m.bytes, m.size, &to);
}

void net_send_bye_now(bool load_flag) {
    constexpr int kByeCopies = 3;
    NetMessage m;
    net_build_bye(net_session(), load_flag, &m);
    // UDP may lose a datagram and no reply is awaited here, so the same message goes out three
    // times.
    for (int i = 0; i < kByeCopies; i++)
        net_send(m.bytes, m.size, nullptr);
}

bool net_parse_ipv4(const char* text, uint32_t* out) {
    if (!text) return false;
    uint32_t v = 0;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.') return false;
        int digits = 0;
        uint32_t n = 0;
        const char* start = p;
        // Reading stops at a fourth digit, enough to reject the part while n stays at 9999 or
        // less.
        while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 4)
            n = n * 10 + (*p++ - '0'), digits++;
        if (digits < 1 || digits > 3 || n > 255) return false;
        // A leading zero is refused because some parsers read it as octal; a lone 0 is fine.
        if (digits > 1 && *start == '0') return false;
        v = v << 8 | n;
    }
    if (*p != '\0') return false;
    *out = v;
    return true;
}

// Judges the text alone, with any port cut off, and never resolves a name. The whole 127 block
// counts, as does localhost in any case.
bool net_is_loopback_peer(const char* text) {
    constexpr size_t kHostMax = 63;
    if (!text || !*text) return false;
    const char* colon = std::strchr(text, ':');
    size_t n = colon ? static_cast<size_t>(colon - text) : std::strlen(text);
    if (n < 1 || n > kHostMax) return false;
    std::string host(text, n);
    uint32_t ip = 0;
    if (net_parse_ipv4(host.c_str(), &ip)) return ip >> 24 == 127;
    if (host.size() != 9) return false;
    for (size_t i = 0; i < host.size(); i++)
        if (std::tolower(static_cast<unsigned char>(host[i])) != "localhost"[i]) return false;
    return true;
}

std::string net_addr_text(const HostNetAddr& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a.ip >> 24, (a.ip >> 16) & 0xFF, (a.ip >> 8) & 0xFF,
                  a.ip & 0xFF, a.port);
    return text;
}

bool net_resolve_peer(const char* text, HostNetAddr* out) {
    if (!text) return false;
    const char* colon = std::strchr(text, ':');
    if (!colon) return false;
    std::string host(text, static_cast<size_t>(colon - text));
    int64_t port = net_parse_decimal(colon + 1);
    // The parser holds huge numbers at its bound instead of wrapping, so an overlong port fails
    // here too.
    if (port < 0 || port > 0xFFFF) return false;
    uint32_t ip = 0;
    // A literal address is tried first, so the resolver is called only for names.
    if (!net_parse_ipv4(host.c_str(), &ip) && !host_net_resolve(host.c_str(), &ip)) return false;
    *out = {ip, static_cast<uint16_t>(port)};
    return true;
}

uint32_t net_program_kind() {
    // The program is identified once, on the first call, and the result is kept for the life of
    // the process.
    static const uint32_t kind = [] {
        uint32_t id = game_identify_program(game_elf_path(), nullptr);
        return id == 0 ? 1u : id;
    }();
    return kind;
}
