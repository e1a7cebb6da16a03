// The X11, D-Bus, SDL and Vulkan driver libraries keep allocations for the process's life; a leak-checking build
// names them here so that its reports stay about our own code.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2\nleak:libxcb\nleak:libwayland\nleak:libvulkan\nleak:libVkLayer\nleak:libLLVM\n";
}
