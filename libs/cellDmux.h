#pragma once
// cellDmux: splits the program stream of a movie into its elementary streams' access units, one
// host thread per demultiplexer, and hands them to the game through rings in its ES memory.
#include <cstdint>

constexpr uint32_t DMUX_E_ARG = 0x80610201;
constexpr uint32_t DMUX_E_SEQ = 0x80610202;
constexpr uint32_t DMUX_E_BUSY = 0x80610203;
constexpr uint32_t DMUX_E_EMPTY = 0x80610204;
constexpr uint32_t DMUX_E_FATAL = 0x80610205;

constexpr uint32_t DMUX_SLOTS = 4, DMUX_ES_SLOTS = 16, DMUX_AU_SLOTS = 65, DMUX_AU_OUTSTANDING = 63;
constexpr uint32_t DMUX_STREAM_TYPE_PAMF = 1;
constexpr uint32_t DMUX_MEM_MIN = 256, DMUX_ES_MEM_MIN = 8464;
constexpr uint32_t DMUX_ES_RING = 64, DMUX_ES_DATA = 4224, DMUX_AU_RECORD = 64, DMUX_AU_SPECIFIC = 48;
constexpr uint32_t DMUX_MSG_DEMUX_DONE = 0, DMUX_MSG_ES_AU = 0, DMUX_MSG_ES_FLUSH = 1;

uint32_t dmux_query_attr(uint32_t type, uint32_t attr);
uint32_t dmux_open(uint32_t type, uint32_t resource, uint32_t callback, uint32_t handle_out,
                   bool second_form);
uint32_t dmux_close(uint32_t handle);
uint32_t dmux_set_stream(uint32_t handle, uint32_t addr, uint32_t size, uint32_t discontinuity,
                         uint64_t user);
uint32_t dmux_reset_stream(uint32_t handle, bool wait);
uint32_t dmux_es_mem_size(uint32_t type, uint32_t filter, uint32_t specific, uint32_t attr);
uint32_t dmux_enable_es(uint32_t handle, uint32_t filter, uint32_t resource, uint32_t callback,
                        uint32_t specific, uint32_t es_out);
uint32_t dmux_disable_es(uint32_t es);
uint32_t dmux_reset_es(uint32_t es);
uint32_t dmux_get_au(uint32_t es, uint32_t au_out, uint32_t specific_out, bool advance);
uint32_t dmux_release_au(uint32_t es);
uint32_t dmux_flush_es(uint32_t es);

// Waits (bounded) until a demultiplexer's thread has nothing pending or running: tests.
bool dmux_wait_idle(uint32_t handle, int timeout_ms);
