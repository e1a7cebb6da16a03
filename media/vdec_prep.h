#pragma once
// The video decoder's preparation, started when the game loads its system module. The decoder
// is not built yet: there is nothing to prepare.
void cellVdec_module_loaded();
