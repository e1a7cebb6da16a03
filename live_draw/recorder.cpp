#include "live_draw/recorder.h"

#include <cstdio>

#include "host/spawn.h"
#include "live_draw/context.h"
#include "live_draw/dumps.h"
#include "src/core/process/env.h"

namespace {

struct Recorder {
    bool started = false;
    std::FILE* pipe = nullptr;
};
Recorder g_recorder;

} // namespace

std::vector<std::string> ld_recorder_arguments(const char* output) {
    return {"ffmpeg",     "-loglevel",
            "error",      "-y",
            "-f",         "image2pipe",
            "-framerate", "30",
            "-c:v",       "ppm",
            "-i",         "-",
            "-vf",        "scale=trunc(iw/2)*2:trunc(ih/2)*2",
            "-pix_fmt",   "yuv420p",
            "-movflags",  "frag_keyframe+empty_moov",
            output};
}

void ld_recorder_frame(LiveDrawContext* c, int surface) {
    if (!g_recorder.started) {
        g_recorder.started = true;
        const char* output = env_get("LD_RECORD");
        if (!output || !*output) return;
        g_recorder.pipe = host_spawn_piped(ld_recorder_arguments(output));
        std::fprintf(stderr, "[record] %s -> %s\n", g_recorder.pipe ? "ffmpeg" : "FAILED to start ffmpeg",
                     output);
    }
    if (!g_recorder.pipe) return;
    const LiveSurface& s = c->surfaces[surface];
    uint32_t w = s.host_w ? s.host_w : s.width, h = s.host_h ? s.host_h : s.height;
    ld_texture_dump_to(c, s.texture, s.format, s.state, w, h, g_recorder.pipe);
    std::fflush(g_recorder.pipe);
}
