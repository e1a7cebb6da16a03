/*
 * Reads the verbose setting on the first call and keeps that answer thereafter.
 */
#include "src/kernel/lv2_handler.h"

#include "host/process.h"
#include "src/core/process/env.h"

bool lv2_verbose() {
    static const bool on = [] {
        const char* v = env_get("PS3_VERBOSE");
        return v ? v[0] && v[0] != '0' : !host_stderr_is_terminal();
    }();
    return on;
}
