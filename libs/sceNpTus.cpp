/*
 * Serves title user storage calls from static tables of context flags, variables and data slots,
 * where each data slot owns a heap copy of its bytes. A call takes its arguments from guest
 * registers, checks any guest address, then copies between guest memory and the tables. Init must
 * come first, since the other entry points answer TUS_E_NOT_INIT until it has run. Contexts only
 * count who is attached: set, get and delete calls do not read the one in r3, so the slots are
 * shared by all of them.
 */
#include "libs/sceNpTus.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "src/core/memory/hle_store.h"

namespace {

constexpr uint32_t kOwnerBytes = 20;
constexpr const char* kOwner = "tidemill_user";

struct Variable {
    bool set;
    int64_t value;
    uint64_t version;
};

// The slot owns `copy`, so an occupied slot must go through release() before it is overwritten.
// While `set` is true, `copy` is not null, even for size 0.
struct DataSlot {
    bool set;
    uint8_t* copy;
    uint32_t size;
    uint32_t info_word;
    uint8_t info[TUS_INFO_BYTES];
};

bool g_tus_init = false;
bool g_tus_ctx[TUS_CONTEXTS];
Variable g_var[TUS_SLOTS];
DataSlot g_data[TUS_SLOTS];

// Works on empty slots too, as delete[] accepts null. Zeroing the rest also clears `set` and the
// info bytes.
void release(DataSlot& d) {
    delete[] d.copy;
    d = {};
}

void tus_clear_all() {
    for (bool& c : g_tus_ctx)
        c = false;
    for (Variable& v : g_var)
        v = {};
    for (DataSlot& d : g_data)
        release(d);
}

// Record layout: value at 0, version at 8, owner text from 16 to 35, a byte of 1 at 36 and zeros
// from 37 to 39. The caller must have checked all 40 bytes at `out`.
void write_variable(uint32_t out, const Variable& v) {
    hle_store_be64(out, static_cast<uint64_t>(v.value));
    hle_store_be64(out + 8, v.version);
    std::memset(vm_base + out + 16, 0, TUS_VARIABLE_SIZE - 16);
    text_copy(reinterpret_cast<char*>(vm_base + out + 16), kOwnerBytes, kOwner);
    vm_base[out + 16 + kOwnerBytes] = 1;
}

// Sets a slot's value, prints its line and writes the record when asked; the caller checked init.
uint64_t set_variable(uint32_t slot, int64_t value, uint32_t out) {
    std::printf("[sceNpTus] SetVariable(slot=%u, val=%lld)\n", slot, static_cast<long long>(value));
    if (slot >= TUS_SLOTS) return TUS_E_ARG;
    // Tested before the slot changes, so a bad address leaves value and version as they were; 0
    // means no record is wanted.
    if (out && !hle_record_ok(out, TUS_VARIABLE_SIZE)) return TUS_E_ARG;
    Variable& v = g_var[slot];
    v.set = true;
    v.value = value;
    // Clearing a slot zeroes its version, so the first write after that gives 1.
    v.version++;
    if (out) write_variable(out, v);
    return 0;
}

// Each listed slot, as big-endian words; the list's span is checked in 64 bits.
template <typename Clear> uint64_t delete_slots(uint32_t list, uint32_t count, Clear clear) {
    if (!g_tus_init) return TUS_E_NOT_INIT;
    // With 32-bit arithmetic a count of 0x40000000 would give a span of 0 and pass.
    if (!list || !vm_in_guest_space(list, 4ull * count)) return TUS_E_ARG;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t slot = vm_read32(list + 4 * i);
        // Slot numbers out of range are skipped and the rest still cleared. A slot listed twice is
        // simply cleared again.
        if (slot < TUS_SLOTS) clear(slot);
    }
    return 0;
}

} // namespace

void np_tus_reset() {
    tus_clear_all();
    g_tus_init = false;
}

uint64_t sceNpTusInit(HLE_ARGS) {
    std::printf("[sceNpTus] Init()\n");
    if (g_tus_init) return TUS_E_ALREADY_INIT;
    tus_clear_all();
    g_tus_init = true;
    return 0;
}

uint64_t sceNpTusTerm(HLE_ARGS) {
    std::printf("[sceNpTus] Term()\n");
    if (!g_tus_init) return TUS_E_NOT_INIT;
    // Only heap copies need freeing here. Contexts and variables stay in their tables, out of
    // reach until the next Init clears them.
    for (DataSlot& d : g_data)
        release(d);
    g_tus_init = false;
    return 0;
}

uint64_t sceNpTusCreateCtx(HLE_ARGS) {
    std::printf("[sceNpTus] CreateCtx()\n");
    if (!g_tus_init) return TUS_E_NOT_INIT;
    uint32_t out = hle_u32(r3);
    // Checked first, so a failing call does not use up a context.
    if (!hle_record_ok(out, 4)) return TUS_E_ARG;
    // The lowest free index wins: with 0 and 1 taken and 0 destroyed, the next context is 0 again.
    for (uint32_t i = 0; i < TUS_CONTEXTS; i++) {
        if (g_tus_ctx[i]) continue;
        g_tus_ctx[i] = true;
        hle_store_be32(out, i);
        return 0;
    }
    return TUS_E_NO_ROOM;
}

uint64_t sceNpTusDestroyCtx(HLE_ARGS) {
    uint32_t id = hle_u32(r3);
    std::printf("[sceNpTus] DestroyCtx(ctx=%u)\n", id);
    if (!g_tus_init) return TUS_E_NOT_INIT;
    if (id >= TUS_CONTEXTS || !g_tus_ctx[id]) return TUS_E_ARG;
    g_tus_ctx[id] = false;
    return 0;
}

uint64_t sceNpTusSetVariable(HLE_ARGS) {
    if (!g_tus_init) return TUS_E_NOT_INIT;
    return set_variable(hle_u32(r4), static_cast<int64_t>(r5), 0);
}

uint64_t sceNpTusTryAndSetVariable(HLE_ARGS) {
    if (!g_tus_init) return TUS_E_NOT_INIT;
    return set_variable(hle_u32(r4), static_cast<int64_t>(r6), hle_u32(r7));
}

uint64_t sceNpTusAddAndGetVariable(HLE_ARGS) {
    if (!g_tus_init) return TUS_E_NOT_INIT;
    uint32_t slot = hle_u32(r4);
    // An unset slot counts as 0, so adding 5 to it stores 5. A slot out of range also gives 0 here
    // and is then refused by set_variable.
    int64_t old = slot < TUS_SLOTS && g_var[slot].set ? g_var[slot].value : 0;
    // Wraps as the guest's own 64-bit add does.
    int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(old) + r5);
    return set_variable(slot, sum, hle_u32(r6));
}

uint64_t sceNpTusGetVariable(HLE_ARGS) {
    if (!g_tus_init) return TUS_E_NOT_INIT;
    uint32_t slot = hle_u32(r5), out = hle_u32(r6);
    if (slot >= TUS_SLOTS || !hle_record_ok(out, TUS_VARIABLE_SIZE)) return TUS_E_ARG;
    if (!g_var[slot].set) return TUS_E_NOT_WRITTEN;
    write_variable(out, g_var[slot]);
    return 0;
}

uint64_t sceNpTusDeleteMultiSlotVariable(HLE_ARGS) {
    return delete_slots(hle_u32(r4), hle_u32(r5), [](uint32_t slot) { g_var[slot] = {}; });
}

uint64_t sceNpTusSetData(HLE_ARGS) {
    uint32_t slot = hle_u32(r4), data = hle_u32(r5), size = hle_u32(r6), info = hle_u32(r7);
    std::printf("[sceNpTus] SetData(slot=%u, size=%u)\n", slot, size);
    if (!g_tus_init) return TUS_E_NOT_INIT;
    if (slot >= TUS_SLOTS || !data || !vm_in_guest_space(data, size)) return TUS_E_ARG;
    if (info && !vm_in_guest_space(info, 4ull + TUS_INFO_BYTES)) return TUS_E_ARG;
    // The new copy is made before the old one is released, so a failed allocation keeps the slot's
    // earlier data.
    uint8_t* copy = new (std::nothrow) uint8_t[size ? size : 1];
    if (!copy) return TUS_E_NO_ROOM;
    std::memcpy(copy, vm_base + data, size);
    DataSlot& d = g_data[slot];
    // This clears the old info as well, so a call without info leaves zeros there.
    release(d);
    d.set = true;
    d.copy = copy;
    d.size = size;
    if (info) {
        d.info_word = vm_read32(info);
        std::memcpy(d.info, vm_base + info + 4, TUS_INFO_BYTES);
    }
    return 0;
}

uint64_t sceNpTusGetData(HLE_ARGS) {
    if (!g_tus_init) return TUS_E_NOT_INIT;
    uint32_t slot = hle_u32(r5), buffer = hle_u32(r6), room = hle_u32(r7), size_out = hle_u32(r8),
             info_out = hle_u32(r9);
    if (slot >= TUS_SLOTS) return TUS_E_ARG;
    const DataSlot& d = g_data[slot];
    if (!d.set) return TUS_E_NOT_WRITTEN;
    // A short buffer gets a cut copy but the full size: room 100 for 300 stored bytes copies 100
    // and reports 300.
    uint32_t n = room < d.size ? room : d.size;
    // Each output may be 0 to skip it; those given are all checked before the first write.
    if ((buffer && !vm_in_guest_space(buffer, n)) || (size_out && !hle_record_ok(size_out, 4)) ||
        (info_out && !vm_in_guest_space(info_out, 4ull + TUS_INFO_BYTES)))
        return TUS_E_ARG;
    if (buffer) std::memcpy(vm_base + buffer, d.copy, n);
    if (size_out) hle_store_be32(size_out, d.size);
    if (info_out) {
        hle_store_be32(info_out, d.info_word);
        std::memcpy(vm_base + info_out + 4, d.info, TUS_INFO_BYTES);
    }
    return 0;
}

uint64_t sceNpTusDeleteMultiSlotData(HLE_ARGS) {
    return delete_slots(hle_u32(r4), hle_u32(r5), [](uint32_t slot) { release(g_data[slot]); });
}
