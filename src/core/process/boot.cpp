/*
 * Brings the process from its command line to the guest's entry function and turns the outcome
 * into an exit code. boot_main runs the steps in a fixed order: start-up hooks, library binding,
 * fault handlers, guest memory, ELF, game folder, function and system-call tables, host threads,
 * then the guest on its chosen stack. Each stage relies on the ones before it, and a failure up to
 * the ELF load ends the boot with its own message or code. The small atomics beside it carry the
 * display margin, pending vblank delays and the recorded exit code between threads.
 */
#include "src/core/process/boot.h"
#include "src/core/process/fpenv.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/fault.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/thread.h"
#include "host/vm.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/guest_call.h"
#include "src/core/diag/console.h"
#include "src/core/diag/guest_prof.h"
#include "src/core/diag/host_prof.h"
#include "src/core/diag/milestone.h"
#include "src/core/diag/report.h"
#include "src/core/diag/sampler.h"
#include "src/core/diag/watchdog.h"
#include "src/core/hle/hle_dispatch.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/kernel_slots.h"
#include "src/core/libs_slots.h"
#include "src/core/loader/elf_loader.h"
#include "src/core/memory/lv2_stack_area.h"
#include "src/core/memory/page_close.h"
#include "src/core/memory/vm.h"
#include "src/core/pacing_slots.h"
#include "src/core/pending.h"
#include "src/core/platform_slots.h"
#include "src/core/process/crash.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"

const char* boot_vfs_root = ".";
uint64_t (*ppu_guest_call_hook)(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) = nullptr;

namespace {

void (*g_window_close_hook)() = nullptr;
// -1 means no margin has been set, which differs from a margin of 0.
std::atomic<int32_t> g_display_margin_us{-1};
std::atomic<int32_t> g_flip_delay_units{0};
// A flag apart from the code, because 0 is itself a valid exit code.
std::atomic<int> g_exit_recorded{0};
std::atomic<int32_t> g_exit_code{0};
char g_vfs_root[1024];

// Notes beyond this many are dropped. Only the pointers are kept, so the names must outlive the
// table; string literals do.
constexpr int kStaticInitMax = 64;
const char* g_static_inits[kStaticInitMax];
int g_static_init_count = 0;

// 1 MB of usable stack (0x100000) plus the 4 KB guard page below it (0x1000).
constexpr uint32_t kMainStackTake = 0x101000;
constexpr uint32_t kGuardPage = 0x1000;

// Flushed line by line, so the last step reached is visible even if the next one crashes.
void boot_dbg(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
}

// Write watching has to be chosen here, because MEM_WRITE_WATCH is a property of the reservation
// and can't be added to it later.
bool reserve_guest_memory() {
    bool watch = env_rule_holds(env_get("PS3_VM_WRITE_WATCH"), ENV_FIRST_1);
    if (watch) boot_dbg("[boot] guest memory reserved with MEM_WRITE_WATCH\n");
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, watch ? HOST_WATCH_AUTO : HOST_WATCH_NONE);
    vm_set_guest_size(0);
    return vm_base != nullptr;
}

// A thread that fails to start is reported and the boot goes on without it.
void start_thread(void (*fn)(void*), void* arg, size_t stack, const char* name) {
    if (!host_thread_start_detached(fn, arg, stack, name))
        std::fprintf(stderr, "[boot] could not start the %s thread\n", name);
}

// The copy is static so that the thread can read it after start_threads has returned. There is one
// buffer, so a second call would overwrite the first setting; text beyond 1023 characters is cut.
char* copy_setting(const char* value) {
    static char copy[1024];
    std::snprintf(copy, sizeof copy, "%s", value);
    return copy;
}

void start_threads() {
    if (core_pacing_slots.vblank_ticker)
        start_thread(core_pacing_slots.vblank_ticker, nullptr, 4u << 20, "vblank");
    if (env_get("PS3_GUEST_PROF")) start_thread(diag_guest_prof_thread, nullptr, 0, "guest-prof");
    start_thread(watchdog_thread, nullptr, 0, "watchdog");
    const char* host_prof = env_get("PS3_HOST_PROF");
    if (env_rule_holds(host_prof, ENV_SET_NONEMPTY)) start_thread(host_prof_thread, (void*)host_prof, 0, "host-prof");
    const char* debug = env_get("PS3_DEBUG");
    if (env_rule_holds(debug, ENV_SET_NONEMPTY)) start_thread(debug_console_thread, copy_setting(debug), 0, "debug");
}

void install_handlers() {
    // Every end of the process, the fatal ones too, first stops the display thread.
    host_set_exit_quiesce(boot_quiesce_for_exit);
    host_fault_set_unhandled(crash_unhandled_filter);
    host_fault_add(crash_stack_overflow_handler, false);
    host_thread_fault_stack(HOST_FAULT_STACK_BYTES);
    host_set_abort_handler(crash_on_sigabrt);
    host_ignore_broken_pipes();
    // Unbuffered, so that text already printed isn't lost in a buffer when the process ends
    // abruptly.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    host_fault_add(crash_guard_page_handler, true);
    host_fault_add(vm_commit_on_touch, true);
}

} // namespace

void boot_set_window_close_hook(void (*fn)()) { g_window_close_hook = fn; }
void (*boot_window_close_hook())() { return g_window_close_hook; }

// A margin that is not a number means none; one beyond what 32 bits of microseconds hold is held
// at the largest that they do.
void boot_set_display_margin_ms(double ms) {
    // The cast below truncates, so the added half rounds to the nearest microsecond: 2.0006 ms
    // becomes 2001.1 and is stored as 2001.
    double us = ms * 1000.0 + 0.5;
    // The NaN and range tests must come before the cast, since converting such a double to int32_t
    // is undefined.
    int32_t stored = std::isnan(ms) || ms < 0 ? -1 : us >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(us);
    g_display_margin_us.store(stored);
}
int32_t boot_display_margin_us() { return g_display_margin_us.load(); }

// Zero and negative counts are ignored, so a caller can't cancel a delay that is already pending.
void boot_delay_vblanks(int32_t n) {
    if (n <= 0) return;
    g_flip_delay_units.fetch_add(n);
    if (core_pacing_slots.clock_new_epoch) core_pacing_slots.clock_new_epoch();
}

// A failed exchange reloads `u`, and the loop tests it again before retrying. With one unit left
// and two callers, one takes it and the other sees 0 and gets false, so the count never drops
// below zero.
bool boot_take_delay_unit() {
    int32_t u = g_flip_delay_units.load();
    while (u > 0)
        if (g_flip_delay_units.compare_exchange_weak(u, u - 1)) return true;
    return false;
}

void ps3_load_prx_modules() {}

void boot_quiesce_for_exit() {
    if (core_pacing_slots.ticker_park) core_pacing_slots.ticker_park();
}

// The code is stored before the flag, so a reader that sees the flag set also sees the code.
// Swapping the two could hand out the initial 0.
void boot_record_exit(int32_t code) {
    g_exit_code.store(code);
    g_exit_recorded.store(1);
}

bool boot_recorded_exit(int32_t* code) {
    if (!g_exit_recorded.load()) return false;
    *code = g_exit_code.load();
    return true;
}

void boot_static_init_note(const char* unit) {
    if (g_static_init_count < kStaticInitMax) g_static_inits[g_static_init_count++] = unit;
}
int boot_static_init_count() { return g_static_init_count; }
const char* boot_static_init_name(int i) { return i >= 0 && i < g_static_init_count ? g_static_inits[i] : ""; }

namespace {

// A game folder: it holds the game's PARAM.SFO or USRDIR in its PS3_GAME folder (disc layout) or
// itself (flat layout). The PS3_GAME folder of the disc layout is not one: the game is above it.
bool holds_game(const std::string& folder) {
    static const char* const kDisc[] = {"/PS3_GAME/PARAM.SFO", "/PS3_GAME/USRDIR"};
    static const char* const kFlat[] = {"/PARAM.SFO", "/USRDIR"};
    HostFsStat st;
    for (const char* mark : kDisc)
        if (host_fs_stat((folder + mark).c_str(), &st)) return true;
    // Compares the whole last path component: "games/PS3_GAME" is refused here, while
    // "games/PS3_GAME2" goes on to the flat-layout test.
    size_t slash = folder.rfind('/');
    if (folder.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "PS3_GAME") == 0)
        return false;
    for (const char* mark : kFlat)
        if (host_fs_stat((folder + mark).c_str(), &st)) return true;
    return false;
}

} // namespace

void boot_compute_vfs_root(const char* exe_path, char* out, unsigned out_len) {
    // A folder given by the environment is used as it stands, without looking for a game in it.
    if (const char* from_env = env_folder("PS3_VFS_ROOT")) {
        std::snprintf(out, out_len, "%s", from_env);
        return;
    }
    std::snprintf(out, out_len, "%.1023s", exe_path);
    // From here on only '/' has to be searched for, also in Windows paths.
    for (char* p = out; *p; p++)
        if (*p == '\\') *p = '/';
    if (!std::strchr(out, '/')) out[0] = 0;  // a bare file name lies in the working folder
    if (char* slash = std::strrchr(out, '/')) *slash = 0;
    // Up from the executable's own folder, at most two folders, to the first that holds the game:
    // never above it (a shallow or flat layout), and the executable's folder when none does.
    std::string own = out[0] ? out : ".", at = own;
    // For "g/PS3_GAME/USRDIR/EBOOT.BIN" the search starts at "g/PS3_GAME/USRDIR", passes
    // "g/PS3_GAME", which holds_game refuses, and ends at "g".
    for (int up = 0; up < 2 && !holds_game(at); up++) {
        size_t slash = at.rfind('/');
        // Stops at a relative path's first component or just below "/", so `at` never becomes
        // empty.
        if (slash == std::string::npos || slash == 0) break;
        at.resize(slash);
    }
    // Tested again because the loop can end on its limit with the last folder still unchecked.
    std::snprintf(out, out_len, "%s", holds_game(at) ? at.c_str() : own.c_str());
}

// Takes the first form that can be opened. When none can, `out` still gets the disc-layout path,
// so the caller always has a path but must handle a file that doesn't open.
void boot_find_param_sfo(const char* root, char* out, unsigned out_len) {
    static const char* const kForms[] = {"%s/PS3_GAME/PARAM.SFO", "%s/../PARAM.SFO", "%s/PARAM.SFO"};
    for (const char* form : kForms) {
        std::snprintf(out, out_len, form, root);
        if (FILE* f = std::fopen(out, "rb")) {
            std::fclose(f);
            return;
        }
    }
    std::snprintf(out, out_len, kForms[0], root);
}

uint32_t g_main_stack_top = BOOT_MAIN_STACK_TOP;

// Falls back to the fixed top when the setting is off or the area can't be taken. The stack grows
// downwards, so the closed page is the lowest: with a base of 0xD0000000 it covers up to
// 0xD0000FFF and the top is 0xD0101000.
uint32_t boot_choose_main_stack_top() {
    if (!env_rule_holds(env_get("PS3_MAIN_STACK_LV2"), ENV_SET_NOT_0)) return BOOT_MAIN_STACK_TOP;
    uint32_t base;
    if (!lv2_stack_area_take(kMainStackTake, &base)) return BOOT_MAIN_STACK_TOP;
    vm_guard_pages_close(base, kGuardPage);
    return base + kMainStackTake;
}

uint32_t boot_main_stack_top() {
    return g_main_stack_top;
}

int boot_main(int argc, char** argv) {
    if (argc < 2) {
        // A program may be started with no arguments at all, not even its own name.
        std::printf("usage: %s <PPU ELF>\n", argc > 0 && argv[0] ? argv[0] : "qvra");
        return BOOT_EXIT_USAGE;
    }
    // The hooks identify the build before anything maps a game address; the library is not bound
    // yet, so no detour is made there.
    if (core_platform_slots.startup) core_platform_slots.startup(argc, argv);
    if (ppu_game_bind() != 0) return BOOT_EXIT_BIND;
    host_timer_resolution_1ms();
    sched_init_once();
    install_handlers();
    if (!reserve_guest_memory()) {
        std::printf("vm alloc failed\n");
        return BOOT_EXIT_LOAD;
    }
    uint32_t entry = ppu_load_elf(argv[1]);
    if (!entry) {
        std::printf("load failed\n");
        return BOOT_EXIT_LOAD;
    }
    boot_compute_vfs_root(argv[1], g_vfs_root, sizeof g_vfs_root);
    boot_vfs_root = g_vfs_root;
    std::printf("[boot] VFS root: %s\n", boot_vfs_root);
    // Room for a root of 1023 characters, the longest suffix of 19 and the terminator.
    char sfo[1100];
    boot_find_param_sfo(boot_vfs_root, sfo, sizeof sfo);
    if (core_libs_slots.init_from_paramsfo) core_libs_slots.init_from_paramsfo(sfo);

    boot_dbg("[boot-dbg] before ppu_recomp_register\n");
    ppu_recomp_register();
    boot_dbg("[boot-dbg] after ppu_recomp_register; before ps3_load_prx_modules\n");
    ps3_load_prx_modules();
    boot_dbg("[boot-dbg] after prx; before ppu_hle_init\n");
    ppu_hle_init();
    if (core_libs_slots.register_runtime_overrides) core_libs_slots.register_runtime_overrides();
    if (core_libs_slots.register_cellfs) core_libs_slots.register_cellfs();
    boot_dbg("[boot-dbg] before lv2_init_syscalls\n");
    // Called without a null test, so this slot must be filled, unlike the optional ones around it.
    kernel_slots.init_syscalls();
    // Both hooks wrap entries that must already exist. The platform's run second, so its stubs end
    // up outside the timing wrappers.
    if (core_pacing_slots.syscalls_filled) core_pacing_slots.syscalls_filled();
    if (core_platform_slots.syscalls_filled) core_platform_slots.syscalls_filled();
    diag_milestone_kv("load:functions", ppu_function_count());
    diag_milestone_kv("load:hle_registered", hle_registered_count());
    diag_milestone("boot:init_done");
    boot_dbg("[boot-dbg] after lv2_init_syscalls\n");

    // Set before the other threads start, so none of them finds it null.
    ppu_guest_call_hook = guest_call;
    // The process's floating-point set-up and its report happen here, before any other thread can
    // race the main thread to them.
    ppu_fpenv_thread_init("main");
    start_threads();
    diag_milestone("boot:entry");
    sampler_start();
    uint32_t stack_top = boot_choose_main_stack_top();
    g_main_stack_top = stack_top;
    std::printf("\n[boot] dispatching entry OPD 0x%08X (stack top 0x%08X)\n\n", entry, stack_top);
    std::fprintf(stderr, "[boot] MAIN guest thread tid=%lu\n", static_cast<unsigned long>(host_thread_id()));
    diag_note_main_guest_thread();
    int ran = ppu_run(entry, stack_top);
    std::printf("\n[boot] ppu_run returned %d (entry function unwound)\n", ran);
    int32_t code;
    // The value of ppu_run is only printed; the process's exit code is the one recorded by
    // boot_record_exit, if there is one.
    return boot_recorded_exit(&code) ? code : BOOT_EXIT_OK;
}
