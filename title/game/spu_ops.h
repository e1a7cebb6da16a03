#pragma once
// What translated SPU code is made of: the SPU instructions the stand-in's programs use, on the
// register file and the local store of the context, and the runtime's calls for transfers,
// channels and stops.
#include <bit>
#include <cstdint>

#include "spu/context.h"

namespace title::spu {

using Reg = SpuReg;

inline Reg& r(SpuContext* c, int n) { return c->gpr[n]; }
inline uint32_t w0(SpuContext* c, int n) { return c->gpr[n][0]; }
inline Reg splat(uint32_t v) { return Reg{v, v, v, v}; }

// The register's 16 bytes in the SPU's (big-endian) order, and back.
struct Bytes {
    uint8_t b[16];
};
inline Bytes be_bytes(const Reg& v) {
    Bytes o;
    for (int k = 0; k < 4; k++)
        for (int j = 0; j < 4; j++) o.b[4 * k + j] = static_cast<uint8_t>(v[k] >> (24 - 8 * j));
    return o;
}
inline Reg from_be_bytes(const Bytes& o) {
    Reg v;
    for (int k = 0; k < 4; k++)
        v[k] = uint32_t{o.b[4 * k]} << 24 | uint32_t{o.b[4 * k + 1]} << 16 | uint32_t{o.b[4 * k + 2]} << 8 | o.b[4 * k + 3];
    return v;
}

// Local-store quadword access, with the local-store watch the runtime may have armed.
inline void watch(SpuContext* c, uint32_t a, uint32_t is_write) {
    if (g_spu_ls_dbg && g_spu_ls_watch_n != 0)
        spu_ls_watch_slow(c, a, is_write, c->ls_inline + a, c->pc & SPU_LS_MASK, c->gpr[0][0] & SPU_LS_MASK);
}
inline Reg lq(SpuContext* c, uint32_t address) {
    uint32_t a = address & 0x3FFF0;
    watch(c, a, 0);
    Bytes o;
    for (int i = 0; i < 16; i++) o.b[i] = c->ls_inline[a + i];
    return from_be_bytes(o);
}
inline void stq(SpuContext* c, uint32_t address, const Reg& v) {
    uint32_t a = address & 0x3FFF0;
    Bytes o = be_bytes(v);
    for (int i = 0; i < 16; i++) c->ls_inline[a + i] = o.b[i];
    watch(c, a, 1);
}

inline Reg lqd(SpuContext* c, int ra, int32_t offset) { return lq(c, w0(c, ra) + static_cast<uint32_t>(offset)); }
inline void stqd(SpuContext* c, int rt, int ra, int32_t offset) { stq(c, w0(c, ra) + static_cast<uint32_t>(offset), r(c, rt)); }
inline Reg il(int32_t v) { return splat(static_cast<uint32_t>(static_cast<int16_t>(v))); }
inline Reg ila(uint32_t v) { return splat(v & 0x3FFFF); }
inline Reg ilhu(uint32_t upper) { return splat((upper & 0xFFFF) << 16); }

template <typename F> inline Reg each(const Reg& a, const Reg& b, F f) {
    Reg o;
    for (int k = 0; k < 4; k++) o[k] = f(a[k], b[k]);
    return o;
}
inline Reg a(const Reg& x, const Reg& y) { return x + y; }
inline Reg sf(const Reg& x, const Reg& y) { return y - x; }
inline Reg and_(const Reg& x, const Reg& y) { return x & y; }
inline Reg ai(const Reg& x, int32_t i) { return x + splat(static_cast<uint32_t>(i)); }
inline Reg mpy(const Reg& x, const Reg& y) {
    return each(x, y, [](uint32_t p, uint32_t q) {
        return static_cast<uint32_t>(int32_t{static_cast<int16_t>(p)} * static_cast<int16_t>(q));
    });
}
inline Reg cgt(const Reg& x, const Reg& y) {
    return each(x, y, [](uint32_t p, uint32_t q) { return static_cast<int32_t>(p) > static_cast<int32_t>(q) ? ~0u : 0u; });
}
inline Reg cgti(const Reg& x, int32_t i) { return cgt(x, splat(static_cast<uint32_t>(i))); }
inline Reg shli(const Reg& x, uint32_t n) { return n < 32 ? x << n : splat(0); }
// Shift right algebraic by `n` (the instruction encodes -n).
inline Reg rotmai(const Reg& x, uint32_t n) {
    Reg o;
    for (int k = 0; k < 4; k++) o[k] = static_cast<uint32_t>(static_cast<int32_t>(x[k]) >> (n < 32 ? n : 31));
    return o;
}
// Single precision by the host: exact for the title's steps (small integers, powers of two), so no
// SPU rounding is needed.
inline Reg csflt(const Reg& x) {
    Reg o;
    for (int k = 0; k < 4; k++) o[k] = std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(x[k])));
    return o;
}
inline Reg fm(const Reg& x, const Reg& y) {
    return each(x, y, [](uint32_t p, uint32_t q) { return std::bit_cast<uint32_t>(std::bit_cast<float>(p) * std::bit_cast<float>(q)); });
}
// Toward zero, saturated as the SPU does.
inline Reg cflts(const Reg& x) {
    Reg o;
    for (int k = 0; k < 4; k++) {
        float f = std::bit_cast<float>(x[k]);
        bool in_range = f > -2147483648.0f && f < 2147483648.0f;  // false for exponent 255 too
        o[k] = in_range ? static_cast<uint32_t>(static_cast<int32_t>(f)) : (x[k] >> 31 ? 0x80000000u : 0x7FFFFFFFu);
    }
    return o;
}
inline Reg selb(const Reg& x, const Reg& y, const Reg& mask) { return (mask & y) | (~mask & x); }
inline Reg rotqby(const Reg& x, const Reg& count) {
    Bytes in = be_bytes(x), o;
    uint32_t n = count[0] & 15;
    for (int i = 0; i < 16; i++) o.b[i] = in.b[(i + n) & 15];
    return from_be_bytes(o);
}
// The shuffle control that inserts a halfword at the address's place in a quadword.
inline Reg chd(SpuContext* c, int ra, int32_t offset) {
    Bytes o;
    uint32_t t = (w0(c, ra) + static_cast<uint32_t>(offset)) & 0xE;
    for (int i = 0; i < 16; i++) o.b[i] = static_cast<uint8_t>(0x10 + i);
    o.b[t] = 0x02;
    o.b[t + 1] = 0x03;
    return from_be_bytes(o);
}
inline Reg shufb(const Reg& x, const Reg& y, const Reg& control) {
    Bytes bx = be_bytes(x), by = be_bytes(y), bc = be_bytes(control), o;
    for (int i = 0; i < 16; i++) {
        uint8_t s = bc.b[i];
        o.b[i] = s >= 0xE0 ? 0x80 : s >= 0xC0 ? 0xFF : s >= 0x80 ? 0x00 : (s & 0x10) ? by.b[s & 15] : bx.b[s & 15];
    }
    return from_be_bytes(o);
}

// Channels.
inline Reg rdch(SpuContext* c, uint32_t ch) { return spu_rdch(c, ch); }
inline void wrch(SpuContext* c, uint32_t ch, int rt) { spu_wrch(c, ch, &c->gpr[rt]); }
// A word written to a channel, as il and wrch make it.
inline void channel(SpuContext* c, uint32_t ch, uint32_t v) {
    Reg w{v, 0, 0, 0};
    spu_wrch(c, ch, &w);
}
// One MFC command on tag 1 through the parameter channels (numbers of the channel interface).
inline void transfer(SpuContext* c, uint32_t ls, uint32_t ea, uint32_t size, uint32_t command) {
    channel(c, MFC_LSA, ls);
    channel(c, MFC_EAH, 0);
    channel(c, MFC_EAL, ea);
    channel(c, MFC_SIZE, size);
    channel(c, MFC_TAG_ID, 1);
    channel(c, MFC_CMD, command);
}
// A big-endian word of the local store, as stqd leaves it.
inline void set_ls32(SpuContext* c, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) c->ls[(at + i) & SPU_LS_MASK] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Transfers. A call by branch-and-link through the runtime, the six steps of the calling sequence.
inline void call(SpuContext* c, uint32_t target, uint32_t return_pc, int link = 0) {
    c->gpr[link] = Reg{return_pc, 0, 0, 0};
    c->pc = target;
    int32_t saved = c->image_id;
    c->host_depth++;
    spu_indirect_branch(c);
    spu_drain_call(c, return_pc);
    c->host_depth--;
    spu_img_restore(c, saved);
}
// A direct branch that leaves this function: the driver makes it.
inline uint64_t tail(SpuContext* c, uint32_t target, SpuLiftedFn fn) {
    c->pc = target;
    c->next_fn = fn;
    return 0;
}
// bi: a computed branch.
inline uint64_t branch_indirect(SpuContext* c, int ra) {
    c->pc = w0(c, ra) & 0x3FFFC;
    c->next_fn = spu_indirect_branch;
    return 0;
}
inline void stop(SpuContext* c, uint32_t at, uint32_t code) {
    c->pc = at;
    c->stop_code = code;
    spu_stop(c);
}

} // namespace title::spu
