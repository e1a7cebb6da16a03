#pragma once
// The SPU's double-precision arithmetic: IEEE results except that denormal operands count as zero
// and every NaN result is one default NaN; and the correctly rounded fused multiply-add that it
// and the single-precision multiply-adds use.
#include <cstdint>

#include "spu/context.h"

constexpr uint64_t SPU_DEFAULT_NAN = 0x7FF8000000000000ull;

// a * b + c rounded once to nearest: by the processor's instruction where it has one (and
// PS3_FP_SOFT_FMA does not begin with "1"), else in software. Both give the same bits.
double spu_fma(double a, double b, double c);
double soft_fma(double a, double b, double c);
// The processor's instruction; only where spu_fma_hardware() says it exists.
double host_fma(double a, double b, double c);
bool spu_fma_hardware();

enum SpuDpOp { SPU_DP_ADD, SPU_DP_SUB, SPU_DP_MUL };
enum SpuDpMadd { SPU_DP_MA, SPU_DP_MS, SPU_DP_NMA, SPU_DP_NMS };
enum SpuDpCompare { SPU_DP_EQ, SPU_DP_GT, SPU_DP_MAG_EQ, SPU_DP_MAG_GT };

SpuReg spu_dp_arith(SpuReg a, SpuReg b, SpuDpOp op);
// `t` is both the addend and the destination's old value.
SpuReg spu_dp_madd(SpuReg a, SpuReg b, SpuReg t, SpuDpMadd op);
SpuReg spu_dp_compare(SpuReg a, SpuReg b, SpuDpCompare op);
// All ones in each doubleword of `a` whose class has its bit in `i7`.
SpuReg spu_dp_test_special(SpuReg a, uint32_t i7);
SpuReg spu_dp_fesd(SpuReg a);
SpuReg spu_dp_frds(SpuReg a);
