// What happens at the frame boundary once the netplay session has failed or been lost.
#include "src/core/pending.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/replay_steps.h"
#include "src/platform/result_files.h"
#include "src/platform/rollback_slots.h"

// Does nothing while neither reason is set; a connection failure is reported ahead of a lost peer.
void hook_check_session_lost() {
    const char* reason = net_connect_failure_reason();
    if (!reason) reason = net_peer_lost_reason();
    if (!reason) return;
    FrameBoundaryContext& f = hook_fbc;
    if (f.control_dir) {
        // The results are written before net_session_end closes the session they belong to.
        hook_session_result_at_end(reason);
        net_log("the session cannot go on (%s): it ends, the game stays open for the next match", reason);
        hook_rb_net_stop();
        net_session_end(reason);
        f.paused = f.pads_taken;
        f.resume_pending = 0;
        f.pause_request.store(0);
        f.start_request.store(0);
        f.hold_mask.store(0);
        // Stored last, so whoever takes the reason finds the pause, start and hold requests
        // already cleared.
        f.end_reason.store(reason);
        return;
    }
    if (hook_match.on_lost_idle) {
        // The reason stays set at later boundaries, so this mark keeps the result and the log line
        // to one time.
        if (hook_match.on_lost_noted) return;
        hook_match.on_lost_noted = true;
        hook_session_result_at_end(reason);
        net_log("QV_NET_ON_LOST=idle: playing on with the peer's player idle");
        return;
    }
    hook_session_fatal(reason);
}
