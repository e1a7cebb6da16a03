/*
 * Keeps the interval given by the flash option and picks each frame's clear colour from it.
 */
#include "title/game/title_flash.h"

#include <cstdlib>
#include <cstring>

#include "title/title_layout.h"

namespace title {

namespace {

constexpr uint32_t kBlack = 0xFF000000;
uint32_t g_every = 0; // 0: never

} // namespace

void flash_options(const char* arg) {
    if (std::strncmp(arg, "flash=", 6) == 0)
        g_every = static_cast<uint32_t>(std::strtoul(arg + 6, nullptr, 10));
}

uint32_t flash_clear_colour(uint32_t frame) {
    // With an interval of 3, frames 0, 3 and 6 are black; zero skips the modulo.
    return g_every && frame % g_every == 0 ? kBlack : kGcmClearColor;
}

} // namespace title
