#include "host/shadow_stack.h"

// The Linux kernels we run on enable no user-mode shadow stacks.
bool host_shadow_stacks_enforced() { return false; }
