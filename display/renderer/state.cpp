/*
 * Defines the one global state record that the renderer's parts share.
 */
#include "display/renderer/state.h"

D3d12BackendState d3d12_backend;
