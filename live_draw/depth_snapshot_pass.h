#pragma once
// The depth snapshot as a compute pass: a tracked zeta buffer's depth copied texel for texel into
// an R32F texture that the draws sample. Bring-up installs it; its pipeline lives for the process.
#include "live_draw/depth_tracking.h"

extern const LdDepthSnapshotOps ld_depth_snapshot_pass;
