#pragma once
// cellSync2's shared record handling: the `initialised` word, tags and waits with a deadline.
#include <chrono>
#include <cstdint>
#include <cstring>

#include "libs/cellSync2.h"
#include "libs/sync_guest.h"
#include "src/core/memory/vm.h"

inline uint32_t sync2_word(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, vm_base + at, 4);
    return v;
}
inline void sync2_put(uint32_t at, uint32_t v) {
    std::memcpy(vm_base + at, &v, 4);
}

// The entry that the record at `at` names: SYNC2_ENULL for a null record or no guest memory,
// SYNC2_ENOTINIT when the record was never initialised or its tag names nothing.
template <typename Table, typename Entry>
uint32_t sync2_find(Table& table, uint32_t at, uint32_t bytes, uint32_t tag_at, Entry** out) {
    if (!at || !vm_base || !vm_in_guest_space(at, bytes)) return SYNC2_ENULL;
    if (!sync2_word(at)) return SYNC2_ENOTINIT;
    *out = table.find(at, sync2_word(at + tag_at));
    return *out ? 0 : SYNC2_ENOTINIT;
}

// Binds the record at `at` (cleared, then `initialised` and the tag set). Null when full.
template <typename Table> auto sync2_bind(Table& table, uint32_t at, uint32_t bytes, uint32_t tag_at) {
    uint32_t tag;
    auto* e = table.bind(at, &tag);
    if (!e) {
        sync_table_full("cellSync2", at, SYNC2_OBJECTS);
        return e;
    }
    std::memset(vm_base + at, 0, bytes);
    sync2_put(at, 1);
    sync2_put(at + tag_at, tag);
    return e;
}

// A wait's deadline: `limited` false for no limit.
struct Sync2Deadline {
    bool limited;
    std::chrono::steady_clock::time_point at;
};
// `zero_means_forever`: the convention of the waits; the mutex's no-limit value is all ones.
Sync2Deadline sync2_deadline(uint64_t us, bool zero_means_forever);
