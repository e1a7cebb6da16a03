#include "src/core/pending.h"

#include "spu/context.h"

void hle_register_cellfs() {}

uint32_t lv2_prx_load_liblv2() { return 0; }

int64_t cellSpurs_queue_wait_help(int32_t) { return 0; }
void cellSpurs_queue_wait_done(int64_t) {}

// PRX modules: not built yet.
uint32_t lv2_prx_export_lookup(uint32_t) { return 0; }

void spu_interp_run(SpuContext* ctx, uint32_t entry) {
    ctx->pc = entry;
    ctx->status = SPU_STATUS_HALTED;
}
void spu_ls_watch_report(SpuContext*, const char*) {}
uint32_t spurs_port_queue(uint32_t) { return 0; }
void spurs_note_job_event() {}

int32_t sysui_panel_active() { return 0; }
const char* cellGame_get_title() { return nullptr; }
