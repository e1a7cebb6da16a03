/*
 * Defines the storage for the PUT notification hook, which starts out null.
 */
#include "spu/mfc_hooks.h"

void (*mfc_put_notify_hook)(uint32_t, uint32_t) = nullptr;
