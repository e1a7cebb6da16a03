#pragma once
// The two fighters that the pads move: P1 on port 0, P2 on port 1. Before the loop the title asks
// each input library what a game asks of it; every frame takes what the pad step read last and
// walks, strikes and rumbles.
#include <cstdint>
#include <cstring>

#include "src/core/calls/ppu_context.h"
#include "title/game/guest_abi.h"
#include "title/title_layout.h"

namespace title {

// The input libraries' answers before the loop; true when each was as expected.
bool input_checks(PpuContext* ctx);
// Both fighters at their start, full hp.
void pad_fighters_begin();
// One frame's input: each pad's last read into its fighter's record.
void pad_fighters_frame();
// The fighters' moves of one frame (a guarding fighter stands), their rumbles and, with `strikes`,
// their strikes; the fight's scene update calls it.
void pad_fighters_act(PpuContext* ctx, uint32_t frame, bool strikes);
// The edge gap between the two fighters.
uint32_t pad_fighters_gap();
// The closing line of the fighters.
void pad_fighters_end(PpuContext* ctx);
// A field of fighter n's record.
inline uint32_t pad_fighter_field(uint32_t n, PadFighterField f) {
    return kPadFighters[n] + f;
}
inline uint32_t pad_fighter_word(uint32_t n, PadFighterField f) {
    return vm_read32(pad_fighter_field(n, f));
}
inline void set_pad_fighter_word(uint32_t n, PadFighterField f, uint32_t v) {
    vm_write32(pad_fighter_field(n, f), v);
}
// Fighter n's health, loaded and stored in place as translated code does rather than through the
// runtime's accessors: a tool that faults on the access then finds the fight's own function at the
// instruction.
inline uint32_t pad_fighter_hp(uint32_t n) {
    uint32_t be;
    std::memcpy(&be, vm_base + pad_fighter_field(n, PF_HP), sizeof be);
    return __builtin_bswap32(be);
}
inline void set_pad_fighter_hp(uint32_t n, uint32_t v) {
    uint32_t be = __builtin_bswap32(v);
    std::memcpy(vm_base + pad_fighter_field(n, PF_HP), &be, sizeof be);
}
// Fighter n's left edge, for the scene.
float pad_fighter_x(uint32_t n);

} // namespace title
