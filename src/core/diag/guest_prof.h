#pragma once
// The guest profiler (PS3_GUEST_PROF): where the joinable guest threads are, sampled every 5 ms.
void diag_guest_prof_thread(void*);
// One look at the threads, and one report (the thread's steps; tests call them directly).
void guest_prof_look();
void guest_prof_report();
