#pragma once
// What the boot asks of the system libraries above it: the title's parameters and the libraries'
// own handlers. The system libraries define `core_libs_slots`; the boot calls through it and never
// names a library file. A null slot does nothing: no title parameters are read, no handler is
// registered.
struct CoreLibsSlots {
    // Reads the title's parameters from the PARAM.SFO at `host_path`.
    void (*init_from_paramsfo)(const char* host_path);
    // Boot steps after the generated table: the runtime's own context handlers, then the file
    // system's.
    void (*register_runtime_overrides)();
    void (*register_cellfs)();
};
extern const CoreLibsSlots core_libs_slots;
