#pragma once
// The SPU calls the title makes: its SPU words, image import and close through the system library,
// group and thread set-up, join and local-store reads.
#include <cstring>

#include "title/game/system.h"
#include "title/mix_reference.h"
#include "title/title_layout.h"

namespace title {

constexpr uint32_t kSpuEventSource = 0x53505501;  // low word of an SPU program's event source
constexpr uint64_t kSpuEventWaitUs = 5000000;
constexpr uint32_t kSpuGroupPriority = 100;
constexpr uint32_t kSpuThreadsExited = 2;  // the join's cause when every thread exited

inline uint32_t spu_word_address(SpuWord w) { return kGameState + 4 * (uint32_t{GW_SPU} + w); }
inline uint32_t spu_word(SpuWord w) { return vm_read32(spu_word_address(w)); }
inline void set_spu_word(SpuWord w, uint32_t v) { vm_write32(spu_word_address(w), v); }

// Type 0 makes a kernel image, type 1 an image described in guest memory.
inline uint32_t import_image(PpuContext* ctx, uint32_t descriptor, uint32_t elf, uint32_t type) {
    return kernel_result(library_call(ctx, nid_of("sys_spu_image_import"), {descriptor, elf, type}));
}
inline uint32_t close_image(PpuContext* ctx, uint32_t descriptor) {
    return kernel_result(library_call(ctx, nid_of("sys_spu_image_close"), {descriptor}));
}

// `size` bytes of a thread's local store, as a number.
inline uint64_t read_ls(PpuContext* ctx, uint32_t tid, uint32_t address, uint32_t size) {
    uint32_t out = spu_word_address(SW_READ);
    if (kernel_result(system_call(ctx, SC_SPU_THREAD_READ_LS, {tid, address, out, size})) != 0) return ~0ull;
    return vm_read64(out);
}

inline uint32_t spu_name(const char* name) {
    uint32_t at = spu_word_address(SW_NAME);
    write_guest_bytes(at, name, static_cast<uint32_t>(std::strlen(name)) + 1);
    return at;
}

// A type-0 group of `threads`; answers its id, 0 when refused.
inline uint32_t create_group(PpuContext* ctx, SpuWord id_word, uint32_t threads, uint32_t priority, const char* name) {
    uint32_t attr = spu_word_address(SW_GROUP_ATTR), name_at = spu_name(name);
    vm_write32(attr, static_cast<uint32_t>(std::strlen(name)) + 1);
    vm_write32(attr + 4, name_at);
    vm_write32(attr + 8, 0);
    set_spu_word(id_word, 0);
    system_call(ctx, SC_SPU_GROUP_CREATE, {spu_word_address(id_word), threads, priority, attr});
    return spu_word(id_word);
}

// Thread `index` of a group from an image, with r3 and r4 (0 unless given); its id goes to `id_word`.
inline bool init_thread(PpuContext* ctx, SpuWord id_word, uint32_t group, uint32_t index, uint32_t image,
                        uint64_t r3 = 0, uint64_t r4 = 0) {
    uint32_t attr = spu_word_address(SW_THREAD_ATTR), args = spu_word_address(SW_ARGS);
    vm_write32(attr, spu_name("voice"));
    vm_write32(attr + 4, 6);
    vm_write32(attr + 8, 0);
    for (uint32_t k = 0; k < 4; k++) vm_write64(args + 8 * k, 0);
    vm_write64(args, r3);
    vm_write64(args + 8, r4);
    return kernel_result(system_call(ctx, SC_SPU_THREAD_INITIALIZE,
                                     {spu_word_address(id_word), group, index, image, attr, args})) == 0;
}

// Joins a group; true when the run ended with `cause` and `status`.
inline bool join_group(PpuContext* ctx, uint32_t group, uint32_t cause, uint32_t status) {
    uint32_t cause_at = spu_word_address(SW_CAUSE), status_at = spu_word_address(SW_STATUS);
    return kernel_result(system_call(ctx, SC_SPU_GROUP_JOIN, {group, cause_at, status_at})) == 0 &&
           vm_read32(cause_at) == cause && vm_read32(status_at) == status;
}

// SPU n's ring slot for a frame's mix.
inline uint32_t mix_ring_slot(int n, uint32_t frame) {
    return kSpuOutRings + 0x1000 * n + kMixVoiceBytes * (frame % kSpuRingSlots);
}

// A frame block's DMA list of the voices from `voices`, with the one stall-and-notify element.
inline void lay_out_voice_list(uint32_t block, uint32_t voices) {
    for (int v = 0; v < kMixVoiceCount; v++) {
        uint32_t element = block + kBlockList + 8 * v;
        vm_write32(element, (v == kStallVoice ? kListStall : 0) | kMixVoiceBytes);
        vm_write32(element + 4, voices + kMixVoiceBytes * v);
    }
}

// A frame's voices from `voices`, two samples a store.
inline void lay_out_voices(uint32_t voices, uint32_t frame) {
    for (int v = 0; v < kMixVoiceCount; v++)
        for (uint32_t i = 0; i < kMixLength; i += 2) {
            uint32_t first = mix_first_sample_of(frame) + i;
            uint32_t pair = uint32_t{static_cast<uint16_t>(mixer_sample(v, first))} << 16 |
                            static_cast<uint16_t>(mixer_sample(v, first + 1));
            vm_write32(voices + kMixVoiceBytes * v + 2 * i, pair);
        }
}

} // namespace title
