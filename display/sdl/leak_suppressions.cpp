// The X11, D-Bus, SDL and Vulkan driver libraries keep allocations for the process's life; a leak-checking build
// names them here so that its reports stay about our own code. A thread still running at the process's exit (a
// parked SPURS chain worker) never runs its thread-exit list, so what that list frees is not a leak either.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2\nleak:libxcb\nleak:libwayland\nleak:libvulkan\nleak:libVkLayer\nleak:libLLVM\n"
           "leak:__cxa_thread_atexit_impl\nleak:host_thread_at_exit\n";
}
