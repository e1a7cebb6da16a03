// What the layers below ask of the recorder, filled at link time.
#include "replay/recorder.h"
#include "src/core/replay_slots.h"

// The entries are the recorder's functions themselves, with no adapters, so a signature that no
// longer converts stops the build here. constinit has the table filled before dynamic initialisers
// run, and the entries must keep the order of the struct's fields.
constinit const CoreReplaySlots core_replay_slots = {
    .recording_active = rp::replay_recording_active,
    .recorder_start = rp::replay_recorder_start,
    .recorder_stop = rp::replay_recorder_stop,
    .live_handshake = rp::replay_live_handshake,
    .record_session = rp::replay_record_session,
    .record_rollback_delay = rp::replay_record_rollback_delay,
    .record_inputs = rp::replay_record_inputs,
    .record_hash = rp::replay_record_hash,
    .record_sync_point = rp::replay_record_sync_point,
    .begin_match = rp::replay_begin_match,
    .end_match = rp::replay_end_match,
    .mark_round = rp::replay_mark_round,
    .attach_start_capsule = rp::replay_attach_start_capsule,
    .frame_end = rp::replay_frame_end,
};
