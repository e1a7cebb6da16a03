// The emulated program's reports over guest words the input chooses: the pointers to its memory,
// its packet ring and its event table, the ring position and the table size come from the input,
// so that they point anywhere in the 4 GB space, on closed pages among them. The report must
// read only through the checked reads and keep within its lines. The input's first line is also
// a count switch's value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_guest.h"
#include "fuzz/fuzz_require.h"
#include "host/process.h"
#include "live_draw/emulated_program.h"
#include "src/platform/guest_diag.h"

namespace {

constexpr uint32_t kVramEa = 0x2F000000;
constexpr uint32_t kClosedPage = 0x30000000;
// The words the report follows as pointers or counts, in the order the input fills them.
constexpr uint32_t kWords[] = {0x1BC35C, 0x1BC3E4, 0x1BC418, 0x76C188, 0x1BC500};

void* resolve(void*, int32_t, uint32_t, uint32_t) {
    return vm_base + kVramEa;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = [] {
        fuzz_guest_memory();
        host_vm_protect(vm_base + kClosedPage, 0x1000, HOST_PROT_NONE);
        return std::fopen("/dev/null", "w");
    }();
    std::string in(reinterpret_cast<const char*>(data), size);
    host_setenv("PS1_VRAM_READY", in.substr(0, in.find('\n')).c_str());
    LdEmuSettings s = ld_emu_settings_read(sink);
    s.on = s.events = s.gp0hist = s.ringdump = true;
    s.fbdump = nullptr;
    for (size_t i = 0; i < sizeof kWords / sizeof kWords[0]; i++) {
        uint32_t v = 0;
        if (size >= 4 * (i + 1)) std::memcpy(&v, data + 4 * i, 4);
        game_poke32(kWords[i], v);
    }
    // The event table's fields and handles, at whatever the input made the program's memory.
    uint32_t ram = game_peek32(kWords[0]);
    if (size >= 28 && game_peek_ok(ram + 288, 8)) std::memcpy(vm_base + ram + 288, data + 20, 8);
    LdEmuState state{};
    state.reports = 2; // the event blocks come from the third report
    ld_emu_report(s, &state, resolve, nullptr, sink);
    require(state.reports == 3 && state.events_done);
    return 0;
}
