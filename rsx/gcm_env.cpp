/*
 * Parses numeric settings with strtoll; text that is no number gives 0.
 */
#include "rsx/gcm_env.h"

#include <cstdlib>

#include "src/core/env.h"

int64_t gcm_env_number(const char* name, int64_t fallback, int base) {
    const char* v = env_get(name);
    return v && v[0] ? std::strtoll(v, nullptr, base) : fallback;
}
