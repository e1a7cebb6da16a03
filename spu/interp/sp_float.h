#pragma once
// The SPU's single-precision arithmetic, bit for bit: no infinities, NaNs or denormals (an exponent
// field of 0 is zero, 255 an ordinary exponent), truncation toward zero, saturation on overflow and
// +0 on underflow. Each operation works on the four words of its registers lane by lane.
#include <cstdint>

#include "spu/context.h"

// Which of the three computations may answer: all (the default), the per-lane second chance and
// the exact routine, or the exact routine alone. Tests force a tier to compare it with the others.
enum SpuSpTier { SPU_SP_TIER_ALL = 1, SPU_SP_TIER_LANES = 2, SPU_SP_TIER_EXACT = 3 };
extern SpuSpTier spu_sp_tier;

// The multiply-add family: the product's sign is negated for fnms, the addend's for fms.
enum SpuSpMadd { SPU_SP_FMA, SPU_SP_FMS, SPU_SP_FNMS };

SpuReg spu_sp_fa(SpuReg a, SpuReg b);
SpuReg spu_sp_fs(SpuReg a, SpuReg b);
SpuReg spu_sp_fm(SpuReg a, SpuReg b);
SpuReg spu_sp_madd(SpuReg a, SpuReg b, SpuReg c, SpuSpMadd op);

// The exact routine on one lane: x + y (y's sign flipped when `negate_y`), and x * y + z.
uint32_t spu_fadd_exact(uint32_t x, uint32_t y, bool negate_y);
uint32_t spu_fmadd_exact(uint32_t x, uint32_t y, uint32_t z, bool negate_product, bool negate_addend);

SpuReg spu_sp_fceq(SpuReg a, SpuReg b);
SpuReg spu_sp_fcgt(SpuReg a, SpuReg b);
SpuReg spu_sp_fcmeq(SpuReg a, SpuReg b);
SpuReg spu_sp_fcmgt(SpuReg a, SpuReg b);

// Conversions with the 8-bit scale immediate.
SpuReg spu_sp_cflts(SpuReg a, uint32_t i8);
SpuReg spu_sp_cfltu(SpuReg a, uint32_t i8);
SpuReg spu_sp_csflt(SpuReg a, uint32_t i8);
SpuReg spu_sp_cuflt(SpuReg a, uint32_t i8);

SpuReg spu_sp_frest(SpuReg a);
SpuReg spu_sp_frsqest(SpuReg a);
// Interpolation of the estimate `b` for the operand `a`.
SpuReg spu_sp_fi(SpuReg a, SpuReg b);
