#pragma once
// The intro movie: its header through cellPamf, its program stream through cellDmux in 64 KB
// pieces, its video through cellVdec (each picture against the sums file, every 16th also in the
// three other formats, one pass each), its ATRAC3plus through cellAdec, its LPCM counted. A thread
// of its own feeds the decoders; each frame takes one picture and draws the ARGB ones.
// "movie=black" expects black pictures instead (no decoder, or one that stalls). And "stubs": the
// media stub libraries against a table of codes and events.
#include "title/game/guest_abi.h"

namespace title {

void movie_options(const char* arg);
// Before the frame loop: the files, the header, the handles, and the feeding thread.
void movie_begin(PpuContext* ctx);
// Each frame: the next picture when one is out, drawn from this frame on.
void movie_frame(PpuContext* ctx);
// After the loop: the pictures it left, then the handles closed and the run's line.
void title_movie(PpuContext* ctx);
// True when every call answered as the table says.
bool title_media_stubs(PpuContext* ctx);

void f_movie_dmux(PpuContext* ctx);
void f_movie_es(PpuContext* ctx);
void f_movie_vdec(PpuContext* ctx);
void f_movie_sail(PpuContext* ctx);
void f_movie_feed(PpuContext* ctx);

} // namespace title

#define TITLE_MOVIE_FUNCTIONS(X)                                                                             \
    X(title::FN_MOVIE_DMUX, title::f_movie_dmux)                                                             \
    X(title::FN_MOVIE_ES, title::f_movie_es)                                                                 \
    X(title::FN_MOVIE_VDEC, title::f_movie_vdec)                                                             \
    X(title::FN_MOVIE_SAIL, title::f_movie_sail)                                                             \
    X(title::FN_MOVIE_FEED, title::f_movie_feed)
