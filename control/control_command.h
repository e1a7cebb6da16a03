#pragma once
// One accepted command of the control channel; the driver keeps a copy as its pending command.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ControlCommand {
    uint32_t seq = 0;
    std::string cmd;
    std::string match; // empty when absent or null
    bool rematch = false;
    // The members of "env" in file order, duplicates included.
    std::vector<std::pair<std::string, std::string>> env;
};
