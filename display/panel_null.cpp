// Panels without a window of their own: the loop runs on its input, the dumps are still drawn.
#include "display/panel_host.h"

namespace {
DisplayPanelWindow* open_none() {
    return nullptr;
}
void show_none(DisplayPanelWindow*, const DisplayPanelFrame&) {}
void pump_none(DisplayPanelWindow*) {}
void close_none(DisplayPanelWindow*) {}
constexpr DisplayPanelOps kNone = {open_none, show_none, pump_none, close_none};
} // namespace

const DisplayPanelOps& display_panel_ops() {
    return kNone;
}
