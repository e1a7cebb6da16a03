#pragma once
// The per-thread list behind host_thread_at_exit, shared by both targets; each keeps the list's head
// in a thread slot of the system's own (never the tool chain's thread_local storage).

// The calling thread's list head, and its replacement; set answers false when the slot is refused.
void* host_thread_exit_slot_get();
bool host_thread_exit_slot_set(void* head);
// Runs and frees a list taken from the slot (the slot already cleared), then whatever its functions
// registered meanwhile.
void host_thread_exit_run(void* head);
