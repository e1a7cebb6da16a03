#pragma once
// The game's select screen as the driver and the stand-in share it: the cell of each character
// 0..34 and the first model number of each character's run.
#include <cstdint>

inline constexpr int32_t SELECT_CELL_OF[35] = {9,  2,  13, 4,  21, 14, 3,  17, 8,  18, 20, 23,
                                               23, 22, 7,  16, 19, 15, 1,  27, 25, 10, 12, 0,
                                               33, 32, 30, 11, 26, 28, 29, 31, 34, 5,  6};
inline constexpr int32_t SELECT_MODEL_BASE[35] = {0,  2,  5,  7,  9,  12, 14, 16, 21, 25, 28, 30,
                                                  31, 32, 34, 36, 38, 41, 43, 45, 23, 47, 49, 51,
                                                  54, 56, 59, 63, 66, 68, 70, 73, 75, 77, 79};
