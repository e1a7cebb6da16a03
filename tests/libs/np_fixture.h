#pragma once
// A server of our own for the NP client and the HTTP library, on 127.0.0.1 with ephemeral ports:
// the NP protocol (TCP frames and "NPHB" UDP on one port number) with rooms, a seeded room 7 whose
// owner "Morrow02" answers on its own UDP port, score boards, and a few HTTP paths. Its server
// semantics are ours: user ids from 1001, ERROR 8 for an online id in use, boards higher first.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/net.h"

struct NpFixtureOptions {
    bool split = false;           // every frame sent byte by byte
    bool merge = false;           // replies held until two are queued, then sent in one write
    int drop_after = -1;          // the connection closed when this many requests have come
    uint32_t error_code = 0;      // every request but HELLO answered ERROR with this code
    bool silent = false;          // no answer to any request but HELLO
    bool short_hello_ack = false; // a HELLO_ACK of 16 bytes with its request id
};

class NpFixture {
  public:
    static constexpr uint64_t SEEDED_ROOM = 7;
    static constexpr uint32_t PEER_USER_ID = 900;
    static constexpr const char* PEER_ONLINE_ID = "Morrow02";
    static constexpr uint32_t FIRST_USER_ID = 1001;
    static constexpr uint32_t TOKEN = 0x5EED0001;
    static constexpr uint32_t BIG_BODY = 1 << 20; // the body of /big
    static constexpr const char* NEWS = "Lantern Clash news: the spring cup opens on the harbour stage.\n";

    bool start(const NpFixtureOptions& options = {});
    void stop();
    ~NpFixture() { stop(); }

    uint16_t np_port = 0, http_port = 0, peer_port = 0;

    // Every request frame received, whole, in arrival order.
    std::vector<std::vector<uint8_t>> requests();
    // Bounded wait for at least `n` requests; false when they never came.
    bool wait_requests(size_t n);
    uint32_t udp_count(uint8_t type); // datagrams of that type at the server's UDP port
    uint32_t peer_pings();
    std::vector<std::string> http_heads();
    uint32_t accepted(); // TCP connections of the NP port ever accepted
    // Sends raw bytes to the newest NP connection; false when there is none.
    bool send_raw(const void* data, size_t size);
    void close_clients();

    struct Impl;

  private:
    Impl* impl_ = nullptr;
};
