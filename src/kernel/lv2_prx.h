#pragma once
// PRX modules: the kernel's module table, the PRX system calls and the export registry through
// which a started lifted module's exports replace the runtime's library functions.
#include <atomic>
#include <cstdint>

#include "src/core/calls/game_library.h"
#include "src/core/hle/hle_prx.h"

struct PrxExportPair {
    uint32_t nid;
    uint32_t offset;  // from the module's guest base
};

// A module whose code was translated ahead of time and compiled into the program.
struct PrxLiftedModule {
    const char* file_name;  // matched with the last component of a load's path
    uint32_t guest_base;
    const uint8_t* image;
    uint32_t image_size;
    const PpuLiftedFunction* functions;
    uint64_t function_count;
    const PrxExportPair* exports;
    uint32_t export_count;
    uint32_t start_entry;  // guest descriptor addresses, 0: none
    uint32_t stop_entry;
    const char* module_name;
};

// The lifted modules, searched in order. This program has none; tests install records of their own.
struct PrxLiftedList {
    const PrxLiftedModule* const* modules;
    uint32_t count;
};
extern PrxLiftedList prx_lifted_modules;

constexpr int PRX_MODULE_SLOTS = 64;
constexpr int PRX_EXPORT_CAPACITY = 2048;
constexpr uint32_t PRX_MODULE_ID_BASE = 0x23000000;
constexpr const char* PRX_SYSTEM_FOLDER = "/dev_flash/sys/external/";
constexpr const char* PRX_LIBLV2 = "liblv2.sprx";

enum PrxModuleState : int32_t {
    PRX_LOADED = 0,
    PRX_START_REQUESTED = 1,
    PRX_STARTED = 2,
    PRX_STOP_REQUESTED = 3,
    PRX_STOPPED = 4,
};

// CELL codes of the PRX calls beyond the kernel's common ones.
constexpr uint32_t PRX_ERROR_ALREADY = 0x80011001;
constexpr uint32_t PRX_ERROR_UNKNOWN_MODULE = 0x8001112E;
constexpr uint32_t PRX_ERROR_NOT_STARTED = 0x80011134;
constexpr uint32_t PRX_ERROR_STOPPED = 0x80011135;
constexpr uint32_t PRX_ERROR_STOP_REFUSED = 0x80011136;
constexpr uint32_t PRX_ERROR_NOT_REMOVABLE = 0x80011138;
constexpr uint32_t PRX_ERROR_STOPPING = 0x8001113F;
constexpr uint32_t PRX_ERROR_REGISTER_FLAGS = 0x80011910;

uint32_t lv2_prx_export_count();

// The bodies of the load calls: a module id or a CELL code (sign-extended).
int64_t lv2_prx_load_module(uint32_t path, uint64_t flags);
int64_t lv2_prx_load_module_list(int32_t count, uint32_t paths, uint64_t flags, uint32_t ids);
const PrxLiftedModule* lv2_prx_find_lifted(const char* file_name);
void lv2_prx_copy_module(const PrxLiftedModule* m, void (*insert)(uint32_t, PpuHostFunction));
void lv2_prx_register_exports(const PrxLiftedModule* m);
void lv2_prx_unregister_exports(const PrxLiftedModule* m);
// The state of a loaded module; -1 when no used slot has the id.
int32_t lv2_prx_module_state(uint32_t id);
// Empties the module table and the export registry (the registrar; tests).
void lv2_prx_reset();
