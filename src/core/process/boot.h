#pragma once
// Start and end of the runtime: the boot sequence, its exit codes and the settings that the
// online layers hand to the display thread.
#include <cstdint>

enum BootExit {
    BOOT_EXIT_OK = 0,
    BOOT_EXIT_LOAD = 1,       // guest memory could not be reserved, or the executable not loaded
    BOOT_EXIT_USAGE = 2,
    BOOT_EXIT_BIND = 3,       // game library not bound; abort signal; stuck indirect call; a game
                              // address without a counterpart in the running build
    BOOT_EXIT_STUCK = 6,      // a persistent game's stuck detector ended it (state "error"/"stuck")
    BOOT_EXIT_OVERFLOW = 7,   // host stack overflow
    BOOT_EXIT_DEVICE_LOST = 12, // the live-draw renderer's graphics device was lost
    BOOT_EXIT_NO_DEVICE = 13,   // the live-draw renderer found no graphics device it can use
    BOOT_EXIT_CPU = 14,       // processor lacks what the runtime or the game library needs
};

constexpr uint32_t BOOT_MAIN_STACK_TOP = 0x0FF00000;

int boot_main(int argc, char** argv);

void boot_set_window_close_hook(void (*fn)());
void boot_set_display_margin_ms(double ms);
void boot_delay_vblanks(int32_t n);
void ps3_load_prx_modules();

// Readers of the settings above (the display thread).
void (*boot_window_close_hook())();
int32_t boot_display_margin_us();
// Takes one flip delay unit when one is left; true when it took one.
bool boot_take_delay_unit();

extern const char* boot_vfs_root;
// Host-to-guest calls for other layers; null until the boot is ready to run guest code.
extern uint64_t (*ppu_guest_call_hook)(uint32_t opd, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t);
// Every end of the process runs this first (the boot installs it as the host's exit quiesce): the
// display thread stops where the process can end under it.
void boot_quiesce_for_exit();
// The exit code the guest asked for (sys_process_exit).
void boot_record_exit(int32_t code);
// True and the code when the guest asked for one.
bool boot_recorded_exit(int32_t* code);

// The boot steps with logic of their own, for tests.
void boot_compute_vfs_root(const char* exe_path, char* out, unsigned out_len);
void boot_find_param_sfo(const char* root, char* out, unsigned out_len);
uint32_t boot_choose_main_stack_top();
// The main thread's stack top as boot chose it (BOOT_MAIN_STACK_TOP before).
uint32_t boot_main_stack_top();

// Static initialisers note themselves here, so the order they ran in can be checked.
void boot_static_init_note(const char* unit);
// After the caller's FATAL line: the dialog `box` shows unless dialogs are off, then exit 14.
[[noreturn]] void boot_cpu_fatal(void (*box)(const char* caption, const char* text), const char* caption,
                                 const char* text);
int boot_static_init_count();
const char* boot_static_init_name(int index);
