/*
 * Feeds the generated rows to both registries; order matters, as a NID's first registration wins.
 */
#include "src/core/hle/hle_table.h"

void ppu_hle_register_all() {
    HleTable t = ppu_hle_table();
    for (uint32_t i = 0; i < t.count; i++)
        hle_register(t.rows[i].nid, t.rows[i].name, t.rows[i].handler);
    hle_register_ctx(t.context_row->nid, t.context_row->name, t.context_row->handler);
}
