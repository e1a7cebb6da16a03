/*
 * Holds the process's settings record and rebuilds it with its built-in defaults.
 */
#include "input/pad_settings.h"

#include <new>

constinit PadSettings pad_settings;

void pad_settings_reset(PadSettings* s) {
    // Destroyed and built again in place, because the atomic member rules out assignment.
    s->~PadSettings();
    new (s) PadSettings();
    for (PadPortConfig& p : s->port) {
        p.mode = PAD_MODE_AUTO;
        p.xinput_index = -1;
        p.socd = s->socd;
    }
}
