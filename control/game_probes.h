#pragma once
// Read-only looks at the game's state that the driver waits on: the asynchronous file reader, the
// autosave thread, semaphore waiters and the class name of a guest object.
#include <cstdint>
#include <string>

constexpr uint32_t PROBE_READER_NODES_MAX = 70;
constexpr uint32_t PROBE_SEM_IDS = 64;
constexpr size_t PROBE_CLASS_NAME_MAX = 64;

struct ReaderStatus {
    uint32_t busy, head;
    int32_t requests;
    bool head_outside_pool;
    int32_t tokens;
};
ReaderStatus fight_reader_probe();
std::string fight_reader_status();
bool fight_autosave_running();
bool fight_sem_has_waiters(uint32_t id);
std::string fight_guest_class_name(uint32_t address);
