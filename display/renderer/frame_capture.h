#pragma once
// RSX_CAP: whole frames captured to a folder each (RSX_CAP_DIR, else "rsxcap"): a manifest of
// the frame's targets and records, the back buffer and every off-screen target used, as BMPs.
#include <cstdint>
#include <string>

#include "gpu/gpu.h"

// The manifest of the frame just replayed (its records and the targets it used).
std::string d3d12_cap_manifest();
// The replay's step after the list ran: capture k when it is due; `back` in the present state.
void d3d12_cap_frame(GpuTexture* back);
