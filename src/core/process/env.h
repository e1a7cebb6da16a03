#pragma once
// Environment switches: each read once, on first use, and cached for the process.
#include <atomic>
#include <cstdint>

enum EnvRule {
    ENV_SET,          // on when the variable is set at all
    ENV_NOT_0,        // on unless its first character is '0' (unset counts as on)
    ENV_SET_NOT_0,    // on when set, not empty and its first character is not '0'
    ENV_SET_NONEMPTY, // on when set and not empty
    ENV_FIRST_1,      // on when its first character is '1'
};

// A cached switch: -1 until read, then 0 or 1. Two threads racing compute the same answer.
struct EnvSwitch {
    const char* name;
    EnvRule rule;
    std::atomic<int> state{-1};
    bool on();
};

bool env_rule_holds(const char* value, EnvRule rule);
const char* env_get(const char* name);
// A value that only switches something on ("1", "on", "yes", "true", any case): for switches whose
// value may also be a file name, these mean the switch's default output, not a file of that name.
bool env_is_switch_word(const char* value);
// A folder setting: its value, or null when it is unset or empty. An empty value would name the
// host's top folder; it is said once per variable on standard error and counts as unset.
const char* env_folder(const char* name);
// A number switch: its value as atoi reads it, `unset` when the variable is not set.
int env_int(const char* name, int unset = 0);

// Settings that `Read` takes from the environment on first use, for hot paths: afterwards the
// static's guard, one load and a branch. Threads racing on the first use all get the one value read.
template <typename T, T (*Read)()> inline const T& env_cached() {
    static const T value = Read();
    return value;
}
