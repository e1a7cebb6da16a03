/*
 * Keeps the shared Init/End state of the stub libraries: callers pass their own StubLibrary, whose
 * flag gates later calls and whose codes become the error answers.
 */
#include "libs/stub_libs.h"

#include <cstdio>

#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

uint32_t stub_init(StubLibrary& lib, const char* line) {
    std::printf("[%s] %s\n", lib.tag, line);
    if (lib.initialised) return lib.codes.already;
    lib.initialised = true;
    return 0;
}

// Ending a library that was not initialised also answers 0.
uint32_t stub_end(StubLibrary& lib, const char* line) {
    std::printf("[%s] %s\n", lib.tag, line);
    lib.initialised = false;
    return 0;
}

uint32_t stub_needs_init(const StubLibrary& lib) {
    return lib.initialised ? 0 : lib.codes.not_init;
}

uint32_t stub_store(const StubLibrary& lib, uint32_t out, uint32_t value) {
    if (!hle_record_ok(out, 4)) return lib.codes.null;
    hle_store_be32(out, value);
    return 0;
}
