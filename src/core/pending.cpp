#include "src/core/pending.h"

int64_t cellSpurs_queue_wait_help(int32_t) { return 0; }
void cellSpurs_queue_wait_done(int64_t) {}

void spurs_task_syscall(SpuContext*) {}
uint32_t spurs_port_queue(uint32_t) { return 0; }
void spurs_note_job_event() {}

bool clip_enabled() {
    return false;
}
int64_t clip_clock_100ns() {
    return 0;
}
void clip_push_audio(const float*, uint32_t, int64_t) {}
