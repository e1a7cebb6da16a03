#include "libs/cellGame.h"

#include <cstdio>

namespace {
char g_title_id[64] = "BLES00000";
}

// The PARAM.SFO reader comes with the rest of the library; until then the defaults stay.
void cellGame_init_from_paramsfo(const char* host_path) {
    std::printf("[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n", host_path, g_title_id);
}

const char* cellGame_get_title_id() { return g_title_id; }
