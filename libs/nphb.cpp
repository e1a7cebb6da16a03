/*
 * Holds the P2P send function in an atomic, so it can be swapped while another thread reads it,
 * and recognises the client's datagrams by their magic, testing the length first to keep memcmp
 * inside them.
 */
#include "libs/nphb.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "src/core/process/env.h"

namespace {
std::atomic<NphbP2pSendFn> g_sender{nullptr};
} // namespace

uint16_t nphb_p2p_port() {
    const char* text = env_get("PS3_NET_P2P_PORT");
    return text ? static_cast<uint16_t>(std::strtol(text, nullptr, 10)) : NPHB_P2P_PORT_DEFAULT;
}

void nphb_set_p2p_sender(NphbP2pSendFn send) {
    g_sender.store(send);
}

NphbP2pSendFn nphb_p2p_sender() {
    return g_sender.load();
}

int nphb_on_udp_packet(const void* data, uint32_t length, const uint32_t*, uint16_t) {
    return length > sizeof NPHB_MAGIC && std::memcmp(data, NPHB_MAGIC, sizeof NPHB_MAGIC) == 0;
}

void nphb_poll() {}
