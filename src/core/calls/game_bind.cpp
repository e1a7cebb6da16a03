// Binding the translated game library: find it beside the program, check that this processor runs
// the instruction level it was built for, and take its tables.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "host/module.h"
#include "host/process.h"
#include "src/core/calls/game_library.h"
#include "src/core/process/boot.h"
#include "src/core/process/cpu_features.h"

// Loads the translated game library from the program's own folder and fills `ppu_game`, through
// which other code reaches its function table and tail-call slot. The library's build level is
// compared with the processor before its init function is called, and a mismatch ends the process
// instead of returning an error. After binding, guest calls use the two functions at the end: one
// caches the calling thread's slot, the other runs whatever was parked there.
PpuGameLibrary ppu_game;

namespace {

// Exclusive limit on the program path. The buffer in `ppu_game_bind` is 64 bytes larger, so a
// folder of 32703 characters, a 63-character file name and the terminator take 32767 of its 32768
// bytes.
constexpr size_t kPathMax = 32704;

bool has_bits(uint32_t reg, std::initializer_list<int> bits) {
    for (int b : bits)
        if (!(reg & (1u << b))) return false;
    return true;
}

bool level3_ok() {
    // The highest basic leaf is checked first, because a processor may answer a leaf beyond it
    // with another leaf's data, and the bits tested below would then mean nothing.
    if (host_cpuid(0).a < 7) return false;
    uint32_t ecx1 = host_cpuid(1).c;
    if (!has_bits(ecx1, {12, 22, 28, 29})) return false;
    if (!has_bits(host_cpuid(7, 0).b, {3, 5, 8})) return false;
    if (host_cpuid(0x80000000).a < 0x80000001) return false;
    // Processor bits alone are not enough: unless the system saves the AVX registers on a thread
    // switch, their contents would be lost.
    return has_bits(host_cpuid(0x80000001).c, {5}) && cpu_os_saves_avx(ecx1);
}

bool avx_ok() {
    if (host_cpuid(0).a < 1) return false;
    uint32_t ecx1 = host_cpuid(1).c;
    return has_bits(ecx1, {0, 9, 19, 20, 23, 26, 27, 28}) && cpu_os_saves_avx(ecx1);
}

[[noreturn]] void march_fatal(const char* text) {
    boot_cpu_fatal(host_message_box_warning, "QVRA Online - build the game again", text);
}

void check_march(const char* path, const char* march) {
    // The variable can only make a check fail, never pass. "noavx2" fails a v3 build but not an
    // avx one, which needs exactly "noavx".
    const char* test = host_getenv("QVRA_TEST_CPU");
    if (std::strstr(march, "v3") || std::strstr(march, "v4")) {
        if (!level3_ok() || (test && std::strstr(test, "noavx2"))) {
            std::fprintf(stderr,
                         "[game-dll] FATAL (exit code 14): %s was built for -march=%s (AVX2, FMA, BMI2, MOVBE); "
                         "this processor does not have them -- build the game again on this PC\n",
                         path, march);
            march_fatal("This game build was made on a PC whose processor has AVX2. This PC's processor does not "
                        "have it, so the build cannot run here.\n\nOpen the launcher and press BUILD GAME: it "
                        "builds the game again for this PC (your saves are kept).");
        }
    } else if (std::strcmp(march, "avx") == 0) {
        if (!avx_ok() || (test && std::strcmp(test, "noavx") == 0)) {
            std::fprintf(stderr,
                         "[game-dll] FATAL (exit code 14): %s was built for -march=avx (AVX, SSE4.2, POPCNT); this "
                         "processor or Windows does not support it -- build the game again on this PC\n",
                         path);
            march_fatal("This game build needs AVX instructions and Windows support for them. This PC cannot run "
                        "it.\n\nOpen the launcher and press BUILD GAME to build for this PC (your saves are kept).");
        }
    }
    std::fprintf(stderr, "[game-dll] built for -march=%s\n", march);
}

// Full path of the game library beside this program; false when the program's own path is unknown.
bool library_path(char* out, size_t out_len) {
    const char* self = host_program_path();
    size_t n = std::strlen(self);
    if (n == 0 || n >= kPathMax) {
        std::fprintf(stderr, "[game-dll] cannot find this program's folder (error 0)\n");
        return false;
    }
    // Ends up just past the last separator of either kind: for C:\games\run.exe the first 9
    // characters are kept. Without a separator the prefix is empty and the bare file name remains.
    const char* cut = self;
    for (const char* p = self; *p; p++)
        if (*p == '/' || *p == '\\') cut = p + 1;
    char file[64];
    std::snprintf(out, out_len, "%.*s%s", static_cast<int>(cut - self), self,
                  host_module_file_name("qvra_game", file, sizeof file));
    return true;
}

HostModule* load_library(const char* path) {
    HostModuleError error{};
    HostModule* module = host_module_load(path, &error);
    if (module) return module;
    // Stays empty for other error kinds, whose own text gets a second line below.
    char suffix[128] = "";
    if (error.kind == HOST_MODULE_MISSING)
        std::snprintf(suffix, sizeof suffix, ": file missing -- build the game again, or check the antivirus quarantine");
    else if (error.kind == HOST_MODULE_BAD_FORMAT)
        std::snprintf(suffix, sizeof suffix, ": not a 64-bit %s", HOST_MODULE_KIND_NAME);
    std::fprintf(stderr, "[game-dll] cannot load %s (error %lu%s)\n", path, error.code, suffix);
    if (error.kind == HOST_MODULE_OTHER && error.text[0]) std::fprintf(stderr, "[game-dll]   %s\n", error.text);
    return nullptr;
}

} // namespace

int ppu_game_bind() {
    static char path[kPathMax + 64];
    if (!library_path(path, sizeof path)) return -1;
    HostModule* module = load_library(path);
    if (!module) return -1;
    if (auto march = static_cast<const char*>(host_module_symbol(module, "qvra_game_march"))) check_march(path, march);
    void* table = host_module_symbol(module, "function_table");
    void* count = host_module_symbol(module, "function_table_count");
    void* slot = host_module_symbol(module, "ppu_game_tramp_slot");
    void* init = host_module_symbol(module, "ppu_game_init");
    // Tested together so that the message shows which exports are null. `ppu_game` is still
    // unchanged on this return.
    if (!table || !count || !slot || !init) {
        std::fprintf(stderr, "[game-dll] %s lacks an export (table %p count %p slot %p init %p)\n", path, table,
                     count, slot, init);
        return -1;
    }
    ppu_game.table = static_cast<const PpuLiftedFunction*>(table);
    // This export is the address of a variable, so it is read through once, while `function_table`
    // is itself the array.
    ppu_game.count = *static_cast<const uint64_t*>(count);
    ppu_game.tramp_slot = reinterpret_cast<PpuHostFunction* (*)()>(slot);
    ppu_game.module = module;
    ppu_game.fpr =
        reinterpret_cast<double (*)(const PpuContext*, uint32_t)>(host_module_symbol(module, "ppu_game_fpr"));
    // Called last, so that code reached from it already finds `ppu_game` filled.
    reinterpret_cast<void (*)()>(init)();
    std::fprintf(stderr, "[game-dll] %s: %llu lifted functions\n", path,
                 static_cast<unsigned long long>(ppu_game.count));
    return 0;
}

void ppu_run_tail_calls(PpuContext* ctx, PpuHostFunction* slot, bool restore_toc, uint64_t toc) {
    // The slot is emptied before the call because the function may park a successor in it. If A
    // parks B, A runs, B is found on the next round, and the loop ends once B parks nothing.
    while (PpuHostFunction next = *slot) {
        *slot = nullptr;
        // Repeated each round, since the previous function may have left another value in r2.
        if (restore_toc) ctx->gpr[2] = toc;
        next(ctx);
    }
}

PpuHostFunction* ppu_tail_slot_ask(ThreadRuntimeState& ts) {
    PpuHostFunction* (*source)() = ppu_game.tramp_slot;
    ts.tail_slot = source();
    // Remembering who answered lets `ppu_tail_slot` notice a new binding and ask again.
    ts.tail_slot_source = source;
    return ts.tail_slot;
}
