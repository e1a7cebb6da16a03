#include "spu/raw_spu.h"

// No raw SPU runs yet, so no problem-state register is emulated: the guest sees plain memory.
int spu_raw_mmio_read(uint32_t, uint32_t*) { return 0; }
void spu_raw_mmio_write(uint32_t, uint32_t, int) {}
