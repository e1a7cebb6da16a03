#pragma once
// The stand-in's intro movie as the tests read it: its file, its sums, and its video AUs as the
// demultiplexer's cutter gives them.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/dmux_cut.h"
#include "title/movie_pattern.h"

inline std::vector<uint8_t> movie_file(const char* name) {
    std::ifstream f(std::string(TITLE_MOVIE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline uint32_t movie_word(const std::vector<uint8_t>& b, uint32_t i) {
    return uint32_t{b[4 * i]} << 24 | uint32_t{b[4 * i + 1]} << 16 | uint32_t{b[4 * i + 2]} << 8 |
           b[4 * i + 3];
}

// The sums: the ARGB hash of picture k, or with format 1-3 the extra hash of picture 16 × j.
inline uint32_t movie_sum(const std::vector<uint8_t>& sums, uint32_t k, uint32_t format = 0) {
    if (format == 0) return movie_word(sums, MOVIE_SUM_HEADER_WORDS + k);
    return movie_word(sums,
                      MOVIE_SUM_HEADER_WORDS + MOVIE_PICTURES + (k / MOVIE_EXTRA_EVERY) * 3 + format - 1);
}

struct MovieAus {
    std::vector<std::vector<uint8_t>> aus;
    DmuxCutter cutter;
};

inline DmuxCutter* movie_find(void* ctx, uint8_t id, uint8_t) {
    return id == 0xE0 ? &static_cast<MovieAus*>(ctx)->cutter : nullptr;
}
inline int movie_take(void* ctx, DmuxCutter*, const DmuxAu& au) {
    static_cast<MovieAus*>(ctx)->aus.emplace_back(au.bytes, au.bytes + au.size);
    return 1;
}

// The video AUs of the movie file, the last one flushed out.
inline std::vector<std::vector<uint8_t>> movie_video_aus() {
    std::vector<uint8_t> f = movie_file("intro.pam");
    MovieAus m;
    m.cutter.kind = DMUX_KIND_H264;
    m.cutter.stream_id = 0xE0;
    m.cutter.cap = 1u << 20;
    if (f.size() < 12) return {};
    const uint32_t header = movie_word(f, 2) * 2048;
    DmuxSink sink{&m, movie_find, movie_take, nullptr, nullptr};
    dmux_parse_stream(f.data() + header, static_cast<uint32_t>(f.size() - header), sink);
    dmux_flush_cut(m.cutter, sink);
    return m.aus;
}
