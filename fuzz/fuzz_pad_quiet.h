#pragma once
// The pad back end says every bad line on standard output: the fuzz targets keep it quiet.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}
