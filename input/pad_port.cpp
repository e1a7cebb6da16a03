/*
 * Turns a port's latest sample and one consumer's latched presses into the record that consumer
 * reads. A press that came and went between two reads is added as a tap, its direction settled
 * against the held ones by the SOCD mode, and the latch is then emptied. The record is cached with
 * the sample's sequence, so further reads before the next sampling return the same taps. Clearing
 * a port leaves its lock alone, so the caller can hold it meanwhile.
 */
#include "input/pad_port.h"

#include "input/pad_settings.h"

void pad_port_clear(PadBackendPort* p) {
    p->has_sample = 0;
    p->sample = pad_empty_sample();
    p->sample_start = p->sample_end = p->sample_end_ms = 0;
    p->prev_dpad = p->h_winner = p->v_winner = 0;
    p->script_t = 0;
    p->script_t_seen = 0;
    p->script_t_pending = 0;
    p->script_buttons = 0;
    for (int c = 0; c < PAD_CONSUMERS; c++) {
        p->latch[c] = p->latch_mirrored[c] = 0;
        for (int64_t& t : p->latch_time[c])
            t = 0;
        p->cached[c] = pad_empty_sample();
        p->cached_valid[c] = 0;
        p->taps_delivered[c] = p->taps_expired[c] = 0;
    }
    p->reads = p->fresh_reads = p->samples = 0;
    p->cost_sum = p->cost_max = p->age_sum = p->age_max = 0;
    p->last_read = p->window_start = 0;
    p->interval_sum = 0;
    p->interval_count = 0;
}

namespace {

bool both(PadButtons b, PadButtons pair) {
    return (b & pair) == pair;
}

// The one of the pair in released, or 0 when it holds both or neither.
PadButtons sole(PadButtons released, PadButtons pair) {
    PadButtons r = released & pair;
    return r == pair ? 0 : r;
}

} // namespace

PadButtons pad_socd_combine(PadButtons combined, PadButtons held, PadButtons released, int32_t socd) {
    switch (socd) {
    case PAD_SOCD_NEUTRAL:
        if (both(combined, PAD_HORIZONTAL)) combined &= ~PAD_HORIZONTAL;
        if (both(combined, PAD_VERTICAL)) combined &= ~PAD_VERTICAL;
        break;
    case PAD_SOCD_UP:
        if (both(combined, PAD_HORIZONTAL)) combined &= ~PAD_HORIZONTAL;
        if (both(combined, PAD_VERTICAL)) combined &= ~PAD_DOWN;
        break;
    case PAD_SOCD_LAST:
        // A tapped direction beats the held opposite: with LEFT held and RIGHT tapped, r is RIGHT
        // and LEFT is left out of this record. If both were tapped, or both are held, r is 0 and
        // the pair cancels.
        if (both(combined, PAD_HORIZONTAL)) {
            PadButtons r = sole(released, PAD_HORIZONTAL);
            combined = r ? static_cast<PadButtons>((held & ~PAD_HORIZONTAL) | released)
                         : static_cast<PadButtons>(combined & ~PAD_HORIZONTAL);
        }
        if (both(combined, PAD_VERTICAL))
            combined = (combined & ~PAD_VERTICAL) | sole(released, PAD_VERTICAL);
        break;
    default:
        break;
    }
    return combined;
}

void pad_deliver(PadBackendPort* p, uint32_t consumer, int64_t now, int64_t max_age_ticks, int32_t socd,
                 PadSample* out) {
    if (pad_cached_current(p, consumer)) {
        *out = p->cached[consumer];
        return;
    }
    PadSample r = p->sample;
    PadButtons held = r.buttons;
    PadButtons pending = p->latch[consumer];
    for (int bit = 0; bit < 16; bit++) {
        PadButtons b = static_cast<PadButtons>(1u << bit);
        // A press exactly max_age_ticks old still counts. One that is still held is not counted as
        // expired, since the sample shows it anyway.
        if (!(pending & b) || now - p->latch_time[consumer][bit] <= max_age_ticks) continue;
        pending &= ~b;
        if (!(held & b)) p->taps_expired[consumer]++;
    }
    r.taps = 0;
    PadButtons released = pending & ~held;
    if (released) {
        PadButtons combined = pad_socd_combine(held | pending, held, released, socd);
        // Taken after the SOCD step, so a tap cancelled there is neither shown nor counted as
        // delivered.
        PadButtons taps = combined & ~held;
        // A tapped trigger whose sample reads 0 gets full pressure, so that the button and its
        // analogue value agree.
        if ((taps & PAD_R2) && r.r2 == 0) r.r2 = 255;
        if ((taps & PAD_L2) && r.l2 == 0) r.l2 = 255;
        PadButtons shown = taps & p->latch_mirrored[consumer] & PAD_DPAD;
        // Only a centred stick is moved, so a real deflection is kept: UP gives ly 0, DOWN 255.
        if (r.lx == PAD_STICK_CENTRE && r.ly == PAD_STICK_CENTRE && shown) {
            r.ly = (shown & PAD_DOWN) ? 255 : (shown & PAD_UP) ? 0 : PAD_STICK_CENTRE;
            r.lx = (shown & PAD_RIGHT) ? 255 : (shown & PAD_LEFT) ? 0 : PAD_STICK_CENTRE;
        }
        if (taps) p->taps_delivered[consumer]++;
        r.buttons = combined;
        r.taps = taps;
    }
    p->latch[consumer] = p->latch_mirrored[consumer] = 0;
    p->cached[consumer] = r;
    p->cached_valid[consumer] = 1;
    *out = r;
}
