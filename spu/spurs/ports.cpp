// The instance's event ports and attached queues belong to the jobs layer, which fills these two;
// until then an instance has no attached queue and no port to release.
#include "spu/spurs/instance.h"

void spurs_ports_release_instance(uint32_t) {}
void spurs_ports_clear_mask(uint64_t) {}
