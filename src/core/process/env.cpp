/*
 * Reads environment variables and turns their text into numbers, folders or yes/no answers. The
 * readers go through env_get, and EnvSwitch::on judges the text with env_rule_holds, then keeps
 * the answer in its atomic, so a later change of the variable goes unseen.
 */
#include "src/core/process/env.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "host/process.h"

const char* env_get(const char* name) {
    return host_getenv(name);
}

const char* env_folder(const char* name) {
    const char* v = env_get(name);
    // Unset (null) and non-empty values both leave here; only a set but empty one goes on.
    if (!v || *v) return v;
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> hold(lock);
    if (said.insert(name).second)
        std::fprintf(stderr, "[fs] %s is set but empty: its default folder is used\n", name);
    return nullptr;
}

int env_int(const char* name, int unset) {
    const char* v = env_get(name);
    // Text that is not a number gives 0, not `unset`.
    return v ? std::atoi(v) : unset;
}

bool env_rule_holds(const char* v, EnvRule rule) {
    switch (rule) {
    case ENV_SET:
        return v != nullptr;
    case ENV_NOT_0:
        return !v || v[0] != '0';
    case ENV_SET_NOT_0:
        return v && v[0] && v[0] != '0';
    case ENV_SET_NONEMPTY:
        return v && v[0];
    case ENV_FIRST_1:
        return v && v[0] == '1';
    }
    return false;
}

bool env_is_switch_word(const char* v) {
    static const char* const kWords[] = {"1", "on", "yes", "true"};
    if (!v) return false;
    for (const char* w : kWords) {
        size_t i = 0;
        while (w[i] && std::tolower(static_cast<unsigned char>(v[i])) == w[i])
            i++;
        // Both must end together: "ON" matches "on", but "one" does not.
        if (!w[i] && !v[i]) return true;
    }
    return false;
}

bool EnvSwitch::on() {
    int s = state.load(std::memory_order_relaxed);
    if (s < 0) {
        s = env_rule_holds(env_get(name), rule) ? 1 : 0;
        state.exchange(s);
    }
    return s == 1;
}
