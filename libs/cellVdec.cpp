/*
 * Decodes the game's H.264 stream on host threads and hands the pictures back on request.
 * vdec_decode_au copies each access unit into the handle's command ring; the handle's vdec_thread
 * runs the commands in order, queues the pictures through deliver and reports progress by guest
 * callback, and the game collects them with vdec_get_pic_item and vdec_get_picture. The handles
 * share one table, one lock and one condition variable, while decoder calls and callbacks run with
 * the lock released. A watchdog replaces a thread whose decoder call hangs. Three generation
 * counters let late work notice that it is stale. The game opens, starts a sequence, sends units,
 * ends it and closes.
 */
#include "libs/cellVdec.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/thread.h"
#include "libs/vdec_convert.h"
#include "libs/vdec_test.h"
#include "media/h264.h"
#include "media/h264_sps.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"

namespace {

enum CommandKind : uint32_t { CMD_AU, CMD_END, CMD_START, CMD_CLOSE };
enum SeqState : uint32_t { SEQ_NONE, SEQ_STARTED, SEQ_END_REQUESTED };
enum Operation : uint32_t { OP_DECODE, OP_DRAIN, OP_FLUSH_START, OP_FLUSH_CLOSE };

constexpr uint32_t kThreadStack = 1u << 20;
constexpr uint32_t kAttrMemory = 0x100000, kAttrDepth = 4, kAttrVersion = 0x180000;
constexpr uint32_t kFrameRateDefault = 3, kFrameRateBase = 128, kFrameRateCodes = 8;
// Access unit n is decoded with sample time n * 10000, and frame_copy divides by the same step to
// find the unit's times again.
constexpr int64_t kSampleStep = 10000;
constexpr int kCloseWaits = 200, kCloseWaitMs = 10, kDeliverWaitMs = 50, kPrewarmWaitMs = 2000;
constexpr uint32_t kAheadFree = 8, kAheadMax = 16;
constexpr uint64_t kTakeAgeMs = 250, kWatchdogPeriodMs = 250;
constexpr int kStallDefaultMs = 5000;
constexpr uint32_t kLogEvery = 300;
constexpr uint8_t kBlackY = 16, kBlackC = 128;
constexpr uint32_t kItemMagic = 0x123, kItemInfo = 128;
constexpr uint32_t kVdecNone = 0xFFFFFFFFu;
constexpr int kBigSaid = 4;

// For CMD_AU, `au` is a heap copy that belongs to the command until the decoder thread or
// free_commands frees it; the other kinds carry null.
struct Command {
    uint32_t kind;
    uint8_t* au;
    uint32_t size;
    uint64_t pts, dts, user;
};

// Both buffers are heap memory owned by the queue entry. `converted` may be null; the last three
// fields say which output it was made for.
struct Picture {
    uint8_t* nv12;
    uint32_t width, height;
    uint64_t pts, dts, user;
    bool handed_out;
    uint8_t* converted;
    uint32_t format, matrix, alpha;
};

// vdec_open clears the whole struct with memset, so members must stay plain data. Whatever has to
// outlive an Open must be saved and put back there.
struct Handle {
    // `busy` is up while a command is being run, and Open does not reuse such a handle.
    bool in_use, closing, busy;
    uint32_t index, codec, profile, cb_fn, cb_arg, mem, mem_size;
    uint32_t seq_state;
    Command commands[VDEC_COMMANDS];
    uint32_t cmd_head, cmd_count;
    Picture pictures[VDEC_PICTURES];
    uint32_t pic_head, pic_count;
    uint32_t item_counter, frame_rate, last_w, last_h, sps_w, sps_h;
    uint32_t real_w, real_h; // the last decoded picture's size, which black pictures take
    // The thread belongs to the slot, not to one opening: it stays after Close and serves the next
    // Open.
    bool thread;
    std::thread::id thread_id;
    uint32_t seq_gen;    // raised by Open, StartSeq and Close: older pictures are dropped
    uint32_t opening;    // raised by Open and Close: a thread that outlived a Close keeps out
    uint32_t thread_gen; // raised by the watchdog: a thread of an older one ends
    MfH264Decoder* decoder;
    bool no_decoder;
    // Times of recent access units, indexed by unit number modulo VDEC_TIMES, because a frame can
    // leave the decoder later than its unit went in.
    uint64_t ring_pts[VDEC_TIMES], ring_dts[VDEC_TIMES], ring_user[VDEC_TIMES];
    uint32_t au_number;
    bool pre_convert;
    uint32_t pre_format, pre_matrix, pre_alpha;
    uint32_t aus, decoded, taken;
    uint64_t opened_at, decode_ms_x1000, convert_ms_x1000;
    // The watchdog's view.
    uint64_t stall_start;
    uint32_t op;
    Command op_cmd;
    uint32_t op_seq_gen;
    // `restart` tells a replacement thread to finish the hung command first. `given_up` turns the
    // remaining units black until StartSeq or Open clears it.
    bool restart, given_up;
    uint64_t first_au_tick, last_take_tick;
    uint32_t seq_consumed, seq_delivered;
};

struct Table {
    std::mutex lock;
    std::condition_variable wake;
    Handle h[VDEC_HANDLES];
    bool watchdog;
    int stall_ms = -1; // -1: not read yet
    uint64_t last_take_line_at;
    uint32_t takes_since_line;
    uint32_t takes_total;
};

Table& table() {
    static Table* t = new Table(); // never destroyed: the threads wait on it for the process's life
    return *t;
}

std::atomic<int> g_big{0};
std::atomic<bool> g_test_stall_done{false};

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool vdec_in_guest(uint64_t a, uint64_t n) {
    return a != 0 && vm_in_guest_space(a, n);
}

int env_int(const char* name, int fallback) {
    const char* v = env_get(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Reads and fills the cached limit in the table, so the caller must hold the table's lock.
int stall_limit_ms() {
    Table& t = table();
    if (t.stall_ms < 0) t.stall_ms = env_int("PS3_VDEC_STALL_MS", kStallDefaultMs);
    return t.stall_ms;
}

bool test_nopic() {
    static const bool on = env_int("PS3_VDEC_TEST_NOPIC", 0) != 0;
    return on;
}

// The caller must hold the table's lock and keep it for as long as it uses the pointer.
Handle* valid(uint32_t handle) {
    if (handle >= VDEC_HANDLES) return nullptr;
    Handle& h = table().h[handle];
    return h.in_use && !h.closing ? &h : nullptr;
}

void free_pictures(Handle& h) {
    for (uint32_t k = 0; k < h.pic_count; k++) {
        Picture& p = h.pictures[(h.pic_head + k) % VDEC_PICTURES];
        std::free(p.nv12);
        std::free(p.converted);
        // Clearing the entry drops both pointers, so a later pass cannot free them again.
        p = Picture{};
    }
    h.pic_head = h.pic_count = 0;
}

void free_commands(Handle& h) {
    for (uint32_t k = 0; k < h.cmd_count; k++)
        std::free(h.commands[(h.cmd_head + k) % VDEC_COMMANDS].au);
    h.cmd_head = h.cmd_count = 0;
}

// On false the ring is full and the command's `au` still belongs to the caller.
bool push(Handle& h, const Command& c) {
    if (h.cmd_count >= VDEC_COMMANDS) return false;
    h.commands[(h.cmd_head + h.cmd_count) % VDEC_COMMANDS] = c;
    h.cmd_count++;
    return true;
}

// ---- The decoder thread ----

struct Frame {
    uint8_t* nv12;
    uint32_t width, height;
    uint64_t pts, dts, user;
};

struct Collect {
    Handle* h;
    std::vector<Frame> frames;
};

// A decoded frame into a packed NV12 buffer of even size, with its AU's times.
void frame_copy(void* ctx, const MfH264Frame& f) {
    Collect& c = *static_cast<Collect*>(ctx);
    if (test_nopic()) return;
    // NV12 keeps one chroma pair for each 2x2 block of luma, so odd sizes are rounded down: 1921
    // becomes 1920.
    const uint32_t w = f.width & ~1u, h = f.height & ~1u;
    if (!w || !h || w > VDEC_MAX_WIDTH || h > VDEC_MAX_HEIGHT) {
        if (report_turn(g_big, kBigSaid))
            std::fprintf(stderr, "[cellVdec] handle %u: a %ux%u frame from the decoder is refused\n",
                         c.h->index, f.width, f.height);
        return;
    }
    // Full-size luma plus half as much chroma: 1280x720 takes 1382400 bytes.
    uint8_t* b = static_cast<uint8_t*>(std::malloc(size_t{w} * h * 3 / 2));
    if (!b) return;
    c.h->real_w = w, c.h->real_h = h;
    // Rows are copied one at a time because the decoder's pitch can differ from the width.
    for (uint32_t r = 0; r < h; r++)
        std::memcpy(b + size_t{r} * w, f.y + static_cast<ptrdiff_t>(r) * f.pitch, w);
    // There are half as many chroma rows, each still w bytes since U and V alternate; they start
    // right after the w * h luma bytes.
    for (uint32_t r = 0; r < h / 2; r++)
        std::memcpy(b + size_t{w} * h + size_t{r} * w, f.uv + static_cast<ptrdiff_t>(r) * f.pitch, w);
    // Sample time 70000 gives unit 7, hence slot 7 % VDEC_TIMES, which run_au filled before that
    // unit was decoded.
    const uint32_t slot = static_cast<uint32_t>(f.sample_time / kSampleStep) % VDEC_TIMES;
    c.frames.push_back({b, w, h, c.h->ring_pts[slot], c.h->ring_dts[slot], c.h->ring_user[slot]});
}

// Must be called without the table's lock: the game's function may call back into this library,
// which takes that lock.
void callback(const Handle& h, uint32_t msg) {
    if (h.cb_fn) guest_call(h.cb_fn, h.index, msg, 0, h.cb_arg, 0, 0, 0, 0);
}

void black_frame(Handle& h, const Command& c, std::vector<Frame>& out) {
    // Before a real picture, the size the sequence's parameter set names: a buffer the game sized
    // from the stream must hold it.
    uint32_t w = h.real_w ? h.real_w : h.sps_w, hh = h.real_h ? h.real_h : h.sps_h;
    // Each dimension falls back on its own when neither a picture nor the parameter set has named
    // it.
    if (!w) w = VDEC_BLACK_WIDTH;
    if (!hh) hh = VDEC_BLACK_HEIGHT;
    w &= ~1u, hh &= ~1u;
    uint8_t* b = static_cast<uint8_t*>(std::malloc(size_t{w} * hh * 3 / 2));
    if (!b) return;
    // Luma 16 with chroma 128 is black in video-range YUV.
    std::memset(b, kBlackY, size_t{w} * hh);
    std::memset(b + size_t{w} * hh, kBlackC, size_t{w} * hh / 2);
    out.push_back({b, w, hh, c.pts, c.dts, c.user});
}

double since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Puts the frames of one command into the picture queue, each once there is room; frames of an
// older sequence or opening are dropped.
void deliver(Handle& h, std::vector<Frame>& frames, uint32_t seq_gen, uint32_t opening) {
    Table& t = table();
    for (size_t i = 0; i < frames.size(); i++) {
        Frame& f = frames[i];
        uint8_t* converted = nullptr;
        uint32_t fmt = 0, matrix = 0, alpha = 0;
        bool pre;
        {
            std::lock_guard<std::mutex> hold(t.lock);
            // Once the game has taken a picture, its chosen format is known, and later pictures
            // are converted here ahead of time so that taking one is mostly a copy.
            pre = h.pre_convert;
            fmt = h.pre_format, matrix = h.pre_matrix, alpha = h.pre_alpha;
        }
        if (pre) {
            const auto t0 = std::chrono::steady_clock::now();
            // The conversion runs without the lock. If the allocation fails, `converted` stays
            // null and vdec_get_picture converts the picture itself.
            converted = static_cast<uint8_t*>(std::malloc(vdec_picture_bytes(fmt, f.width, f.height)));
            if (converted)
                vdec_convert_picture(f.nv12, f.width, f.height, fmt, matrix, static_cast<uint8_t>(alpha),
                                     converted);
            std::lock_guard<std::mutex> hold(t.lock);
            h.convert_ms_x1000 += static_cast<uint64_t>(since_ms(t0) * 1000);
        }
        std::unique_lock<std::mutex> lk(t.lock);
        bool drop = false;
        for (;;) {
            // Checked on each wake, so a Close, a new Open or a StartSeq frees a thread that waits
            // for room.
            if (!h.in_use || h.closing || h.seq_gen != seq_gen || h.opening != opening) {
                drop = true;
                break;
            }
            // Up to 8 pictures queue freely. From 8 to 15 another is added only when the game has
            // taken none for 250 ms, and at 16 the thread waits regardless.
            if (h.pic_count < kAheadFree) break;
            if (h.pic_count < kAheadMax && now_ms() - h.last_take_tick >= kTakeAgeMs) break;
            // The wait is timed because the age rule comes true by time passing, with nobody to
            // notify.
            t.wake.wait_for(lk, std::chrono::milliseconds(kDeliverWaitMs));
        }
        if (drop) {
            lk.unlock();
            // Frames before i already belong to the picture queue; only this one and those after
            // it are freed here.
            for (size_t k = i; k < frames.size(); k++)
                std::free(frames[k].nv12);
            std::free(converted);
            frames.clear();
            return;
        }
        // The waiting loop leaves pic_count below kAheadMax, so VDEC_PICTURES must be at least
        // that large or this would overwrite a waiting picture.
        Picture& p = h.pictures[(h.pic_head + h.pic_count) % VDEC_PICTURES];
        p = Picture{f.nv12, f.width, f.height, f.pts, f.dts, f.user, false, converted, fmt, matrix, alpha};
        h.pic_count++;
        // The figures for the log line are copied under the lock and printed after it is released.
        const uint32_t n = ++h.decoded;
        h.seq_delivered++;
        h.last_w = f.width, h.last_h = f.height;
        const uint64_t age = now_ms() - h.opened_at;
        const uint32_t aus = h.aus;
        const double dec = h.au_number ? h.decode_ms_x1000 / 1000.0 / h.au_number : 0.0;
        const double conv = n ? h.convert_ms_x1000 / 1000.0 / n : 0.0;
        lk.unlock();
        if (n == 1 || n % kLogEvery == 0)
            std::fprintf(
                stderr,
                "[cellVdec] handle %u: picture #%u %ux%u (%u AUs in, %.2f pictures/s delivered; decode %.2f "
                "ms/AU, convert %.2f ms/picture)\n",
                h.index, n, f.width, f.height, aus, age ? n * 1000.0 / age : 0.0, dec, conv);
        callback(h, VDEC_MSG_PICTURE_OUT);
    }
    frames.clear();
}

// Records the running decoder call for the watchdog; false when this thread's generation is stale
// (the watchdog replaced it), after it freed what it held.
void op_begin(Handle& h, uint32_t op, const Command& c, uint32_t seq_gen) {
    std::lock_guard<std::mutex> hold(table().lock);
    h.stall_start = now_ms();
    h.op = op;
    h.op_cmd = c;
    // The access unit stays with the thread that runs it, which frees it even if it comes back
    // late; a replacement needs only the times.
    h.op_cmd.au = nullptr;
    h.op_seq_gen = seq_gen;
}

// Closes what op_begin opened. After false the decoder and frames are gone, and the caller must
// end its thread without changing the handle.
bool op_end(Handle& h, uint32_t gen, MfH264Decoder* d, Collect& c) {
    Table& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    // The watchdog raises the generation under this same lock, so either it has already replaced
    // this thread or the clock stops in time.
    if (h.thread_gen != gen) {
        lk.unlock();
        mf_h264_destroy(d);
        for (Frame& f : c.frames)
            std::free(f.nv12);
        c.frames.clear();
        std::fprintf(stderr, "[cellVdec] handle %u: the stalled decoder thread came back; it ends\n",
                     h.index);
        return false;
    }
    h.stall_start = 0;
    // A decoder that run_au has just obtained becomes the handle's own here, after its first call
    // has returned.
    h.decoder = d;
    return true;
}

void test_stall_once() {
    static const int ms = env_int("PS3_VDEC_TEST_STALL", 0);
    // Only the first decode in the process sleeps, and only when the variable is above 0.
    if (ms > 0 && !g_test_stall_done.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void finish_sequence(Handle& h, uint32_t opening) {
    Table& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    // The state is reset only if the end is still pending; a StartSeq that came in meanwhile keeps
    // its SEQ_STARTED.
    if (h.seq_state == SEQ_END_REQUESTED) h.seq_state = SEQ_NONE;
    const uint32_t aus = h.seq_consumed, pics = h.seq_delivered;
    // Decided under the lock, called after it: a handle closed or reopened since must not get the
    // old sequence's message.
    const bool call = h.opening == opening && h.in_use && !h.closing;
    lk.unlock();
    std::fprintf(stderr, "[cellVdec] handle %u: sequence done, %u AUs -> %u pictures\n", h.index, aus, pics);
    if (call) callback(h, VDEC_MSG_SEQ_DONE);
}

// One AU: false when the thread must end.
bool run_au(Handle& h, Command& c, uint32_t gen, uint32_t seq_gen, uint32_t opening, bool usable) {
    Table& t = table();
    Collect col{&h, {}};
    bool made = false;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        if (!h.first_au_tick) h.first_au_tick = now_ms();
        // Units are searched until one names the picture size, which black_frame uses while no
        // real picture has come.
        if (!h.sps_w) {
            H264SpsSize s{};
            if (h264_sps_size(c.au, c.size, &s)) h.sps_w = s.width, h.sps_h = s.height;
        }
    }
    if (usable) {
        // The clock starts before a decoder is obtained, so the watchdog also covers a hang while
        // one is being made.
        op_begin(h, OP_DECODE, c, seq_gen);
        MfH264Decoder* d;
        {
            std::lock_guard<std::mutex> hold(t.lock);
            d = h.decoder;
        }
        // The handle's own decoder comes first, then a prewarmed one with a wait of up to two
        // seconds, then a new one made on this thread.
        if (!d) d = mf_h264_take_prewarmed(kPrewarmWaitMs);
        if (!d) d = mf_h264_create();
        if (d) {
            // The times must be stored before the decode call, because frame_copy may look them up
            // from within it.
            const uint32_t slot = h.au_number % VDEC_TIMES;
            h.ring_pts[slot] = c.pts, h.ring_dts[slot] = c.dts, h.ring_user[slot] = c.user;
            const auto t0 = std::chrono::steady_clock::now();
            test_stall_once();
            mf_h264_decode(d, c.au, c.size, int64_t{h.au_number} * kSampleStep, frame_copy, &col);
            const uint64_t us = static_cast<uint64_t>(since_ms(t0) * 1000);
            if (!op_end(h, gen, d, col)) {
                // op_end has freed the decoder and the frames; the access unit is all this thread
                // still holds.
                std::free(c.au);
                return false;
            }
            std::lock_guard<std::mutex> hold(t.lock);
            h.decode_ms_x1000 += us;
            // The number moves on only after the call, so the ring slot and the sample time above
            // belong to the same unit.
            h.au_number++;
            made = true;
        } else {
            std::lock_guard<std::mutex> hold(t.lock);
            h.stall_start = 0;
            if (!h.no_decoder)
                std::fprintf(stderr, "[cellVdec] no H.264 decoder available, pictures will be blank\n");
            // This flag survives Open, so later units go straight to black pictures without
            // another try.
            h.no_decoder = true;
        }
    }
    // Taken when decoding is switched off or no decoder could be had. A decoder call that merely
    // yields no frame adds no black one.
    if (!made) black_frame(h, c, col.frames);
    std::free(c.au);
    c.au = nullptr;
    bool call;
    {
        std::lock_guard<std::mutex> hold(t.lock);
        h.seq_consumed++;
        call = h.opening == opening && h.in_use && !h.closing;
    }
    // Reported before delivery, because deliver may wait until the game takes pictures, and the
    // game should not wait for this message meanwhile.
    if (call) callback(h, VDEC_MSG_AU_DONE);
    deliver(h, col.frames, seq_gen, opening);
    return true;
}

// The replacement for a hung thread finishes what the hung one was doing.
void finish_hung(Handle& h) {
    Table& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    const uint32_t op = h.op, seq_gen = h.op_seq_gen, opening = h.opening;
    Command c = h.op_cmd;
    lk.unlock();
    if (op == OP_DECODE) {
        std::vector<Frame> frames;
        // The lost unit still gets a picture with its own times and its AU_DONE, so the game sees
        // one like any other. A hung flush needs nothing more.
        black_frame(h, c, frames);
        bool call;
        {
            std::lock_guard<std::mutex> hold(t.lock);
            h.seq_consumed++;
            call = h.opening == opening && h.in_use && !h.closing;
        }
        if (call) callback(h, VDEC_MSG_AU_DONE);
        deliver(h, frames, seq_gen, opening);
    } else if (op == OP_DRAIN) {
        finish_sequence(h, opening);
    }
}

void vdec_thread(void* arg) {
    const uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    // The low 8 bits carry the handle and the rest the generation: 0x302 is handle 2 in generation
    // 3.
    const uint32_t index = v & 0xFF, gen = v >> 8;
    sched_apply_thread_policy(SCHED_ROLE_DECODER, 0, "vdec");
    Table& t = table();
    Handle& h = t.h[index];
    std::unique_lock<std::mutex> lk(t.lock);
    // Lets vdec_close notice that it was called from a callback on this very thread.
    h.thread_id = std::this_thread::get_id();
    if (h.restart && h.thread_gen == gen) {
        h.restart = false;
        lk.unlock();
        finish_hung(h);
        lk.lock();
        // The watchdog raised `busy` on behalf of this thread when it started it.
        if (h.thread_gen == gen) h.busy = false;
        t.wake.notify_all();
    }
    for (;;) {
        // The generation is part of the condition, so a replaced thread wakes up and ends even
        // with an empty ring.
        t.wake.wait(lk, [&] { return h.thread_gen != gen || (h.in_use && h.cmd_count > 0); });
        if (h.thread_gen != gen) return;
        Command c = h.commands[h.cmd_head];
        h.cmd_head = (h.cmd_head + 1) % VDEC_COMMANDS;
        h.cmd_count--;
        // Raised under the same lock that takes the command out, so nobody can see an empty ring
        // and an idle handle while work is pending.
        h.busy = true;
        const bool usable = h.codec == VDEC_CODEC_H264 && !h.no_decoder && !h.given_up;
        // The generations are those at the time the command is taken; deliver compares them later
        // to drop outdated frames.
        const uint32_t seq_gen = h.seq_gen, opening = h.opening;
        MfH264Decoder* d = h.decoder;
        lk.unlock();
        bool go_on = true;
        if (c.kind == CMD_AU) {
            go_on = run_au(h, c, gen, seq_gen, opening, usable);
        } else if (c.kind == CMD_END) {
            Collect col{&h, {}};
            // Draining brings out the frames the decoder still holds back at the end of a
            // sequence.
            if (usable && d) {
                op_begin(h, OP_DRAIN, c, seq_gen);
                mf_h264_drain(d, frame_copy, &col);
                go_on = op_end(h, gen, d, col);
            }
            if (go_on) {
                // The last pictures go into the queue before SEQ_DONE is reported.
                deliver(h, col.frames, seq_gen, opening);
                finish_sequence(h, opening);
            }
        } else if (d) {
            // Start and Close both empty the decoder, so frames of the old sequence do not turn up
            // in the next one. Without a decoder there is nothing to flush.
            op_begin(h, c.kind == CMD_START ? OP_FLUSH_START : OP_FLUSH_CLOSE, c, seq_gen);
            mf_h264_flush(d);
            Collect none{&h, {}};
            go_on = op_end(h, gen, d, none);
        }
        lk.lock();
        // A replaced thread leaves `busy` alone, since the flag now speaks for its successor.
        if (!go_on) return;
        if (h.thread_gen == gen) h.busy = false;
        t.wake.notify_all();
    }
}

bool start_thread(Handle& h, uint32_t n) {
    // The generation travels in the argument, so the thread knows its own even if the handle's has
    // moved on before it runs.
    const uintptr_t arg = uintptr_t{h.thread_gen} << 8 | n;
    if (!host_thread_start_detached(vdec_thread, reinterpret_cast<void*>(arg), kThreadStack, "vdec"))
        return false;
    h.thread = true;
    return true;
}

void watchdog_thread(void*) {
    sched_apply_thread_policy(SCHED_ROLE_DECODER, 0, "vdec-watchdog");
    Table& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    for (;;) {
        // The condition variable is shared, so this often wakes early; the checks go by time and
        // an early wake only means an extra pass.
        t.wake.wait_for(lk, std::chrono::milliseconds(kWatchdogPeriodMs));
        const int limit = t.stall_ms;
        // A limit of 0 or less pauses the checks, but the thread stays, since the limit can be
        // changed while it runs.
        if (limit <= 0) continue;
        const uint64_t now = now_ms();
        for (uint32_t i = 0; i < VDEC_HANDLES; i++) {
            Handle& h = t.h[i];
            // With the default 5000 ms, a call begun at 10000 is caught by the first pass at 15000
            // or later.
            if (h.stall_start && now - h.stall_start >= static_cast<uint64_t>(limit)) {
                const uint64_t ms = now - h.stall_start;
                // From here the hung thread's generation is stale, and its op_end will clean up
                // when the call returns.
                h.thread_gen++;
                h.decoder = nullptr; // the hung thread keeps it and destroys it when it comes back
                h.stall_start = 0;
                h.given_up = true;
                h.busy = false;
                // Allows a new thread to be started for this slot, at once below or by the next
                // Open.
                h.thread = false;
                if (h.in_use && !h.closing) {
                    h.restart = true;
                    // Set before the thread starts, so Close and vdec_wait_idle count the
                    // unfinished command as work.
                    h.busy = true;
                    if (!start_thread(h, i)) h.busy = h.restart = false;
                }
                t.wake.notify_all();
                std::fprintf(
                    stderr,
                    "[cellVdec] handle %u: the H.264 decoder has not answered for %llu ms (%s) -- the rest "
                    "of this movie has no pictures (its sound plays, START skips it); a new decoder is made "
                    "for the next one\n",
                    i, static_cast<unsigned long long>(ms), h.op == OP_DECODE ? "decoding" : "flush/drain");
                // Prewarming is called without the lock so that it does not hold up the other
                // handles.
                lk.unlock();
                mf_h264_prewarm();
                lk.lock();
                continue;
            }
            // The second kind of failure: the decoder keeps answering but yields no picture. The
            // thread is not hung, so it stays and only decoding is given up.
            if (h.in_use && !h.closing && h.codec == VDEC_CODEC_H264 && h.seq_state != SEQ_NONE &&
                !h.no_decoder && !h.given_up && h.seq_consumed > 1 && h.seq_delivered == 0 &&
                h.first_au_tick && now - h.first_au_tick >= static_cast<uint64_t>(limit)) {
                h.given_up = true;
                std::fprintf(
                    stderr,
                    "[cellVdec] handle %u: %u AUs in %llu ms and no picture from the H.264 decoder -- the "
                    "rest of this movie has no pictures (its sound plays, START skips it)\n",
                    i, h.seq_consumed, static_cast<unsigned long long>(now - h.first_au_tick));
            }
        }
    }
}

void write_item(const Handle& h, const Picture& p, uint32_t at) {
    for (uint32_t i = 0; i < VDEC_ITEM_BYTES; i += 4)
        hle_store_be32(at + i, 0);
    // The third word is the picture's size rounded up to 128 bytes: 854x480 needs 614880 and gives
    // 614912. The last word points the game to the picture information 128 bytes into the same
    // item.
    const uint32_t words[19] = {h.codec,
                                kItemMagic,
                                (p.width * p.height * 3 / 2 + 127) & ~127u,
                                0x01000000u,
                                static_cast<uint32_t>(p.pts >> 32),
                                static_cast<uint32_t>(p.pts),
                                kVdecNone,
                                kVdecNone,
                                static_cast<uint32_t>(p.dts >> 32),
                                static_cast<uint32_t>(p.dts),
                                kVdecNone,
                                kVdecNone,
                                static_cast<uint32_t>(p.user >> 32),
                                static_cast<uint32_t>(p.user),
                                0,
                                0,
                                0,
                                0,
                                at + kItemInfo};
    hle_store_be32_run(at, words, 19);
    const uint32_t info = at + kItemInfo;
    hle_store_be16(info, static_cast<uint16_t>(p.width));
    hle_store_be16(info + 2, static_cast<uint16_t>(p.height));
    // Other codecs get only the width and height; the bytes below are filled for H.264 alone.
    if (h.codec != VDEC_CODEC_H264) return;
    for (uint32_t off : {4u, 5u})
        hle_store_u8(info + off, 3);
    for (uint32_t off : {18u, 19u, 20u, 23u, 24u, 25u, 26u, 27u, 29u})
        hle_store_u8(info + off, 1);
    hle_store_u8(info + 28, static_cast<uint8_t>(h.frame_rate));
}

} // namespace

void vdec_test_set_stall_ms(int ms) {
    std::lock_guard<std::mutex> hold(table().lock);
    // A value set before the first Open also keeps the environment variable from being read,
    // unless it is negative.
    table().stall_ms = ms;
}

uint32_t vdec_query_attr(uint32_t type, uint32_t attr) {
    // The type record must be readable, but its contents are not used: the answer is the same for
    // any codec.
    if (!vdec_in_guest(type, 8) || !vdec_in_guest(attr, 16)) return VDEC_E_ARG;
    hle_store_be32(attr, kAttrMemory);
    hle_store_u8(attr + 4, kAttrDepth);
    hle_store_be32(attr + 8, kAttrVersion);
    hle_store_be32(attr + 12, 0);
    return 0;
}

uint32_t vdec_open(uint32_t type, uint32_t resource, uint32_t cb, uint32_t handle_out) {
    if (!vdec_in_guest(type, 8) || !vdec_in_guest(resource, 8) || !vdec_in_guest(cb, 8) || !vdec_in_guest(handle_out, 4))
        return VDEC_E_ARG;
    const uint32_t codec = vm_read32(type), profile = vm_read32(type + 4);
    const uint32_t mem = vm_read32(resource), size = vm_read32(resource + 4);
    if (!vdec_in_guest(mem, size)) return VDEC_E_ARG;
    Table& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    uint32_t n = VDEC_HANDLES;
    // A closed handle whose thread is still at work is passed over, as when Close came from a
    // callback or its wait ran out.
    for (uint32_t i = 0; i < VDEC_HANDLES && n == VDEC_HANDLES; i++)
        if (!t.h[i].in_use && !t.h[i].busy) n = i;
    if (n == VDEC_HANDLES) return VDEC_E_BUSY;
    Handle& h = t.h[n];
    // Such a Close can leave its own command in the ring, so leftovers are freed before the struct
    // is cleared and their pointers are lost.
    free_commands(h);
    free_pictures(h);
    // The thread, its id, the decoder and the no-decoder finding belong to the slot and are
    // carried over the memset.
    const bool thread = h.thread, no_decoder = h.no_decoder;
    const std::thread::id id = h.thread_id;
    MfH264Decoder* decoder = h.decoder;
    const uint32_t thread_gen = h.thread_gen, seq_gen = h.seq_gen, opening = h.opening;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.thread = thread, h.thread_id = id, h.decoder = decoder, h.no_decoder = no_decoder,
    h.thread_gen = thread_gen;
    // The counters go on from their old values; if they restarted at 0, late work from an earlier
    // opening could match again.
    h.seq_gen = seq_gen + 1;
    h.opening = opening + 1;
    h.in_use = true;
    h.index = n;
    h.codec = codec;
    h.profile = profile;
    h.cb_fn = vm_read32(cb);
    h.cb_arg = vm_read32(cb + 4);
    h.mem = mem;
    h.mem_size = size;
    h.frame_rate = kFrameRateDefault;
    h.opened_at = h.last_take_tick = now_ms();
    // The new thread needs the lock held here, so it first sees the handle when it is completely
    // filled in.
    if (!h.thread && !start_thread(h, n)) {
        h.in_use = false;
        return VDEC_E_FATAL;
    }
    // One watchdog serves all handles. If it cannot be started, the flag stays false and the next
    // Open tries again.
    if (!t.watchdog && stall_limit_ms() > 0) {
        t.watchdog = host_thread_start_detached(watchdog_thread, nullptr, kThreadStack, "vdec-watchdog");
    }
    lk.unlock();
    hle_store_be32(handle_out, n);
    std::fprintf(stderr, "[cellVdec] Open(codec %u, profile 0x%X, mem 0x%08X+0x%X) -> handle %d\n", codec,
                 profile, mem, size, static_cast<int>(n));
    return 0;
}

uint32_t vdec_close(uint32_t handle) {
    Table& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    Handle* h = valid(handle);
    if (!h) return VDEC_E_ARG;
    // Makes a deliver that waits for room drop its frames once woken, so the thread can reach the
    // close command.
    h->seq_gen++;
    free_commands(*h);
    // The ring was emptied just above, so this push has room.
    push(*h, {CMD_CLOSE, nullptr, 0, 0, 0, 0});
    t.wake.notify_all();
    // On the decoder thread itself the wait could not end, as that thread is the one that must
    // finish. Elsewhere it lasts two seconds at most, 200 rounds of 10 ms.
    if (std::this_thread::get_id() != h->thread_id)
        for (int k = 0; k < kCloseWaits && (h->busy || h->cmd_count); k++)
            t.wake.wait_for(lk, std::chrono::milliseconds(kCloseWaitMs));
    free_pictures(*h);
    h->in_use = false;
    h->closing = true;
    // A thread still busy after the wait sees the new number and makes no more callbacks for this
    // opening.
    h->opening++;
    std::fprintf(stderr, "[cellVdec] Close(%u): %u AUs, %u pictures decoded, %u taken\n", handle, h->aus,
                 h->decoded, h->taken);
    t.wake.notify_all();
    return 0;
}

uint32_t vdec_start_seq(uint32_t handle) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    Handle* h = valid(handle);
    if (!h) return VDEC_E_ARG;
    // Frames still on their way in from the previous sequence are dropped by deliver, and those
    // already queued are freed below.
    h->seq_gen++;
    free_pictures(*h);
    h->seq_state = SEQ_STARTED;
    // After the watchdog gave up on one movie, the next sequence gets a decoder again.
    h->given_up = false;
    h->first_au_tick = 0;
    h->seq_consumed = h->seq_delivered = 0;
    h->sps_w = h->sps_h = 0;
    h->last_take_tick = now_ms();
    if (push(*h, {CMD_START, nullptr, 0, 0, 0, 0})) t.wake.notify_all();
    std::fprintf(stderr, "[cellVdec] StartSeq(%u)\n", handle);
    return 0;
}

uint32_t vdec_end_seq(uint32_t handle) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    Handle* h = valid(handle);
    if (!h) return VDEC_E_ARG;
    if (h->seq_state != SEQ_STARTED) return VDEC_E_SEQ;
    if (!push(*h, {CMD_END, nullptr, 0, 0, 0, 0})) return VDEC_E_BUSY;
    // Changed only once the command is queued, so a game told VDEC_E_BUSY can try again. From here
    // decode calls are refused until the next StartSeq.
    h->seq_state = SEQ_END_REQUESTED;
    t.wake.notify_all();
    std::fprintf(stderr, "[cellVdec] EndSeq(%u)\n", handle);
    return 0;
}

uint32_t vdec_decode_au(uint32_t handle, uint32_t, uint32_t info) {
    if (!vdec_in_guest(info, 32)) return VDEC_E_ARG;
    // The 32-byte record holds address and size, then the 64-bit pts at 8, dts at 16 and user data
    // at 24, high word first.
    const uint32_t addr = vm_read32(info), size = vm_read32(info + 4);
    if (!addr || !size || !vdec_in_guest(addr, size)) return VDEC_E_ARG;
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    Handle* h = valid(handle);
    if (!h) return VDEC_E_ARG;
    if (h->seq_state != SEQ_STARTED) return VDEC_E_SEQ;
    // Checked before the copy is made; with the lock held throughout, the push below then has room
    // and the copy cannot leak.
    if (h->cmd_count >= VDEC_COMMANDS) return VDEC_E_BUSY;
    // The decoder thread runs later and works from this copy, so the game may change its own
    // buffer once the call returns.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) return VDEC_E_FATAL;
    std::memcpy(copy, vm_base + addr, size);
    const uint64_t pts = uint64_t{vm_read32(info + 8)} << 32 | vm_read32(info + 12);
    const uint64_t dts = uint64_t{vm_read32(info + 16)} << 32 | vm_read32(info + 20);
    push(*h, {CMD_AU, copy, size, pts, dts, vm_read64(info + 24)});
    h->aus++;
    t.wake.notify_all();
    return 0;
}

uint32_t vdec_get_pic_item(uint32_t handle, uint32_t item_out) {
    if (!vdec_in_guest(item_out, 4)) return VDEC_E_ARG;
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    Handle* h = valid(handle);
    if (!h) return VDEC_E_ARG;
    for (uint32_t k = 0; k < h->pic_count; k++) {
        Picture& p = h->pictures[(h->pic_head + k) % VDEC_PICTURES];
        // Pictures stay queued after their item is handed out, so this search finds the oldest one
        // not yet announced.
        if (p.handed_out) continue;
        // Items rotate through the game's own memory, so an item's address is reused after
        // VDEC_ITEMS further ones.
        const uint32_t at = h->mem + VDEC_ITEM_BYTES * (h->item_counter % VDEC_ITEMS);
        // The sums are 64-bit because a 32-bit one could wrap near the top of the address space
        // and pass. The picture stays available when this refuses.
        if (uint64_t{at} + VDEC_ITEM_BYTES > uint64_t{h->mem} + h->mem_size) return VDEC_E_ARG;
        p.handed_out = true;
        h->item_counter++;
        write_item(*h, p, at);
        hle_store_be32(item_out, at);
        return 0;
    }
    return VDEC_E_EMPTY;
}

uint32_t vdec_get_picture(uint32_t handle, uint32_t format, uint32_t out) {
    if (!vdec_in_guest(format, 12)) return VDEC_E_ARG;
    const uint32_t fmt = vm_read32(format), matrix = vm_read32(format + 4);
    const uint8_t alpha = vm_base[format + 8];
    if (fmt > VDEC_FORMAT_I420) return VDEC_E_ARG;
    Table& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    Handle* h = valid(handle);
    if (!h) return VDEC_E_ARG;
    if (!h->pic_count) return VDEC_E_EMPTY;
    // The oldest picture is taken whether or not its item was fetched. Clearing the queue entry
    // below makes this copy the sole owner of both buffers.
    Picture p = h->pictures[h->pic_head];
    // The size the bitstream chose must fit where the game asked for it, or the picture stays.
    if (out && !vdec_in_guest(out, vdec_picture_bytes(fmt, p.width, p.height))) return VDEC_E_ARG;
    h->pictures[h->pic_head] = Picture{};
    h->pic_head = (h->pic_head + 1) % VDEC_PICTURES;
    h->pic_count--;
    h->last_take_tick = now_ms();
    h->taken++;
    // Remembered so that deliver can convert the following pictures to the same format in advance.
    h->pre_format = fmt, h->pre_matrix = matrix, h->pre_alpha = alpha;
    h->pre_convert = true;
    t.takes_total++;
    t.takes_since_line++;
    const uint32_t n = t.takes_total, since = t.takes_since_line;
    const uint64_t now = now_ms(), last = t.last_take_line_at;
    if (n == 1 || n % kLogEvery == 0) {
        // `last` and `since` were read before this reset, so the line below gives the rate since
        // the previous line: 300 pictures in 10000 ms are 30.00 per second.
        t.last_take_line_at = now;
        t.takes_since_line = 0;
    }
    // Wakes a deliver that waits for room in the queue.
    t.wake.notify_all();
    lk.unlock();
    // Address 0 drops the picture: it leaves the queue and is freed without being written.
    if (out) {
        // The picture may have been converted before the game changed its choice, so all three
        // settings must match; otherwise it is converted again from NV12.
        if (p.converted && p.format == fmt && p.matrix == matrix && p.alpha == alpha)
            std::memcpy(vm_base + out, p.converted, vdec_picture_bytes(fmt, p.width, p.height));
        else
            vdec_convert_picture(p.nv12, p.width, p.height, fmt, matrix, alpha, vm_base + out);
    }
    std::free(p.nv12);
    std::free(p.converted);
    if (n == 1 || n % kLogEvery == 0)
        std::fprintf(
            stderr,
            "[cellVdec] handle %u: GetPicture #%u (fmt %u, matrix %u) -> 0x%08X, %.2f pictures/s taken\n",
            handle, n, fmt, matrix, out, last && now > last ? since * 1000.0 / (now - last) : 0.0);
    return 0;
}

uint32_t vdec_set_frame_rate(uint32_t handle, uint32_t value) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    Handle* h = valid(handle);
    if (!h) return VDEC_E_ARG;
    // Codes 128 to 135 are stored as 0 to 7, so 131 gives 3, the default. Other values are ignored
    // and still return 0.
    if (value >= kFrameRateBase && value < kFrameRateBase + kFrameRateCodes)
        h->frame_rate = value - kFrameRateBase;
    return 0;
}

void cellVdec_module_loaded() {
    // Started when the module loads, so that the first access unit can take a ready decoder in
    // run_au.
    mf_h264_prewarm();
}

bool vdec_wait_idle(uint32_t handle, int timeout_ms) {
    if (handle >= VDEC_HANDLES) return false;
    Table& t = table();
    std::unique_lock<std::mutex> lk(t.lock);
    // Looks at the slot directly and not through valid(), so it also works on a handle already
    // closed. A thread waiting in deliver for room still counts as busy.
    Handle& h = t.h[handle];
    return t.wake.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [&] { return !h.busy && h.cmd_count == 0; });
}

uint32_t vdec_test_queued_pictures(uint32_t handle) {
    if (handle >= VDEC_HANDLES) return 0;
    std::lock_guard<std::mutex> hold(table().lock);
    // Pictures whose item was handed out but which were not yet taken are counted too.
    return table().h[handle].pic_count;
}
