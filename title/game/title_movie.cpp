#include "title/game/title_movie.h"

#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/movie_pattern.h"

namespace title {

namespace {

enum MovieRecords : uint32_t {
    MV_WORDS = 0x0000,  // MovieWord counters the callbacks raise
    MV_OUT = 0x0100,    // out-values, 8 bytes apart
    MV_TYPE = 0x0200,   // type, resource and callback records, 16 bytes apart
    MV_READER = 0x0400, // cellPamf's reader, 128 bytes
    MV_ITERATOR = 0x0500,
    MV_TIME = 0x0520,
    MV_FILTER = 0x0540, // three ES filter ids, 16 bytes each
    MV_INFO = 0x0600,   // stream information, 32 bytes
    MV_PATH = 0x0700,
    MV_AU_INFO = 0x0800,
    MV_FORMAT = 0x0840,
    MV_ADEC_PARAMS = 0x0880,
    MV_SUM = 0x1000,      // intro.sum
    MV_DMUX_MEM = 0x2000, // the demultiplexer's 256 bytes
    MV_PICTURE = 0x10000, // one converted picture
    MV_FILE = 0x80000,    // intro.pam
    MV_VDEC_MEM = 0x140000,
    MV_ES_VIDEO = 0x240000,
    MV_ES_ATRAC = 0x400000,
    MV_ES_LPCM = 0x410000,
    MV_ADEC_WORK = 0x440000,
};
enum MovieWord : uint32_t {
    MW_DMUX_DONE = 0,
    MW_ES_AU = 1,    // three: one per ES
    MW_ES_FLUSH = 4, // three
    MW_VDEC = 7,     // one per message type: AU done, picture out, sequence done
    MW_SAIL = 10,    // stubs: events seen
    MW_SAIL_LAST = 11,
};
constexpr uint32_t kFileRoom = MV_VDEC_MEM - MV_FILE, kPictureRoom = MV_FILE - MV_PICTURE;
constexpr uint32_t kVideoEsRoom = MV_ES_ATRAC - MV_ES_VIDEO, kAtracEsRoom = MV_ES_LPCM - MV_ES_ATRAC,
                   kLpcmEsRoom = MV_ADEC_WORK - MV_ES_LPCM;
constexpr uint32_t kPiece = 0x10000, kVdecMem = 0x100000, kDmuxMem = 256;
constexpr uint32_t kAdecWork = 0x104080 + 128, kAdecAtrac3p = 3, kAdecSixteenBit = 2;
constexpr uint32_t kVdecBusy = 0x80610103, kAdecBusy = 0x80610004;
constexpr uint32_t kEsVideo = 0, kEsAtrac = 1, kEsLpcm = 2, kEsCount = 3;
constexpr uint32_t kSysmoduleVdec = 5, kCodecH264 = 1, kDmuxPamf = 1;
constexpr uint32_t kPamfTypes[kEsCount] = {0, 2, 3}; // H.264, ATRAC3plus, LPCM
constexpr uint32_t kPollUs = 500, kPollsMost = 20000;
constexpr uint32_t kFormats[] = {0, 1, 2, 3}; // ARGB for every picture, then RGBA, UYVY, I420
constexpr uint32_t kSeekTicks = 40 * 3000;    // picture 40's time lies behind the second IDR

bool g_movie, g_black, g_stubs;

uint32_t at(uint32_t r) {
    return kMovieArea + r;
}
uint32_t word(uint32_t w) {
    return vm_read32(at(MV_WORDS) + 4 * w);
}
void bump(uint32_t w) {
    vm_write32(at(MV_WORDS) + 4 * w, word(w) + 1);
}
uint32_t lib(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}
void nap(PpuContext* ctx) {
    system_call(ctx, SC_TIMER_USLEEP, {kPollUs});
}
void put_words(uint32_t to, std::initializer_list<uint32_t> words) {
    uint32_t a = to;
    for (uint32_t w : words) {
        vm_write32(a, w);
        a += 4;
    }
}

// The whole file at `path` into `to`: its size, 0 when it cannot be read or is larger than `room`.
uint32_t load(PpuContext* ctx, const char* path, uint32_t to, uint32_t room) {
    write_guest_bytes(at(MV_PATH), path, static_cast<uint32_t>(std::strlen(path)) + 1);
    if (lib(ctx, "cellFsOpen", {at(MV_PATH), 0, at(MV_OUT), 0, 0}) != 0) return 0;
    const uint32_t fd = vm_read32(at(MV_OUT));
    const bool ok = lib(ctx, "cellFsRead", {fd, to, room, at(MV_OUT)}) == 0;
    const uint64_t n = vm_read64(at(MV_OUT));
    lib(ctx, "cellFsClose", {fd});
    return ok && n < room ? static_cast<uint32_t>(n) : 0;
}

struct Movie {
    uint32_t header_bytes = 0, data_bytes = 0;
    uint32_t dmux = 0, es[kEsCount] = {}, vdec = 0, adec = 0;
    uint32_t pictures = 0, width = 0, height = 0, matches = 0, black = 0, extra_matches = 0;
    uint32_t atrac = 0, lpcm = 0;
    bool seq_done = false, ok = true;
};

// The header through the reader: verified, three streams and their filter ids, the video's size,
// and an entry point found by time.
bool read_header(PpuContext* ctx, Movie& m, uint32_t size) {
    const uint32_t file = at(MV_FILE), reader = at(MV_READER);
    if (lib(ctx, "cellPamfVerify", {file, size}) != 0) return false;
    if (lib(ctx, "cellPamfGetStreamOffsetAndSize", {file, size, at(MV_OUT), at(MV_OUT) + 8}) != 0)
        return false;
    m.header_bytes = static_cast<uint32_t>(vm_read64(at(MV_OUT)));
    m.data_bytes = static_cast<uint32_t>(vm_read64(at(MV_OUT) + 8));
    if (lib(ctx, "cellPamfReaderInitialize", {reader, file, size, 1}) != 0) return false;
    if (lib(ctx, "cellPamfReaderGetNumberOfStreams", {reader}) != kEsCount) return false;
    for (uint32_t i = 0; i < kEsCount; i++) {
        if (lib(ctx, "cellPamfReaderSetStreamWithTypeAndChannel", {reader, kPamfTypes[i], 0}) != i)
            return false;
        if (lib(ctx, "cellPamfReaderGetEsFilterId", {reader, at(MV_FILTER) + 16 * i}) != 0) return false;
    }
    lib(ctx, "cellPamfReaderSetStreamWithIndex", {reader, 0});
    if (lib(ctx, "cellPamfReaderGetStreamInfo", {reader, at(MV_INFO), 32}) != 0) return false;
    const uint32_t w = vm_read16(at(MV_INFO) + 10), h = vm_read16(at(MV_INFO) + 12);
    put_words(at(MV_TIME), {0, vm_read32(file + 88) + kSeekTicks});
    if (lib(ctx, "cellPamfReaderGetEpIteratorWithTimeStamp", {reader, at(MV_TIME), at(MV_ITERATOR)}) != 0)
        return false;
    // 176 lines are 11 macroblock rows: the information rounds nothing.
    return w == MOVIE_WIDTH && h == MOVIE_HEIGHT && vm_read32(at(MV_ITERATOR) + 4) == 1;
}

bool open_all(PpuContext* ctx, Movie& m) {
    const uint32_t type = at(MV_TYPE), res = at(MV_TYPE) + 16, cb = at(MV_TYPE) + 32;
    put_words(type, {kDmuxPamf});
    put_words(res, {at(MV_DMUX_MEM), kDmuxMem});
    put_words(cb, {kOpdMovieDmux, 0});
    if (lib(ctx, "cellDmuxOpen", {type, res, cb, at(MV_OUT)}) != 0) return false;
    m.dmux = vm_read32(at(MV_OUT));
    const uint32_t mem[kEsCount] = {MV_ES_VIDEO, MV_ES_ATRAC, MV_ES_LPCM};
    const uint32_t room[kEsCount] = {kVideoEsRoom, kAtracEsRoom, kLpcmEsRoom};
    // The video's level from its stream information sizes its ES memory.
    const uint32_t specific = at(MV_TYPE) + 48;
    put_words(specific, {vm_read8(at(MV_INFO) + 1)});
    for (uint32_t i = 0; i < kEsCount; i++) {
        const uint32_t filter = at(MV_FILTER) + 16 * i, spec = i == kEsVideo ? specific : 0;
        if (lib(ctx, "cellDmuxQueryEsAttr", {type, filter, spec, at(MV_OUT)}) != 0) return false;
        const uint32_t need = vm_read32(at(MV_OUT));
        if (need > room[i]) return false;
        put_words(res, {at(mem[i]), need});
        put_words(cb, {kOpdMovieEs, i});
        if (lib(ctx, "cellDmuxEnableEs", {m.dmux, filter, res, cb, spec, at(MV_OUT)}) != 0) return false;
        m.es[i] = vm_read32(at(MV_OUT));
    }
    lib(ctx, "cellSysmoduleLoadModule", {kSysmoduleVdec});
    put_words(type, {kCodecH264, 0});
    put_words(res, {at(MV_VDEC_MEM), kVdecMem});
    put_words(cb, {kOpdMovieVdec, 0});
    if (lib(ctx, "cellVdecOpen", {type, res, cb, at(MV_OUT)}) != 0) return false;
    m.vdec = vm_read32(at(MV_OUT));
    put_words(type, {kAdecAtrac3p});
    put_words(res, {kAdecWork, at(MV_ADEC_WORK)});
    if (lib(ctx, "cellAdecOpen", {type, res, 0, at(MV_OUT)}) != 0) return false;
    m.adec = vm_read32(at(MV_OUT));
    return true;
}

void close_all(PpuContext* ctx, const Movie& m) {
    lib(ctx, "cellAdecClose", {m.adec});
    lib(ctx, "cellVdecClose", {m.vdec});
    lib(ctx, "cellDmuxClose", {m.dmux});
}

bool all_black(uint32_t p, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 4)
        if (vm_base[p + i + 1] || vm_base[p + i + 2] || vm_base[p + i + 3]) return false;
    return true;
}

// Every picture that is out: its item's size, then the pass's format.
void take_pictures(PpuContext* ctx, Movie& m, uint32_t format) {
    while (lib(ctx, "cellVdecGetPicItem", {m.vdec, at(MV_OUT)}) == 0) {
        const uint32_t item = vm_read32(at(MV_OUT)), info = vm_read32(item + 72);
        const uint32_t w = vm_read16(info), h = vm_read16(info + 2);
        put_words(at(MV_FORMAT), {format, 0});
        vm_write8(at(MV_FORMAT) + 8, MOVIE_ALPHA);
        const uint32_t bytes = format <= 1 ? w * h * 4 : format == 2 ? w * h * 2 : w * h * 3 / 2;
        if (bytes > kPictureRoom ||
            lib(ctx, "cellVdecGetPicture", {m.vdec, at(MV_FORMAT), at(MV_PICTURE)}) != 0) {
            m.ok = false;
            lib(ctx, "cellVdecGetPicture", {m.vdec, at(MV_FORMAT), 0});
            continue;
        }
        const uint32_t k = m.pictures++;
        if (k == 0) m.width = w, m.height = h;
        if (k >= MOVIE_PICTURES || w != MOVIE_WIDTH || h != MOVIE_HEIGHT) continue;
        const uint32_t hash = movie_fnv1a(vm_base + at(MV_PICTURE), bytes);
        if (format == 0) {
            m.matches += hash == vm_read32(at(MV_SUM) + 4 * (MOVIE_SUM_HEADER_WORDS + k));
            m.black += all_black(at(MV_PICTURE), bytes);
        } else if (k % MOVIE_EXTRA_EVERY == 0) {
            const uint32_t slot =
                MOVIE_SUM_HEADER_WORDS + MOVIE_PICTURES + k / MOVIE_EXTRA_EVERY * 3 + format - 1;
            m.extra_matches += hash == vm_read32(at(MV_SUM) + 4 * slot);
        }
    }
    while (lib(ctx, "cellAdecGetPcmItem", {m.adec, at(MV_OUT)}) == 0)
        lib(ctx, "cellAdecGetPcm", {m.adec, 0});
}

// The AUs each ES holds: video to cellVdec, ATRAC3plus to cellAdec (first pass), LPCM counted.
bool feed_aus(PpuContext* ctx, Movie& m, uint32_t format, bool sound) {
    bool any = false;
    for (uint32_t i = 0; i < kEsCount; i++) {
        while (lib(ctx, "cellDmuxGetAu", {m.es[i], at(MV_OUT), at(MV_OUT) + 8}) == 0) {
            any = true;
            const uint32_t rec = vm_read32(at(MV_OUT));
            const uint32_t addr = vm_read32(rec), size = vm_read32(rec + 4);
            put_words(at(MV_AU_INFO), {addr, size, vm_read32(rec + 24), vm_read32(rec + 28),
                                       vm_read32(rec + 32), vm_read32(rec + 36), 0, 0});
            const char* decode = i == kEsVideo ? "cellVdecDecodeAu" : "cellAdecDecodeAu";
            const uint32_t handle = i == kEsVideo ? m.vdec : m.adec,
                           busy = i == kEsVideo ? kVdecBusy : kAdecBusy;
            if (i == kEsVideo || (i == kEsAtrac && sound)) {
                uint32_t r = busy;
                for (uint32_t n = 0; n < kPollsMost && r == busy; n++) {
                    r = i == kEsVideo ? lib(ctx, decode, {handle, 0, at(MV_AU_INFO)})
                                      : lib(ctx, decode, {handle, at(MV_AU_INFO)});
                    if (r == busy) {
                        take_pictures(ctx, m, format);
                        nap(ctx);
                    }
                }
                if (r != 0) m.ok = false;
                if (i == kEsAtrac) m.atrac++;
            }
            if (i == kEsLpcm && sound) m.lpcm++;
            lib(ctx, "cellDmuxReleaseAu", {m.es[i]});
        }
    }
    take_pictures(ctx, m, format);
    return any;
}

// Waits until `w` reaches `n`, feeding AUs and taking pictures meanwhile.
bool pump_until(PpuContext* ctx, Movie& m, uint32_t w, uint32_t n, uint32_t format, bool sound) {
    for (uint32_t i = 0; i < kPollsMost; i++) {
        const bool any = feed_aus(ctx, m, format, sound);
        if (word(w) >= n) return true;
        if (!any) nap(ctx);
    }
    return false;
}

// One pass through the whole movie, its pictures taken in `format`.
void play_pass(PpuContext* ctx, Movie& m, uint32_t format) {
    const bool sound = format == 0;
    for (uint32_t w = MW_DMUX_DONE; w < MW_SAIL; w++)
        vm_write32(at(MV_WORDS) + 4 * w, 0);
    m.pictures = 0;
    if (lib(ctx, "cellVdecStartSeq", {m.vdec}) != 0) m.ok = false;
    if (sound) {
        put_words(at(MV_ADEC_PARAMS), {48000, 2, 0, 384, 0, kAdecSixteenBit, 0, 0});
        vm_write8(at(MV_ADEC_PARAMS) + 25, 1); // ATS headers
        lib(ctx, "cellAdecStartSeq", {m.adec, at(MV_ADEC_PARAMS)});
    }
    const uint32_t data = at(MV_FILE) + m.header_bytes;
    uint32_t pieces = 0;
    for (uint32_t off = 0; m.ok && off < m.data_bytes; off += kPiece) {
        const uint32_t n = m.data_bytes - off < kPiece ? m.data_bytes - off : kPiece;
        if (lib(ctx, "cellDmuxSetStream", {m.dmux, data + off, n, 0, off}) != 0) m.ok = false;
        if (!pump_until(ctx, m, MW_DMUX_DONE, ++pieces, format, sound)) m.ok = false;
    }
    lib(ctx, "cellDmuxFlushEs", {m.es[kEsVideo]});
    if (!pump_until(ctx, m, MW_ES_FLUSH + kEsVideo, 1, format, sound)) m.ok = false;
    feed_aus(ctx, m, format, sound);
    lib(ctx, "cellVdecEndSeq", {m.vdec});
    const bool done = pump_until(ctx, m, MW_VDEC + 2, 1, format, sound);
    take_pictures(ctx, m, format);
    if (sound) {
        m.seq_done = done;
        lib(ctx, "cellAdecEndSeq", {m.adec});
    }
}

} // namespace

void f_movie_dmux(PpuContext* ctx) {
    bump(MW_DMUX_DONE);
    ctx->gpr[3] = 0;
}

void f_movie_es(PpuContext* ctx) {
    const uint32_t es = low(ctx->gpr[6]) % kEsCount, type = vm_read32(low(ctx->gpr[5]));
    bump((type == 0 ? MW_ES_AU : MW_ES_FLUSH) + es);
    ctx->gpr[3] = 0;
}

void f_movie_vdec(PpuContext* ctx) {
    bump(MW_VDEC + low(ctx->gpr[4]) % 3);
    ctx->gpr[3] = 0;
}

void movie_options(const char* arg) {
    if (std::strcmp(arg, "movie") == 0) g_movie = true;
    if (std::strcmp(arg, "movie=black") == 0) g_movie = g_black = true;
    if (std::strcmp(arg, "stubs") == 0) g_stubs = true;
}

void title_movie(PpuContext* ctx) {
    const bool stubs_ok = !g_stubs || title_media_stubs(ctx);
    set_result(RES_MOVIE_OK, stubs_ok ? 1 : 0);
    if (!g_movie) return;
    Movie m;
    const uint32_t size = load(ctx, kMoviePath, at(MV_FILE), kFileRoom);
    const bool sums = load(ctx, kMovieSumPath, at(MV_SUM), MV_DMUX_MEM - MV_SUM) == MOVIE_SUM_WORDS * 4;
    m.ok = size && sums && read_header(ctx, m, size) && open_all(ctx, m);
    if (m.ok) {
        play_pass(ctx, m, kFormats[0]);
        Movie first = m;
        for (uint32_t f = 1; !g_black && m.ok && f < sizeof kFormats / sizeof kFormats[0]; f++)
            play_pass(ctx, m, kFormats[f]);
        m.pictures = first.pictures, m.width = first.width, m.height = first.height;
        close_all(ctx, m);
    }
    const uint32_t extra_wanted = g_black ? 0 : MOVIE_PICTURES / MOVIE_EXTRA_EVERY * MOVIE_EXTRA_FORMATS;
    const bool good = m.ok && m.seq_done && m.pictures == MOVIE_PICTURES &&
                      (g_black ? m.black == MOVIE_PICTURES && m.matches == 0
                               : m.matches == MOVIE_PICTURES && m.extra_matches == extra_wanted) &&
                      m.atrac == vm_read32(at(MV_SUM) + 16) && m.lpcm == vm_read32(at(MV_SUM) + 20);
    set_result(RES_MOVIE_OK, good && stubs_ok ? 1 : 0);
    char line[200];
    std::snprintf(
        line, sizeof line,
        "Lantern Clash: movie %u pictures %ux%u, %u hashes match%s, %u ATRAC3plus frames, %u LPCM AUs, "
        "sequence %s\n",
        m.pictures, m.width, m.height, m.matches, g_black ? ", 64 black" : "", m.atrac, m.lpcm,
        m.seq_done ? "done" : "not done");
    if (g_black && m.black != MOVIE_PICTURES)
        std::snprintf(line, sizeof line, "Lantern Clash: movie %u pictures, %u black, %u hashes match\n",
                      m.pictures, m.black, m.matches);
    console_print(ctx, line);
}

} // namespace title
