#pragma once
// The calling thread's waitable timer, for the seam's units that wait on one.
#include <windows.h>

// Made on first use, with the high-resolution flag (the headers of this tool chain do not name
// it) or as an ordinary one where the host refuses the flag, and closed when the thread ends; null
// when none could be made (tried once per thread).
HANDLE host_thread_timer();
