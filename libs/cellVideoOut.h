#pragma once
// cellVideoOut reports a fixed display mode (1280x720 16:9 unless PS3_VIDEO_ASPECT and
// PS3_VIDEO_RESOLUTION choose another); cellResc turns each convert-and-flip into a plain flip of
// the next registered display buffer.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

enum VideoOutError : uint32_t {
    VIDEO_OUT_E_NULL = 0x8002B103,
    VIDEO_OUT_E_OUTPUT = 0x8002B106,
};
enum RescError : uint32_t {
    RESC_E_NOT_INIT = 0x80210301,
    RESC_E_INIT = 0x80210302,
    RESC_E_PARAM = 0x80210303,
};

struct VideoResolution {
    uint32_t width, height, pitch;
};
VideoResolution video_out_resolution(uint32_t id);
// The chosen mode from the two settings: the resolution id, 4:3 or not, the label printed.
struct VideoOutChoice {
    bool changed;
    uint32_t resolution_id;
    bool is_4_3;
};
VideoOutChoice video_out_choose(const char* aspect, const char* resolution);

int32_t cellVideoOut_report_4_3();
float cellVideoOut_res_boost();
uint32_t cellVideoOut_set_resolution(uint32_t id);

uint64_t cellVideoOutGetState(HLE_ARGS);      // r3 videoOut, r4 device index, r5 state*
uint64_t cellVideoOutGetResolution(HLE_ARGS); // r3 id, r4 out*
uint64_t cellRescInit(HLE_ARGS);              // r3 configuration*
uint64_t cellRescExit(HLE_ARGS);
uint64_t cellRescSetDisplayMode(HLE_ARGS);
uint64_t cellRescSetConvertAndFlip(HLE_ARGS); // r3 source index
uint64_t cellRescSetFlipHandler(HLE_ARGS);
uint64_t cellRescResetFlipStatus(HLE_ARGS);
uint64_t cellRescGetFlipStatus(HLE_ARGS);
uint64_t cellRescCreateInterlaceTable(HLE_ARGS); // r3 table*, r4 -, r5 length, r6 depth
uint64_t cellRescGetLastFlipTime(HLE_ARGS);      // r3 out*
