#pragma once
// The renderer's fatal exit and its codes.
#include <cstdint>

#include "src/core/process/boot.h"

constexpr uint32_t LD_EXIT_DEVICE_LOST = BOOT_EXIT_DEVICE_LOST;
constexpr uint32_t LD_EXIT_NO_DEVICE = BOOT_EXIT_NO_DEVICE;

// One line on standard error, the dialog unless PS3_WINDOW_BACKGROUND or PS3_NO_DIALOGS is set,
// then the end of the process with `code`. The first caller goes on; later callers wait for it.
[[noreturn]] void ld_fatal_error(uint32_t code, const char* caption, const char* text);
