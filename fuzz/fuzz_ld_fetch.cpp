// Guest vertex arrays, strides, counts, index formats and restart indices into the live-draw
// fetch: the synchronous fetch (packed and full), the triangle lists, and the same draw as a job.
// The rest of the input is guest memory, with a closed range; nothing may be read outside it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_bytes.h"
#include "live_draw/fetch.h"
#include "live_draw/vertex_jobs.h"
#include "rsx/method_state.h"

namespace {

constexpr uint32_t kAttributes = 4, kMaxRanges = 8;
// Bounds the vertex entries of a case, since range counts come straight from the input and can
// near 2^32. Both the synchronous fetch and the job are held to it.
constexpr uint64_t kMaxEntries = 1 << 14;

struct Guest {
    const uint8_t* bytes;
    uint32_t size, closed_from, closed_to;
    static const uint8_t* resolve(void* c, uint32_t, uint32_t offset, uint32_t length) {
        auto* g = static_cast<Guest*>(c);
        // The sum is 64-bit, so an offset near 4 GB plus a length cannot wrap round to a small end
        // and pass the size check.
        uint64_t end = uint64_t{offset} + length;
        // Both ranges are half-open. With 0x120 to 0x220 closed, a read of 0x10 bytes at 0x110
        // ends at 0x120 and passes; one byte more is refused.
        if (end > g->size || (offset < g->closed_to && end > g->closed_from)) return nullptr;
        return g->bytes + offset;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<RsxRegisterState> state = std::make_unique<RsxRegisterState>();
    static bool jobs = ld_vertex_jobs_init(0, 0);
    rsx_state_init(state.get(), nullptr);
    FuzzBytes in{data, size};
    RsxRegisterState* s = state.get();
    for (uint32_t a = 0; a < kAttributes; a++) {
        uint32_t attr = in.take(1) & 15;
        rsx_dispatch_method(s, RSX_RAW_ARRAY_FORMAT + 4 * attr, in.take(4));
        rsx_dispatch_method(s, RSX_RAW_ARRAY_OFFSET + 4 * attr, in.take(4) & 0xFFFF);
    }
    rsx_dispatch_method(s, RSX_RAW_VERTEX_BASE_OFFSET, in.take(4));
    rsx_dispatch_method(s, RSX_RAW_VERTEX_BASE_INDEX, in.take(4));
    rsx_dispatch_method(s, RSX_RAW_FREQUENCY_OP, in.take(2));
    rsx_dispatch_method(s, RSX_RAW_INDEX_ADDRESS, in.take(4));
    rsx_dispatch_method(s, RSX_RAW_INDEX_FORMAT, in.take(2));
    rsx_dispatch_method(s, RSX_RAW_RESTART_ENABLE, in.take(1) & 1);
    rsx_dispatch_method(s, RSX_RAW_RESTART_INDEX, in.take(4));
    uint32_t primitive = in.take(1) & 15, mask = in.take(2);
    std::vector<LdRange> arrays(in.take(1) % kMaxRanges), indices(in.take(1) % kMaxRanges);
    for (LdRange& r : arrays)
        r = {in.take(4), in.take(2)};
    // A marker byte of 0xFF fills the count's upper half: a low half of 5 becomes 0xFFFF0005.
    // Other markers leave the count within 16 bits.
    for (LdRange& r : indices)
        r = {in.take(4), in.take(2) | (in.take(1) == 0xFF ? 0xFFFF0000u : 0)};
    uint32_t inline_bytes = in.take(1);
    Guest g{in.p, static_cast<uint32_t>(in.left), 0, 0};
    uint32_t closed = in.take(2);
    g.closed_from = closed << 4, g.closed_to = g.closed_from + 0x100;
    // Inline data shares its bytes with the start of guest memory. A length of zero or beyond that
    // memory means no inline data, and pointer and length are cleared together.
    const uint8_t* inline_data = inline_bytes && inline_bytes <= g.size ? g.bytes : nullptr;
    if (!inline_data) inline_bytes = 0;

    LdFetchInput fi{};
    fi.primitive = primitive;
    fi.arrays = arrays.data(), fi.array_count = static_cast<uint32_t>(arrays.size());
    fi.indices = indices.data(), fi.index_count = static_cast<uint32_t>(indices.size());
    ld_fetch_input_from_state(&fi, s, false);
    fi.resolve = Guest::resolve, fi.resolve_context = &g;
    fi.max_entries = kMaxEntries;
    RsxVertexLayout layout;
    rsx_vertex_layout_from_mask(&layout, mask);
    static LdFetchScratch scratch;
    for (bool compact : {true, false}) {
        if (ld_fetch_compact(&scratch, fi, s, &layout, inline_data, inline_bytes, compact) != LD_FETCH_OK)
            continue;
        std::vector<uint32_t> out(ld_fetch_index_count(scratch, primitive));
        ld_expand_indices(scratch, primitive, out.data(), out.size());
        // An expanded index must name one of the vertices the fetch just left in the scratch,
        // which both passes reuse.
        for (uint32_t v : out)
            if (v >= scratch.unique) __builtin_trap();
    }
    // Up to seven ranges of each kind are summed; 64 bits keep huge counts from wrapping below the
    // cap.
    uint64_t n = 0;
    for (LdRange r : arrays)
        n += r.count;
    for (LdRange r : indices)
        n += r.count;
    uint64_t reserved = ld_job_index_count(primitive, n);
    if (jobs && n && n <= kMaxEntries && reserved) {
        // The extra byte keeps the buffer non-empty even when the stride is 0.
        std::vector<uint8_t> vout(n * layout.stride + 1);
        std::vector<uint32_t> iout(reserved);
        fi.max_entries = n;
        LdJobDraw job{&fi,          s,           &layout,     inline_data,
                      inline_bytes, vout.data(), iout.data(), static_cast<uint32_t>(reserved)};
        // The job holds pointers to this call's locals, so it must be drained before the indices
        // are read and the vectors go away. If publishing is refused, the indices stay zero and
        // pass, as n is at least 1.
        if (ld_vertex_job_publish(job)) ld_vertex_jobs_drain();
        for (uint32_t v : iout)
            if (v >= n) __builtin_trap();
    }
    return 0;
}
