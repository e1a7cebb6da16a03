#pragma once
// The client's one state, shared by its files. The lock guards the pending and peer tables, the
// receive buffer and the dispatch loop; the rest is written by connect and read everywhere.
#include <atomic>
#include <mutex>

#include "host/net.h"
#include "np/nphb.h"

// The largest frame fits whole, so a full buffer always holds a frame that can be dispatched.
constexpr uint32_t NPHB_RX_BYTES = NPHB_FRAME_MAX;

struct NphbPending {
    uint32_t request_id; // 0: free
    NphbCompletionFn done;
    uint64_t user;
};

struct NphbState {
    std::mutex lock;
    HostSocket socket = HOST_SOCKET_NONE;
    std::atomic<bool> connected{false};
    std::atomic<bool> attempted{false};
    uint32_t user_id = 0;
    uint32_t public_ip_be = 0;
    uint32_t token = 0;
    uint8_t caps = 0;
    uint32_t server_ip = 0; // host order
    uint16_t server_port = 0;
    std::atomic<NphbPushFn> push{nullptr};
    std::atomic<NphbPollHookFn> poll_hook{nullptr};
    uint32_t next_id = 1;
    uint64_t last_send_ms = 0;
    uint8_t rx[NPHB_RX_BYTES];
    uint32_t rx_fill = 0;
    NphbPending pending[NPHB_PENDING_MAX];
    NphbPeer peers[NPHB_PEERS_MAX];
    std::atomic<NphbP2pSendFn> sender{nullptr};
    std::atomic<bool> registered{false};
    std::atomic<uint64_t> next_register_ms{0};
    uint64_t last_flush_ms = 0;
    std::atomic<bool> polling{false};
};

NphbState& nphb_state();
// Dispatches the whole frames of the receive buffer, with the lock held (released around each call).
void nphb_dispatch(std::unique_lock<std::mutex>& hold);
// The UDP side of a pump: registration, punches and pings (takes the lock itself).
void nphb_udp_pump();
// The online id and trace caches of the settings, cleared by nphb_reset.
void nphb_settings_reset();
