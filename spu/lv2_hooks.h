#pragma once
// What the lv2 SPU layer serves for the SPU side: event sends and mailbox words of the outbound
// interrupt mailbox, and stop-and-signal codes. Slots stay null until that layer installs them.
#include <cstdint>

#include "spu/context.h"

struct SpuLv2Hooks {
    int (*event_send)(SpuContext* ctx, uint32_t word);  // nonzero: the word was an event send
    void (*mbox_deliver)(uint32_t group_id, uint32_t spu_id, uint32_t is_interrupt, uint32_t word);
    uint64_t (*stop)(SpuContext* ctx);  // nonzero: the stop was served and the SPU goes on
};
extern SpuLv2Hooks spu_lv2_hooks;
