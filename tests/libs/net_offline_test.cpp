/*
 * Checks the guest network library while no host network is in use: address texts in both
 * directions, the short sleeps that stand in for waits, and the answers of the offline calls. A
 * call is made on a guest register context, with its arguments placed from r3 upward and its
 * result read back from r3. Pointers are offsets from vm_base, so texts, poll records and select
 * sets are laid out in scratch memory first. Tests that look at the socket counter, the errno word
 * or the online switch run isolated, because earlier calls in the same process would change what
 * they see.
 */
#include <cstring>

#include "kernel/kernel_test_support.h"
#include "libs/hle_overrides.h"
#include "libs/ipv4_text.h"
#include "libs/sys_net.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_nid.h"
#include "src/core/process/env.h"

namespace {

// Each call gets a new context, so no register carries over from one call to the next. A handler
// that left r3 alone would appear to return its own first argument.
uint64_t call_ctx(HleCtxHandler h, std::initializer_list<uint64_t> args) {
    PpuContext c = test_guest_context();
    for (size_t i = 0; i < args.size(); i++) c.gpr[3 + i] = args.begin()[i];
    h(&c);
    return c.gpr[3];
}

// Room and copy both count the terminating zero. An empty text therefore still occupies one byte
// and reaches the parser as a readable address, not as a null pointer.
uint32_t guest_text(const char* text) {
    uint32_t at = test_scratch(static_cast<uint32_t>(std::strlen(text)) + 1);
    std::memcpy(vm_base + at, text, std::strlen(text) + 1);
    return at;
}

TEST(NetText, DottedQuadsAreAcceptedAndEverythingElseRefused) {
    test_guest_memory();
    struct Row {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // The odd rows pin the number format: "010" is 10 and not octal 8, "0004" is 4, but a
    // hexadecimal part is refused. 999999999999 has 0xFF as its lowest byte, so a parser that let
    // the number wrap or cut it to a byte would accept it as 255.
    const Row kRows[] = {
        {"0.0.0.0", true, 0},           {"255.255.255.255", true, 0xFFFFFFFF}, {"10.0.0.1", true, 0x0A000001},
        {"010.1.1.1", true, 0x0A010101}, {"192.168.0.1", true, 0xC0A80001},     {"1.2.3", false, 0},
        {"1.2.3.", false, 0},           {"1..2.3", false, 0},                  {"1.2.3.256", false, 0},
        {"1.2.3.4 ", false, 0},         {"", false, 0},                        {".1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},        {"0x7f.0.0.1", false, 0},              {"localhost", false, 0},
        {"-1.2.3.4", false, 0},         {"1.2.3.0004", true, 0x01020304},      {"999999999999.1.1.1", false, 0},
    };
    for (const Row& r : kRows) {
        uint32_t v = 0x55;
        EXPECT_EQ(ipv4_parse_dotted(guest_text(r.text), &v), r.ok) << r.text;
        // For a refused text this compares the expected value with itself: what the parser leaves
        // in v after a refusal is deliberately not pinned.
        EXPECT_EQ(r.ok ? v : r.value, r.value) << r.text;
        uint32_t at = guest_text(r.text), out = test_scratch(4);
        EXPECT_EQ(call_ctx(net_inet_addr, {at}), r.ok ? r.value : 0xFFFFFFFFu) << r.text;
        EXPECT_EQ(call_ctx(net_inet_aton, {at, out}), r.ok ? 1u : 0u) << r.text;
        EXPECT_EQ(be32_at(out), r.ok ? r.value : 0u) << r.text;
    }
    uint32_t v;
    EXPECT_FALSE(ipv4_parse_dotted(0, &v));
    // A text at the very top of the guest space ends there, unterminated.
    uint32_t top = static_cast<uint32_t>(VM_GUEST_SPACE - 7);
    // Seven bytes fill the space exactly. The terminator would lie outside it, so the parser has
    // to stop at the end and refuse the text although all four parts are there.
    std::memcpy(vm_base + top, "1.2.3.4", 7);
    EXPECT_FALSE(ipv4_parse_dotted(top, &v));
    // Only the first 64 characters are read.
    EXPECT_FALSE(ipv4_parse_text(("1.2.3." + std::string(70, '0')).c_str(), 100, &v));
}

TEST(NetText, AddressToTextUsesOneBuffer) {
    uint64_t first = call_ctx(net_inet_ntoa, {0xC0A80001});
    ASSERT_NE(first, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + first), "192.168.0.1");
    // The same address comes back and the first text is overwritten, so a caller must copy a text
    // before asking for the next. The second address gives the longest possible text, 15
    // characters and a zero.
    EXPECT_EQ(call_ctx(net_inet_ntoa, {0xFFFFFFFF}), first);
    EXPECT_STREQ(reinterpret_cast<const char*>(vm_base + first), "255.255.255.255");
}

TEST(NetOffline, SleepLengthsAreShortAndBounded) {
    test_guest_memory();
    struct PollRow {
        int32_t timeout;
        uint32_t ms;
    };
    // Zero does not sleep, a negative time-out sleeps 10 ms, and a positive one is kept up to 100
    // ms: 42 stays 42 and 5000 becomes 100.
    for (PollRow r : {PollRow{0, 0}, PollRow{-1, 10}, PollRow{-100000, 10}, PollRow{5000, 100}, PollRow{100, 100},
                      PollRow{42, 42}, PollRow{INT32_MAX, 100}})
        EXPECT_EQ(net_offline_poll_sleep_ms(r.timeout), r.ms) << r.timeout;
    struct SelectRow {
        uint64_t seconds, micro;
        uint32_t ms;
    };
    uint32_t tv = test_scratch(16);
    // Microseconds round up, so 1 gives 1 ms and 1001 gives 2. The all-ones rows guard the
    // arithmetic: adding 999 to the largest 64-bit number wraps to 998, which would divide down to
    // 0 ms where 100 is expected.
    for (SelectRow r : {SelectRow{0, 0, 0}, SelectRow{2, 0, 100}, SelectRow{0, 1, 1}, SelectRow{0, 1001, 2},
                        SelectRow{~0ull, ~0ull, 100}, SelectRow{0, ~0ull, 100}, SelectRow{99999, 0, 100}}) {
        vm_write64(tv, r.seconds);
        vm_write64(tv + 8, r.micro);
        EXPECT_EQ(net_offline_select_sleep_ms(tv), r.ms) << r.seconds << " s " << r.micro << " us";
    }
    EXPECT_EQ(net_offline_select_sleep_ms(0), 10u);
    // A missing time value gives the 10 ms of an endless wait, but one with only 8 of its 16 bytes
    // inside the guest space gives no sleep at all.
    EXPECT_EQ(net_offline_select_sleep_ms(static_cast<uint32_t>(VM_GUEST_SPACE - 8)), 0u);
    // The calls sleep that long: a five-second time-out, or two seconds, is cut to 100 ms.
    vm_write64(tv, 2);
    vm_write64(tv + 8, 0);
    auto start = std::chrono::steady_clock::now();
    call_ctx(net_offline_poll, {0, 0, 5000});
    call_ctx(net_offline_select, {0, 0, 0, 0, tv});
    EXPECT_LT(ms_since(start), 2 * 100 + TEST_STALL_MS);
}

// Returned events clear, requested ones stay; only the first 64 records are touched.
TEST(NetOffline, PollClearsTheReturnedEventsOfTheFirst64Records) {
    uint32_t records = test_scratch(100 * 8);
    for (uint32_t i = 0; i < 100; i++) {
        vm_write32(records + 8 * i, i);
        // A record is 8 bytes: the descriptor, then the requested events in the upper half of the
        // second word and the returned ones in the lower half. Here 1 is requested and 4 is a
        // stale answer.
        vm_write32(records + 8 * i + 4, 0x00010004);
    }
    EXPECT_EQ(call_ctx(net_offline_poll, {records, 100, 0}), 0u);
    for (uint32_t i = 0; i < 100; i++) {
        EXPECT_EQ(vm_read32(records + 8 * i), i);
        EXPECT_EQ(vm_read32(records + 8 * i + 4), i < 64 ? 0x00010000u : 0x00010004u) << i;
    }
    // Records that would pass the guest space are not touched.
    EXPECT_EQ(call_ctx(net_offline_poll, {VM_GUEST_SPACE - 8, 2, 0}), 0u);
    EXPECT_EQ(call_ctx(net_offline_poll, {0, 5, 0}), 0u);
}

TEST(NetOffline, SelectEmptiesEverySetItIsGiven) {
    uint32_t sets = test_scratch(3 * 128), tv = test_scratch(16);
    std::memset(vm_base + sets, 0xFF, 3 * 128);
    EXPECT_EQ(call_ctx(net_offline_select, {64, sets, 0, sets + 256, tv}), 0u);
    // The middle set was passed as null and must keep its 0xFF bytes. The other two are cleared
    // over all 128 bytes, although the count of 64 covers just the first 8.
    for (uint32_t i = 0; i < 3 * 128; i++) EXPECT_EQ(vm_base[sets + i], i / 128 == 1 ? 0xFF : 0) << i;
    EXPECT_EQ(call_ctx(net_offline_select, {64, VM_GUEST_SPACE - 64, 0, 0, tv}), 0u);
}

TEST(NetOffline, SendsGoNowhereAndReportTheirLength) {
    // The length is wider than 32 bits, to show that it comes back whole and is not cut to a word.
    EXPECT_EQ(call_ctx(net_offline_send, {3, 0x1000, 0x12345678ABull}), 0x12345678ABull);
}

// The errno word and the socket counter are the process's: fresh processes.
TEST(NetOffline, ErrnoWordIsWrittenOnlyOnceItExists) {
    // The order matters. The first receive fails before the word has been asked for; once it
    // exists it reads 35 and is 16-byte aligned. It is then zeroed, so that the second 35 can only
    // come from the second failure, and asking again must give the same address.
    RUN_ISOLATED({}, [] {
        ISO_CHECK(sys_net_errno_word(nullptr) == 0);
        ISO_CHECK(call_ctx(net_offline_receive, {}) == kCallFailed);
        uint64_t word = call_ctx(net_offline_errno_loc, {});
        ISO_CHECK(word != 0 && word % 16 == 0 && be32_at(static_cast<uint32_t>(word)) == 35);
        vm_write32(static_cast<uint32_t>(word), 0);
        ISO_CHECK(call_ctx(net_offline_receive, {}) == kCallFailed);
        ISO_CHECK(be32_at(static_cast<uint32_t>(word)) == 35);
        return call_ctx(net_offline_errno_loc, {}) == word;
    });
}

TEST(NetOffline, SocketsCountFromThree) {
    RUN_ISOLATED({}, [] {
        for (uint64_t expected : {3, 4, 5, 6})
            ISO_CHECK(call_ctx(net_offline_socket, {2, 2, 0}) == expected);
        return true;
    });
}

// The fixed NIDs are those of the library's export names; which layer answers depends on the
// online switch, except for recvmsg, which only the offline layer has.
TEST(NetOffline, OnlineSwitchDecidesWhoAnswers) {
    struct Named {
        uint32_t nid;
        const char* name;
    };
    for (Named n : {Named{NID_SYS_NET_RECVFROM, "recvfrom"}, Named{NID_SYS_NET_RECV, "recv"},
                    Named{NID_SYS_NET_RECVMSG, "recvmsg"}, Named{NID_SYS_NET_POLL, "socketpoll"},
                    Named{NID_SYS_NET_SELECT, "socketselect"}, Named{NID_SYS_NET_INITIALIZE, "sys_net_initialize_network_ex"},
                    Named{NID_SYS_NET_SOCKET, "socket"}, Named{NID_SYS_NET_BIND, "bind"},
                    Named{NID_SYS_NET_SETSOCKOPT, "setsockopt"}, Named{NID_SYS_NET_SENDTO, "sendto"},
                    Named{NID_SYS_NET_CLOSE, "socketclose"}, Named{NID_SYS_NET_GETHOSTBYNAME, "gethostbyname"},
                    Named{NID_SYS_NET_FINALIZE, "sys_net_finalize_network"},
                    Named{NID_SYS_NET_FREE_THREAD_CONTEXT, "sys_net_free_thread_context"},
                    Named{NID_SYS_NET_ERRNO_LOC, "_sys_net_errno_loc"}})
        EXPECT_EQ(hle_nid_from_name(n.name), n.nid) << n.name;
    for (const char* online : {"", "1"}) {
        // The empty entry becomes a null pointer, which leaves the variable unset. The inner
        // parentheses keep the commas of the list from splitting the macro's arguments.
        RUN_ISOLATED(({{"PS3_NET_ONLINE", online[0] ? online : nullptr}}), [] {
            hle_register_runtime_overrides();
            // The lambda captures nothing, so the isolated process reads the switch from its own
            // environment.
            bool on = env_get("PS3_NET_ONLINE") != nullptr;
            PpuContext c = test_guest_context();
            c.gpr[3] = 2;
            c.gpr[4] = 2;
            ps3_hle_call(NID_SYS_NET_SOCKET, &c);
            // The first descriptor shows which layer answered: the online one starts at 1, the
            // offline one at 3.
            ISO_CHECK(c.gpr[3] == (on ? 1u : 3u));
            c.gpr[3] = 1;  // a socket with nothing queued: the offline answer, or a blocking receive
            c.gpr[6] = SYS_NET_DONT_WAIT;
            ps3_hle_call(NID_SYS_NET_RECVFROM, &c);
            // Both layers fail the receive, but only the online one records 35 in sys_net_error;
            // offline that stays 0.
            ISO_CHECK(c.gpr[3] == kCallFailed && sys_net_error() == (on ? 35 : 0));
            ps3_hle_call(NID_SYS_NET_RECVMSG, &c);
            ISO_CHECK(c.gpr[3] == kCallFailed);
            c.gpr[3] = 0;
            ps3_hle_call(NID_SYS_NET_ERRNO_LOC, &c);
            return be32_at(static_cast<uint32_t>(c.gpr[3])) == 35;
        });
    }
}

} // namespace
