#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <atomic>
#include <cstdint>

struct PpuContext;
struct SpuContext;

// Boot steps, in boot order.
void hle_register_cellfs();
// What the library-call and system-call entries tell other layers.
uint32_t lv2_prx_export_lookup(uint32_t nid);  // guest OPD of a started module's export, 0 when none
// Starts a translated liblv2 with the process; its start descriptor, or 0 when there is none.
uint32_t lv2_prx_load_liblv2();


// SPU runtime services that guest threads and event queues call.
int64_t cellSpurs_queue_wait_help(int32_t queue_id);
void cellSpurs_queue_wait_done(int64_t token);

// SPU layers not built yet. The interpreter halts every context it is given (status 4); no
// local-store watch report is written.
void spu_interp_run(SpuContext* ctx, uint32_t entry);
void spu_ls_watch_report(SpuContext* ctx, const char* label);
// SPURS: no port of a host SPURS kernel has a queue, no job sends events.
uint32_t spurs_port_queue(uint32_t port);
void spurs_note_job_event();
// System UI and game content: whether a system panel is on screen (it keeps the keys), and the
// game's own title (null when it has none).
int32_t sysui_panel_active();
const char* cellGame_get_title();
