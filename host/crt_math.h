#pragma once
// The C runtime's math library.

// Makes the C runtime's math functions take their paths without FMA3 instructions. False when the
// runtime has no such switch (then nothing changed).
bool host_crt_math_disable_fma3();
