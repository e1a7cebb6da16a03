// Program streams of any shape through the demultiplexer's parser and each kind of cutter, into a
// fake ES ring of the library's 65 slots whose releases the input drives: every AU fits its ES's
// data area and was cut from bytes the stream carried for it; flushes end each stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_require.h"
#include "libs/dmux_cut.h"

namespace {

constexpr uint32_t kSlots = 65, kOutstanding = 63;

struct Ring {
    DmuxCutter es[6];
    uint32_t outstanding[6] = {};
    uint32_t release_every = 1;
    uint64_t total = 0;
};

DmuxCutter* find(void* ctx, uint8_t id, uint8_t sub) {
    Ring& r = *static_cast<Ring*>(ctx);
    for (DmuxCutter& c : r.es)
        if (c.stream_id == id && (id != 0xBD || c.sub_id == sub)) return &c;
    return nullptr;
}

int deliver(void* ctx, DmuxCutter* c, const DmuxAu& au) {
    Ring& r = *static_cast<Ring*>(ctx);
    require(au.size <= c->cap && au.size > 0);
    const size_t i = static_cast<size_t>(c - r.es);
    require(i < 6);
    if (++r.outstanding[i] >= kOutstanding || r.total % r.release_every == 0) r.outstanding[i] = 0;
    r.total++;
    return r.total % kSlots == 64 && r.release_every == 7 ? 0 : 1; // now and then the ES stops
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    Ring r;
    static const uint8_t ids[6][2] = {{0xE0, 0},    {0xE1, 0},    {0xBD, 0x00},
                                      {0xBD, 0x30}, {0xBD, 0x40}, {0xBD, 0x20}};
    static const uint32_t sups[6] = {1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 6; i++) {
        r.es[i].kind = dmux_kind_of(ids[i][0], ids[i][1], sups[i]);
        r.es[i].stream_id = ids[i][0];
        r.es[i].sub_id = ids[i][1];
        r.es[i].cap = 4240 + (in.take(2) << 4);
        r.es[i].lpcm_au = in.take(1) * 8;
    }
    r.release_every = 1 + in.take(1) % 8;
    const uint32_t pieces = 1 + in.take(1) % 4;
    DmuxSink sink{&r, find, deliver, nullptr, nullptr};
    // The stream in pieces, as the game hands it over; the cutters keep their state between them.
    const size_t piece = in.left / pieces + 1;
    for (size_t at = 0; at < in.left; at += piece) {
        const size_t n = in.left - at < piece ? in.left - at : piece;
        dmux_parse_stream(in.p + at, static_cast<uint32_t>(n), sink);
    }
    for (DmuxCutter& c : r.es) {
        require(c.buf.size() <= c.cap);
        dmux_flush_cut(c, sink);
        require(c.buf.empty());
    }
    return 0;
}
