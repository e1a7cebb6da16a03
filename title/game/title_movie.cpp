#include "title/game/title_movie.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/title_movie_draw.h"
#include "title/movie_pattern.h"

namespace title {

namespace {

enum MovieRecords : uint32_t {
    MV_WORDS = 0x0000, // MovieWord counters the callbacks raise
    MV_OUT = 0x0100,   // out-values, 8 bytes apart: the feeding thread's, then the frames'
    MV_OUT_TAKE = 0x0180,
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
    MV_THREAD = 0x0900,   // the feeding thread's entry, id, name and exit status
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
constexpr uint32_t kFeedPriority = 1000, kFeedStack = 0x10000;
constexpr uint32_t kTextureRoom = kGcmMovieTextures[1] - kGcmMovieTextures[0];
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

// What the feeding thread alone writes; read once it has been joined.
struct Feed {
    uint32_t atrac = 0, lpcm = 0;
    bool seq_done = false, ok = true;
};
// What the frames alone write: the first pass's pictures, and the current pass's count.
struct Take {
    uint32_t pictures = 0, width = 0, height = 0, matches = 0, black = 0, extra_matches = 0, taken = 0;
    bool ok = true;
};
// Set up before the feeding thread starts, then only read.
struct Movie {
    uint32_t header_bytes = 0, data_bytes = 0, passes = 0;
    uint32_t dmux = 0, es[kEsCount] = {}, vdec = 0, adec = 0;
    uint64_t thread = 0;
    bool opened = false;
    Feed feed;
    Take take;
};
Movie g_m;
// The pass whose pictures the frames take, and how many passes the feeding thread has ended.
std::atomic<uint32_t> g_pass{0}, g_ended{0};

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
        const uint32_t filter = at(MV_FILTER) + 16 * i, es_info = i == kEsVideo ? specific : 0;
        if (lib(ctx, "cellDmuxQueryEsAttr", {type, filter, es_info, at(MV_OUT)}) != 0) return false;
        const uint32_t need = vm_read32(at(MV_OUT));
        if (need > room[i]) return false;
        put_words(res, {at(mem[i]), need});
        put_words(cb, {kOpdMovieEs, i});
        if (lib(ctx, "cellDmuxEnableEs", {m.dmux, filter, res, cb, es_info, at(MV_OUT)}) != 0) return false;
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

void drain_pcm(PpuContext* ctx, uint32_t out) {
    while (lib(ctx, "cellAdecGetPcmItem", {g_m.adec, out}) == 0)
        lib(ctx, "cellAdecGetPcm", {g_m.adec, 0});
}

// The frames' side: the next picture when one is out (its item's size, then the pass's format),
// false when none is. A pass is over once its sequence has ended and no picture is left.
bool take_one(PpuContext* ctx, Movie& m) {
    const uint32_t pass = g_pass.load(std::memory_order_acquire);
    if (pass >= m.passes) return false;
    const bool ended = g_ended.load(std::memory_order_acquire) > pass; // before the queue is looked at
    Take& t = m.take;
    const uint32_t out = at(MV_OUT_TAKE);
    if (lib(ctx, "cellVdecGetPicItem", {m.vdec, out}) != 0) {
        if (ended) {
            t.taken = 0;
            g_pass.store(pass + 1, std::memory_order_release);
        }
        return false;
    }
    const uint32_t format = kFormats[pass], k = t.taken++;
    const uint32_t item = vm_read32(out), info = vm_read32(item + 72);
    const uint32_t w = vm_read16(info), h = vm_read16(info + 2);
    put_words(at(MV_FORMAT), {format, 0});
    vm_write8(at(MV_FORMAT) + 8, MOVIE_ALPHA);
    const uint32_t bytes = format <= 1 ? w * h * 4 : format == 2 ? w * h * 2 : w * h * 3 / 2;
    // ARGB goes straight into the texture the frame draws, the two by turns: the one the frame in
    // flight may still read is left alone.
    const uint32_t texture = kGcmMovieTextures[k & 1];
    const uint32_t to = format == 0 ? kGcmLocalMemory + texture : at(MV_PICTURE);
    const uint32_t room = format == 0 ? kTextureRoom : kPictureRoom;
    if (bytes > room || lib(ctx, "cellVdecGetPicture", {m.vdec, at(MV_FORMAT), to}) != 0) {
        t.ok = false;
        lib(ctx, "cellVdecGetPicture", {m.vdec, at(MV_FORMAT), 0});
        return true;
    }
    if (format == 0) {
        if (t.pictures++ == 0) t.width = w, t.height = h;
        movie_draw_show(texture, w, h);
    }
    if (k >= MOVIE_PICTURES || w != MOVIE_WIDTH || h != MOVIE_HEIGHT) return true;
    const uint32_t hash = movie_fnv1a(vm_base + to, bytes);
    if (format == 0) {
        t.matches += hash == vm_read32(at(MV_SUM) + 4 * (MOVIE_SUM_HEADER_WORDS + k));
        t.black += all_black(to, bytes);
    } else if (k % MOVIE_EXTRA_EVERY == 0) {
        const uint32_t slot =
            MOVIE_SUM_HEADER_WORDS + MOVIE_PICTURES + k / MOVIE_EXTRA_EVERY * 3 + format - 1;
        t.extra_matches += hash == vm_read32(at(MV_SUM) + 4 * slot);
    }
    return true;
}

// The feeding thread's side: the AUs each ES holds, video to cellVdec, ATRAC3plus to cellAdec
// (first pass), LPCM counted. A busy decoder is waited for: the frames take its pictures.
bool feed_aus(PpuContext* ctx, Movie& m, bool sound) {
    Feed& f = m.feed;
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
                        drain_pcm(ctx, at(MV_OUT));
                        nap(ctx);
                    }
                }
                if (r != 0) f.ok = false;
                if (i == kEsAtrac) f.atrac++;
            }
            if (i == kEsLpcm && sound) f.lpcm++;
            lib(ctx, "cellDmuxReleaseAu", {m.es[i]});
        }
    }
    drain_pcm(ctx, at(MV_OUT));
    return any;
}

// Waits until `w` reaches `n`, feeding AUs meanwhile.
bool pump_until(PpuContext* ctx, Movie& m, uint32_t w, uint32_t n, bool sound) {
    for (uint32_t i = 0; i < kPollsMost; i++) {
        const bool any = feed_aus(ctx, m, sound);
        if (word(w) >= n) return true;
        if (!any) nap(ctx);
    }
    return false;
}

// One pass through the whole stream; the first one feeds the sound too.
void feed_pass(PpuContext* ctx, Movie& m, uint32_t pass) {
    Feed& f = m.feed;
    const bool sound = pass == 0;
    for (uint32_t w = MW_DMUX_DONE; w < MW_SAIL; w++)
        vm_write32(at(MV_WORDS) + 4 * w, 0);
    if (lib(ctx, "cellVdecStartSeq", {m.vdec}) != 0) f.ok = false;
    if (sound) {
        put_words(at(MV_ADEC_PARAMS), {48000, 2, 0, 384, 0, kAdecSixteenBit, 0, 0});
        vm_write8(at(MV_ADEC_PARAMS) + 25, 1); // ATS headers
        lib(ctx, "cellAdecStartSeq", {m.adec, at(MV_ADEC_PARAMS)});
    }
    const uint32_t data = at(MV_FILE) + m.header_bytes;
    uint32_t pieces = 0;
    for (uint32_t off = 0; f.ok && off < m.data_bytes; off += kPiece) {
        const uint32_t n = m.data_bytes - off < kPiece ? m.data_bytes - off : kPiece;
        if (lib(ctx, "cellDmuxSetStream", {m.dmux, data + off, n, 0, off}) != 0) f.ok = false;
        if (!pump_until(ctx, m, MW_DMUX_DONE, ++pieces, sound)) f.ok = false;
    }
    lib(ctx, "cellDmuxFlushEs", {m.es[kEsVideo]});
    if (!pump_until(ctx, m, MW_ES_FLUSH + kEsVideo, 1, sound)) f.ok = false;
    feed_aus(ctx, m, sound);
    lib(ctx, "cellVdecEndSeq", {m.vdec});
    const bool done = pump_until(ctx, m, MW_VDEC + 2, 1, sound);
    if (sound) {
        f.seq_done = done;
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

void f_movie_feed(PpuContext* ctx) {
    Movie& m = g_m;
    for (uint32_t pass = 0; pass < m.passes; pass++) {
        feed_pass(ctx, m, pass);
        g_ended.store(pass + 1, std::memory_order_release);
        // The next sequence starts once the frames have taken this one's pictures.
        for (uint32_t i = 0; i < kPollsMost && g_pass.load(std::memory_order_acquire) <= pass; i++)
            nap(ctx);
        if (g_pass.load(std::memory_order_acquire) <= pass) {
            m.feed.ok = false;
            break;
        }
    }
    // Whatever is left, the frames need not wait for.
    g_ended.store(m.passes, std::memory_order_release);
    system_call(ctx, SC_PPU_THREAD_EXIT, {0});
}

void movie_options(const char* arg) {
    if (std::strcmp(arg, "movie") == 0) g_movie = true;
    if (std::strcmp(arg, "movie=black") == 0) g_movie = g_black = true;
    if (std::strcmp(arg, "stubs") == 0) g_stubs = true;
}

void movie_begin(PpuContext* ctx) {
    if (!g_movie) return;
    Movie& m = g_m;
    m = Movie{};
    m.passes = g_black ? 1 : sizeof kFormats / sizeof kFormats[0];
    g_pass.store(0), g_ended.store(0);
    movie_draw_begin();
    const uint32_t size = load(ctx, kMoviePath, at(MV_FILE), kFileRoom);
    const bool sums = load(ctx, kMovieSumPath, at(MV_SUM), MV_DMUX_MEM - MV_SUM) == MOVIE_SUM_WORDS * 4;
    m.opened = size && sums && read_header(ctx, m, size) && open_all(ctx, m);
    if (!m.opened) return;
    const uint32_t params = at(MV_THREAD), id = params + 8, name = params + 16;
    put_words(params, {kOpdMovieFeed, 0});
    write_guest_bytes(name, "movie", sizeof "movie");
    system_call(ctx, SC_PPU_THREAD_CREATE, {id, params, 0, 0, kFeedPriority, kFeedStack, 1, name});
    m.thread = vm_read64(id);
    system_call(ctx, SC_PPU_THREAD_START, {m.thread});
}

void movie_frame(PpuContext* ctx) {
    if (g_m.thread) take_one(ctx, g_m);
}

void title_movie(PpuContext* ctx) {
    const bool stubs_ok = !g_stubs || title_media_stubs(ctx);
    set_result(RES_MOVIE_OK, stubs_ok ? 1 : 0);
    if (!g_movie) return;
    Movie& m = g_m;
    if (m.thread) {
        // What the frames left, taken as it comes.
        for (uint32_t i = 0; i < kPollsMost && g_pass.load(std::memory_order_acquire) < m.passes; i++)
            if (!take_one(ctx, m)) nap(ctx);
        m.take.ok = m.take.ok && g_pass.load() == m.passes;
        system_call(ctx, SC_PPU_THREAD_JOIN, {m.thread, at(MV_THREAD) + 32});
        close_all(ctx, m);
    }
    const Feed& f = m.feed;
    const Take& t = m.take;
    const uint32_t extra_wanted = g_black ? 0 : MOVIE_PICTURES / MOVIE_EXTRA_EVERY * MOVIE_EXTRA_FORMATS;
    const bool good = m.opened && f.ok && t.ok && f.seq_done && t.pictures == MOVIE_PICTURES &&
                      (g_black ? t.black == MOVIE_PICTURES && t.matches == 0
                               : t.matches == MOVIE_PICTURES && t.extra_matches == extra_wanted) &&
                      f.atrac == vm_read32(at(MV_SUM) + 16) && f.lpcm == vm_read32(at(MV_SUM) + 20);
    set_result(RES_MOVIE_OK, good && stubs_ok ? 1 : 0);
    char line[200];
    std::snprintf(
        line, sizeof line,
        "Lantern Clash: movie %u pictures %ux%u, %u hashes match%s, %u ATRAC3plus frames, %u LPCM AUs, "
        "sequence %s\n",
        t.pictures, t.width, t.height, t.matches, g_black ? ", 64 black" : "", f.atrac, f.lpcm,
        f.seq_done ? "done" : "not done");
    if (g_black && t.black != MOVIE_PICTURES)
        std::snprintf(line, sizeof line, "Lantern Clash: movie %u pictures, %u black, %u hashes match\n",
                      t.pictures, t.black, t.matches);
    console_print(ctx, line);
}

} // namespace title
