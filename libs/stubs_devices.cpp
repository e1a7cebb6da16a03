// The stub libraries of devices the PC does not offer the game: USB drivers and voice chat.
#include <cstdio>
#include <cstring>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/stub_libs.h"
#include "src/core/memory/vm.h"

namespace {

StubLibrary g_usbd{"cellUsbd", STUB_USBD};
// The first g_driver_count entries are live, in order of registration; what lies behind them is
// stale.
uint32_t g_drivers[STUB_USBD_DRIVERS];
uint32_t g_driver_count = 0;

StubLibrary g_voice{"cellVoice", STUB_VOICE};
// `param` holds the guest's bytes as given at creation, uninterpreted, for cellVoiceGetPortInfo to
// hand back.
struct VoicePort {
    bool in_use;
    uint8_t param[STUB_VOICE_PARAM_BYTES];
};
VoicePort g_ports[STUB_VOICE_PORTS];

constexpr size_t kNameRoom = 64;

// Null for an id out of range as well as for a free port. The range test must come first, as the
// id is the array index.
VoicePort* port_of(uint64_t r) {
    uint32_t id = hle_u32(r);
    return id < STUB_VOICE_PORTS && g_ports[id].in_use ? &g_ports[id] : nullptr;
}

// The driver's name for the log: the text at the big-endian address in its record's first word.
void driver_name(uint32_t record, char* out) {
    if (!record || !vm_in_guest_space(record, 4)) {
        std::snprintf(out, kNameRoom, "null");
        return;
    }
    uint32_t at = vm_read32(record);
    if (!at) {
        std::snprintf(out, kNameRoom, "?");
        return;
    }
    guest_read_text(at, out, kNameRoom);
}

// Port functions that need Init and a live port, and do nothing more.
uint64_t voice_port_call(uint64_t port) {
    // Init is tested first, so a bad port before Init gives the not-initialised code.
    if (uint32_t e = stub_needs_init(g_voice)) return e;
    return port_of(port) ? 0 : STUB_VOICE_BAD_PORT;
}

} // namespace

uint64_t cellUsbdInit(HLE_ARGS) {
    uint32_t e = stub_init(g_usbd, "Init()");
    // Only an Init that succeeds empties the list. End leaves the entries in place, and a repeated
    // Init without End keeps them.
    if (!e) g_driver_count = 0;
    return e;
}
uint64_t cellUsbdEnd(HLE_ARGS) {
    return stub_end(g_usbd, "End()");
}
uint64_t cellUsbdRegisterLdd(HLE_ARGS) {
    uint32_t record = hle_u32(r3);
    char name[kNameRoom];
    // The name is read before the init check so that refused calls are logged too, which is why
    // driver_name has to cope with a null record.
    driver_name(record, name);
    std::printf("[cellUsbd] RegisterLdd(%s)\n", name);
    if (uint32_t e = stub_needs_init(g_usbd)) return e;
    // A null record and a full list share one code; the ninth driver is refused.
    if (!record || g_driver_count == STUB_USBD_DRIVERS) return STUB_USBD.null;
    // Only the record's guest address is kept, and a record registered twice takes two entries.
    g_drivers[g_driver_count++] = record;
    return 0;
}
uint64_t cellUsbdUnregisterLdd(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_usbd)) return e;
    for (uint32_t i = 0; i < g_driver_count; i++) {
        if (g_drivers[i] != hle_u32(r3)) continue;
        // Closes the gap and keeps the order: removing index 1 of 4 moves 2 entries down. Only the
        // first match goes, and an unknown record still answers 0.
        std::memmove(g_drivers + i, g_drivers + i + 1, (g_driver_count - i - 1) * sizeof g_drivers[0]);
        g_driver_count--;
        break;
    }
    return 0;
}
uint64_t cellUsbdGetDeviceList(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_usbd)) return e;
    // A count of 0, so the game finds no devices.
    return stub_store(g_usbd, hle_u32(r5), 0);
}
uint64_t cellUsbdOpenPipe(HLE_ARGS) {
    return STUB_USBD_PIPE_OPEN;
}
uint64_t cellUsbdClosePipe(HLE_ARGS) {
    return STUB_USBD_PIPE;
}
uint64_t cellUsbdBulkTransfer(HLE_ARGS) {
    return STUB_USBD_PIPE;
}
uint64_t cellUsbdControlTransfer(HLE_ARGS) {
    return STUB_USBD_PIPE;
}

// The count returned can exceed what was written: with 5 drivers and room for 3, three are stored
// and the answer is 5.
uint32_t stub_usbd_drivers(uint32_t* out, uint32_t room) {
    for (uint32_t i = 0; i < g_driver_count && i < room; i++)
        out[i] = g_drivers[i];
    return g_driver_count;
}

uint64_t cellVoiceInit(HLE_ARGS) {
    uint32_t e = stub_init(g_voice, "Init()");
    // As with the drivers, ports are cleared by a successful Init and not by End.
    if (!e) std::memset(g_ports, 0, sizeof g_ports);
    return e;
}
uint64_t cellVoiceEnd(HLE_ARGS) {
    return stub_end(g_voice, "End()");
}
uint64_t cellVoiceCreatePort(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_voice)) return e;
    uint32_t param = hle_u32(r3), id_out = hle_u32(r4);
    // Both addresses are checked before a port is taken, so a failing call leaves no port in use.
    if (!hle_record_ok(param, STUB_VOICE_PARAM_BYTES) || !hle_record_ok(id_out, 4)) return STUB_VOICE.null;
    for (uint32_t id = 0; id < STUB_VOICE_PORTS; id++) {
        if (g_ports[id].in_use) continue;
        g_ports[id].in_use = true;
        std::memcpy(g_ports[id].param, vm_base + param, STUB_VOICE_PARAM_BYTES);
        // Ids are array indexes, and the first is 0. The store cannot fail here, as `id_out` was
        // checked above.
        return stub_store(g_voice, id_out, id);
    }
    return STUB_VOICE_NO_PORT;
}
uint64_t cellVoiceDeletePort(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_voice)) return e;
    VoicePort* p = port_of(r3);
    if (!p) return STUB_VOICE_BAD_PORT;
    // The parameters stay behind but cannot be reached, and the next creation overwrites them.
    p->in_use = false;
    return 0;
}
uint64_t cellVoiceConnectIPortToOPort(HLE_ARGS) {
    return stub_needs_init(g_voice);
}
uint64_t cellVoiceDisconnectIPortFromOPort(HLE_ARGS) {
    return stub_needs_init(g_voice);
}
uint64_t cellVoiceSetNotifyEventType(HLE_ARGS) {
    return stub_needs_init(g_voice);
}
uint64_t cellVoiceSetCallback(HLE_ARGS) {
    return stub_needs_init(g_voice);
}
uint64_t cellVoiceStart(HLE_ARGS) {
    std::printf("[cellVoice] Start()\n");
    return stub_needs_init(g_voice);
}
uint64_t cellVoiceStop(HLE_ARGS) {
    std::printf("[cellVoice] Stop()\n");
    return stub_needs_init(g_voice);
}
uint64_t cellVoiceSetMuteFlag(HLE_ARGS) {
    return voice_port_call(r3);
}
uint64_t cellVoiceSetVolume(HLE_ARGS) {
    return voice_port_call(r3);
}
uint64_t cellVoiceGetPortInfo(HLE_ARGS) {
    if (uint32_t e = voice_port_call(r3)) return e;
    uint32_t out = hle_u32(r4);
    if (!hle_record_ok(out, STUB_VOICE_PARAM_BYTES)) return STUB_VOICE.null;
    // port_of cannot return null here, since voice_port_call has just accepted the same port.
    std::memcpy(vm_base + out, port_of(r3)->param, STUB_VOICE_PARAM_BYTES);
    return 0;
}
uint64_t cellVoiceWriteToIPort(HLE_ARGS) {
    if (uint32_t e = voice_port_call(r3)) return e;
    // Address 0 in r5 is allowed and skips the store; otherwise 0 is stored there. No audio data
    // is read.
    return hle_u32(r5) ? stub_store(g_voice, hle_u32(r5), 0) : 0;
}
uint64_t cellVoiceReadFromOPort(HLE_ARGS) {
    if (uint32_t e = voice_port_call(r3)) return e;
    // The same answer as for writing: 0 at r5 when given, and the other registers are left unread.
    return hle_u32(r5) ? stub_store(g_voice, hle_u32(r5), 0) : 0;
}
