/*
 * Moves fighter records in guest memory to new places and works out where those places should be.
 * Headings run from +z toward +x, so heading h looks along (sin h, cos h), and the rotations and
 * offsets here rely on that. The wall probe is a small state machine kept in PracticeWallProbe:
 * the start call gives the first places, then each step takes the moved fighter's measured place
 * and gives the next ones. The probe writes no record itself; its caller must place the fighters
 * between steps.
 */
#include "control/practice_place.h"

#include <cmath>

#include "control/practice_guest.h"

namespace {

constexpr float kPi = 3.14159265358979323846f, kTwoPi = 2 * kPi;

struct Turn {
    float c, s;
    float x0, z0;
    PracticePlace t;
};

// Rotates the pair at `a`/`a + z_off`, or moves it as a point; a pair that would not be finite
// stays as it is.
void rewrite_pair(uint32_t a, const Turn& r, bool point) {
    float x = practice_peek_float(a), z = practice_peek_float(a + PRF_PAIR_Z);
    if (point) {
        x -= r.x0;
        z -= r.z0;
    }
    // Adds the turn to the pair's direction: (0, 1), heading 0, turned by a quarter gives (1, 0),
    // heading pi/2.
    float nx = x * r.c + z * r.s, nz = z * r.c - x * r.s;
    if (point) {
        nx += r.t.x;
        nz += r.t.z;
    }
    if (!std::isfinite(nx) || !std::isfinite(nz)) return;
    practice_poke_float(a, nx);
    practice_poke_float(a + PRF_PAIR_Z, nz);
}

PracticePlace along(const PracticePlace& from, float distance, float dx, float dz, float heading) {
    return {from.x + distance * dx, from.z + distance * dz, heading};
}

void face_each_other(PracticePlace& a, PracticePlace& b) {
    a.heading = practice_heading_to(a, b);
    b.heading = practice_heading_to(b, a);
}

} // namespace

// Brings a finite angle into (-pi, pi]: 3.5 becomes about -2.78. An infinite one would never leave
// the loop, so practice_place_fighter checks first.
float practice_wrap_angle(float a) {
    while (a > kPi)
        a -= kTwoPi;
    while (a <= -kPi)
        a += kTwoPi;
    return a;
}

float practice_heading_to(const PracticePlace& from, const PracticePlace& to) {
    return std::atan2(to.x - from.x, to.z - from.z);
}

// The difference is wrapped by one turn, so headings of 3.0 and -3.0 are about 0.28 apart, not 6,
// and stay under the tolerance.
bool practice_faces_away(const PracticePlace& from, const PracticePlace& to) {
    float diff = from.heading - practice_heading_to(from, to);
    if (diff > kPi) diff -= kTwoPi;
    if (diff < -kPi) diff += kTwoPi;
    return std::fabs(diff) > PR_FACING_TOLERANCE;
}

// Keeps the present distance unless it is 400 or less, where PR_PROBE_DISTANCE takes over. The
// player's heading is left alone, so it may still look the wrong way afterwards.
PracticePlace practice_behind(const PracticePlace& p, const PracticePlace& d) {
    float dist = std::hypot(d.x - p.x, d.z - p.z);
    float r = dist > PR_BACK_TURN_NEAR ? dist : PR_PROBE_DISTANCE;
    return {d.x - r * std::sin(d.heading), d.z - r * std::cos(d.heading), p.heading};
}

bool practice_place_fighter(uint32_t record, const PracticePlace& target) {
    PracticePlace old;
    if (!practice_read_place(record, &old)) return false;
    if (!std::isfinite(target.x) || !std::isfinite(target.z) || !std::isfinite(target.heading)) return false;
    float delta = target.heading - old.heading;
    Turn r{std::cos(delta), std::sin(delta), old.x, old.z, target};
    rewrite_pair(record + PRF_SECOND_X, r, true);
    for (int b = 0; b < PRF_BLOCK_COUNT; b++) {
        uint32_t block = record + PRF_BLOCKS + static_cast<uint32_t>(b) * PRF_BLOCK_STRIDE;
        for (int v = 0; v < PRF_BLOCK_VECTORS; v++)
            rewrite_pair(block + static_cast<uint32_t>(v) * PRF_BLOCK_VECTOR_STRIDE, r, false);
        rewrite_pair(block + PRF_BLOCK_POINT, r, true);
    }
    practice_poke_float(record + PRF_X, target.x);
    practice_poke_float(record + PRF_Z, target.z);
    practice_poke_float(record + PRF_HEADING, target.heading);
    float angle = practice_peek_float(record + PRF_SECOND_ANGLE);
    if (std::isfinite(angle))
        practice_poke_float(record + PRF_SECOND_ANGLE, practice_wrap_angle(angle + delta));
    return true;
}

void practice_wall_probe_start(PracticeWallProbe& p, int kind, const PracticePlace places[2],
                               PracticePlace out[2]) {
    const PracticePlace& P = places[0];
    const PracticePlace& D = places[1];
    float ux = D.x - P.x, uz = D.z - P.z;
    float dist = std::hypot(ux, uz);
    // At PR_CLOSE or nearer, the line between the two gives no usable direction, so the player's
    // heading is used instead.
    if (dist > PR_CLOSE) {
        ux /= dist;
        uz /= dist;
    } else {
        ux = std::sin(P.heading);
        uz = std::cos(P.heading);
    }
    // Example: player at (0, 0), dummy at (500, 0), kind 3: the direction flips to (-1, 0) and the
    // dummy is put at (-1100, 0).
    float sign = (kind == 2 || kind == 4) ? 1.0f : -1.0f;
    p = PracticeWallProbe{};
    p.active = true;
    p.moved = (kind == 2 || kind == 3) ? 1 : 0;
    p.dx = sign * ux;
    p.dz = sign * uz;
    p.saved[0] = P;
    p.saved[1] = D;
    int m = p.moved, o = 1 - m;
    out[o] = p.saved[o];
    out[m] = along(p.saved[o], PR_PROBE_DISTANCE, p.dx, p.dz, p.saved[m].heading);
}

PracticeProbeResult practice_wall_probe_step(PracticeWallProbe& p, const PracticePlace& now,
                                             PracticePlace out[2]) {
    int m = p.moved, o = 1 - m;
    const PracticePlace& so = p.saved[o];
    PracticePlace expected = along(so, p.current, p.dx, p.dz, 0);
    float ex = now.x - expected.x, ez = now.z - expected.z;
    // A place that is not finite counts as pushed: the probe narrows rather than walks on.
    bool pushed = !(ex * ex + ez * ez <= PR_PUSHED_SQUARED);
    PracticeProbeResult result = PPR_RUNNING;
    // Halves the gap between the farthest free and the nearest blocked distance. Pushed at 2100
    // after 1600 was free, it tries 1850 next; five measurements bring the gap of 500 down to
    // about 16.
    if (p.bisection >= 0) {
        (pushed ? p.blocked : p.free) = p.current;
        if (++p.bisection > PR_PROBE_BISECTIONS)
            result = PPR_WALL;
        else
            p.current = (p.free + p.blocked) / 2;
    } else if (pushed) {
        // Pushed at the very first distance: free still holds PR_PROBE_DISTANCE, so the other
        // fighter ends at its saved place.
        if (p.current <= PR_PROBE_DISTANCE)
            result = PPR_WALL;
        else {
            p.blocked = p.current;
            p.bisection = 0;
            p.current = (p.current + p.free) / 2;
        }
    } else {
        p.free = p.current;
        // Walks on to 1600, 2100 and so forth; once 31100 is found free too, the probe gives up.
        if (++p.steps > PR_PROBE_STEPS)
            result = PPR_NO_WALL;
        else
            p.current = PR_PROBE_DISTANCE + PR_PROBE_GROWTH * static_cast<float>(p.steps);
    }
    if (result == PPR_WALL) {
        out[m] = along(so, p.free, p.dx, p.dz, 0);
        out[o] = along(out[m], -PR_PROBE_DISTANCE, p.dx, p.dz, 0);
        face_each_other(out[m], out[o]);
    } else if (result == PPR_NO_WALL) {
        out[0] = p.saved[0];
        out[1] = p.saved[1];
    } else {
        out[m] = along(so, p.current, p.dx, p.dz, p.saved[m].heading);
        out[o] = along(so, p.current - PR_PROBE_DISTANCE, p.dx, p.dz, so.heading);
    }
    if (result != PPR_RUNNING) p.active = false;
    return result;
}
