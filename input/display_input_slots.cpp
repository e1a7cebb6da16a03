// The pad back end as the renderers below reach it: the clip hotkey's peek.
#include "display/input_slots.h"
#include "input/pad_backend.h"

namespace {

int peek(uint32_t port, uint32_t* buttons, bool* connected) {
    PadSample s{};
    int r = pad_peek_recent(port, &s);
    *buttons = s.buttons;
    *connected = s.connected != 0;
    return r;
}

} // namespace

constinit const DisplayInputSlots display_input_slots = {peek};
