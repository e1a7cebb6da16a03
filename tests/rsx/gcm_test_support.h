#pragma once
// The command front as a test finds it: a fresh library with an IO area, a FIFO written by hand at
// IO offsets, and a renderer table that records what the method processor hands it.
#include <cstdio>
#include <string>
#include <vector>

#include "rsx/fifo_walker.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "test_support.h"

constexpr uint32_t MB = 0x100000;
constexpr uint32_t TEST_IO_AREA = 0x30000000;  // guest address of IO offset 0
constexpr uint32_t TEST_IO_SIZE = 0x200000;
constexpr uint32_t TEST_DISPLAY = 0x100000;   // local offset of the display buffer drawn to
constexpr uint32_t TEST_IN_MAIN = 0x80000000; // location bit of an array offset: main memory
constexpr uint32_t TEST_CONTEXT = 0x0F700000;  // a context record, so that the walker runs

// Terminate and Init again, with the process-long words (auto-map offset, local marks) back at
// their load values too.
inline void gcm_test_fresh(uint32_t io_address = TEST_IO_AREA, uint32_t io_size = TEST_IO_SIZE) {
    test_guest_memory();
    cellGcmTerminate();
    gcm_state.next_auto_io.set(0);
    for (auto& mark : gcm_state.local_marks) mark.set(0);
    ASSERT_EQ(cellGcmInit(GCM_MIN_COMMAND_SIZE, io_size, io_address), GCM_OK);
}

inline uint32_t guest_word(uint32_t address) { return vm_load_raw<uint32_t>(address); }
inline uint32_t inject_word(uint32_t offset) { return guest_word(gcm_inject(offset)); }

// Both page tables and the used slots, to show that a refusal changed nothing.
struct GcmMappingSnapshot {
    std::vector<uint16_t> ea_to_io, io_to_ea;
    std::vector<uint32_t> slots;
    uint32_t count, next_auto;
    bool operator==(const GcmMappingSnapshot&) const = default;
};
inline GcmMappingSnapshot gcm_mapping_snapshot() {
    GcmMappingSnapshot s;
    for (uint32_t i = 0; i < GCM_PAGE_TABLE_SIZE; i++) {
        s.ea_to_io.push_back(gcm_state.ea_to_io[i].get());
        s.io_to_ea.push_back(gcm_state.io_to_ea[i].get());
    }
    for (const GcmIoSlot& slot : gcm_state.io_slots)
        if (slot.used.get()) s.slots.insert(s.slots.end(), {slot.ea.get(), slot.io.get(), slot.size.get()});
    s.count = gcm_state.io_slot_count.get();
    s.next_auto = gcm_state.next_auto_io.get();
    return s;
}

// What a renderer's table saw, one text line per call.
struct BackendRecorder {
    std::vector<std::string> calls;
    const RsxMethodState* state = nullptr;

    static BackendRecorder* of(void* context) { return static_cast<BackendRecorder*>(context); }
    static void note(void* context, const RsxMethodState* s, const char* what) {
        of(context)->state = s;
        of(context)->calls.push_back(what);
    }
    template <typename... Args> static void notef(void* context, const char* format, Args... args) {
        char line[96];
        std::snprintf(line, sizeof line, format, args...);
        of(context)->calls.push_back(line);
    }

    // Every slot filled; `texture` false leaves slot 17 empty.
    RsxBackendOps table(bool texture = true) {
        RsxBackendOps t{};
        t.user_data = this;
        t.set_render_target = [](void* c, const RsxMethodState* s) { note(c, s, "target"); };
        t.set_viewport = [](void* c, const RsxMethodState* s) { note(c, s, "viewport"); };
        t.set_blend = [](void* c, const RsxMethodState* s) { note(c, s, "blend"); };
        t.set_depth_stencil = [](void* c, const RsxMethodState* s) { note(c, s, "depth_stencil"); };
        t.set_color_mask = [](void* c, const RsxMethodState* s) { note(c, s, "color_mask"); };
        t.set_alpha_test = [](void* c, const RsxMethodState* s) { note(c, s, "alpha"); };
        t.set_shader = [](void* c, const RsxMethodState* s) { note(c, s, "shader"); };
        t.set_vertex_attribs = [](void* c, const RsxMethodState* s) { note(c, s, "attribs"); };
        t.clear = [](void* c, uint32_t mask, uint32_t colour, float depth, uint32_t stencil) {
            notef(c, "clear 0x%X 0x%08X %g %u", mask, colour, static_cast<double>(depth), stencil);
        };
        t.draw_arrays = [](void* c, uint32_t prim, uint32_t first, uint32_t count) {
            notef(c, "draw %u %u %u", prim, first, count);
        };
        t.draw_indexed = [](void* c, uint32_t prim, uint32_t first, uint32_t count) {
            notef(c, "indexed %u %u %u", prim, first, count);
        };
        if (texture)
            t.bind_texture = [](void* c, uint32_t unit, const RsxTextureRecord*) { notef(c, "texture %u", unit); };
        return t;
    }
};

// Writes command words into the IO area at IO offsets and moves put.
struct FifoWriter {
    uint32_t at = 0;  // IO offset of the next word

    void word(uint32_t w) {
        vm_write32(TEST_IO_AREA + at, w);
        at += 4;
    }
    void words(std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws) word(w);
    }
    // One method with its data words (subchannel 0, incrementing unless said).
    void method(uint32_t m, std::initializer_list<uint32_t> data, uint32_t subchannel = 0, bool inc = true) {
        word(fifo_header(m, static_cast<uint32_t>(data.size()), subchannel, inc));
        words(data);
    }
    void put() const { put_at(at); }
    static void put_at(uint32_t io) { vm_write32(gcm_inject(GCM_CONTROL_PUT), io); }
};

// A walker with no history: get and put at `start`, nothing held or waited for, a fresh method
// state, and the walker's own counters back at zero.
inline void fifo_test_reset(uint32_t start = 0) {
    GcmState& g = gcm_state;
    g.context_addr.set(TEST_CONTEXT);
    g.context_ptr_addr.set(0);
    g.flip_held.set(0);
    g.queued_flips.set(0);
    g.user_opd.set(0);
    g.pending_user_command.set(0);
    g.pending_acquire_addr.set(0);
    g.acquire_geq.set(0);
    g.walk_budget.set(GCM_WALK_BUDGET);
    g.pass_draws.set(GCM_PASS_DRAWS);
    g.pass_words.set(GCM_PASS_WORDS);
    g.pass_pixels.set(GCM_PASS_PIXELS);
    g.rescue_words.set(GCM_RESCUE_WORDS);
    cellGcm_syscall_set_fifo(start, start);
    GcmWalker& w = g.walker;
    w.circling = w.stuck = w.last_walked = w.semaphore_offset = 0;
    w.stuck_get = start;
    w.acquire_running = w.ring_overrun = false;
    w.last_put = start;
    w.circle_steps = w.resume_word = w.misaligned_put = 0;
    w.rescue = {};
    w.rescue_left = g.rescue_words.get();
    rsx_method_state_init(gcm_walker_method_state());
    w.method_state_ready = true;
}

// One pass as the ticker runs it.
inline void fifo_pass() { cellGcm_rsx_process_fifo(); }

inline const RsxMethodState& walker_state() { return *gcm_walker_method_state(); }
