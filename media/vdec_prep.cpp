/*
 * Gives the module-loaded call an empty body, so it changes nothing.
 */
#include "media/vdec_prep.h"

void cellVdec_module_loaded() {}
