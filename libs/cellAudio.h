#pragma once
// cellAudio as the game sees it: up to eight port rings in guest memory that the mixing thread
// consumes block by block, and the event queues it wakes after every block. The handlers unpack
// their registers and call the functions below, which tests call directly.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t AUDIO_PORT_CONFIG_BYTES = 32;
constexpr uint32_t AUDIO_NOTIFY_QUEUE_SIZE = 8;
constexpr uint32_t AUDIO_CONFIG_LINES = 24;

uint32_t cell_audio_init();
uint32_t cell_audio_quit();
uint32_t cell_audio_port_open(uint32_t param, uint32_t port_out);
uint32_t cell_audio_port_close(uint32_t port);
uint32_t cell_audio_port_start(uint32_t port);
uint32_t cell_audio_port_stop(uint32_t port);
uint32_t cell_audio_get_port_block_tag(uint32_t port, uint64_t block, uint32_t tag_out);
uint32_t cell_audio_get_port_timestamp(uint32_t port, uint64_t tag, uint32_t stamp_out);
uint32_t cell_audio_create_notify_event_queue(uint32_t id_out, uint32_t key_out);
uint32_t cell_audio_set_notify_event_queue(uint64_t key);
uint32_t cell_audio_remove_notify_event_queue(uint64_t key);
uint32_t cell_audio_get_port_config(uint32_t port, uint32_t config_out);
uint32_t cell_audio_port_get_status(uint32_t port, uint32_t status_out);

uint64_t cellAudioInit(HLE_ARGS);
uint64_t cellAudioQuit(HLE_ARGS);
uint64_t cellAudioPortOpen(HLE_ARGS);
uint64_t cellAudioPortClose(HLE_ARGS);
uint64_t cellAudioPortStart(HLE_ARGS);
uint64_t cellAudioPortStop(HLE_ARGS);
uint64_t cellAudioGetPortBlockTag(HLE_ARGS);
uint64_t cellAudioGetPortTimestamp(HLE_ARGS);
uint64_t cellAudioCreateNotifyEventQueue(HLE_ARGS);
uint64_t cellAudioSetNotifyEventQueue(HLE_ARGS);
uint64_t cellAudioRemoveNotifyEventQueue(HLE_ARGS);
uint64_t cellAudioGetPortConfig(HLE_ARGS);
uint64_t cellAudioPortGetStatus(HLE_ARGS);
uint64_t cellAudioSetPersonalDevice(HLE_ARGS);
uint64_t cellAudioUnsetPersonalDevice(HLE_ARGS);
