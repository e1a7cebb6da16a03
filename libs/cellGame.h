#pragma once
// cellGame: the game's view of its own content.

// Reads the title id and version strings from a PARAM.SFO at a host path; never fails the boot.
void cellGame_init_from_paramsfo(const char* host_path);
const char* cellGame_get_title_id();
