#include "host/display_timing.h"

// No compositor clock is read here: the display lock stays off.
bool host_display_timing(int64_t*, int64_t*) {
    return false;
}
