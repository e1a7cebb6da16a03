#include "libs/cellVdec.h"

#include "media/h264.h"

void cellVdec_module_loaded() {
    mf_h264_prewarm();
}
