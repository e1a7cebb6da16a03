#pragma once
// Debug switches of SPURS task threads: a kept local store per taskset and task (ZNB_PERSIST_LS),
// one task running at a time (ZNB_SPU_SERIAL), a delay before each task (ZNB_TASK_DELAY), no task
// context (ZNB_NO_TASKSET) and sync-block tickets advanced at each wait (ZNB_SYNC_ACK).
#include <cstdint>
#include <mutex>

// A claimed persistent store, held under its lock until released; `ls` null when none applies.
struct SpursPersistLs {
    uint8_t* ls = nullptr;
    bool loaded = false; // its ELF was loaded by an earlier run
    std::mutex* lock = nullptr;
    bool* loaded_flag = nullptr;
};
// With ZNB_PERSIST_LS, a nonzero taskset and an image other than 22: the taskset/task's store of a
// table of 24 (none when the table is full or the store cannot be made), locked.
SpursPersistLs spurs_persist_ls_acquire(uint32_t taskset, uint32_t task, int32_t image_id);
// Unlocks the store; `loaded` says its ELF is in it now (later runs skip the load).
void spurs_persist_ls_release(SpursPersistLs& p, bool loaded);

bool spurs_spu_serial_on();
// The process-wide serial lock, taken by a lifted task's run; a signal wait on the holding thread
// lets it go for the wait's duration.
void spurs_spu_serial_take();
void spurs_spu_serial_give();
// Releases the lock when this thread holds it; true when it did (pass to the reacquire).
bool spurs_spu_serial_pause();
// Takes the lock when it is free (give it back then); false when a task holds it (tests).
bool spurs_spu_serial_try_take();
void spurs_spu_serial_resume(bool paused);

// ZNB_TASK_DELAY = s: sleeps s seconds; returns the milliseconds slept.
uint32_t spurs_task_delay();
// Milliseconds slept by task delays in this process (tests).
uint64_t spurs_task_delay_total_ms();

bool spurs_no_taskset_context();

// With ZNB_SYNC_ACK and an SPU_ATOM_EA line: raises each sync lane's waiting values to its ticket.
void spurs_sync_ack();
// The lanes of the sync block at `sync`: in each of the four 16-byte lanes at +0x40..+0x7F, the
// seven u16 after the ticket that are not 0xFFFF and below it become the ticket.
void spurs_sync_advance(uint32_t sync);
