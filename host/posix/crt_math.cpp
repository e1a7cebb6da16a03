#include "host/crt_math.h"

// glibc picks its math paths when the program loads and offers no switch.
bool host_crt_math_disable_fma3() {
    return false;
}
