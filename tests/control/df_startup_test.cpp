#include "control/df_startup.h"

#include "control_test_support.h"

namespace {} // namespace
