// The placement of deferred HUD draws at a submission: pieces of one panel (one texture, one side,
// one row) are joined and moved by the reflection of their joint box, so that a panel drawn in
// several draws keeps its shape; pieces drawn with a flipped texture are mirrored instead.
#include <cmath>
#include <cstdio>

#include "live_draw/always_left.h"

namespace {

// With these, (x + 1) * 640 takes -1..1 to 0..1280 and (1 - y) * 360 takes 1..-1 to 0..720.
constexpr float kScreenW = 640.0f, kScreenH = 360.0f; // half of the 1280 x 720 the trace reports in

// The sign of the sum is the sign of the box's middle, so no halving is needed. A box centred
// exactly on 0 counts as right.
bool left_side(const AlwaysLeftBox& b) {
    return b.x0 + b.x1 < 0;
}

// Same row: heights within a factor of two, overlapping by at least half the smaller one.
bool same_row(const AlwaysLeftBox& a, const AlwaysLeftBox& b) {
    // For heights 0.10 and 0.18 the smaller is 0.10: 0.18 is within 0.20, and the boxes must share
    // at least 0.05 of height. A box with no height, or with its ends reversed, is in no row.
    const float ha = a.y1 - a.y0, hb = b.y1 - b.y0;
    const float m = std::fmin(ha, hb);
    if (!(m > 0) || std::fmax(ha, hb) > 2 * m) return false;
    return std::fmin(a.y1, b.y1) - std::fmax(a.y0, b.y0) >= m / 2;
}

// This relation does not carry over: A may join B and B join C while A and C do not overlap
// enough. The placement therefore collects pieces into sets through chains of joins.
bool joins(uint64_t ha, const AlwaysLeftBox& a, uint64_t hb, const AlwaysLeftBox& b) {
    return ha == hb && left_side(a) == left_side(b) && same_row(a, b);
}

// Finds the set's root, the entry that is its own parent, then points every entry on the way
// straight at it, so later lookups are short.
uint32_t root(uint32_t* parent, uint32_t i) {
    uint32_t r = i;
    while (parent[r] != r)
        r = parent[r];
    while (parent[i] != r) {
        const uint32_t next = parent[i];
        parent[i] = r;
        i = next;
    }
    return r;
}

AlwaysLeftBox joined(const AlwaysLeftBox& a, const AlwaysLeftBox& b) {
    return {std::fmin(a.x0, b.x0), std::fmax(a.x1, b.x1), std::fmin(a.y0, b.y0), std::fmax(a.y1, b.y1)};
}

// A texture once recorded as mirrored stays so for as long as the group table is kept; side and
// row play no part.
bool mirrored_group(const HudGroupTable& g, uint64_t hash) {
    for (uint32_t k = 0; k < g.count; k++)
        if (g.groups[k].mirrored && g.groups[k].hash == hash) return true;
    return false;
}

// Disjoint sets over the list's entries, indexed by list position. `box` and `shift` are filled
// only at the roots of sets that are moved; elsewhere they hold leftovers from earlier calls and
// must not be read.
struct Sets {
    uint32_t parent[AL_DEFER_MAX];
    bool mirrored[AL_DEFER_MAX];
    AlwaysLeftBox box[AL_DEFER_MAX]; // of the set, at its root
    float shift[AL_DEFER_MAX];       // of the set, at its root
};

void trace_placed(const HudDeferList& l, uint32_t i, uint32_t n, bool mirrored, float x0, float x1) {
    const HudDeferEntry& e = l.entries[i];
    auto px = [](float x) { return (x + 1) * kScreenW; };
    auto py = [](float y) { return (1 - y) * kScreenH; };
    std::fprintf(
        stderr,
        "[always-left-trace] frame %u placed %u/%u x %.3f..%.3f y %.3f..%.3f tex %llx uflip %d -> %s x "
        "%.3f..%.3f\n",
        l.frame[i], i, n, px(e.box.x0), px(e.box.x1), py(e.box.y1), py(e.box.y0),
        static_cast<unsigned long long>(e.hash), e.uflip, mirrored ? "mirrored" : "moved", px(x0), px(x1));
}

} // namespace

// Decides for each deferred draw whether it is mirrored or moved, patches its x scale and offset
// in place, and empties the list. The group table carries decisions from one submission to the
// next, so a panel split by an early flush gets one common shift.
void always_left_place(AlwaysLeftState* st, HudDeferList* list, HudGroupTable* groups, uint32_t reason,
                       bool trace) {
    std::lock_guard<std::mutex> hold(list->lock);
    // `keep` still tells about the previous call here: after a call with reason 0 the groups are
    // dropped, after any other reason they stay. It must be read before it is set anew, and both
    // happen even when the list is empty.
    if (!groups->keep) groups->count = 0;
    groups->keep = reason != 0;
    const uint32_t n = list->count < AL_DEFER_MAX ? list->count : AL_DEFER_MAX;
    if (n == 0) return;
    static Sets sets; // under the list's lock; too large for a thread's stack
    const HudDeferEntry* e = list->entries;
    for (uint32_t i = 0; i < n; i++) {
        sets.parent[i] = i, sets.mirrored[i] = false;
        // Negating the x scale reverses the winding of triangles, so a draw that still has culling
        // on could vanish; it is only ever moved.
        if (!list->culling_off[i]) continue;
        // One flipped piece decides for its texture: every entry with the same hash and culling
        // off is mirrored, also when the flipped piece came in an earlier submission whose groups
        // are kept.
        bool flipped = mirrored_group(*groups, e[i].hash);
        for (uint32_t j = 0; j < n && !flipped; j++)
            flipped = e[j].hash == e[i].hash && e[j].uflip;
        sets.mirrored[i] = flipped;
    }
    // Compares every pair of moved entries and hangs the root of the later one under the root of
    // the earlier one. Mirrored entries stay alone.
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = i + 1; j < n; j++)
            if (!sets.mirrored[i] && !sets.mirrored[j] && joins(e[i].hash, e[i].box, e[j].hash, e[j].box))
                sets.parent[root(sets.parent, j)] = root(sets.parent, i);
    // All root boxes are set before any is widened, because a root can come after its members: if
    // 0 joins 2 and then 1 joins 2, entry 0 ends up under root 1.
    for (uint32_t i = 0; i < n; i++)
        if (!sets.mirrored[i] && root(sets.parent, i) == i) sets.box[i] = e[i].box;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t r = root(sets.parent, i);
        if (!sets.mirrored[i] && r != i) sets.box[r] = joined(sets.box[r], e[i].box);
    }
    for (uint32_t i = 0; i < n; i++) {
        if (sets.mirrored[i] || root(sets.parent, i) != i) continue;
        const AlwaysLeftBox& b = sets.box[i];
        HudGroup* found = nullptr;
        for (uint32_t k = 0; k < groups->count && !found; k++)
            if (!groups->groups[k].mirrored &&
                joins(groups->groups[k].hash, groups->groups[k].box, e[i].hash, b))
                found = &groups->groups[k];
        if (found) {
            // An earlier submission has already moved part of this panel, so its shift is reused
            // even if the new pieces would give another one. Only the x range of the remembered
            // box grows; its row stays as first recorded.
            sets.shift[i] = found->shift;
            found->box.x0 = std::fmin(found->box.x0, b.x0), found->box.x1 = std::fmax(found->box.x1, b.x1);
        } else {
            // Reflects the joint box about the middle by moving it: -0.9..-0.5 sums to -1.4, and a
            // shift of 1.4 gives 0.5..0.9. When the table is full the set is still moved, but
            // later submissions cannot find it.
            sets.shift[i] = -(b.x0 + b.x1);
            if (groups->count < AL_GROUP_MAX)
                groups->groups[groups->count++] = {e[i].hash, b, sets.shift[i], 0};
        }
    }
    // Records each mirrored hash once for later submissions. Box and shift are zero since only the
    // hash of such a group is looked at.
    for (uint32_t i = 0; i < n; i++)
        if (sets.mirrored[i] && !mirrored_group(*groups, e[i].hash) && groups->count < AL_GROUP_MAX)
            groups->groups[groups->count++] = {e[i].hash, {0, 0, 0, 0}, 0.0f, 1};
    for (uint32_t i = 0; i < n; i++) {
        float* scale = list->posscale_at[i];
        // The offset's four floats follow the scale's four directly, so `posscale_at` must point
        // at eight writable floats.
        float* offset = scale + 4;
        float x0 = e[i].box.x0, x1 = e[i].box.x1;
        if (sets.mirrored[i]) {
            // Negating scale and offset together turns x * scale + offset into its negative, a
            // reflection about the middle. Negating the scale alone would turn the piece about its
            // own offset.
            scale[0] = -scale[0], offset[0] = -offset[0];
            st->stats.mirrored++;
            // The ends change places as well as sign: 0.2..0.6 becomes -0.6..-0.2.
            x0 = -e[i].box.x1, x1 = -e[i].box.x0;
        } else {
            const float shift = sets.shift[root(sets.parent, i)];
            offset[0] += shift;
            st->stats.moved++;
            x0 += shift, x1 += shift;
        }
        if (trace) trace_placed(*list, i, n, sets.mirrored[i], x0, x1);
    }
    // Reason 0 is the placement at the frame's end and is not counted as early. The remainder
    // keeps any reason inside the counter table.
    if (reason != 0) {
        st->stats.placed_early += n;
        st->stats.placed_by_reason[reason % AL_FLUSH_REASONS] += n;
    }
    // The shift is added to the stored offset, so an entry left in the list would be moved a
    // second time by the next call.
    list->count = 0;
}
