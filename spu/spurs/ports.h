#pragma once
// The event ports of SPURS instances: one table from port number to lv2 event queue, shared by
// every instance, and the list of attached queues that job completions go to and on which waiting
// PPU threads help to run jobs.
#include <cstdint>
#include <vector>

constexpr uint32_t SPURS_PORTS = 64;
constexpr uint32_t SPURS_PORT_OWN = 16;           // the instance's own port, never given out
constexpr uint32_t SPURS_PORT_DYNAMIC_FIRST = 17; // ports below 16 are static only
constexpr uint32_t CORE_EPERM = 0x80410709;

uint32_t cellSpursAttachLv2EventQueue(uint32_t instance, uint32_t queue, uint32_t port_address, bool dynamic);
uint32_t cellSpursDetachLv2EventQueue(uint32_t instance, uint32_t port);

// The queue bound to `port`; 0 for an unbound port or one of 64 or more.
uint32_t spurs_port_queue(uint32_t port);
// The attached queues in order of first attachment.
uint32_t spurs_attached_queue_count();
uint32_t spurs_attached_queue(uint32_t index); // 0 past the count
std::vector<uint32_t> spurs_attached_queues();
// The first `cap` queues into `out`, without allocating; the count of all of them.
uint32_t spurs_attached_queues_into(uint32_t* out, uint32_t cap);
bool spurs_queue_attached(uint32_t queue);
